#include "PngWriter.h"

#include "common/Cells.h"
#include "common/Parallel.h"

#include <QColorSpace>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace Qel::Image {

namespace {

// PNG colour types.
constexpr int kGrey = 0, kRgb = 2, kPalette = 3, kRgba = 6;

// Filtered bytes a stripe holds: big enough that joining stripes costs little
// (each starts without the data before it), small enough that a photograph
// gives every core several.
constexpr std::size_t kStripeBytes = 1u << 20;
constexpr std::size_t kIdatBytes = 256u * 1024u;

struct Encoding {
    QImage image; // in a format RawRow reads
    int colorType = kRgb;
    int bytesPerPixel = 3;
};

bool IsIdentityGrey(const QImage& image)
{
    const QList<QRgb> table = image.colorTable();
    for (int i = 0; i < (int)table.size(); ++i)
        if (table[i] != qRgb(i, i, i))
            return false;
    return true;
}

std::optional<Encoding> EncodingFor(const QImage& image)
{
    switch (image.format()) {
    case QImage::Format_Indexed8:
        if (IsIdentityGrey(image))
            return Encoding{image, kGrey, 1};
        return Encoding{image, kPalette, 1};
    case QImage::Format_Grayscale8: return Encoding{image, kGrey, 1};
    case QImage::Format_RGB32:
    case QImage::Format_BGR888:
    case QImage::Format_RGB888:
    case QImage::Format_RGBX8888: return Encoding{image, kRgb, 3};
    case QImage::Format_ARGB32:
    case QImage::Format_RGBA8888: return Encoding{image, kRgba, 4};
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGBA8888_Premultiplied: {
        // The same unpremultiplication as Qt's writer, which converts first too.
        QImage straight = image.convertToFormat(QImage::Format_ARGB32);
        if (straight.isNull())
            throw std::bad_alloc();
        return Encoding{std::move(straight), kRgba, 4};
    }
    default: return std::nullopt;
    }
}

// Row y as PNG samples: grey or index, R G B, or R G B A.
void RawRow(const Encoding& e, int y, std::uint8_t* out)
{
    const uchar* line = e.image.constScanLine(y);
    const int w = e.image.width();
    switch (e.image.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32: {
        const QRgb* p = reinterpret_cast<const QRgb*>(line);
        for (int x = 0; x < w; ++x) {
            *out++ = (std::uint8_t)qRed(p[x]);
            *out++ = (std::uint8_t)qGreen(p[x]);
            *out++ = (std::uint8_t)qBlue(p[x]);
            if (e.bytesPerPixel == 4)
                *out++ = (std::uint8_t)qAlpha(p[x]);
        }
        break;
    }
    case QImage::Format_BGR888:
        for (int x = 0; x < w; ++x, line += 3) {
            *out++ = line[2];
            *out++ = line[1];
            *out++ = line[0];
        }
        break;
    case QImage::Format_RGBX8888:
        for (int x = 0; x < w; ++x, line += 4) {
            *out++ = line[0];
            *out++ = line[1];
            *out++ = line[2];
        }
        break;
    default: // the byte layout is already PNG's
        std::memcpy(out, line, Cells(w, e.bytesPerPixel));
        break;
    }
}

// The bytes of a filtered row taken as signed, by size: libpng's measure of
// a row, summed over it.
inline unsigned Magnitude(std::uint8_t v) { return (unsigned)std::abs((int)(std::int8_t)v); }

// Writes the filter byte and the filtered row of n bytes into out. `adaptive`
// picks the filter of least cost (the first of equal ones, as libpng does);
// otherwise the row is left unfiltered. prev is the raw row above, all zeros
// for the first row. Returns the chosen filter's cost (0 when unfiltered). Past the first pixel the loop has no branch,
// so that the compiler can take many bytes at a time (this file is built with -O3).
std::uint64_t FilterRow(const std::uint8_t* raw, const std::uint8_t* prev, std::size_t n, int bpp, bool adaptive,
                        std::uint8_t* out, std::vector<std::uint8_t>& scratch)
{
    if (!adaptive) {
        out[0] = 0;
        std::memcpy(out + 1, raw, n);
        return 0;
    }
    scratch.resize(4 * n);
    std::uint8_t* __restrict sub = scratch.data();
    std::uint8_t* __restrict up = sub + n;
    std::uint8_t* __restrict avg = up + n;
    std::uint8_t* __restrict paeth = avg + n;
    std::uint64_t cost[5] = {0, 0, 0, 0, 0};
    // The first pixel has no left neighbours (a and c are 0): Paeth then predicts b.
    const std::size_t lead = std::min(n, static_cast<std::size_t>(bpp));
    for (std::size_t i = 0; i < lead; ++i) {
        const int x = raw[i], b = prev[i];
        sub[i] = (std::uint8_t)x;
        up[i] = paeth[i] = (std::uint8_t)(x - b);
        avg[i] = (std::uint8_t)(x - (b >> 1));
        cost[0] += Magnitude((std::uint8_t)x);
        cost[1] += Magnitude(sub[i]);
        cost[2] += Magnitude(up[i]);
        cost[3] += Magnitude(avg[i]);
        cost[4] += Magnitude(paeth[i]);
    }
    // Sums of blocks this long fit 32 bits, which the wide loop adds in.
    constexpr std::size_t kBlock = 1u << 16;
    for (std::size_t from = lead; from < n; from += kBlock) {
        const std::size_t to = std::min(n, from + kBlock);
        std::uint32_t c0 = 0, c1 = 0, c2 = 0, c3 = 0, c4 = 0;
        for (std::size_t i = from; i < to; ++i) {
            const int x = raw[i], a = raw[i - bpp], b = prev[i], c = prev[i - bpp];
            // Paeth's distances |p - a|, |p - b|, |p - c| for p = a + b - c.
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            const int predicted = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            const auto s = (std::uint8_t)(x - a), u = (std::uint8_t)(x - b);
            const auto v = (std::uint8_t)(x - ((a + b) >> 1)), p = (std::uint8_t)(x - predicted);
            sub[i] = s;
            up[i] = u;
            avg[i] = v;
            paeth[i] = p;
            c0 += Magnitude((std::uint8_t)x);
            c1 += Magnitude(s);
            c2 += Magnitude(u);
            c3 += Magnitude(v);
            c4 += Magnitude(p);
        }
        cost[0] += c0;
        cost[1] += c1;
        cost[2] += c2;
        cost[3] += c3;
        cost[4] += c4;
    }
    int best = 0;
    for (int f = 1; f < 5; ++f)
        if (cost[f] < cost[best])
            best = f;
    out[0] = (std::uint8_t)best;
    std::memcpy(out + 1, best == 0 ? raw : scratch.data() + Cells(best - 1, n), n);
    return cost[best];
}

struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

// libdeflate's level 6 takes half the time of its level 7 but gives files a
// little larger than zlib's level 6, the more so the more the rows repeat;
// level 7 gives them some 3 % smaller. Every few stripes, and those that are
// nearly all zeros once filtered, take level 7: together at most the size of
// zlib's file on photographs, scans and screenshots, in about 0.6 of its time.
constexpr int kFastLevel = 6, kTightLevel = 7;
constexpr int kTightEvery = 4;
constexpr double kRepetitiveMagnitude = 0.04; // filtered bytes' mean size

int StripeLevel(int stripe, bool adaptive, std::uint64_t magnitude, std::size_t n)
{
    if (!adaptive || stripe % kTightEvery == 0)
        return kTightLevel;
    return (double)magnitude < kRepetitiveMagnitude * (double)n ? kTightLevel : kFastLevel;
}

// Where the last block of a raw deflate stream starts and where the stream's
// data ends, in bits, found by inflating it (zlib stops at each block's end
// when asked); `scratch` takes the inflated bytes.
void LastBlock(const std::vector<std::uint8_t>& piece, std::vector<std::uint8_t>& scratch, std::size_t& header,
               std::size_t& end)
{
    z_stream z = {};
    if (inflateInit2(&z, -15) != Z_OK)
        throw std::bad_alloc();
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } finish{&z};
    z.next_in = const_cast<Bytef*>(piece.data());
    z.avail_in = (uInt)piece.size();
    header = 0;
    for (;;) {
        z.next_out = scratch.data();
        z.avail_out = (uInt)scratch.size();
        const int result = inflate(&z, Z_BLOCK);
        if (result != Z_OK && result != Z_BUF_ERROR)
            throw std::bad_alloc(); // our own stream: only memory can fail
        if (z.data_type & 128) {
            const std::size_t at = Cells(z.total_in, 8) - (std::size_t)(z.data_type & 7);
            if (z.data_type & 64) {
                end = at;
                return;
            }
            header = at;
        } else if (result == Z_BUF_ERROR && z.avail_in == 0) {
            throw std::bad_alloc();
        }
    }
}

