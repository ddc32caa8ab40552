#include "PngRead.h"

#include "DeepImage.h"
#include "DeepRead.h"
#include "ReadFailures.h"
#include "ReaderGuards.h"
#include "Variety.h"
#include "common/AvailableMemory.h"
#include "common/QelException.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>
#include <QRgba64>
#include <QtEndian>

#include <emmintrin.h>
#include <libdeflate.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace Qel::Image::Variety::Png {

namespace {

using Qel::Common::QelException;

// libpng's default limit of a side, which Qt's reader keeps.
constexpr std::uint32_t kSideLimit = 1000000;
// Deflate's most: a 258-byte match in two bits.
constexpr double kDeflateMostRatio = 1032;

struct Chunk {
    qint64 at = 0; // of its length field
    std::uint32_t length = 0;
};

// What the walk learnt of a file decoded here.
struct Layout {
    std::uint32_t width = 0, height = 0;
    int depth = 8, colourType = 0;
    int channels = 1;
    std::vector<Chunk> imageData; // the IDAT chunks, one run of them
    qint64 imageDataBytes = 0;
    // The other chunks as they stand, before and after the image data, and the end chunk.
    QByteArray before, after, end;
    int dotsPerMeterX = 0, dotsPerMeterY = 0; // of pHYs in metres, as the loader's walk reads it

