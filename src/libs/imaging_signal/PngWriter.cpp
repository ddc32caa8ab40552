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
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace Qel::Image {

namespace {

// PNG colour types.
constexpr int kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6;

// Filtered bytes a stripe holds: big enough that joining stripes costs little
// (libdeflate starts each without the data before it), small enough that a
// photograph gives every core several.
constexpr std::size_t kStripeBytes = 1u << 20;
constexpr std::size_t kWindowBytes = 32u * 1024u;
constexpr std::size_t kIdatBytes = 256u * 1024u;

struct Encoding {
    QImage image; // in a format RawRow reads
    int colorType = kRgb;
    int bytesPerPixel = 3;
};

// What the writer needs of an image: its header's fields and its rows as
// PNG samples.
struct Source {
    int width = 0, height = 0;
    int bitDepth = 8;
    int colorType = kRgb;
    int bytesPerPixel = 3;
    std::function<void(int y, std::uint8_t* out)> row;
    QByteArray profile, profileName; // iCCP; none when empty
    QList<QRgb> palette; // for kPalette
    int dotsPerMeterX = 0, dotsPerMeterY = 0;
    QList<std::pair<QString, QString>> texts;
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

// Filters rows y0..y1-1 into out, one after another; returns the sum of
// their filters' costs. `alike`, when given, counts the 16-bit samples
// whose two bytes are the same (8-bit values times 257).
std::uint64_t FilterRows(const Source& e, int y0, int y1, bool adaptive, std::uint8_t* out,
                         std::uint64_t* alike = nullptr)
{
    const std::size_t rawBytes = Cells(e.width, e.bytesPerPixel);
    std::vector<std::uint8_t> above(rawBytes, 0), row(rawBytes), scratch;
    if (y0 > 0)
        e.row(y0 - 1, above.data());
    std::uint64_t magnitude = 0;
    for (int y = y0; y < y1; ++y) {
        e.row(y, row.data());
        if (alike)
            for (std::size_t i = 0; i + 1 < rawBytes; i += 2)
                *alike += row[i] == row[i + 1] ? 1 : 0;
        magnitude += FilterRow(row.data(), above.data(), rawBytes, e.bytesPerPixel, adaptive,
                               out + Cells(y - y0, rawBytes + 1), scratch);
        std::swap(row, above);
    }
    return magnitude;
}

struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

// How a stripe is deflated, by the mean size of its filtered bytes.
// libdeflate's level 6 takes about a third of zlib's level 6 time and its
// level 7 two thirds. Level 7 gives files a few percent smaller than zlib,
// level 6 a few percent larger where rows repeat much (nearly flat, or slow
// waves); on grainy rows both give larger files than zlib. So nearly flat
// stripes take level 7; the rest up to kGrainy level 6, with level 7 for every
// fourth stripe, or every second from kWavy on; grainy stripes, and palette
// rows (unfiltered, so their size says nothing), zlib as libpng uses it.
// Measured on photographs, scans and screenshots, as they are and through
// bands: files within 0.3 % of zlib's, smooth ones in about 0.6 of its time.
// 16-bit stripes of smooth rows (a band's result) are grainy in their low
// bytes only, where zlib is slowest: level 7 writes them 2.2 times faster
// and 2.6 % smaller. Noisier 16-bit stripes, from kDeepNoise on, and 8-bit
// values in 16 bits (both bytes alike) keep zlib, which is as fast there
// and up to 2 % smaller.
constexpr int kFastLevel = 6, kTightLevel = 7, kZlib = 0;
constexpr double kFlat = 0.04, kWavy = 0.2, kGrainy = 0.6, kDeepNoise = 25;

int StripeLevel(int stripe, bool adaptive, std::uint64_t magnitude, std::size_t n, bool sixteenBitValues)
{
    const double mean = (double)magnitude / (double)n;
    if (adaptive && mean >= kGrainy && sixteenBitValues)
        return mean < kDeepNoise ? kTightLevel : kZlib;
    if (!adaptive || mean >= kGrainy)
        return kZlib;
    const int tightEvery = mean < kFlat ? 1 : mean < kWavy ? 4 : 2;
    return stripe % tightEvery == 0 ? kTightLevel : kFastLevel;
}

// Raw deflate of one stripe by zlib as libpng's (level and strategy) into
// `piece`, its window primed with `dictionary` (the data before it). Every
// stripe but the last ends with a sync flush, so that the stripes join into
// one stream.
void ZlibStripe(const std::uint8_t* data, std::size_t n, const std::uint8_t* dictionary, std::size_t dictionaryBytes,
                bool last, int strategy, std::vector<std::uint8_t>& piece)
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
    piece.resize(deflateBound(&z, (uLong)n) + 64);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = (uInt)n;
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        z.next_out = piece.data() + z.total_out;
        z.avail_out = (uInt)(piece.size() - z.total_out);
        const int result = deflate(&z, flush);
        if (result == Z_STREAM_END || (result == Z_OK && z.avail_in == 0 && z.avail_out > 0 && !last))
            break;
        if (result != Z_OK && result != Z_BUF_ERROR)
            throw std::bad_alloc(); // zlib fails only for lack of memory here
        piece.resize(piece.size() * 2);
    }
    piece.resize(z.total_out);
}

// The bits of a deflate stream, least significant first.
class BitReader {
public:
    explicit BitReader(const std::vector<std::uint8_t>& data) : data_(data) { }

    // The next n (at most 24) bits, without taking them; zeros past the end.
    std::uint32_t Peek(int n) const
    {
        const std::size_t byte = at_ / 8;
        std::uint32_t word = 0;
        if (byte + 4 <= data_.size()) {
            const std::uint8_t* p = data_.data() + byte;
            word = p[0] | (std::uint32_t)p[1] << 8 | (std::uint32_t)p[2] << 16 | (std::uint32_t)p[3] << 24;
        } else {
            for (std::size_t i = byte; i < data_.size(); ++i)
                word |= (std::uint32_t)data_[i] << (8 * (i - byte));
        }
        return (word >> (at_ % 8)) & ((1u << n) - 1);
    }
    std::uint32_t Take(int n)
    {
        const std::uint32_t v = Peek(n);
        Skip((std::size_t)n);
        return v;
    }
    void Skip(std::size_t n)
    {
        at_ += n;
        if (at_ > Cells(data_.size(), 8))
            throw std::logic_error("deflate stream cut short");
    }
    void ToByte() { Skip((8 - at_ % 8) % 8); }
    std::size_t At() const { return at_; }

private:
    const std::vector<std::uint8_t>& data_;
    std::size_t at_ = 0;
};

// A canonical Huffman code as a table indexed by the next bits: each entry
// holds symbol << 4 | code length.
class HuffmanTable {
public:
    void Build(const std::uint8_t* lengths, int symbols)
    {
        int count[16] = {};
        bits_ = 0;
        for (int i = 0; i < symbols; ++i) {
            ++count[lengths[i]];
            bits_ = std::max(bits_, (int)lengths[i]);
        }
        count[0] = 0;
        int next[16] = {};
        for (int len = 1, code = 0; len < 16; ++len) {
            code = (code + count[len - 1]) << 1;
            next[len] = code;
        }
        table_.assign(std::size_t{1} << bits_, 0);
        for (int i = 0; i < symbols; ++i) {
            const int len = lengths[i];
            if (len == 0)
                continue;
            int reversed = 0;
            for (int b = 0, code = next[len]++; b < len; ++b)
                reversed |= ((code >> b) & 1) << (len - 1 - b);
            for (std::size_t at = (std::size_t)reversed; at < table_.size(); at += std::size_t{1} << len)
                table_[at] = (std::uint16_t)(i << 4 | len);
        }
    }
    int Decode(BitReader& bits) const
    {
        const std::uint16_t entry = table_[bits.Peek(bits_)];
        if ((entry & 15) == 0)
            throw std::logic_error("deflate code not in its table");
        bits.Skip(entry & 15);
        return entry >> 4;
    }

private:
    std::vector<std::uint16_t> table_;
    int bits_ = 0;
};

// Where the last block of a raw deflate stream starts and where the stream's
// data ends, in bits. Walks the blocks' codes without inflating them: a few
// times quicker than inflating, which the joining of stripes would otherwise
// pay on every byte.
void LastBlock(const std::vector<std::uint8_t>& piece, std::size_t& header, std::size_t& end)
{
    BitReader bits(piece);
    HuffmanTable literals, distances, lengthCodes;
    std::uint8_t lengths[288 + 32];
    for (;;) {
        header = bits.At();
        const bool final = bits.Take(1) != 0;
        const std::uint32_t type = bits.Take(2);
        if (type == 0) {
            bits.ToByte();
            const std::uint32_t n = bits.Take(16);
            bits.Skip(16 + Cells(n, 8));
        } else if (type == 1) {
            std::fill(lengths, lengths + 144, 8);
            std::fill(lengths + 144, lengths + 256, 9);
            std::fill(lengths + 256, lengths + 280, 7);
            std::fill(lengths + 280, lengths + 288, 8);
            literals.Build(lengths, 288);
            std::fill(lengths, lengths + 30, 5);
            distances.Build(lengths, 30);
        } else if (type == 2) {
            const int nLiterals = (int)bits.Take(5) + 257, nDistances = (int)bits.Take(5) + 1;
            const int nLengthCodes = (int)bits.Take(4) + 4;
            static constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
            std::uint8_t codeLengths[19] = {};
            for (int i = 0; i < nLengthCodes; ++i)
                codeLengths[kOrder[i]] = (std::uint8_t)bits.Take(3);
            lengthCodes.Build(codeLengths, 19);
            for (int i = 0; i < nLiterals + nDistances;) {
                const int symbol = lengthCodes.Decode(bits);
                int repeat = 1;
                std::uint8_t value = (std::uint8_t)symbol;
                if (symbol == 16) {
                    if (i == 0)
                        throw std::logic_error("deflate length repeated before any");
                    value = lengths[i - 1];
                    repeat = 3 + (int)bits.Take(2);
                } else if (symbol == 17) {
                    value = 0;
                    repeat = 3 + (int)bits.Take(3);
                } else if (symbol == 18) {
                    value = 0;
                    repeat = 11 + (int)bits.Take(7);
                }
                if (i + repeat > nLiterals + nDistances)
                    throw std::logic_error("deflate lengths overrun");
                std::fill(lengths + i, lengths + i + repeat, value);
                i += repeat;
            }
            literals.Build(lengths, nLiterals);
            distances.Build(lengths + nLiterals, nDistances);
        } else {
            throw std::logic_error("deflate block of a reserved type");
        }
        if (type != 0)
            for (;;) {
                const int symbol = literals.Decode(bits);
                if (symbol < 256)
                    continue;
                if (symbol == 256)
                    break;
                if (symbol >= 265 && symbol < 285)
                    bits.Skip((std::size_t)(symbol - 261) / 4);
                const int distance = distances.Decode(bits);
                if (distance >= 4)
                    bits.Skip((std::size_t)(distance - 2) / 2);
            }
        if (final) {
            end = bits.At();
            return;
        }
    }
}

// Raw deflate of one stripe into `piece` (kept between calls, so that its
// pages are touched once). libdeflate ends every stream with a final block; in
// every stripe but the last its final bit is cleared and an empty stored block
// follows (what zlib's sync flush gives), so that the stripes join into one
// stream.
void LibdeflateStripe(libdeflate_compressor* compressor, const std::uint8_t* data, std::size_t n, bool last,
                      std::vector<std::uint8_t>& piece)
{
    piece.resize(libdeflate_deflate_compress_bound(compressor, n) + 5);
    const std::size_t size = libdeflate_deflate_compress(compressor, data, n, piece.data(), piece.size());
    if (size == 0)
        throw std::bad_alloc(); // the bound always fits
    piece.resize(size);
    if (last)
        return;
    std::size_t header = 0, end = 0;
    LastBlock(piece, header, end);
    piece[header / 8] &= (std::uint8_t) ~(1u << (header % 8));
    // A stored block's three header bits (not final, type 0) are zeros; then
    // the byte boundary, a length of 0 and its complement.
    piece.resize((end + 3 + 7) / 8, 0);
    if (end % 8)
        piece[end / 8] &= (std::uint8_t)((1u << (end % 8)) - 1);
    piece.insert(piece.end(), {0x00, 0x00, 0xff, 0xff});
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
void PutHeader(QByteArray& out, const Source& e)
{
    QByteArray ihdr;
    PutBigEndian(ihdr, (std::uint32_t)e.width);
    PutBigEndian(ihdr, (std::uint32_t)e.height);
    ihdr.append(char(e.bitDepth)).append(char(e.colorType)).append(char(0)).append(char(0)).append(char(0));
    PutChunk(out, "IHDR", ihdr);

    if (!e.profile.isEmpty()) {
        QByteArray name = e.profileName;
        if (name.isEmpty())
            name = "ICC profile";
        PutChunk(out, "iCCP", name + QByteArray(2, '\0') + Compressed(e.profile));
    }

    if (e.colorType == kPalette) {
        const QList<QRgb>& table = e.palette;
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

    if (e.dotsPerMeterX > 0 || e.dotsPerMeterY > 0) {
        QByteArray phys;
        PutBigEndian(phys, (std::uint32_t)std::max(e.dotsPerMeterX, 0));
        PutBigEndian(phys, (std::uint32_t)std::max(e.dotsPerMeterY, 0));
        phys.append(char(1)); // metres
        PutChunk(out, "pHYs", phys);
    }

    // Text as Qt's writer keeps it: short Latin-1 plain, long Latin-1
    // compressed, anything else as UTF-8.
    for (const auto& [key, text] : e.texts) {
        const QByteArray keyword = PngKeyword(key);
        if (keyword.isEmpty())
            continue;
        const QByteArray latin = text.toLatin1();
        if (QString::fromLatin1(latin) != text)
            PutChunk(out, "iTXt", keyword + QByteArray(5, '\0') + text.toUtf8());
        else if (latin.size() < 40)
            PutChunk(out, "tEXt", keyword + '\0' + latin);
        else
            PutChunk(out, "zTXt", keyword + QByteArray(2, '\0') + Compressed(latin));
    }
}

// The file for `e`, its stripes filtered and deflated on all cores.
QByteArray Encoded(const Source& e, std::size_t stripeBytes)
{
    const int height = e.height;
    const std::size_t rawBytes = Cells(e.width, e.bytesPerPixel);
    const std::size_t rowBytes = rawBytes + 1;
    const bool adaptive = e.colorType != kPalette; // libpng leaves palette rows unfiltered

    QByteArray out("\x89PNG\r\n\x1a\n", 8);
    PutHeader(out, e);

    const int rowsPerStripe = (int)std::max<std::size_t>(1, (stripeBytes ? stripeBytes : kStripeBytes) / rowBytes);
    const int stripes = (height + rowsPerStripe - 1) / rowsPerStripe;

    // Each worker filters a stripe into its own buffer and deflates it while
    // the bytes are still in its cache; the stripes are joined in order after.
    struct Worker {
        std::vector<std::uint8_t> filtered, window, piece;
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
        std::uint64_t alike = 0;
        const bool sixteen = e.bitDepth == 16;
        const std::uint64_t magnitude =
            FilterRows(e, y0, y1, adaptive, worker.filtered.data(), sixteen ? &alike : nullptr);
        const std::uint64_t samples = Cells(y1 - y0, e.width, e.bytesPerPixel / 2);
        const bool sixteenBitValues = sixteen && 10 * alike < 9 * samples;
        const int level = StripeLevel(k, adaptive, magnitude, n, sixteenBitValues);
        if (level == kZlib) {
            // zlib's window starts with the rows before, filtered once more.
            const int before = std::min(y0, (int)((kWindowBytes + rowBytes - 1) / rowBytes));
            worker.window.resize(Cells(before, rowBytes));
            FilterRows(e, y0 - before, y0, adaptive, worker.window.data());
            const std::size_t window = std::min(worker.window.size(), kWindowBytes);
            ZlibStripe(worker.filtered.data(), n, worker.window.data() + worker.window.size() - window, window,
                       k == stripes - 1, adaptive ? Z_FILTERED : Z_DEFAULT_STRATEGY, worker.piece);
        } else {
            Compressor& compressor = level == kTightLevel ? worker.tight : worker.fast;
            if (!compressor)
                compressor.reset(libdeflate_alloc_compressor(level));
            if (!compressor)
                throw std::bad_alloc();
            LibdeflateStripe(compressor.get(), worker.filtered.data(), n, k == stripes - 1, worker.piece);
        }
        parts[static_cast<std::size_t>(k)].assign(worker.piece.begin(), worker.piece.end());
        sums[static_cast<std::size_t>(k)] = libdeflate_adler32(1, worker.filtered.data(), n);
    });

    std::size_t streamBytes = 6;
    for (const auto& part : parts)
        streamBytes += part.size();
    QByteArray stream;
    stream.reserve((qsizetype)streamBytes);
    stream.append(char(0x78)).append(char(0x9c)); // deflate, 32 KiB window, default level
    uLong adler = adler32(0, nullptr, 0);
    for (int k = 0; k < stripes; ++k) {
        const int y0 = k * rowsPerStripe, y1 = std::min(height, y0 + rowsPerStripe);
        const auto& part = parts[static_cast<std::size_t>(k)];
        stream.append(reinterpret_cast<const char*>(part.data()), (qsizetype)part.size());
        adler =
            adler32_combine(adler, sums[static_cast<std::size_t>(k)], static_cast<z_off_t>(Cells(y1 - y0, rowBytes)));
    }
    PutBigEndian(stream, (std::uint32_t)adler);

    for (qsizetype at = 0; at < stream.size(); at += (qsizetype)kIdatBytes)
        PutChunk(out, "IDAT", stream.constData() + at,
                 static_cast<std::size_t>(std::min<qsizetype>(kIdatBytes, stream.size() - at)));
    PutChunk(out, "IEND", nullptr, 0);
    return out;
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
    Source s;
    s.width = e.image.width();
    s.height = e.image.height();
    s.colorType = e.colorType;
    s.bytesPerPixel = e.bytesPerPixel;
    s.row = [&e](int y, std::uint8_t* out) { RawRow(e, y, out); };
    if (e.image.colorSpace().isValid()) {
        s.profile = e.image.colorSpace().iccProfile();
        s.profileName = PngKeyword(e.image.colorSpace().description());
    }
    if (e.colorType == kPalette)
        s.palette = e.image.colorTable();
    s.dotsPerMeterX = e.image.dotsPerMeterX();
    s.dotsPerMeterY = e.image.dotsPerMeterY();
    for (const QString& key : e.image.textKeys())
        s.texts.append({key, e.image.text(key)});
    return Encoded(s, stripeBytes);
}

std::optional<QByteArray> EncodePng16(const Png16& image, std::size_t stripeBytes)
{
    static constexpr int kColorTypes[] = {kGrey, kGreyAlpha, kRgb, kRgba};
    if (image.width <= 0 || image.height <= 0 || image.channels < 1 || image.channels > 4 || !image.row)
        return std::nullopt;
    Source s;
    s.width = image.width;
    s.height = image.height;
    s.bitDepth = 16;
    s.colorType = kColorTypes[image.channels - 1];
    s.bytesPerPixel = 2 * image.channels;
    const std::size_t samples = Cells(image.width, image.channels);
    s.row = [&image, samples](int y, std::uint8_t* out) {
        thread_local std::vector<std::uint16_t> values;
        values.resize(samples);
        image.row(y, values.data());
        for (std::size_t i = 0; i < samples; ++i) {
            out[2 * i] = (std::uint8_t)(values[i] >> 8);
            out[2 * i + 1] = (std::uint8_t)values[i];
        }
    };
    if (!image.iccProfile.isEmpty()) {
        s.profile = image.iccProfile;
        s.profileName = PngKeyword(QColorSpace::fromIccProfile(image.iccProfile).description());
    }
    s.dotsPerMeterX = image.dotsPerMeterX;
    s.dotsPerMeterY = image.dotsPerMeterY;
    return Encoded(s, stripeBytes);
}

} // namespace Qel::Image
