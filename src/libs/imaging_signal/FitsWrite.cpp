/*
 * Builds a FITS file in memory with cfitsio and returns its bytes. The main encoder settles the
 * scaling and the blank value, lets cfitsio create the HDU, adds the scaling cards and the
 * source's remaining cards, then writes pixels that a row callback supplies as physical values.
 * The header is finished before the data, and cfitsio's own scaling is switched off between the
 * two, because the stored values are computed here. A second entry wraps a QImage in such a
 * callback as 8-bit data. Failures leave as exceptions, while one guard object owns the cfitsio
 * handle and the buffer.
 */
#include "FitsWrite.h"

#include "Cfitsio.h"

#include "common/Cells.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <stdexcept>

namespace Qel::Image {

namespace {

// Keywords whose cards the writer makes itself or that describe data of the
// source that the result no longer has.
bool Restated(const std::string& keyword)
{
    static const std::set<std::string> kRestated = {"SIMPLE",   "BITPIX",   "NAXIS",   "EXTEND",  "BZERO",
                                                    "BSCALE",   "BLANK",    "END",     "PCOUNT",  "GCOUNT",
                                                    "XTENSION", "CHECKSUM", "DATASUM", "DATAMIN", "DATAMAX"};
    if (kRestated.count(keyword))
        return true;
    // NAXIS1 or NAXIS12 is dropped because the axes are written afresh; a keyword such as NAXISX
    // has a non-digit after the stem and is kept.
    return keyword.size() > 5 && keyword.compare(0, 5, "NAXIS") == 0
           && std::all_of(keyword.begin() + 5, keyword.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string KeywordOf(const std::string& card)
{
    std::string keyword = card.substr(0, std::min<std::size_t>(8, card.size()));
    while (!keyword.empty() && keyword.back() == ' ')
        keyword.pop_back();
    return keyword;
}

[[noreturn]] void Fail(int status)
{
    // cfitsio's message stack is shared, so it is emptied before the throw; the text below comes
    // from the status number and needs no stack.
    Variety::Cfitsio().fits_clear_errmsg();
    if (status == MEMORY_ALLOCATION)
        throw std::bad_alloc();
    char text[FLEN_STATUS] = {};
    Variety::Cfitsio().fits_get_errstatus(status, text);
    throw std::runtime_error(text);
}

// The file in memory, closed (and its buffer freed) however the writing ends.
struct MemoryFits {
    fitsfile* file = nullptr;
    void* buffer = nullptr;
    std::size_t size = 0;
    ~MemoryFits()
    {
        // The handle is closed before the buffer is freed, since closing may still write into it.
        // The status is ignored because a destructor has no way to report it.
        int status = 0;
        if (file)
            Variety::Cfitsio().fits_close_file(file, &status);
        std::free(buffer);
    }
};

// Rounds a physical value to the stored integer of `image`'s form: half away
// from zero in physical terms, clipped to lo..hi; NaN as the blank, or as 0.
template <typename T> T Stored(double physical, const FitsImage& image, double lo, double hi)
{
    if (std::isnan(physical)) {
        if (image.blank)
            return (T)*image.blank;
        physical = 0.0;
    }
    const double q = (physical - image.bzero) / image.bscale;
    // Adding BZERO can flip the sign of q, so the direction for halves follows the physical value.
    // With BZERO 32768 and BSCALE 1, 100.5 gives q = -32667.5 and floor(q + 0.5) = -32667, which
    // reads back as 101; rounding q away from zero would read back as 100.
    const bool up = (physical >= 0.0) == (image.bscale > 0.0);
    double s = up ? std::floor(q + 0.5) : std::ceil(q - 0.5);
    s = std::clamp(s, lo, hi);
    // A real value must not land on the blank, or it would read back as NaN. It moves to the
    // neighbour on its own side, within lo..hi: with blank 0 in 16 bits, q = -0.3 becomes -1 and
    // 0.2 becomes 1; with blank 255 in 8 bits, 255 becomes 254.
    if (image.blank && s == (double)*image.blank) {
        const double b = (double)*image.blank;
        s = (q < b && b > lo) || b >= hi ? b - 1.0 : b + 1.0;
    }
    return (T)s;
}

template <typename T> void WriteData(fitsfile* file, int datatype, const FitsImage& image)
{
    const std::size_t width = Cells(image.width);
    std::vector<double> physical(width);
    // About a megabyte of stored values a call to cfitsio.
    const int rowsAtOnce = (int)std::max<std::size_t>(1, (1u << 20) / (width * sizeof(T)));
    std::vector<T> stored(Cells(rowsAtOnce) * width);
    constexpr bool kInteger = std::numeric_limits<T>::is_integer;
    const double lo = kInteger ? (double)std::numeric_limits<T>::lowest() : 0.0;
    const double hi = kInteger ? (double)std::numeric_limits<T>::max() : 0.0;
    const bool plain = image.bzero == 0.0 && image.bscale == 1.0;
    // Counts pixels from 1 through all planes in file order, as cfitsio expects, so it is not
    // reset between planes.
    LONGLONG first = 1;
    for (int p = 0; p < image.planes; ++p) {
        for (int j0 = 0; j0 < image.height; j0 += rowsAtOnce) {
            const int rows = std::min(rowsAtOnce, image.height - j0);
            for (int j = 0; j < rows; ++j) {
                // FITS stores the bottom row first, while the callback counts rows from the top:
                // the first row written is y = height - 1.
                image.row(p, image.height - 1 - (j0 + j), physical.data());
                T* out = stored.data() + Cells(j) * width;
                for (std::size_t x = 0; x < width; ++x) {
                    // Floating-point types are neither rounded nor clipped, so lo and hi go unused
                    // and NaN stays NaN without a blank.
                    if constexpr (kInteger)
                        out[x] = Stored<T>(physical[x], image, lo, hi);
                    else
                        out[x] = (T)(plain ? physical[x] : (physical[x] - image.bzero) / image.bscale);
                }
            }
            int status = 0;
            const LONGLONG n = (LONGLONG)(Cells(rows) * width);
            if (Variety::Cfitsio().fits_write_img(file, datatype, first, n, stored.data(), &status))
                Fail(status);
            first += n;
        }
    }
}

} // namespace

QByteArray EncodeFits(const FitsImage& image)
{
    if (image.width <= 0 || image.height <= 0 || (image.planes != 1 && image.planes != 3) || !image.row)
        throw std::runtime_error("there is no image");
    if (std::string why; !Variety::OpenCfitsio(&why))
        throw std::runtime_error("cfitsio cannot be opened: " + why);
    const bool integer = image.bitpix > 0;
    FitsImage form = image;
    if (form.bscale == 0.0 || !std::isfinite(form.bscale) || !std::isfinite(form.bzero)) {
        form.bzero = 0.0;
        form.bscale = 1.0;
    }
    // A blank that the type cannot store would wrap onto a real value.
    const long long lowest = image.bitpix == 8 ? 0 : image.bitpix == 16 ? -32768 : INT32_MIN;
    const long long highest = image.bitpix == 8 ? 255 : image.bitpix == 16 ? 32767 : INT32_MAX;
    // In 8 bits a blank of 300 would be cast to 44. Without a blank, NaN is stored as physical 0;
    // floating-point data needs none, as it holds NaN itself.
    if (!integer || (form.blank && (*form.blank < lowest || *form.blank > highest)))
        form.blank.reset();

    MemoryFits fits;
    const std::size_t bytes = Cells(image.width, image.height, image.planes, std::abs(image.bitpix) / 8);
    // A first estimate, which cfitsio may enlarge through realloc: 36 cards of 80 bytes fill a
    // block of 2880. For 100 x 100 pixels of 16 bits and 40 cards it is 6 + 4 + 1 = 11 blocks.
    fits.size = (bytes / 2880 + 4 + image.cards.size() / 36) * 2880;
    // Zeroed: cfitsio reads the buffer past what it has written while it looks for the header's end.
    fits.buffer = std::calloc(fits.size, 1);
    if (!fits.buffer)
        throw std::bad_alloc();
    int status = 0;
    if (Variety::Cfitsio().fits_create_memfile(&fits.file, &fits.buffer, &fits.size, 2880 * 64, std::realloc, &status))
        Fail(status);
    long axes[3] = {image.width, image.height, image.planes};
    if (Variety::Cfitsio().fits_create_img(fits.file, image.bitpix, image.planes == 3 ? 3 : 2, axes, &status))
        Fail(status);
    if (form.bzero != 0.0 || form.bscale != 1.0) {
        // Whole values as integers ("32768", not cfitsio's "32768."), as FITS writers give them.
        const auto put = [&](const char* keyword, double value, const char* comment) {
            if (value == std::floor(value) && std::abs(value) < 1e15)
                Variety::Cfitsio().fits_write_key_lng(fits.file, keyword, (LONGLONG)value, comment, &status);
            else
                Variety::Cfitsio().fits_write_key_dbl(fits.file, keyword, value, -15, comment, &status);
        };
        put("BZERO", form.bzero, "physical value = BZERO + BSCALE * stored value");
        put("BSCALE", form.bscale, nullptr);
    }
    if (form.blank)
        Variety::Cfitsio().fits_write_key_lng(fits.file, "BLANK", *form.blank, "stored value of a blank pixel",
                                              &status);
    // One check serves all the keys above, because cfitsio's calls do nothing once status holds an
    // error.
    if (status)
        Fail(status);

    // The cards cfitsio has written by itself, padded to 80 characters to compare with the
    // source's. Whole cards are compared, not keywords, so a COMMENT or HISTORY card with
    // different text still goes in.
    std::set<std::string> present;
    int records = 0;
    Variety::Cfitsio().fits_get_hdrspace(fits.file, &records, nullptr, &status);
    for (int i = 1; i <= records && !status; ++i) {
        char card[FLEN_CARD] = {};
        if (!Variety::Cfitsio().fits_read_record(fits.file, i, card, &status))
            present.insert(std::string(card).append(80 - std::min<std::size_t>(80, std::strlen(card)), ' '));
    }
    if (status)
        Fail(status);
    for (std::string card : image.cards) {
        card.resize(80, ' ');
        if (Restated(KeywordOf(card)) || present.count(card))
            continue;
        // A separate status, so that a refused card does not make the later calls fail.
        int cardStatus = 0;
        // A card cfitsio refuses (a stray character, say) is left out, not the file.
        if (Variety::Cfitsio().fits_write_record(fits.file, card.c_str(), &cardStatus))
            Variety::Cfitsio().fits_clear_errmsg();
    }
    // The values are stored as given: the scaling above is done here, not by cfitsio.
    if (Variety::Cfitsio().fits_set_bscale(fits.file, 1.0, 0.0, &status))
        Fail(status);

    // T must match both the cfitsio datatype and BITPIX, as the buffer is passed untyped. The data
    // gets `form`, not `image`, so that it agrees with the scaling and blank in the header.
    switch (image.bitpix) {
    case 8: WriteData<std::uint8_t>(fits.file, TBYTE, form); break;
    case 16: WriteData<std::int16_t>(fits.file, TSHORT, form); break;
    case 32: WriteData<std::int32_t>(fits.file, TINT, form); break;
    case -32: WriteData<float>(fits.file, TFLOAT, form); break;
    case -64: WriteData<double>(fits.file, TDOUBLE, form); break;
    default: throw std::runtime_error("BITPIX must be 8, 16, 32, -32 or -64");
    }

    // dataEnd is where the HDU ends, padding included; the buffer itself is usually longer, so its
    // size is not the file's length.
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    if (Variety::Cfitsio().fits_flush_file(fits.file, &status)
        || Variety::Cfitsio().fits_get_hduaddrll(fits.file, &headStart, &dataStart, &dataEnd, &status))
        Fail(status);
    // The guard lets go of the handle first, so that a failing close is not followed by a second
    // one in its destructor.
    fitsfile* file = fits.file;
    fits.file = nullptr;
    if (Variety::Cfitsio().fits_close_file(file, &status))
        Fail(status);
    if ((std::size_t)dataEnd > fits.size)
        throw std::runtime_error("the file came out short");
    // This constructor copies the bytes, so the buffer can be freed on return.
    return QByteArray(static_cast<const char*>(fits.buffer), (qsizetype)dataEnd);
}

QByteArray EncodeFits(const QImage& source)
{
    const QList<QRgb> table = source.colorTable();
    // An indexed image counts as grey only when its whole colour table is grey; other formats
    // become three planes, without their alpha.
    const bool grey = source.format() == QImage::Format_Grayscale8
                      || (source.format() == QImage::Format_Indexed8 && !table.isEmpty()
                          && std::all_of(table.begin(), table.end(), [](QRgb c) { return qIsGray(c); }));
    const QImage image = grey ? source : source.convertToFormat(QImage::Format_ARGB32);
    if (image.isNull())
        throw std::bad_alloc();
    FitsImage fits;
    fits.width = image.width();
    fits.height = image.height();
    fits.planes = grey ? 1 : 3;
    fits.bitpix = 8;
    // Captures locals by reference, which holds because the encoder calls it only before this
    // function returns. Rows are counted from the top here; WriteData does the flip.
    fits.row = [&](int plane, int y, double* out) {
        const uchar* line = image.constScanLine(y);
        if (grey) {
            // An indexed pixel is looked up in the table, where red stands for the grey level; an
            // index past the table's end gives 0.
            for (int x = 0; x < image.width(); ++x)
                out[x] = image.format() == QImage::Format_Grayscale8 ? line[x]
                         : line[x] < table.size()                    ? qRed(table[line[x]])
                                                                     : 0;
            return;
        }
        const auto* pixels = reinterpret_cast<const QRgb*>(line);
        for (int x = 0; x < image.width(); ++x)
            out[x] = plane == 0 ? qRed(pixels[x]) : plane == 1 ? qGreen(pixels[x]) : qBlue(pixels[x]);
    };
    return EncodeFits(fits);
}

} // namespace Qel::Image