    int BytesPerPixel() const { return channels * depth / 8; }
    qint64 RowBytes() const { return (qint64)width * BytesPerPixel(); }
    qint64 RawBytes() const { return (qint64)height * (1 + RowBytes()); }
};

std::uint32_t BigEndian32(const uchar* p) { return qFromBigEndian<quint32>(p); }

// Walks the chunks as the loader's guards do and accepts only what they
// accept (each chunk inside the file with its CRC right, behind a valid
// header, up to the end chunk), and of that only the kinds decoded here.
std::optional<Layout> Walk(const QByteArray& file)
{
    const auto* bytes = reinterpret_cast<const uchar*>(file.constData());
    const qint64 size = file.size();
    if (size < 8 || std::memcmp(bytes, "\x89PNG\r\n\x1a\n", 8) != 0)
        return std::nullopt;
    Layout l;
    bool header = false, dataEnded = false;
    for (qint64 pos = 8;;) {
        if (pos + 8 > size)
            return std::nullopt;
        const std::uint32_t length = BigEndian32(bytes + pos);
        const uchar* type = bytes + pos + 4;
        if (!std::all_of(type, type + 4, [](uchar c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }))
            return std::nullopt;
        if (length > 0x7fffffffu || pos + 12 + (qint64)length > size)
            return std::nullopt;
        const uchar* data = bytes + pos + 8;
        if (libdeflate_crc32(0, type, 4 + (std::size_t)length) != BigEndian32(data + length))
            return std::nullopt;
        const QByteArray name(reinterpret_cast<const char*>(type), 4);
        const QByteArray whole(reinterpret_cast<const char*>(bytes + pos), 12 + (qsizetype)length);
        if (!header) {
            if (name != "IHDR" || length != 13)
                return std::nullopt;
            l.width = BigEndian32(data);
            l.height = BigEndian32(data + 4);
            l.depth = data[8];
            l.colourType = data[9];
            l.channels = l.colourType == 0 ? 1 : l.colourType == 2 ? 3 : l.colourType == 4 ? 2 : 4;
            // Palette, fewer bits and interlacing are Qt's to read.
            if (l.width == 0 || l.width > kSideLimit || l.height == 0 || l.height > kSideLimit
                || (l.colourType != 0 && l.colourType != 2 && l.colourType != 4 && l.colourType != 6)
                || (l.depth != 8 && l.depth != 16) || data[10] != 0 || data[11] != 0 || data[12] != 0)
                return std::nullopt;
            header = true;
        } else if (name == "IDAT") {
            // libpng calls image data that comes back after another chunk too much.
            if (dataEnded)
                return std::nullopt;
            l.imageData.push_back({pos, length});
            l.imageDataBytes += length;
        } else if (name == "IEND") {
            l.end = whole;
            break;
        } else if (name == "tRNS" || name == "IHDR") {
            return std::nullopt;
        } else {
            if (name == "pHYs" && length == 9 && data[8] == 1) {
                const std::uint32_t x = BigEndian32(data), y = BigEndian32(data + 4);
                if (x > 0 && x <= INT_MAX && y > 0 && y <= INT_MAX) {
                    l.dotsPerMeterX = (int)x;
                    l.dotsPerMeterY = (int)y;
                }
            }
            if (!l.imageData.empty())
                dataEnded = true;
            (l.imageData.empty() ? l.before : l.after).append(whole);
        }
        pos += 12 + (qint64)length;
    }
    if (l.imageData.empty())
        return std::nullopt;
    return l;
}

void AppendChunk(QByteArray& out, const char* type, const QByteArray& data)
{
    uchar length[4];
    qToBigEndian<quint32>((quint32)data.size(), length);
    out.append(reinterpret_cast<const char*>(length), 4);
    const qsizetype typeAt = out.size();
    out.append(type, 4).append(data);
    uchar crc[4];
    qToBigEndian<quint32>(libdeflate_crc32(0, out.constData() + typeAt, 4 + (std::size_t)data.size()), crc);
    out.append(reinterpret_cast<const char*>(crc), 4);
}

// The file with its image cut to one pixel: what Qt's reader makes of it
// carries the format, profile, resolution, offset and text it gives the
// whole file, all of which the chunks other than the image data decide.
QByteArray OnePixelFile(const QByteArray& file, const Layout& l)
{
    QByteArray out = file.left(8);
    QByteArray header = file.mid(16, 13);
    qToBigEndian<quint32>(1, header.data());
    qToBigEndian<quint32>(1, header.data() + 4);
    AppendChunk(out, "IHDR", header);
    out.append(l.before);
    // One row of zeros (filter none) in a stored block.
    const int row = 1 + l.BytesPerPixel();
    QByteArray data("\x78\x01\x01", 3);
    data.append((char)row).append('\0').append((char)~row).append('\xff');
    data.append(row, '\0');
    uchar adler[4];
    qToBigEndian<quint32>(libdeflate_adler32(1, data.constData() + 7, (std::size_t)row), adler);
    data.append(reinterpret_cast<const char*>(adler), 4);
    AppendChunk(out, "IDAT", data);
    out.append(l.after).append(l.end);
    return out;
}

// Bytes of a w x h image of `depth` bits a pixel, rows padded as QImage pads them.
double ImageBytes(qint64 w, qint64 h, int depth) { return (double)((w * depth + 31) / 32 * 4) * (double)h; }

// Whether the loader's memory check lets this decoder have its `own` bytes
// besides what it lets Qt's reader have: a refusal is Qt's path's to tell.
bool MemoryLets(const QString& name, const Layout& l, QImage::Format qtFormat, bool deep, double own)
{
    const qint64 w = l.width, h = l.height;
    const int depth = QImage::toPixelFormat(qtFormat).bitsPerPixel();
    try {
        if (deep) {
            const double decoded = ImageBytes(w, h, depth);
            Reading::CheckMemory(name, w, h, decoded, Deep::PeakBytes(w, h, l.channels, std::max(decoded, own)));
        } else {
            const int copy = depth == 32 ? 0 : depth == 64 ? 32 : 8;
            const double held = ImageBytes(w, h, depth) + ImageBytes(w, h, copy);
            Reading::CheckMemory(name, w, h, held, std::max(held, own));
        }
    } catch (const QelException&) {
        return false;
    }
    return true;
}

// Whether the zlib stream `data` decodes the same in libdeflate as in zlib:
// zlib keeps to the window its header declares, libdeflate to 32 KiB, which
// differ only for a stream with a smaller window longer than it.
bool SameInZlib(const std::uint8_t* data, std::size_t n, qint64 rawBytes)
{
    if (n < 2 || (data[0] & 0x0f) != 8)
        return false;
    const int windowBits = (data[0] >> 4) + 8;
    return windowBits == 15 || rawBytes <= ((qint64)1 << windowBits);
}

// Bytes the rows' buffers hold past their last pixel, for the unfilter's reads.
constexpr std::size_t kSlack = 8;

struct FreeDecompressor {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The image data of `file` inflated into exactly l.RawBytes(); null when it
// does not give exactly that, or holds more.
std::unique_ptr<std::uint8_t[]> Inflate(const QByteArray& file, const Layout& l)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.constData());
    std::vector<std::uint8_t> joined;
    const std::uint8_t* in = bytes + l.imageData.front().at + 8;
    if (l.imageData.size() > 1) {
        joined.resize((std::size_t)l.imageDataBytes);
        std::size_t at = 0;
        for (const Chunk& c : l.imageData) {
            std::memcpy(joined.data() + at, bytes + c.at + 8, c.length);
            at += c.length;
        }
        in = joined.data();
    }
    const std::size_t n = (std::size_t)l.imageDataBytes;
    if (!SameInZlib(in, n, l.RawBytes()))
        return nullptr;
    std::unique_ptr<libdeflate_decompressor, FreeDecompressor> d(libdeflate_alloc_decompressor());
    if (!d)
        throw std::bad_alloc();
    std::unique_ptr<std::uint8_t[]> raw(new std::uint8_t[(std::size_t)l.RawBytes() + kSlack]);
    std::size_t used = 0;
    if (libdeflate_zlib_decompress_ex(d.get(), in, n, raw.get(), (std::size_t)l.RawBytes(), &used, nullptr)
            != LIBDEFLATE_SUCCESS
        || used != n)
        return nullptr;
    return raw;
}