// Raw deflate of one stripe. libdeflate ends every stream with a final
// block; in every stripe but the last its final bit is cleared and an empty
// stored block follows (what zlib's sync flush gives), so that the stripes
// join into one stream.
std::vector<std::uint8_t> DeflateStripe(libdeflate_compressor* compressor, const std::uint8_t* data, std::size_t n,
                                        bool last, std::vector<std::uint8_t>& scratch)
{
    std::vector<std::uint8_t> piece(libdeflate_deflate_compress_bound(compressor, n) + 5);
    const std::size_t size = libdeflate_deflate_compress(compressor, data, n, piece.data(), piece.size());
    if (size == 0)
        throw std::bad_alloc(); // the bound always fits
    piece.resize(size);
    if (last)
        return piece;
    scratch.resize(n);
    std::size_t header = 0, end = 0;
    LastBlock(piece, scratch, header, end);
    piece[header / 8] &= (std::uint8_t) ~(1u << (header % 8));
    // A stored block's three header bits (not final, type 0) are zeros; then
    // the byte boundary, a length of 0 and its complement.
    piece.resize((end + 3 + 7) / 8, 0);
    if (end % 8)
        piece[end / 8] &= (std::uint8_t)((1u << (end % 8)) - 1);
    piece.insert(piece.end(), {0x00, 0x00, 0xff, 0xff});
    return piece;
}

