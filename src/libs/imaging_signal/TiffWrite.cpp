/*
 * Encodes an image as an uncompressed TIFF held in memory. EncodeTiff sets the tags, then has
 * batches of strips filled in parallel through the image's row callback and gives them to libtiff
 * one by one in file order. libtiff reaches its "file" through the callbacks below, which share
 * one Memory holding the bytes, the position and the first failure. Fail turns that failure into
 * an exception once libtiff has returned.
 */
#include "TiffWrite.h"

#include "common/Cells.h"
#include "common/Parallel.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace Qel::Image {

namespace {

// Aimed at, not a bound: a strip holds whole rows and at least one, so a longer row makes a larger
// strip.
constexpr std::size_t kStripBytes = 256u * 1024u;
// Strips converted at once, on all cores, before libtiff takes them in order.
constexpr std::size_t kBatchBytes = 8u << 20;

// The file libtiff writes, in memory. A failure to grow it is kept, not
// thrown: no exception may cross libtiff's frames.
struct Memory {
    QByteArray bytes;
    // May lie past the end of bytes after a Seek; only Write grows them.
    qint64 at = 0;
    bool outOfMemory = false;
    std::string error; // libtiff's first error
};

tmsize_t Read(thandle_t handle, void* data, tmsize_t n)
{
    auto* m = static_cast<Memory*>(handle);
    // Short at the end of the bytes, and 0 when the position lies past it, where the difference is
    // negative.
    const qint64 count = std::clamp<qint64>(m->bytes.size() - m->at, 0, n);
    std::memcpy(data, m->bytes.constData() + m->at, (std::size_t)count);
    m->at += count;
    return (tmsize_t)count;
}

tmsize_t Write(thandle_t handle, void* data, tmsize_t n)
{
    auto* m = static_cast<Memory*>(handle);
    try {
        // Grows only for a write that passes the end; one further back overwrites in place, as
        // when libtiff returns to fill in an offset.
        if (m->at + n > m->bytes.size())
            m->bytes.resize(m->at + n);
    } catch (const std::bad_alloc&) {
        m->outOfMemory = true;
        return -1;
    }
    std::memcpy(m->bytes.data() + m->at, data, (std::size_t)n);
    m->at += n;
    return n;
}

toff_t Seek(thandle_t handle, toff_t offset, int whence)
{
    auto* m = static_cast<Memory*>(handle);
    const qint64 base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->bytes.size() : 0;
    // The offset type is unsigned; the cast makes a wrapped negative offset count backwards again.
    m->at = base + (qint64)offset;
    return (toff_t)m->at;
}

int Close(thandle_t) { return 0; }
toff_t SizeOf(thandle_t handle) { return (toff_t) static_cast<Memory*>(handle)->bytes.size(); }
// 0 tells libtiff that there is no mapping, so that it uses Read instead.
int Map(thandle_t, void**, toff_t*) { return 0; }
void Unmap(thandle_t, void*, toff_t) { }

// Keeps the first message only, as later ones tend to follow from it, cut to 255 characters. The
// result 1 marks it as handled, so libtiff does not pass it on to its global handler.
int KeepError(TIFF*, void* user, const char*, const char* format, va_list args)
{
    auto* m = static_cast<Memory*>(user);
    if (m->error.empty()) {
        char text[256];
        std::vsnprintf(text, sizeof text, format, args);
        m->error = text;
    }
    return 1;
}

int IgnoreWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

[[noreturn]] void Fail(const Memory& m)
{
    // Checked first, since libtiff may have recorded the same failure as a mere write error.
    if (m.outOfMemory)
        throw std::bad_alloc();
    throw std::runtime_error(m.error.empty() ? std::string("libtiff could not write it") : m.error);
}

} // namespace