// The bpp bytes of a pixel at `p` as 16-bit lanes (with the bytes up to a
// whole 4 or 8 after them, which the rows' buffers hold), and back. The
// store writes no byte a later load reads.
template <int bpp> inline __m128i Pixel(const std::uint8_t* p)
{
    __m128i v;
    if constexpr (bpp <= 4) {
        std::uint32_t word;
        std::memcpy(&word, p, 4);
        v = _mm_cvtsi32_si128((int)word);
    } else {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        v = _mm_cvtsi64_si128((long long)word);
    }
    return _mm_unpacklo_epi8(v, _mm_setzero_si128());
}
template <int bpp> inline void Store(std::uint8_t* p, __m128i lanes)
{
    const std::uint64_t v = (std::uint64_t)_mm_cvtsi128_si64(
        _mm_packus_epi16(_mm_and_si128(lanes, _mm_set1_epi16(0xff)), _mm_setzero_si128()));
    std::memcpy(p, &v, (std::size_t)bpp);
}
inline __m128i Abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// Avg and Paeth a pixel at a time, its bytes side by side: each pixel
// depends on the one before.
template <int bpp> void UnfilterAverage(std::uint8_t* row, const std::uint8_t* prior, std::size_t n)
{
    __m128i a = _mm_setzero_si128();
    for (std::size_t i = 0; i < n; i += (std::size_t)bpp) {
        const __m128i b = Pixel<bpp>(prior + i);
        a = _mm_add_epi16(Pixel<bpp>(row + i), _mm_srli_epi16(_mm_add_epi16(a, b), 1));
        a = _mm_and_si128(a, _mm_set1_epi16(0xff));
        Store<bpp>(row + i, a);
    }
}

