#include "PngWriter.h"

#include "common/Cells.h"
#include "common/Parallel.h"

#include <QColorSpace>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace Qel::Image {

namespace {

// PNG colour types.
constexpr int kGrey = 0, kRgb = 2, kPalette = 3, kRgba = 6;

// Filtered bytes a stripe holds: big enough that joining stripes costs little
// (each primes its window with the 32 KiB before it), small enough that a
// photograph gives every core several.
constexpr std::size_t kStripeBytes = 1u << 20;
constexpr std::size_t kWindowBytes = 32u * 1024u;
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
// for the first row. Past the first pixel the loop has no branch, so that
// the compiler can take many bytes at a time (this file is built with -O3).
void FilterRow(const std::uint8_t* raw, const std::uint8_t* prev, std::size_t n, int bpp, bool adaptive,
               std::uint8_t* out, std::vector<std::uint8_t>& scratch)
{
    if (!adaptive) {
        out[0] = 0;
        std::memcpy(out + 1, raw, n);
        return;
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
}

// Raw deflate of one stripe, its window primed with `dictionary` (the data
// before it). Every stripe but the last ends on a byte boundary without the
// final-block bit (a sync flush), so the stripes join into one stream.
std::vector<std::uint8_t> DeflateStripe(const std::uint8_t* data, std::size_t n, const std::uint8_t* dictionary,
                                        std::size_t dictionaryBytes, bool last, int strategy)
{
    z_stream z = {};
    if (deflateInit2(&z, kPngZlibLevel, Z_DEFLATED, -15, 8, strategy) != Z_OK)
        throw std::bad_alloc();
    struct End {
        z_stream* z;
        ~End() { deflateEnd(z); }
    } end{&z};
    if (dictionaryBytes > 0 && deflateSetDictionary(&z, dictionary, (uInt)dictionaryBytes) != Z_OK)
        throw std::bad_alloc();
    std::vector<std::uint8_t> out(deflateBound(&z, (uLong)n) + 64);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = (uInt)n;
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        z.next_out = out.data() + z.total_out;
        z.avail_out = (uInt)(out.size() - z.total_out);
        const int result = deflate(&z, flush);
        if (result == Z_STREAM_END || (result == Z_OK && z.avail_in == 0 && z.avail_out > 0 && !last))
            break;
        if (result != Z_OK && result != Z_BUF_ERROR)
            throw std::bad_alloc(); // zlib fails only for lack of memory here
        out.resize(out.size() * 2);
    }
    out.resize(z.total_out);
    return out;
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

// `name` as a valid PNG keyword: Latin-1 printable characters, 1 to 79 of
// them, no space leading, trailing or doubled (pngcheck refuses the rest);
// empty when nothing is left.
QByteArray PngKeyword(const QString& name)
{
    QByteArray keyword;
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        const bool printable = (u > 32 && u < 127) || (u > 160 && u < 256);
        if (printable)
            keyword.append(char(u));
        else if (u == ' ' && !keyword.isEmpty() && !keyword.endsWith(' '))
            keyword.append(' ');
    }
    return keyword.left(79).trimmed();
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
            QByteArray name = PngKeyword(image.colorSpace().description());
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
        const QByteArray keyword = PngKeyword(key);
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
    const int strategy = adaptive ? Z_FILTERED : Z_DEFAULT_STRATEGY;

    QByteArray out("\x89PNG\r\n\x1a\n", 8);
    PutHeader(out, e);

    const int rowsPerStripe = (int)std::max<std::size_t>(1, (stripeBytes ? stripeBytes : kStripeBytes) / rowBytes);
    const int stripes = (height + rowsPerStripe - 1) / rowsPerStripe;
    const int stripesPerRound = std::max(1, 4 * Qel::Common::ParallelWorkers(stripes));

    QByteArray stream;
    stream.append(char(0x78)).append(char(0x9c)); // deflate, 32 KiB window, default level
    uLong adler = adler32(0, nullptr, 0);
    // Each round filters its stripes into `filtered` after the last window of
    // the round before, then deflates them; memory stays a few stripes a core.
    std::vector<std::uint8_t> filtered;
    std::size_t carried = 0;
    for (int first = 0; first < stripes; first += stripesPerRound) {
        const int count = std::min(stripesPerRound, stripes - first);
        const int firstRow = first * rowsPerStripe;
        const int endRow = std::min(height, (first + count) * rowsPerStripe);
        filtered.resize(carried + Cells(endRow - firstRow, rowBytes));
        std::uint8_t* base = filtered.data() + carried;

        Qel::Common::ParallelChunks(count, [&](int k, int) {
            const int y0 = (first + k) * rowsPerStripe, y1 = std::min(height, y0 + rowsPerStripe);
            std::vector<std::uint8_t> above(rawBytes, 0), row(rawBytes), scratch;
            if (y0 > 0)
                RawRow(e, y0 - 1, above.data());
            for (int y = y0; y < y1; ++y) {
                RawRow(e, y, row.data());
                FilterRow(row.data(), above.data(), rawBytes, e.bytesPerPixel, adaptive,
                          base + Cells(y - firstRow, rowBytes), scratch);
                std::swap(row, above);
            }
        });

        std::vector<std::vector<std::uint8_t>> parts(static_cast<std::size_t>(count));
        std::vector<uLong> sums(static_cast<std::size_t>(count));
        Qel::Common::ParallelChunks(count, [&](int k, int) {
            const int y0 = (first + k) * rowsPerStripe, y1 = std::min(height, y0 + rowsPerStripe);
            const std::uint8_t* data = base + Cells(y0 - firstRow, rowBytes);
            const std::size_t n = Cells(y1 - y0, rowBytes);
            const std::size_t before = static_cast<std::size_t>(data - filtered.data());
            const std::size_t window = std::min(before, kWindowBytes);
            parts[static_cast<std::size_t>(k)] =
                DeflateStripe(data, n, data - window, window, first + k == stripes - 1, strategy);
            sums[static_cast<std::size_t>(k)] = adler32_z(adler32(0, nullptr, 0), data, n);
        });
        for (int k = 0; k < count; ++k) {
            const int y0 = (first + k) * rowsPerStripe, y1 = std::min(height, y0 + rowsPerStripe);
            const auto& part = parts[static_cast<std::size_t>(k)];
            stream.append(reinterpret_cast<const char*>(part.data()), (qsizetype)part.size());
            adler = adler32_combine(adler, sums[static_cast<std::size_t>(k)],
                                    static_cast<z_off_t>(Cells(y1 - y0, rowBytes)));
        }

        carried = std::min(kWindowBytes, filtered.size());
        std::memmove(filtered.data(), filtered.data() + filtered.size() - carried, carried);
    }
    PutBigEndian(stream, (std::uint32_t)adler);

    for (qsizetype at = 0; at < stream.size(); at += (qsizetype)kIdatBytes)
        PutChunk(out, "IDAT", stream.constData() + at,
                 static_cast<std::size_t>(std::min<qsizetype>(kIdatBytes, stream.size() - at)));
    PutChunk(out, "IEND", nullptr, 0);
    return out;
}

} // namespace Qel::Image