QByteArray EncodeTiff(const TiffImage& image)
{
    // One channel is grey, three are RGB, four RGB with alpha; two have no case below. Positive
    // sides also keep rowBytes from being 0 in the divisions that follow.
    if (image.width <= 0 || image.height <= 0 || image.channels == 2 || image.channels < 1 || image.channels > 4
        || !image.row)
        throw std::runtime_error("there is no image");
    const std::size_t sampleBytes = image.floating ? 4 : 2;
    const std::size_t rowBytes = Cells(image.width, image.channels) * sampleBytes;
    const std::size_t dataBytes = rowBytes * Cells(image.height);
    // For 1000 x 100 pixels of three 16-bit channels a row has 6000 bytes, so 262144 / 6000 gives
    // 43 rows a strip and (100 + 42) / 43 gives 3 strips.
    const int rowsPerStrip = (int)std::clamp<std::size_t>(kStripBytes / rowBytes, 1, Cells(image.height));
    const int strips = (image.height + rowsPerStrip - 1) / rowsPerStrip;

    Memory m;
    // Reserved at once to spare regrowing a large buffer: 16 bytes a strip hold its offset and
    // byte count at BigTIFF's 8 bytes each.
    m.bytes.reserve((qsizetype)(dataBytes + Cells(strips) * 16 + (std::size_t)image.iccProfile.size() + 4096));
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, KeepError, &m);
    TIFFOpenOptionsSetWarningHandlerExtR(options, IgnoreWarning, nullptr);
    // Past 4 GiB only BigTIFF can say where the strips are.
    const char* mode = dataBytes < (std::size_t{4} << 30) - (std::size_t{64} << 20) ? "w" : "w8";
    TIFF* tiff = TIFFClientOpenExt("memory", mode, &m, Read, Write, Seek, Close, SizeOf, Map, Unmap, options);
    // The open call has copied what it needs from the options, whether it succeeded or not.
    TIFFOpenOptionsFree(options);
    if (!tiff)
        Fail(m);
    // Closes the file on every throw below. Declared after m, it is destroyed before it, which
    // matters because TIFFClose may still call Write and KeepError on m.
    struct Closer {
        TIFF* tiff;
        ~Closer()
        {
            if (tiff)
                TIFFClose(tiff);
        }
    } closer{tiff};

    const bool alpha = image.channels == 4;
    bool set =
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, (std::uint32_t)image.width)
        && TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, (std::uint32_t)image.height)
        && TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, (int)(8 * sampleBytes))
        && TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, image.channels)
        && TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, image.floating ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT)
        && TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, image.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK)
        && TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG)
        && TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE)
        && TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, (std::uint32_t)rowsPerStrip);
    if (alpha) {
        // Declares the fourth sample as alpha that the colours are not multiplied by.
        const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        set = set && TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (!image.iccProfile.isEmpty())
        set = set
              && TIFFSetField(tiff, TIFFTAG_ICCPROFILE, (std::uint32_t)image.iccProfile.size(),
                              image.iccProfile.constData());
    if (image.dotsPerMeterX > 0 && image.dotsPerMeterY > 0) {
        // Whole dots per centimetre as such, as Qt's writer does; any other in inches.
        const bool metric = image.dotsPerMeterX % 100 == 0 && image.dotsPerMeterY % 100 == 0;
        // 11800 dots per metre are stored as 118 per centimetre, 11811 as about 300 per inch.
        const double perUnit = metric ? 0.01 : 0.0254;
        set = set && TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, metric ? RESUNIT_CENTIMETER : RESUNIT_INCH)
              && TIFFSetField(tiff, TIFFTAG_XRESOLUTION, (float)(image.dotsPerMeterX * perUnit))
              && TIFFSetField(tiff, TIFFTAG_YRESOLUTION, (float)(image.dotsPerMeterY * perUnit));
    }
    if (!set)
        Fail(m);

    // With the 258000-byte strips of the example above, 32 fit into a batch; a strip larger than
    // the batch size still goes alone.
    const int stripsAtOnce = (int)std::max<std::size_t>(1, kBatchBytes / (rowBytes * Cells(rowsPerStrip)));
    std::vector<std::uint8_t> batch(rowBytes * Cells(rowsPerStrip, std::min(stripsAtOnce, strips)));
    for (int first = 0; first < strips; first += stripsAtOnce) {
        const int y0 = first * rowsPerStrip;
        const int y1 = std::min(image.height, (first + stripsAtOnce) * rowsPerStrip);
        // Chunks of a few rows, so that every core has some of a batch.
        constexpr int kRows = 4;
        // The row callback may run on several threads at once, each call filling its own row of
        // the batch. All chunks must be done before the loop below reads the strips. The count
        // rounds up: 10 rows make chunks of 4, 4 and 2.
        Qel::Common::ParallelChunks((y1 - y0 + kRows - 1) / kRows, [&](int chunk, int) {
            for (int y = chunk * kRows; y < std::min(y1 - y0, (chunk + 1) * kRows); ++y)
                image.row(y0 + y, batch.data() + Cells(y) * rowBytes);
        });
        for (int s = first; s < std::min(strips, first + stripsAtOnce); ++s) {
            // The last strip may be shorter: in the example 100 - 2 * 43 leaves 14 rows, and only
            // their bytes are passed on.
            const int rows = std::min(rowsPerStrip, image.height - s * rowsPerStrip);
            std::uint8_t* strip = batch.data() + Cells(s - first, rowsPerStrip) * rowBytes;
            if (TIFFWriteEncodedStrip(tiff, (std::uint32_t)s, strip, (tmsize_t)(Cells(rows) * rowBytes)) < 0)
                Fail(m);
        }
    }
    // Writes out what is pending, the directory included, while a failure can still be returned;
    // TIFFClose returns nothing.
    if (!TIFFFlush(tiff))
        Fail(m);
    // Cleared first, or the closer would close the same handle again.
    closer.tiff = nullptr;
    TIFFClose(tiff);
    // Looked at once more for a failure during the close, which shows only in m.
    if (m.outOfMemory || !m.error.empty())
        Fail(m);
    return std::move(m.bytes);
}

} // namespace Qel::Image