template <int bpp> void UnfilterPaeth(std::uint8_t* row, const std::uint8_t* prior, std::size_t n)
{
    __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
    for (std::size_t i = 0; i < n; i += (std::size_t)bpp) {
        const __m128i b = Pixel<bpp>(prior + i);
        const __m128i pa = Abs16(_mm_sub_epi16(b, c)), pb = Abs16(_mm_sub_epi16(a, c));
        const __m128i pc = Abs16(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
        const __m128i least = _mm_min_epi16(pa, _mm_min_epi16(pb, pc));
        const __m128i takeA = _mm_cmpeq_epi16(pa, least), takeB = _mm_andnot_si128(takeA, _mm_cmpeq_epi16(pb, least));
        const __m128i takeC = _mm_andnot_si128(_mm_or_si128(takeA, takeB), _mm_set1_epi16(-1));
        const __m128i p =
            _mm_or_si128(_mm_or_si128(_mm_and_si128(takeA, a), _mm_and_si128(takeB, b)), _mm_and_si128(takeC, c));
        a = _mm_and_si128(_mm_add_epi16(Pixel<bpp>(row + i), p), _mm_set1_epi16(0xff));
        c = b;
        Store<bpp>(row + i, a);
    }
}

// Undoes the filter of one row of n bytes (whole pixels of bpp bytes: 1, 2,
// 3, 4, 6 or 8) in place, `prior` the row above unfiltered (zeros above the first);
// false for an unknown filter.
template <int bpp> bool Unfilter(int filter, std::uint8_t* row, const std::uint8_t* prior, std::size_t n)
{
    switch (filter) {
    case 0: return true;
    case 1:
        for (std::size_t i = (std::size_t)bpp; i < n; ++i)
            row[i] = (std::uint8_t)(row[i] + row[i - bpp]);
        return true;
    case 2:
        for (std::size_t i = 0; i < n; ++i)
            row[i] = (std::uint8_t)(row[i] + prior[i]);
        return true;
    case 3: UnfilterAverage<bpp>(row, prior, n); return true;
    case 4: UnfilterPaeth<bpp>(row, prior, n); return true;
    default: return false;
    }
}

bool Unfilter(int filter, std::uint8_t* row, const std::uint8_t* prior, std::size_t n, int bpp)
{
    switch (bpp) {
    case 1: return Unfilter<1>(filter, row, prior, n);
    case 2: return Unfilter<2>(filter, row, prior, n);
    case 3: return Unfilter<3>(filter, row, prior, n);
    case 4: return Unfilter<4>(filter, row, prior, n);
    case 6: return Unfilter<6>(filter, row, prior, n);
    default: return Unfilter<8>(filter, row, prior, n);
    }
}

inline std::uint32_t Sample16(const std::uint8_t* p) { return (std::uint32_t)p[0] << 8 | p[1]; }

// One unfiltered row of samples written into the picture: 8-bit samples
// and 16-bit grey in the handled format, other 16-bit samples in Qt's
// RGBX64 or RGBA64, which Qt's own conversion then takes to 8 bits.
void ToPicture(const Layout& l, const std::uint8_t* s, uchar* line)
{
    const std::uint32_t w = l.width;
    auto* d = reinterpret_cast<QRgb*>(line);
    auto* wide = reinterpret_cast<QRgba64*>(line);
    if (l.depth == 8) {
        switch (l.colourType) {
        case 0: std::memcpy(line, s, w); break;
        case 2:
            for (std::uint32_t x = 0; x < w; ++x, s += 3)
                d[x] = 0xff000000u | (std::uint32_t)s[0] << 16 | (std::uint32_t)s[1] << 8 | s[2];
            break;
        case 4:
            for (std::uint32_t x = 0; x < w; ++x, s += 2)
                d[x] = (std::uint32_t)s[1] << 24 | (std::uint32_t)s[0] * 0x010101u;
            break;
        default:
            for (std::uint32_t x = 0; x < w; ++x, s += 4)
                d[x] = (std::uint32_t)s[3] << 24 | (std::uint32_t)s[0] << 16 | (std::uint32_t)s[1] << 8 | s[2];
        }
        return;
    }
    switch (l.colourType) {
    case 0:
        for (std::uint32_t x = 0; x < w; ++x, s += 2)
            line[x] = (uchar)((Sample16(s) * 255u + 32767u) / 65535u);
        break;
    case 2:
        for (std::uint32_t x = 0; x < w; ++x, s += 6)
            wide[x] = QRgba64::fromRgba64(Sample16(s), Sample16(s + 2), Sample16(s + 4), 65535);
        break;
    case 4:
        for (std::uint32_t x = 0; x < w; ++x, s += 4)
            wide[x] = QRgba64::fromRgba64(Sample16(s), Sample16(s), Sample16(s), Sample16(s + 2));
        break;
    default:
        for (std::uint32_t x = 0; x < w; ++x, s += 8)
            wide[x] = QRgba64::fromRgba64(Sample16(s), Sample16(s + 2), Sample16(s + 4), Sample16(s + 6));
    }
}

// One unfiltered row of 16-bit samples written into row y of the planes.
void ToPlanes(const Layout& l, const std::uint8_t* s, DeepImage& deep, int y)
{
    const int planes = (int)deep.planes.size();
    for (int p = 0; p < planes; ++p) {
        float* d = &deep.planes[(std::size_t)p].At(0, y);
        const std::uint8_t* from = s + 2 * p;
        for (std::uint32_t x = 0; x < l.width; ++x, from += 2 * l.channels)
            d[x] = (float)Sample16(from);
    }
}

// The format Qt's reader gives a file of this layout (as readImageFormat
// says), to be checked against what it made of the one-pixel file.
QImage::Format QtFormat(const Layout& l)
{
    if (l.depth == 8)
        return l.colourType == 0   ? QImage::Format_Grayscale8
               : l.colourType == 2 ? QImage::Format_RGB32
                                   : QImage::Format_ARGB32;
    return l.colourType == 0   ? QImage::Format_Grayscale16
           : l.colourType == 2 ? QImage::Format_RGBX64
                               : QImage::Format_RGBA64;
}

QByteArray FileBytes(QIODevice& device)
{
    if (const auto* buffer = qobject_cast<const QBuffer*>(&device))
        return buffer->data();
    if (device.isSequential())
        return {};
    const qint64 size = device.size();
    const std::optional<std::uint64_t> available = Qel::Common::AvailableMemory();
    if (available && (std::uint64_t)size > *available / 2)
        return {};
    QByteArray bytes(size, Qt::Uninitialized);
    if (!device.seek(0) || device.read(bytes.data(), size) != size)
        return {};
    return bytes;
}

std::optional<Decoded> DecodeBytes(const QByteArray& file, const QString& name, bool deep)
{
    const std::optional<Layout> walked = Walk(file);
    if (!walked)
        return std::nullopt;
    const Layout& l = *walked;
    const bool planes = deep && l.depth == 16;
    // Image data that cannot hold the declared rows: the guards' walk tells
    // so, before anything is allocated for them.
    if ((double)l.RawBytes() > kDeflateMostRatio * ((double)l.imageDataBytes + 1))
        return std::nullopt;

    QImage probe;
    {
        QBuffer buffer;
        buffer.setData(OnePixelFile(file, l));
        buffer.open(QIODevice::ReadOnly);
        const Guards::ReaderMessages messages;
        QImageReader reader(&buffer, "png");
        reader.setAutoDetectImageFormat(false);
        reader.setAutoTransform(false);
        if (!reader.read(&probe) || !messages.Quiet() || probe.format() != QtFormat(l)
            || reader.transformation() != QImageIOHandler::TransformationNone)
            return std::nullopt;
    }

    const double ownBytes = (double)file.size() + (double)l.RawBytes() + (double)l.imageDataBytes
                            + (planes ? 0.0
                                      : ImageBytes(l.width, l.height,
                                                   l.channels == 1 ? 8
                                                   : l.depth == 16 ? 64
                                                                   : 32));
    if (!MemoryLets(name, l, probe.format(), planes, ownBytes))
        return std::nullopt;

    std::unique_ptr<std::uint8_t[]> raw = Inflate(file, l);
    if (!raw)
        return std::nullopt;

    Decoded decoded;
    QImage& picture = decoded.picture;
    if (planes) {
        auto image = std::make_shared<DeepImage>();
        image->depth = SampleDepth::sixteen;
        image->size = Size{(int)l.width, (int)l.height};
        image->hasAlpha = l.channels == 2 || l.channels == 4;
        for (int p = 0; p < l.channels; ++p)
            image->planes.emplace_back(image->size, uninitialised);
        const QByteArray profile = probe.colorSpace().iccProfile();
        image->iccProfile.assign(profile.begin(), profile.end());
        image->dotsPerMeterX = l.dotsPerMeterX;
        image->dotsPerMeterY = l.dotsPerMeterY;
        decoded.deep = std::move(image);
    } else {
        const bool wide = l.depth == 16 && l.channels > 1;
        picture = QImage((int)l.width, (int)l.height,
                         wide                  ? probe.format()
                         : l.channels == 1     ? QImage::Format_Indexed8
                         : l.channels % 2 == 1 ? QImage::Format_RGB32
                                               : QImage::Format_ARGB32);
        if (picture.isNull())
            return std::nullopt;
        if (l.channels == 1)
            picture.setColorTable(IdentityGreyPalette());
        CopyMetadata(probe, picture);
    }

    const std::size_t rowBytes = (std::size_t)l.RowBytes();
    const std::vector<std::uint8_t> zeros(rowBytes + kSlack);
    const std::uint8_t* prior = zeros.data();
    uchar* const bits = planes ? nullptr : picture.bits();
    const qsizetype stride = planes ? 0 : picture.bytesPerLine();
    const std::size_t used = planes ? 0 : (std::size_t)l.width * (std::size_t)picture.depth() / 8;
    for (std::uint32_t y = 0; y < l.height; ++y) {
        std::uint8_t* row = raw.get() + (std::size_t)y * (1 + rowBytes);
        if (!Unfilter(row[0], row + 1, prior, rowBytes, l.BytesPerPixel()))
            return std::nullopt;
        if (planes) {
            ToPlanes(l, row + 1, *decoded.deep, (int)y);
        } else {
            uchar* line = bits + (qsizetype)y * stride;
            ToPicture(l, row + 1, line);
            std::memset(line + used, 0, (std::size_t)stride - used);
        }
        prior = row + 1;
    }
    if (!planes && picture.depth() == 64) {
        raw.reset();
        picture = ToHandledFormat(std::exchange(picture, QImage()));
        if (picture.isNull())
            return std::nullopt;
    }
    return decoded;
}

} // namespace

std::optional<Decoded> Decode(QIODevice& device, const QString& name, bool deep)
{
    std::optional<Decoded> decoded;
    try {
        QByteArray file = FileBytes(device);
        if (!file.isEmpty())
            decoded = DecodeBytes(file, name, deep);
        if (decoded)
            decoded->file = std::move(file);
    } catch (const std::bad_alloc&) {
        decoded.reset();
    }
    device.seek(0);
    return decoded;
}

} // namespace Qel::Image::Variety::Png
