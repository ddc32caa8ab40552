#include "FitsRead.h"

#include "Cfitsio.h"
#include "DeepRead.h"
#include "ReadFailures.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Qel::Image::Variety {

namespace {

struct FitsCloser {
    void operator()(fitsfile* file) const
    {
        int status = 0;
        Cfitsio().fits_close_file(file, &status);
    }
};

// cfitsio's words for `status`; its stack of messages is left empty.
QString Reason(int status)
{
    char text[FLEN_STATUS] = {};
    Cfitsio().fits_get_errstatus(status, text);
    Cfitsio().fits_clear_errmsg();
    return QString::fromLatin1(text).trimmed();
}

Guards::Refusal Unsupported(const QString& reason) { return {Guards::Refusal::Kind::unsupported, reason}; }

std::string KeywordOf(const std::string& card)
{
    std::string keyword = card.substr(0, std::min<std::size_t>(8, card.size()));
    keyword.erase(keyword.find_last_not_of(' ') + 1);
    return keyword;
}

// `keyword` is `stem` followed by a number (NAXIS1, TFORM12).
bool Numbered(const std::string& keyword, const char* stem)
{
    const std::size_t n = std::strlen(stem);
    return keyword.size() > n && keyword.compare(0, n, stem) == 0
           && std::all_of(keyword.begin() + (std::ptrdiff_t)n, keyword.end(),
                          [](char c) { return c >= '0' && c <= '9'; });
}

// The keywords that the form itself stands for, and END.
bool Structural(const std::string& card)
{
    const std::string keyword = KeywordOf(card);
    return keyword == "NAXIS" || Numbered(keyword, "NAXIS") || keyword == "SIMPLE" || keyword == "BITPIX"
           || keyword == "BZERO" || keyword == "BSCALE" || keyword == "BLANK" || keyword == "END"
           || keyword == "EXTEND";
}

enum class Hdu : std::uint8_t { primaryImage, emptyPrimary, extension, compressed };

// Whether the card belongs to the image that is read, not to the file's
// layout: a plain file written from it holds no extension, and no table.
bool Kept(const std::string& card, Hdu hdu)
{
    if (Structural(card))
        return false;
    const std::string keyword = KeywordOf(card);
    switch (hdu) {
    case Hdu::primaryImage: return true;
    case Hdu::emptyPrimary: return keyword != "NEXTEND";
    case Hdu::extension: break;
    case Hdu::compressed: {
        // The tile compression's own keywords and the table's column.
        static const std::set<std::string> kTable = {"TFIELDS",  "THEAP",    "ZIMAGE",   "ZCMPTYPE", "ZBITPIX",
                                                     "ZNAXIS",   "ZMASKCMP", "ZQUANTIZ", "ZDITHER0", "ZSIMPLE",
                                                     "ZTENSION", "ZEXTEND",  "ZBLOCKED", "ZPCOUNT",  "ZGCOUNT",
                                                     "ZHECKSUM", "ZDATASUM", "ZBLANK",   "ZSCALE",   "ZZERO"};
        static const char* const kNumbered[] = {"ZNAXIS", "ZTILE", "ZNAME", "ZVAL",  "TTYPE", "TFORM",
                                                "TUNIT",  "TDIM",  "TNULL", "TSCAL", "TZERO", "TDISP"};
        if (kTable.count(keyword) || std::any_of(std::begin(kNumbered), std::end(kNumbered), [&](const char* stem) {
                return Numbered(keyword, stem);
            }))
            return false;
        break;
    }
    }
    return keyword != "XTENSION" && keyword != "PCOUNT" && keyword != "GCOUNT" && keyword != "INHERIT";
}

// A keyword's value; `fallback` when it is absent. False when it is there
// but is no number.
template <typename T> bool ReadKey(fitsfile* file, int type, const char* keyword, T& value, T fallback)
{
    int status = 0;
    value = fallback;
    if (Cfitsio().fits_read_key(file, type, keyword, &value, nullptr, &status) == KEY_NO_EXIST) {
        Cfitsio().fits_clear_errmsg();
        value = fallback;
        return true;
    }
    if (status != 0)
        Cfitsio().fits_clear_errmsg();
    return status == 0;
}

// Rows are read this many pixels at a time, through a buffer of doubles.
constexpr long long kChunkPixels = 1 << 16;

// The NAXIS that the third card of the header at `start` gives, where the
// standard puts it.
std::optional<long long> DeclaredAxes(const QByteArray& bytes, long long start = 0)
{
    if (start < 0 || bytes.size() - start < 240 || !bytes.mid(start + 160, 10).startsWith("NAXIS   ="))
        return std::nullopt;
    bool ok = false;
    const long long axes = bytes.mid(start + 170, 20).trimmed().toLongLong(&ok);
    return ok ? std::optional<long long>(axes) : std::nullopt;
}

constexpr qsizetype kBlock = 2880;

// Up to the three of an image, and trailing axes of one plane.
constexpr int kMostAxes = 9;

// The HDUs looked at for an image when the primary holds none.
constexpr int kMostHdus = 64;

// The first ZTILEn card of the header at `start` whose value is no side
// of a tile (cfitsio 4.2 divides by it when it opens the header).
std::optional<QByteArray> BadTileSide(const QByteArray& bytes, long long start)
{
    for (long long at = start; at >= 0 && at + 80 <= bytes.size(); at += 80) {
        const QByteArray card = bytes.mid(at, 80);
        if (card.startsWith("END     ") || card.trimmed() == "END")
            break;
        if (!card.startsWith("ZTILE") || card.mid(8, 2) != "= ")
            continue;
        bool ok = false;
        const long long side = card.mid(10, 70).split('/').front().trimmed().toLongLong(&ok);
        if (!ok || side <= 0)
            return card.left(8).trimmed();
    }
    return std::nullopt;
}

struct Layout {
    int bitpix = 0, naxis = 0;
    std::array<long long, kMostAxes> axes{};
};

// The image of the current HDU as cfitsio gives it (of a tile-compressed
// one, the image's, not its table's).
Layout ReadLayout(fitsfile* file, const QString& name)
{
    Layout layout;
    int status = 0;
    if (Cfitsio().fits_get_img_paramll(file, (int)layout.axes.size(), &layout.bitpix, &layout.naxis, layout.axes.data(),
                                       &status)
        != 0)
        throw Reading::DamageFailure(name, QStringLiteral("its header: %1").arg(Reason(status)));
    return layout;
}

// Why `layout` is not a 2-D image or a cube of 1 or 3 planes that can be
// read; empty when it is one.
QString Unreadable(const Layout& layout)
{
    const int bitpix = layout.bitpix, naxis = layout.naxis;
    if (bitpix != 8 && bitpix != 16 && bitpix != 32 && bitpix != -32 && bitpix != -64)
        return QStringLiteral("its BITPIX is %1").arg(bitpix);
    if (naxis < 2)
        return QStringLiteral("it holds a row of values, not an image (NAXIS = 1)");
    if (naxis > kMostAxes)
        return QStringLiteral("it has %1 axes").arg(naxis);
    for (int a = 3; a < naxis; ++a)
        if (layout.axes[a] != 1)
            return QStringLiteral("its axis %1 has %2 planes, and only 2 or 3 axes can be read")
                .arg(a + 1)
                .arg(layout.axes[a]);
    const long long planes = naxis >= 3 ? layout.axes[2] : 1;
    if (planes != 1 && planes != 3)
        return QStringLiteral("it holds a cube of %1 planes, and only 1 (grey) or 3 (colour) can be read").arg(planes);
    return {};
}

// Moves `file` on from its empty primary to the first extension that holds
// an image that can be read, a tile-compressed one too (cfitsio reads its
// table as the image), and gives its layout. Refuses with the first image
// that cannot be read when no extension holds one that can.
Layout MoveToExtensionImage(fitsfile* file, const QByteArray& bytes, const QString& name)
{
    QString firstUnreadable;
    for (int hdu = 2;; ++hdu) {
        if (hdu > kMostHdus)
            throw Reading::RefusalFailure(
                name, Unsupported(QStringLiteral("its primary header holds no image (NAXIS = 0), and none of its "
                                                 "first %1 extensions does")
                                      .arg(kMostHdus - 1)));
        int status = 0;
        long long headerStart = 0, dataStart = 0, dataEnd = 0;
        if (Cfitsio().fits_get_hduaddrll(file, &headerStart, &dataStart, &dataEnd, &status) != 0)
            throw Reading::DamageFailure(name, QStringLiteral("its header: %1").arg(Reason(status)));
        // The next header begins where this HDU's data ends; see ReadFits.
        if (const std::optional<long long> axes = DeclaredAxes(bytes, dataEnd); axes && *axes > kMostAxes)
            throw Reading::RefusalFailure(
                name, Unsupported(QStringLiteral("its extension %1 has %2 axes").arg(hdu - 1).arg(*axes)));
        if (const std::optional<QByteArray> keyword = BadTileSide(bytes, dataEnd))
            throw Reading::DamageFailure(name, QStringLiteral("its extension %1 gives %2 no tile side")
                                                   .arg(hdu - 1)
                                                   .arg(QString::fromLatin1(*keyword)));
        int type = 0;
        if (Cfitsio().fits_movabs_hdu(file, hdu, &type, &status) != 0) {
            // cfitsio takes a cut header for the end of the file.
            if (status == END_OF_FILE && !bytes.mid(dataEnd, 8).startsWith("XTENSION"))
                break;
            throw Reading::DamageFailure(name, QStringLiteral("its extension %1: %2").arg(hdu - 1).arg(Reason(status)));
        }
        if (type != IMAGE_HDU)
            continue;
        const Layout layout = ReadLayout(file, name);
        if (layout.naxis == 0)
            continue;
        const QString why = Unreadable(layout);
        if (why.isEmpty())
            return layout;
        if (firstUnreadable.isEmpty())
            firstUnreadable = QStringLiteral("in its extension %1, %2").arg(hdu - 1).arg(why);
    }
    Cfitsio().fits_clear_errmsg();
    throw Reading::RefusalFailure(
        name, Unsupported(firstUnreadable.isEmpty()
                              ? QStringLiteral("its primary header holds no image (NAXIS = 0), and no extension does")
                              : firstUnreadable));
}

// The current header's cards that are `Kept` for `hdu`, 80 characters each.
std::vector<std::string> Cards(fitsfile* file, Hdu hdu, const QString& name)
{
    int status = 0, count = 0;
    if (Cfitsio().fits_get_hdrspace(file, &count, nullptr, &status) != 0)
        throw Reading::DamageFailure(name, QStringLiteral("its header: %1").arg(Reason(status)));
    std::vector<std::string> cards;
    for (int i = 1; i <= count; ++i) {
        char card[FLEN_CARD] = {};
        if (Cfitsio().fits_read_record(file, i, card, &status) != 0)
            throw Reading::DamageFailure(name, QStringLiteral("its header: %1").arg(Reason(status)));
        std::string text(card);
        text.resize(80, ' ');
        if (Kept(text, hdu))
            cards.push_back(std::move(text));
    }
    return cards;
}

// The primary's cards, then the image's own; a keyword that both give is
// the image's (with the CONTINUE cards of a long value).
std::vector<std::string> ImageCards(std::vector<std::string> primary, std::vector<std::string> own)
{
    std::set<std::string> ownKeywords;
    for (const std::string& card : own)
        ownKeywords.insert(KeywordOf(card));
    std::vector<std::string> cards;
    bool replaced = false;
    for (std::string& card : primary) {
        const std::string keyword = KeywordOf(card);
        if (keyword != "CONTINUE")
            replaced = !keyword.empty() && keyword != "COMMENT" && keyword != "HISTORY" && keyword != "HIERARCH"
                       && ownKeywords.count(keyword);
        if (!replaced)
            cards.push_back(std::move(card));
    }
    cards.insert(cards.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    return cards;
}

// A whole number of the current header's that is at least 0.
std::optional<long long> Count(fitsfile* file, const char* keyword, long long fallback)
{
    long long value = 0;
    if (!ReadKey(file, TLONGLONG, keyword, value, fallback) || value < 0)
        return std::nullopt;
    return value;
}

} // namespace

std::shared_ptr<DeepImage> ReadFits(QByteArray bytes, const QString& name)
{
    if (std::string why; !OpenCfitsio(&why))
        throw Reading::Failure(name, QStringLiteral("FITS is read by cfitsio, which cannot be opened (%1).")
                                         .arg(QString::fromLocal8Bit(why.c_str())));
    // cfitsio reads a file in memory in whole blocks of 2880 bytes, the last
    // one too, past the end of a file that lacks its padding: it is given the
    // file padded with zeros, and the checks below use the file's own size.
    const qsizetype fileSize = bytes.size();
    if (fileSize % kBlock != 0)
        bytes.append(QByteArray(kBlock - fileSize % kBlock, '\0'));
    // cfitsio 4.2 crashes opening a header of more than about 100 axes.
    if (const std::optional<long long> axes = DeclaredAxes(bytes); axes && *axes > kMostAxes)
        throw Reading::RefusalFailure(name, Unsupported(QStringLiteral("it has %1 axes").arg(*axes)));
    void* memory = const_cast<char*>(bytes.constData()); // read only: the bytes stay shared
    std::size_t size = (std::size_t)bytes.size();
    fitsfile* opened = nullptr;
    int status = 0;
    // READONLY: cfitsio reads the bytes where they are and never grows them.
    if (Cfitsio().fits_open_memfile(&opened, "image.fits", READONLY, &memory, &size, 0, nullptr, &status) != 0) {
        if (opened) {
            int ignored = 0;
            Cfitsio().fits_close_file(opened, &ignored);
        }
        throw Reading::DamageFailure(name, QStringLiteral("its header: %1").arg(Reason(status)));
    }
    const std::unique_ptr<fitsfile, FitsCloser> file(opened);

    // Many telescopes' files keep the image in an extension after an empty primary.
    Layout layout = ReadLayout(file.get(), name);
    Hdu hdu = Hdu::primaryImage;
    std::vector<std::string> primaryCards;
    if (layout.naxis == 0) {
        primaryCards = Cards(file.get(), Hdu::emptyPrimary, name);
        layout = MoveToExtensionImage(file.get(), bytes, name);
        hdu = Cfitsio().fits_is_compressed_image(file.get(), &status) ? Hdu::compressed : Hdu::extension;
    }
    if (const QString why = Unreadable(layout); !why.isEmpty())
        throw Reading::RefusalFailure(name, Unsupported(why));
    const int bitpix = layout.bitpix, naxis = layout.naxis;
    const long long w = layout.axes[0], h = layout.axes[1];
    const long long planes = naxis >= 3 ? layout.axes[2] : 1;
    if (w <= 0 || h <= 0)
        throw Reading::Failure(name, QStringLiteral("the image has no pixels."));
    if (w > INT_MAX || h > INT_MAX)
        throw Reading::TooLargeFailure(name, w, h);

    // cfitsio would give zeros for the pixels past a cut file's end. A
    // compressed image's data is its table's rows and their heap.
    long long headerStart = 0, dataStart = 0, dataEnd = 0;
    if (Cfitsio().fits_get_hduaddrll(file.get(), &headerStart, &dataStart, &dataEnd, &status) != 0)
        throw Reading::DamageFailure(name, QStringLiteral("its header: %1").arg(Reason(status)));
    unsigned long long dataBytes = 0;
    bool overflow = false;
    if (hdu == Hdu::compressed) {
        const std::optional<long long> rowBytes = Count(file.get(), "NAXIS1", 0), rows = Count(file.get(), "NAXIS2", 0),
                                       heap = Count(file.get(), "PCOUNT", 0);
        overflow = !rowBytes || !rows || !heap
                   || __builtin_mul_overflow((unsigned long long)*rowBytes, (unsigned long long)*rows, &dataBytes)
                   || __builtin_add_overflow(dataBytes, (unsigned long long)*heap, &dataBytes);
    } else {
        overflow = __builtin_mul_overflow((unsigned long long)w, (unsigned long long)h, &dataBytes)
                   || __builtin_mul_overflow(
                       dataBytes, (unsigned long long)planes * (unsigned long long)(std::abs(bitpix) / 8), &dataBytes);
    }
    if (overflow || dataStart < 0 || dataBytes > (unsigned long long)fileSize
        || (unsigned long long)dataStart > (unsigned long long)fileSize - dataBytes)
        throw Reading::DamageFailure(name, QStringLiteral("the file ends before its last row"));

    FitsForm form;
    form.bitpix = bitpix;
    if (!ReadKey(file.get(), TDOUBLE, "BZERO", form.bzero, 0.0)
        || !ReadKey(file.get(), TDOUBLE, "BSCALE", form.bscale, 1.0) || !std::isfinite(form.bzero)
        || !std::isfinite(form.bscale))
        throw Reading::DamageFailure(name, QStringLiteral("its BZERO or BSCALE is no number"));
    if (form.bscale == 0)
        throw Reading::DamageFailure(name, QStringLiteral("its BSCALE is 0"));
    const bool integer = bitpix > 0;
    if (integer) {
        long long blank = 0;
        int keyStatus = 0;
        if (Cfitsio().fits_read_key(file.get(), TLONGLONG, "BLANK", &blank, nullptr, &keyStatus) == 0)
            form.blank = blank;
        Cfitsio().fits_clear_errmsg();
    }
    form.cards = Cards(file.get(), hdu, name);
    if (hdu != Hdu::primaryImage)
        form.cards = ImageCards(std::move(primaryCards), std::move(form.cards));

    // cfitsio decompresses a tile at a time and keeps the last row of tiles
    // that it decompressed (at most 8 bytes a pixel): that counts as the
    // reader's too.
    double tileBytes = 0;
    if (hdu == Hdu::compressed) {
        double tilePixels = 1;
        long long tileRows = 1;
        for (int a = 0; a < naxis; ++a) {
            const std::string keyword = "ZTILE" + std::to_string(a + 1);
            const std::optional<long long> tile = Count(file.get(), keyword.c_str(), a == 0 ? w : 1);
            if (!tile)
                throw Reading::DamageFailure(name, QStringLiteral("its %1 is no count").arg(keyword.c_str()));
            const long long side = std::clamp<long long>(*tile, 1, layout.axes[a]);
            tilePixels *= (double)side;
            if (a == 1)
                tileRows = side;
        }
        tileBytes = 8.0 * (tilePixels + (double)w * (double)tileRows);
    }
    const std::size_t chunkRows = (std::size_t)std::max<long long>(1, kChunkPixels / w);
    Reading::CheckMemory(name, w, h, 0,
                         Deep::PeakBytes(w, h, (int)planes, 8.0 * (double)chunkRows * (double)w + tileBytes));
    auto image = std::make_shared<DeepImage>();
    image->depth = SampleDepth::floating;
    image->size = Size{(int)w, (int)h};
    for (long long p = 0; p < planes; ++p)
        image->planes.emplace_back(image->size, uninitialised);
    std::vector<double> chunk(chunkRows * (std::size_t)w);
    // Only integer images have a BLANK; cfitsio's check of floating-point
    // data would also take infinities and subnormal numbers for blanks.
    double blankValue = std::numeric_limits<double>::quiet_NaN();
    std::vector<long long> first((std::size_t)naxis, 1);
    for (long long p = 0; p < planes; ++p) {
        if (naxis >= 3)
            first[2] = p + 1;
        for (long long row = 0; row < h; row += (long long)chunkRows) {
            const long long rows = std::min<long long>((long long)chunkRows, h - row);
            first[1] = row + 1;
            int anyBlank = 0;
            if (Cfitsio().fits_read_pixll(file.get(), TDOUBLE, first.data(), rows * w, integer ? &blankValue : nullptr,
                                          chunk.data(), &anyBlank, &status)
                != 0)
                throw Reading::DamageFailure(name, QStringLiteral("its image data: %1").arg(Reason(status)));
            for (long long r = 0; r < rows; ++r) {
                float* out = &image->planes[(std::size_t)p].At(0, (int)(h - 1 - (row + r)));
                const double* in = chunk.data() + r * w;
                for (long long x = 0; x < w; ++x)
                    out[x] = (float)in[x];
            }
        }
    }
    image->fits = std::move(form);
    return image;
}

} // namespace Qel::Image::Variety