void PutBigEndian(QByteArray& out, std::uint32_t v)
{
    const char bytes[4] = {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
    out.append(bytes, 4);
}

void PutChunk(QByteArray& out, const char* type, const char* data, std::size_t n)
{
    PutBigEndian(out, (std::uint32_t)n);
    const qsizetype start = out.size();
    out.append(type, 4);
    out.append(data, (qsizetype)n);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.constData() + start), (uInt)(n + 4));
    PutBigEndian(out, (std::uint32_t)crc);
}

void PutChunk(QByteArray& out, const char* type, const QByteArray& data)
{
    PutChunk(out, type, data.constData(), static_cast<std::size_t>(data.size()));
}

QByteArray Compressed(const QByteArray& data)
{
    uLongf size = compressBound((uLong)data.size());
    QByteArray out((qsizetype)size, Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.constData()),
                  (uLong)data.size(), kPngZlibLevel)
        != Z_OK)
        throw std::bad_alloc();
    out.resize((qsizetype)size);
    return out;
}

// The chunks before the image data, in the order libpng writes them.
void PutHeader(QByteArray& out, const Encoding& e)
{
    const QImage& image = e.image;
    QByteArray ihdr;
    PutBigEndian(ihdr, (std::uint32_t)image.width());
    PutBigEndian(ihdr, (std::uint32_t)image.height());
    ihdr.append(char(8)).append(char(e.colorType)).append(char(0)).append(char(0)).append(char(0));
    PutChunk(out, "IHDR", ihdr);

    if (image.colorSpace().isValid()) {
        const QByteArray profile = image.colorSpace().iccProfile();
        if (!profile.isEmpty()) {
            QByteArray name = image.colorSpace().description().toLatin1().left(79);
            if (name.isEmpty())
                name = "ICC profile";
            PutChunk(out, "iCCP", name + QByteArray(2, '\0') + Compressed(profile));
        }
    }

    if (e.colorType == kPalette) {
        const QList<QRgb> table = image.colorTable();
        QByteArray plte, trns;
        int transparent = 0;
        for (int i = 0; i < (int)table.size(); ++i) {
            plte.append(char(qRed(table[i]))).append(char(qGreen(table[i]))).append(char(qBlue(table[i])));
            trns.append(char(qAlpha(table[i])));
            if (qAlpha(table[i]) < 255)
                transparent = i + 1;
        }
        PutChunk(out, "PLTE", plte);
        if (transparent > 0)
            PutChunk(out, "tRNS", trns.left(transparent));
    }

    if (image.dotsPerMeterX() > 0 || image.dotsPerMeterY() > 0) {
        QByteArray phys;
        PutBigEndian(phys, (std::uint32_t)std::max(image.dotsPerMeterX(), 0));
        PutBigEndian(phys, (std::uint32_t)std::max(image.dotsPerMeterY(), 0));
        phys.append(char(1)); // metres
        PutChunk(out, "pHYs", phys);
    }

    // Text as Qt's writer keeps it: short Latin-1 plain, long Latin-1
    // compressed, anything else as UTF-8.
    for (const QString& key : image.textKeys()) {
        const QByteArray keyword = key.toLatin1().left(79);
        if (keyword.isEmpty())
            continue;
        const QString text = image.text(key);
        const QByteArray latin = text.toLatin1();
        if (QString::fromLatin1(latin) != text)
            PutChunk(out, "iTXt", keyword + QByteArray(5, '\0') + text.toUtf8());
        else if (latin.size() < 40)
            PutChunk(out, "tEXt", keyword + '\0' + latin);
        else
            PutChunk(out, "zTXt", keyword + QByteArray(2, '\0') + Compressed(latin));
    }
}

} // namespace

