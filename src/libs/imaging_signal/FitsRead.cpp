#include "FitsRead.h"

#include "DeepRead.h"
#include "ReadFailures.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <fitsio.h>

namespace Qel::Image::Variety {

namespace {

struct FitsCloser {
    void operator()(fitsfile* file) const
    {
        int status = 0;
        fits_close_file(file, &status);
    }
};

// cfitsio's words for `status`; its stack of messages is left empty.
QString Reason(int status)
{
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    fits_clear_errmsg();
    return QString::fromLatin1(text).trimmed();
}

Guards::Refusal Unsupported(const QString& reason) { return {Guards::Refusal::Kind::unsupported, reason}; }

// The keywords that the form itself stands for, and END.
bool Structural(const std::string& card)
{
    std::string keyword = card.substr(0, std::min<std::size_t>(8, card.size()));
    keyword.erase(keyword.find_last_not_of(' ') + 1);
    if (keyword.rfind("NAXIS", 0) == 0)
        return keyword.size() == 5
               || std::all_of(keyword.begin() + 5, keyword.end(), [](char c) { return c >= '0' && c <= '9'; });
    return keyword == "SIMPLE" || keyword == "BITPIX" || keyword == "BZERO" || keyword == "BSCALE" || keyword == "BLANK"
           || keyword == "END" || keyword == "EXTEND";
}

// A keyword's value; `fallback` when it is absent. False when it is there
// but is no number.
template <typename T> bool ReadKey(fitsfile* file, int type, const char* keyword, T& value, T fallback)
{
    int status = 0;
    value = fallback;
    if (fits_read_key(file, type, keyword, &value, nullptr, &status) == KEY_NO_EXIST) {
        fits_clear_errmsg();
        value = fallback;
        return true;
    }
    if (status != 0)
        fits_clear_errmsg();
    return status == 0;
}

// Rows are read this many pixels at a time, through a buffer of doubles.
constexpr long long kChunkPixels = 1 << 16;

// The NAXIS that the third card gives, where the standard puts it.
std::optional<long long> DeclaredAxes(const QByteArray& bytes)
{
    if (bytes.size() < 240 || !bytes.mid(160, 10).startsWith("NAXIS   ="))
        return std::nullopt;
    bool ok = false;
    const long long axes = bytes.mid(170, 20).trimmed().toLongLong(&ok);
    return ok ? std::optional<long long>(axes) : std::nullopt;
}

constexpr qsizetype kBlock = 2880;

// Up to the three of an image, and trailing axes of one plane.
constexpr int kMostAxes = 9;

} // namespace

std::shared_ptr<DeepImage> ReadFits(QByteArray bytes, const QString& name)
{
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
    if (fits_open_memfile(&opened, "image.fits", READONLY, &memory, &size, 0, nullptr, &status) != 0) {
        if (opened) {
            int ignored = 0;
            fits_close_file(opened, &ignored);
        }
        throw Reading::DamageFailure(name, QStringLiteral("its header: %1").arg(Reason(status)));
    }
    const std::unique_ptr<fitsfile, FitsCloser> file(opened);

    int bitpix = 0, naxis = 0;
    std::array<long long, kMostAxes> axes{};
    if (fits_get_img_paramll(file.get(), (int)axes.size(), &bitpix, &naxis, axes.data(), &status) != 0)
        throw Reading::DamageFailure(name, QStringLiteral("its header: %1").arg(Reason(status)));
    if (bitpix != 8 && bitpix != 16 && bitpix != 32 && bitpix != -32 && bitpix != -64)
        throw Reading::RefusalFailure(name, Unsupported(QStringLiteral("its BITPIX is %1").arg(bitpix)));
    if (naxis < 2)
        throw Reading::RefusalFailure(
            name, Unsupported(naxis == 0 ? QStringLiteral("its primary header holds no image (NAXIS = 0)")
                                         : QStringLiteral("it holds a row of values, not an image (NAXIS = 1)")));
    if (naxis > (int)axes.size())
        throw Reading::RefusalFailure(name, Unsupported(QStringLiteral("it has %1 axes").arg(naxis)));
    const long long w = axes[0], h = axes[1];
    const long long planes = naxis >= 3 ? axes[2] : 1;
    for (int a = 3; a < naxis; ++a)
        if (axes[a] != 1)
            throw Reading::RefusalFailure(
                name, Unsupported(QStringLiteral("its axis %1 has %2 planes, and only 2 or 3 axes can be read")
                                      .arg(a + 1)
                                      .arg(axes[a])));
    if (planes != 1 && planes != 3)
        throw Reading::RefusalFailure(
            name,
            Unsupported(QStringLiteral("it holds a cube of %1 planes, and only 1 (grey) or 3 (colour) can be read")
                            .arg(planes)));
    if (w <= 0 || h <= 0)
        throw Reading::Failure(name, QStringLiteral("the image has no pixels."));
    if (w > INT_MAX || h > INT_MAX)
        throw Reading::TooLargeFailure(name, w, h);

    // cfitsio would give zeros for the pixels past a cut file's end.
    long long headerStart = 0, dataStart = 0, dataEnd = 0;
    if (fits_get_hduaddrll(file.get(), &headerStart, &dataStart, &dataEnd, &status) != 0)
        throw Reading::DamageFailure(name, QStringLiteral("its header: %1").arg(Reason(status)));
    unsigned long long dataBytes = 0;
    if (__builtin_mul_overflow((unsigned long long)w, (unsigned long long)h, &dataBytes)
        || __builtin_mul_overflow(dataBytes, (unsigned long long)planes * (unsigned long long)(std::abs(bitpix) / 8),
                                  &dataBytes)
        || dataStart < 0 || dataBytes > (unsigned long long)fileSize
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
        if (fits_read_key(file.get(), TLONGLONG, "BLANK", &blank, nullptr, &keyStatus) == 0)
            form.blank = blank;
        fits_clear_errmsg();
    }
    int cards = 0;
    if (fits_get_hdrspace(file.get(), &cards, nullptr, &status) != 0)
        throw Reading::DamageFailure(name, QStringLiteral("its header: %1").arg(Reason(status)));
    for (int i = 1; i <= cards; ++i) {
        char card[FLEN_CARD] = {};
        if (fits_read_record(file.get(), i, card, &status) != 0)
            throw Reading::DamageFailure(name, QStringLiteral("its header: %1").arg(Reason(status)));
        std::string text(card);
        text.resize(80, ' ');
        if (!Structural(text))
            form.cards.push_back(std::move(text));
    }

    const std::size_t chunkRows = (std::size_t)std::max<long long>(1, kChunkPixels / w);
    Reading::CheckMemory(name, w, h, 0, Deep::PeakBytes(w, h, (int)planes, 8.0 * (double)chunkRows * (double)w));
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
            if (fits_read_pixll(file.get(), TDOUBLE, first.data(), rows * w, integer ? &blankValue : nullptr,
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