std::optional<QByteArray> EncodePng(const QImage& source, std::size_t stripeBytes)
{
    if (source.isNull())
        return std::nullopt;
    const std::optional<Encoding> encoding = EncodingFor(source);
    if (!encoding)
        return std::nullopt;
    const Encoding& e = *encoding;
    const int width = e.image.width(), height = e.image.height();
    const std::size_t rawBytes = Cells(width, e.bytesPerPixel);
    const std::size_t rowBytes = rawBytes + 1;
    const bool adaptive = e.colorType != kPalette; // libpng leaves palette rows unfiltered

    QByteArray out("\x89PNG\r\n\x1a\n", 8);
    PutHeader(out, e);

    const int rowsPerStripe = (int)std::max<std::size_t>(1, (stripeBytes ? stripeBytes : kStripeBytes) / rowBytes);
    const int stripes = (height + rowsPerStripe - 1) / rowsPerStripe;

    // Each worker filters a stripe into its own buffer and deflates it while
    // the bytes are still in its cache; the stripes are joined in order after.
    struct Worker {
        std::vector<std::uint8_t> filtered, scratch;
        Compressor fast, tight;
    };
    std::vector<Worker> workers(static_cast<std::size_t>(Qel::Common::ParallelWorkers(stripes)));
    std::vector<std::vector<std::uint8_t>> parts(static_cast<std::size_t>(stripes));
    std::vector<std::uint32_t> sums(static_cast<std::size_t>(stripes));
    Qel::Common::ParallelChunks(stripes, [&](int k, int w) {
        Worker& worker = workers[static_cast<std::size_t>(w)];
        const int y0 = k * rowsPerStripe, y1 = std::min(height, y0 + rowsPerStripe);
        const std::size_t n = Cells(y1 - y0, rowBytes);
        worker.filtered.resize(n);
        std::vector<std::uint8_t> above(rawBytes, 0), row(rawBytes), scratch;
        if (y0 > 0)
            RawRow(e, y0 - 1, above.data());
        std::uint64_t magnitude = 0;
        for (int y = y0; y < y1; ++y) {
            RawRow(e, y, row.data());
            magnitude += FilterRow(row.data(), above.data(), rawBytes, e.bytesPerPixel, adaptive,
                                   worker.filtered.data() + Cells(y - y0, rowBytes), scratch);
            std::swap(row, above);
        }

        const int level = StripeLevel(k, adaptive, magnitude, n);
        Compressor& compressor = level == kTightLevel ? worker.tight : worker.fast;
        if (!compressor)
            compressor.reset(libdeflate_alloc_compressor(level));
        if (!compressor)
            throw std::bad_alloc();
        parts[static_cast<std::size_t>(k)] =
            DeflateStripe(compressor.get(), worker.filtered.data(), n, k == stripes - 1, worker.scratch);
        sums[static_cast<std::size_t>(k)] = libdeflate_adler32(1, worker.filtered.data(), n);
    });

    QByteArray stream;
    stream.append(char(0x78)).append(char(0x9c)); // deflate, 32 KiB window, default level
    uLong adler = adler32(0, nullptr, 0);
    for (int k = 0; k < stripes; ++k) {
        const int y0 = k * rowsPerStripe, y1 = std::min(height, y0 + rowsPerStripe);
        const auto& part = parts[static_cast<std::size_t>(k)];
        stream.append(reinterpret_cast<const char*>(part.data()), (qsizetype)part.size());
        adler =
            adler32_combine(adler, sums[static_cast<std::size_t>(k)], static_cast<z_off_t>(Cells(y1 - y0, rowBytes)));
        std::vector<std::uint8_t>().swap(parts[static_cast<std::size_t>(k)]);
    }
    PutBigEndian(stream, (std::uint32_t)adler);

    for (qsizetype at = 0; at < stream.size(); at += (qsizetype)kIdatBytes)
        PutChunk(out, "IDAT", stream.constData() + at,
                 static_cast<std::size_t>(std::min<qsizetype>(kIdatBytes, stream.size() - at)));
    PutChunk(out, "IEND", nullptr, 0);
    return out;
}

} // namespace Qel::Image
