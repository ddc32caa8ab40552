#include "ReaderGuards.h"

#include <QLoggingCategory>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <climits>
#include <cmath>

#include <dlfcn.h>
#include <tiffio.h>
#include <zlib.h>

namespace Qel::Image::Variety::Guards {

QByteArray RecognisedFormat(const QByteArray& head)
{
    if (head.startsWith("\xff\xd8\xff"))
        return "jpeg";
    if (head.startsWith("\x89PNG\r\n\x1a\n"))
        return "png";
    if (head.startsWith("GIF87a") || head.startsWith("GIF89a"))
        return "gif";
    // Classic and big TIFF, either byte order.
    if (head.startsWith(QByteArray("II*\0", 4)) || head.startsWith(QByteArray("MM\0*", 4))
        || head.startsWith(QByteArray("II+\0", 4)) || head.startsWith(QByteArray("MM\0+", 4)))
        return "tiff";
    if (head.startsWith("BM"))
        return "bmp";
    if (head.startsWith("SIMPLE  ="))
        return "fits";
    return {};
}

namespace {

// Random access to a device's bytes through a block cache, so that walks
// read each part of a file once. Seeks the device back to its start when done.
class Bytes {
public:
    explicit Bytes(QIODevice& device) : device_(device), size_(device.size()) { }
    ~Bytes() { device_.seek(0); }

    qint64 Size() const { return size_; }

    // The byte at `at`, or -1 past the end.
    int At(qint64 at)
    {
        if (at < 0 || at >= size_)
            return -1;
        if (at < start_ || at >= start_ + block_.size()) {
            start_ = at - at % kBlock;
            if (!device_.seek(start_)) {
                block_.clear();
                return -1;
            }
            block_ = device_.read(kBlock);
            if (at >= start_ + block_.size())
                return -1;
        }
        return (uchar)block_[at - start_];
    }

    // `count` (1 to 4) bytes from `at`; -1 when the file ends before them.
    qint64 BigEndian(qint64 at, int count)
    {
        qint64 v = 0;
        for (int i = 0; i < count; ++i) {
            const int b = At(at + i);
            if (b < 0)
                return -1;
            v = (v << 8) | b;
        }
        return v;
    }

    // Up to `count` bytes from `at`, fewer where the file ends.
    QByteArray Span(qint64 at, qint64 count)
    {
        if (at < 0 || at >= size_ || !device_.seek(at))
            return {};
        block_.clear(); // the device moved
        return device_.read(std::min(count, size_ - at));
    }

    qint64 Number(qint64 at, int count, bool littleEndian)
    {
        if (!littleEndian)
            return BigEndian(at, count);
        qint64 v = 0;
        for (int i = count - 1; i >= 0; --i) {
            const int b = At(at + i);
            if (b < 0)
                return -1;
            v = (v << 8) | b;
        }
        return v;
    }

private:
    static constexpr qint64 kBlock = 1 << 16;
    QIODevice& device_;
    qint64 size_;
    qint64 start_ = 0;
    QByteArray block_;
};

Refusal Damaged(const QString& reason) { return {Refusal::Kind::damaged, reason}; }

// The walk's result so far, with `reason` as the damage that refuses the file.
Structure Refused(Structure& s, const QString& reason)
{
    s.refusal = Damaged(reason);
    return s;
}

// CRC-32 as PNG computes it.
class Crc {
public:
    void Add(const QByteArray& bytes)
    {
        value_ = crc32(value_, reinterpret_cast<const Bytef*>(bytes.constData()), (uInt)bytes.size());
    }
    std::uint32_t Value() const { return (std::uint32_t)value_; }

private:
    uLong value_ = crc32(0, nullptr, 0);
};

// Inflates the image data of a PNG into nothing, counting what it gives.
class PngData {
public:
    PngData() { ready_ = inflateInit(&stream_) == Z_OK; }
    ~PngData()
    {
        if (ready_)
            inflateEnd(&stream_);
    }
    bool Ready() const { return ready_; }

    // False once the stream is found corrupt.
    bool Feed(const QByteArray& bytes)
    {
        if (!ready_ || ended_)
            return true;
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
        stream_.avail_in = (uInt)bytes.size();
        while (stream_.avail_in > 0 && !ended_) {
            stream_.next_out = sink_.data();
            stream_.avail_out = (uInt)sink_.size();
            const int result = inflate(&stream_, Z_NO_FLUSH);
            produced_ += sink_.size() - stream_.avail_out;
            if (result == Z_STREAM_END)
                ended_ = true;
            else if (result != Z_OK && !(result == Z_BUF_ERROR && stream_.avail_in == 0))
                return false;
        }
        return true;
    }
    std::uint64_t Produced() const { return produced_; }

private:
    z_stream stream_{};
    std::array<Bytef, 1 << 16> sink_{};
    bool ready_ = false, ended_ = false;
    std::uint64_t produced_ = 0;
};

// Bytes of a PNG's filtered rows (one filter byte a row), over the seven
// passes of an interlaced image.
std::uint64_t PngRawBytes(std::uint64_t w, std::uint64_t h, std::uint64_t bitsPerPixel, bool interlaced)
{
    auto pass = [&](std::uint64_t x0, std::uint64_t y0, std::uint64_t dx, std::uint64_t dy) -> std::uint64_t {
        const std::uint64_t cols = w > x0 ? (w - x0 + dx - 1) / dx : 0;
        const std::uint64_t rows = h > y0 ? (h - y0 + dy - 1) / dy : 0;
        return cols && rows ? rows * (1 + (cols * bitsPerPixel + 7) / 8) : 0;
    };
    if (!interlaced)
        return pass(0, 0, 1, 1);
    return pass(0, 0, 8, 8) + pass(4, 0, 8, 8) + pass(0, 4, 4, 8) + pass(2, 0, 4, 4) + pass(0, 2, 2, 4)
           + pass(1, 0, 2, 2) + pass(0, 1, 1, 2);
}

// libpng's default limit of a side, which Qt's reader keeps.
constexpr qint64 kPngSideLimit = 1000000;

// Qt's PNG reader trusts each chunk's length and asks for that much memory
// before it finds the file shorter (a 44-byte file asked for 2 GiB), and
// libpng prints its errors (a CRC error, image data too short) on standard
// error itself. So each chunk must lie inside the file, up to the end
// chunk, with its CRC right, behind a valid header, and the image data must
// inflate to the rows the header declares. (BadFiles:
// PngChunkLongerThanFile, PngDeclaring70000x1WithoutPixels,
// DamagedFiles/Png*)
Structure WalkPng(Bytes& b)
{
    Structure s;
    PngData data;
    qint64 pos = 8;
    bool header = false, palette = false;
    int colourType = 0;
    std::uint64_t expected = 0;
    while (true) {
        const qint64 length = b.BigEndian(pos, 4);
        if (length < 0 || b.At(pos + 7) < 0)
            return Refused(s, QStringLiteral("the file ends before its end chunk"));
        QByteArray type;
        for (int i = 4; i < 8; ++i)
            type.append((char)b.At(pos + i));
        const auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
        if (!std::all_of(type.begin(), type.end(), isLetter))
            return Refused(s, QStringLiteral("it holds a chunk of no valid type"));
        if (length > 0x7fffffff || pos + 12 + length > b.Size())
            return Refused(s, QStringLiteral("its %1 chunk is longer than the file").arg(QString::fromLatin1(type)));
        const qint64 stored = b.BigEndian(pos + 8 + length, 4);
        const bool idat = type == "IDAT";
        if (idat && colourType == 3 && !palette)
            return Refused(s, QStringLiteral("its palette is missing"));
        // Type and data in pieces: the CRC covers both, the image data
        // goes to the inflater.
        Crc crc;
        crc.Add(type);
        for (qint64 at = pos + 8, end = pos + 8 + length; at < end;) {
            const QByteArray piece = b.Span(at, std::min<qint64>(end - at, 1 << 20));
            if (piece.isEmpty())
                return Refused(s, QStringLiteral("the file cannot be read"));
            at += piece.size();
            crc.Add(piece);
            if (idat && !data.Feed(piece))
                return Refused(s, QStringLiteral("its compressed image data is corrupt"));
        }
        if (crc.Value() != (std::uint32_t)stored)
            return Refused(s, QStringLiteral("its %1 chunk fails its CRC").arg(QString::fromLatin1(type)));
        if (!header) {
            if (type != "IHDR" || length != 13)
                return Refused(s, QStringLiteral("it does not begin with its header chunk"));
            const qint64 w = b.BigEndian(pos + 8, 4), h = b.BigEndian(pos + 12, 4);
            const int depth = b.At(pos + 16);
            colourType = b.At(pos + 17);
            const int channels = colourType == 0   ? 1
                                 : colourType == 2 ? 3
                                 : colourType == 3 ? 1
                                 : colourType == 4 ? 2
                                 : colourType == 6 ? 4
                                                   : 0;
            const bool depthFits = colourType == 0
                                       ? (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16)
                                   : colourType == 3 ? (depth == 1 || depth == 2 || depth == 4 || depth == 8)
                                                     : (depth == 8 || depth == 16);
            if (w <= 0 || w > 0x7fffffff || h <= 0 || h > 0x7fffffff || channels == 0 || !depthFits
                || b.At(pos + 18) != 0 || b.At(pos + 19) != 0 || b.At(pos + 20) > 1)
                return Refused(s, QStringLiteral("its header chunk is invalid"));
            // libpng refuses larger sides itself, and prints its refusal.
            if (w > kPngSideLimit || h > kPngSideLimit) {
                s.refusal =
                    Refusal{Refusal::Kind::unsupported,
                            QStringLiteral("it is %1 x %2 pixels, and a PNG is read only up to %3 pixels a side")
                                .arg(w)
                                .arg(h)
                                .arg(kPngSideLimit)};
                return s;
            }
            expected =
                PngRawBytes((std::uint64_t)w, (std::uint64_t)h, (std::uint64_t)(depth * channels), b.At(pos + 20) == 1);
            s.sampleBits = depth;
            s.grey = colourType == 0 || colourType == 4;
            header = true;
        } else if (type == "PLTE") {
            palette = true;
        } else if (type == "pHYs" && length == 9 && b.At(pos + 16) == 1) {
            const qint64 x = b.BigEndian(pos + 8, 4), y = b.BigEndian(pos + 12, 4);
            if (x > 0 && x <= INT_MAX && y > 0 && y <= INT_MAX) {
                s.dotsPerMeterX = (int)x;
                s.dotsPerMeterY = (int)y;
            }
        } else if (type == "IEND") {
            // Told after the declared size is checked, which says more.
            if (data.Ready() && data.Produced() < expected)
                s.lateRefusal = Damaged(QStringLiteral("its image data ends early"));
            return s;
        }
        pos += 12 + length;
    }
}

// The JPEG marker codes the walk tells apart: the byte after 0xff.
enum JpegMarker : int {
    kStuffed = 0x00, // 0xff 0x00 stands for a data byte 0xff
    kTem = 0x01, // an arithmetic coder's temporary marker
    // The frames: 0xc0 to 0xcf but kDht, kJpg and kDac, Huffman coded below kSof9.
    kSof0 = 0xc0, // baseline
    kSof1 = 0xc1, // extended
    kSof2 = 0xc2, // progressive
    kSof3 = 0xc3, // lossless
    kDht = 0xc4, // Huffman tables
    kSof6 = 0xc6, // differential progressive
    kJpg = 0xc8, // reserved
    kSof9 = 0xc9, // extended, arithmetic coded
    kSof10 = 0xca, // progressive, arithmetic coded
    kSof11 = 0xcb, // lossless, arithmetic coded
    kDac = 0xcc, // arithmetic coding conditions
    kSof14 = 0xce, // differential progressive, arithmetic coded
    kSof15 = 0xcf,
    kRst0 = 0xd0, // restarts 0 to 7
    kRst7 = 0xd7,
    kSoi = 0xd8,
    kEoi = 0xd9,
    kSos = 0xda,
    kMarkerPrefix = 0xff, // begins a marker, and fills before one
};

bool IsRestart(int m) { return m >= kRst0 && m <= kRst7; }
// Markers without a length and a segment behind them.
bool StandsAlone(int m) { return m == kSoi || m == kTem || IsRestart(m) || m == kStuffed; }
bool IsFrame(int m) { return m >= kSof0 && m <= kSof15 && m != kDht && m != kJpg && m != kDac; }
bool IsProgressiveFrame(int m) { return m == kSof2 || m == kSof6 || m == kSof10 || m == kSof14; }
// libjpeg-turbo as Debian builds it decodes 8-bit baseline, extended and
// progressive frames, Huffman or arithmetic coded; Qt calls the others'
// refusal damage.
bool IsDecodedFrame(int m) { return m == kSof0 || m == kSof1 || m == kSof2 || m == kSof9 || m == kSof10; }

struct JpegFrame {
    qint64 width = 0, height = 0;
    bool progressive = false;
    bool huffman = true;
    qint64 maxH = 1, maxV = 1;
    std::vector<std::pair<int, int>> sampling;
};

Refusal Unsupported(const QString& reason) { return {Refusal::Kind::unsupported, reason}; }

// The code of the first marker at or after `pos`, which moves behind it; -1
// when the file ends first. Markers may be preceded by fill bytes (and, in
// files libjpeg only warns about, by stray ones).
int NextMarker(Bytes& b, qint64& pos)
{
    int m = b.At(pos);
    while (m >= 0 && m != kMarkerPrefix)
        m = b.At(++pos);
    while (m == kMarkerPrefix)
        m = b.At(++pos);
    ++pos;
    return m;
}

// Reads the segment of frame marker `m` at `pos` (its length first, at least
// 8) into `frame`; a refusal for a frame that cannot be decoded.
std::optional<Refusal> ReadJpegFrame(Bytes& b, int m, qint64 pos, qint64 length, JpegFrame& frame)
{
    const int precision = b.At(pos + 2);
    if (precision != 8)
        return Unsupported(
            QStringLiteral("its samples have %1 bits, which cannot be read (only 8 can)").arg(precision));
    if (!IsDecodedFrame(m))
        return Unsupported(
            QStringLiteral("it is coded in a %1 process, which cannot be read")
                .arg(m == kSof3 || m == kSof11 ? QStringLiteral("lossless") : QStringLiteral("hierarchical")));
    frame.height = b.BigEndian(pos + 3, 2);
    frame.width = b.BigEndian(pos + 5, 2);
    frame.progressive = IsProgressiveFrame(m);
    frame.huffman = m < kSof9;
    const int components = b.At(pos + 7);
    for (int c = 0; c < components && 8 + 3 * c + 1 < length; ++c) {
        const int hv = b.At(pos + 8 + 3 * c + 1);
        const int h = std::max(hv >> 4, 1), v = std::max(hv & 15, 1);
        frame.sampling.emplace_back(h, v);
        frame.maxH = std::max<qint64>(frame.maxH, h);
        frame.maxV = std::max<qint64>(frame.maxV, v);
    }
    return std::nullopt;
}

// The bytes of entropy-coded data from `pos`, which runs to the next marker
// other than a restart (or to the end of the file); `pos` moves to that marker.
qint64 SkipEntropyCoded(Bytes& b, qint64& pos)
{
    qint64 count = 0;
    while (true) {
        const int c = b.At(pos);
        if (c < 0)
            return count;
        if (c == kMarkerPrefix) {
            const int next = b.At(pos + 1);
            if (next != kStuffed && !IsRestart(next))
                return count;
            ++pos;
        }
        ++pos;
        ++count;
    }
}

// Every block of a Huffman-coded scan that codes DC values takes at least
// one bit, and each MCU holds at least one block of every component in the
// scan: fewer bits than MCUs cannot hold the frame.
bool HoldsTooLittle(const JpegFrame& frame, qint64 entropyBytes)
{
    const qint64 mcus = (frame.width + 8 * frame.maxH - 1) / (8 * frame.maxH)
                        * ((frame.height + 8 * frame.maxV - 1) / (8 * frame.maxV));
    return frame.huffman && entropyBytes * 8 < mcus;
}

// What libjpeg keeps of a progressive frame: every coefficient of the image,
// 64 of 2 bytes a block.
std::uint64_t CoefficientBytes(const JpegFrame& frame)
{
    std::uint64_t bytes = 0;
    for (const auto& [h, v] : frame.sampling) {
        const qint64 w = (frame.width * h + frame.maxH - 1) / frame.maxH;
        const qint64 hh = (frame.height * v + frame.maxV - 1) / frame.maxV;
        bytes += (std::uint64_t)((w + 7) / 8) * (std::uint64_t)((hh + 7) / 8) * 128u;
    }
    return bytes;
}

// Qt's JPEG reader fills what a cut file lacks with grey and reports success,
// and libjpeg decodes a progressive file once per scan, however many it has
// (10,000 scans took 73 s). So: an end marker after the last scan, at most
// kMaxJpegScans scans, and enough entropy-coded bytes for the declared size
// (a 649-byte file declared 9000 x 12000). (BadFiles: JpegCutAtOneThird,
// JpegWithTooManyScans, JpegDeclaringMoreThanItHolds)
Structure WalkJpeg(Bytes& b)
{
    Structure s;
    std::optional<JpegFrame> frame;
    int scans = 0;
    qint64 entropyBytes = 0;
    qint64 pos = 2;
    while (true) {
        const int m = NextMarker(b, pos);
        if (m < 0)
            return Refused(s, QStringLiteral("the file ends before its end marker"));
        if (m == kEoi)
            break;
        if (StandsAlone(m))
            continue;
        const qint64 length = b.BigEndian(pos, 2);
        if (length < 2 || pos + length > b.Size())
            return Refused(s, QStringLiteral("the file ends inside a marker segment"));
        if (IsFrame(m) && !frame && length >= 8) {
            JpegFrame read;
            s.refusal = ReadJpegFrame(b, m, pos, length, read);
            if (s.refusal)
                return s;
            frame = std::move(read);
        }
        pos += length;
        if (m != kSos)
            continue;
        if (++scans > kMaxJpegScans) {
            s.refusal = Unsupported(
                QStringLiteral("it holds more than %1 scans, which would take very long to decode").arg(kMaxJpegScans));
            return s;
        }
        entropyBytes += SkipEntropyCoded(b, pos);
    }
    if (!frame || scans == 0)
        return Refused(s, QStringLiteral("it holds no image data"));
    if (HoldsTooLittle(*frame, entropyBytes))
        return Refused(
            s,
            QStringLiteral("it holds too little image data for %1 x %2 pixels").arg(frame->width).arg(frame->height));
    if (frame->progressive)
        s.decoderBytes = CoefficientBytes(*frame);
    return s;
}

// Qt's GIF reader reports success for a file cut anywhere in its image data.
// So every block must be whole, with at least one image, up to the trailer.
// (DamagedFiles/Gif*)
std::optional<Refusal> WalkGif(Bytes& b)
{
    const int flags = b.At(10);
    if (flags < 0)
        return Damaged(QStringLiteral("the file ends inside its header"));
    qint64 pos = 13 + ((flags & 0x80) ? 3 * (2 << (flags & 7)) : 0);
    int images = 0;
    auto skipSubBlocks = [&] {
        while (true) {
            const int n = b.At(pos);
            if (n < 0)
                return false;
            pos += 1 + n;
            if (n == 0)
                return true;
        }
    };
    while (true) {
        const int kind = b.At(pos);
        if (kind == 0x3b)
            break;
        if (kind == 0x21) {
            pos += 2;
            if (!skipSubBlocks())
                return Damaged(QStringLiteral("the file ends inside an extension block"));
        } else if (kind == 0x2c) {
            const int local = b.At(pos + 9);
            if (local < 0)
                return Damaged(QStringLiteral("the file ends inside an image descriptor"));
            pos += 10 + ((local & 0x80) ? 3 * (2 << (local & 7)) : 0) + 1; // the LZW code size follows the table
            if (!skipSubBlocks())
                return Damaged(QStringLiteral("the file ends inside its image data"));
            ++images;
        } else if (kind < 0) {
            return Damaged(images ? QStringLiteral("the file ends before its trailer")
                                  : QStringLiteral("the file ends before its image data"));
        } else {
            return Damaged(QStringLiteral("it holds an unknown block (0x%1)").arg(kind, 2, 16, QLatin1Char('0')));
        }
    }
    if (images == 0)
        return Damaged(QStringLiteral("it holds no image"));
    return std::nullopt;
}

// The most bytes one byte of `compression`'s data can decode to: PackBits
// repeats a byte 128 times for 2, an LZW code of 9 bits or more gives at most
// 4096 bytes, Deflate 258 for 2 bits. 0 for a scheme without such a bound.
double MostDecodedPerByte(int compression)
{
    switch (compression) {
    case COMPRESSION_NONE: return 1.0;
    case COMPRESSION_PACKBITS: return 64.0;
    case COMPRESSION_LZW: return 4096.0 * 8 / 9;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1032.0;
    default: return 0.0;
    }
}

// Schemes without a bound (arithmetic-coded JPEG, JBIG, ZSTD, LERC) get
// this one, and only past this many bytes decoded: a valid file of theirs
// at such a ratio would be one of nearly nothing.
constexpr double kUnboundedRatio = 65536.0;
constexpr double kUnboundedFreeBytes = 64.0 * 1024 * 1024;

// Qt's TIFF reader allocates the whole image before it reads a strip (a
// 1 KB file declaring 30000 x 30000 pixels had 3.4 GB), so the strips or
// tiles of the first image must lie inside the file and hold enough data
// for the declared size at the most their compression packs into a byte.
// (BadFiles: TiffDeclaring30000x30000 and the others declaring much)
std::optional<Refusal> WalkTiff(QIODevice& device)
{
    const ReaderMessages quiet; // Qt's reader tells again what libtiff says here
    const TiffFile file = OpenTiff(device);
    if (!file)
        return std::nullopt; // Qt's reader refuses it in its own words
    TIFF* t = file.get();
    std::uint32_t w = 0, h = 0;
    std::uint16_t bits = 1, samples = 1, compression = COMPRESSION_NONE, photometric = PHOTOMETRIC_MINISBLACK;
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h) || w == 0 || h == 0)
        return std::nullopt;
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    if (compression == COMPRESSION_OJPEG)
        return std::nullopt; // its data is found through other tags
    const double rowBytes = std::ceil((double)w * samples * bits / 8);
    const double declared = rowBytes * h;
    const bool ccitt = compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTFAX3
                       || compression == COMPRESSION_CCITTFAX4 || compression == COMPRESSION_CCITTRLEW;
    const double ratio = MostDecodedPerByte(compression);
    // The most that `held` bytes of data decode to.
    const auto most = [&](double held) {
        if (ccitt)
            return held * 8 * rowBytes; // a bit a row at the least
        if (ratio > 0) // subsampled colour difference holds as little as 3/8 of its samples
            return held * ratio * (photometric == PHOTOMETRIC_YCBCR ? 8.0 / 3 : 1.0);
        return std::max(held * kUnboundedRatio, kUnboundedFreeBytes);
    };
    const QString tooLittle = QStringLiteral("it holds too little image data for %1 x %2 pixels").arg(w).arg(h);
    const std::uint64_t size = (std::uint64_t)device.size();
    if (most((double)size) < declared)
        return Damaged(tooLittle);
    const bool tiled = TIFFIsTiled(t);
    const QString pieces = tiled ? QStringLiteral("tiles") : QStringLiteral("strips");
    const std::uint64_t count = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    // Before the tables are read, which take 16 bytes a strip.
    if (count > size)
        return Damaged(QStringLiteral("it declares more %1 than the file has bytes").arg(pieces));
    double held = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        int error = 0;
        const std::uint64_t offset = TIFFGetStrileOffsetWithErr(t, i, &error);
        const std::uint64_t bytes = TIFFGetStrileByteCountWithErr(t, i, &error);
        if (error)
            return Damaged(QStringLiteral("its table of %1 cannot be read").arg(pieces));
        if (offset > size || bytes > size - offset)
            return Damaged(QStringLiteral("its %1 lie past the end of the file").arg(pieces));
        held += (double)bytes;
    }
    if (most(held) < declared)
        return Damaged(tooLittle);
    return std::nullopt;
}

// libtiff's access to a QIODevice.
tmsize_t TiffRead(thandle_t handle, void* data, tmsize_t size)
{
    return (tmsize_t) static_cast<QIODevice*>(handle)->read(static_cast<char*>(data), (qint64)size);
}

tmsize_t TiffWrite(thandle_t, void*, tmsize_t) { return 0; }

toff_t TiffSeek(thandle_t handle, toff_t offset, int whence)
{
    auto* device = static_cast<QIODevice*>(handle);
    const qint64 base = whence == SEEK_CUR ? device->pos() : whence == SEEK_END ? device->size() : 0;
    qint64 to = 0;
    if (offset > (toff_t)LLONG_MAX || __builtin_add_overflow(base, (qint64)offset, &to) || !device->seek(to))
        return (toff_t)-1;
    return (toff_t)to;
}

int TiffClose(thandle_t) { return 0; }

toff_t TiffSize(thandle_t handle) { return (toff_t) static_cast<QIODevice*>(handle)->size(); }

int TiffMap(thandle_t, void**, toff_t*) { return 0; }

void TiffUnmap(thandle_t, void*, toff_t) { }

} // namespace

void TiffCloser::operator()(tiff* file) const { TIFFClose(file); }

TiffFile OpenTiff(QIODevice& device)
{
    if (!device.seek(0))
        return {};
    // libtiff's own allocations are its strip tables and a strip's bytes:
    // 16 bytes a byte of file covers any table a valid file has.
    const double most = std::min(16.0 * (double)device.size() + (1 << 26), (double)(1ll << 40));
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return {};
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, (tmsize_t)most);
    // "D": the strip tables are read when first asked for, after the
    // caller has checked their size.
    TiffFile file(TIFFClientOpenExt("image", "rD", &device, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap,
                                    TiffUnmap, options));
    TIFFOpenOptionsFree(options);
    return file;
}

Structure WalkStructure(const QByteArray& format, QIODevice& device)
{
    if (format == "tiff") {
        Structure s;
        s.refusal = WalkTiff(device);
        device.seek(0);
        return s;
    }
    Bytes b(device);
    if (format == "png")
        return WalkPng(b);
    if (format == "jpeg")
        return WalkJpeg(b);
    if (format == "gif")
        return {WalkGif(b), std::nullopt, 0};
    return {};
}

namespace {

quint32 LittleEndian(const QByteArray& bytes, int offset, int count)
{
    quint32 v = 0;
    for (int i = count - 1; i >= 0; --i)
        v = (v << 8) | (uchar)bytes[offset + i];
    return v;
}

} // namespace

std::optional<BmpTarget> BmpDecodeTarget(QIODevice& device)
{
    const QByteArray h = device.peek(70);
    if (h.size() < 30 || !h.startsWith("BM"))
        return std::nullopt;
    const quint32 offBits = LittleEndian(h, 10, 4);
    const quint32 infoSize = LittleEndian(h, 14, 4);
    const bool windows = infoSize == 40 || infoSize == 64 || infoSize == 108 || infoSize == 124;
    if (windows && h.size() < 54)
        return std::nullopt;
    const qint64 w = windows ? (qint32)LittleEndian(h, 18, 4) : (qint16)LittleEndian(h, 18, 2);
    const qint64 height = windows ? (qint32)LittleEndian(h, 22, 4) : (qint16)LittleEndian(h, 20, 2);
    const quint32 planes = LittleEndian(h, windows ? 26 : 22, 2);
    const quint32 bits = LittleEndian(h, windows ? 28 : 24, 2);
    const quint32 compression = windows ? LittleEndian(h, 30, 4) : 0;
    const quint32 coloursUsed = windows ? LittleEndian(h, 46, 4) : 0;
    const quint32 alphaMask = infoSize >= 108 && h.size() >= 70 ? LittleEndian(h, 66, 4) : 0;
    const bool known =
        (compression == 0 && (bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32))
        || (compression == 1 && bits == 8) || (compression == 2 && bits == 4)
        || (compression == 3 && (bits == 16 || bits == 32));
    const qint64 rows = height < 0 ? -height : height;
    if (!known || planes != 1 || w <= 0 || rows == 0)
        return std::nullopt;
    BmpTarget target;
    target.width = w;
    target.rows = rows;
    target.format = bits >= 16  ? (compression == 3 && alphaMask ? QImage::Format_ARGB32 : QImage::Format_RGB32)
                    : bits >= 4 ? QImage::Format_Indexed8
                                : QImage::Format_Mono;

    const qint64 colours = bits <= 8 ? (coloursUsed ? coloursUsed : 1 << bits) : 0;
    const qint64 headerEnd = 14 + (infoSize >= 108 ? 40 : infoSize) + colours * (infoSize == 12 ? 3 : 4);
    const qint64 rowBytes = (w * bits + 31) / 32 * 4;
    const bool uncompressed = compression == 0 || compression == 3;
    // Sides near 2^31 overflow the product; the loader refuses such a size
    // before it looks at the refusal.
    qint64 pixelBytes = 0;
    const bool overflows = __builtin_mul_overflow(rowBytes, rows, &pixelBytes);
    if (uncompressed && (overflows || device.size() < std::max<qint64>(offBits, headerEnd) + pixelBytes))
        target.refusal = Refusal{Refusal::Kind::damaged, QStringLiteral("the file ends before its last row")};
    // Run-length data gives its own size; the reader stops where a cut file
    // ends and keeps the rest cleared, as if the file said so.
    const quint32 dataSize = windows ? LittleEndian(h, 34, 4) : 0;
    if (!uncompressed && dataSize > 0 && device.size() < (qint64)offBits + dataSize)
        target.refusal = Refusal{Refusal::Kind::damaged, QStringLiteral("the file ends before its pixel data")};
    return target;
}

// Qt's TIFF reader refuses some valid files with libtiff's words or with
// none ("damaged" would be wrong); the first directory's tags tell why.
// (BadFiles: UnsupportedTiffs)
Qel::Common::BasicFailure<QString> UnsupportedTiffReason(QIODevice& device)
{
    Bytes b(device);
    const bool little = b.At(0) == 'I';
    if (b.Number(2, 2, little) != 42)
        return std::nullopt; // big TIFF: Qt's reader says enough itself
    const qint64 ifd = b.Number(4, 4, little);
    const qint64 entries = b.Number(ifd, 2, little);
    if (ifd < 8 || entries <= 0)
        return std::nullopt;
    qint64 bits = 1, format = 1, samples = 1;
    for (qint64 i = 0; i < entries; ++i) {
        const qint64 e = ifd + 2 + 12 * i;
        const qint64 tag = b.Number(e, 2, little);
        const qint64 type = b.Number(e + 2, 2, little);
        const qint64 count = b.Number(e + 4, 4, little);
        if (tag < 0 || type < 0 || count < 0)
            break;
        // The first value of a SHORT tag: inline when two fit, else at the offset.
        qint64 at = e + 8;
        if (type == 3 && count > 2)
            at = b.Number(e + 8, 4, little);
        const qint64 value = type == 3 ? b.Number(at, 2, little) : type == 4 ? b.Number(e + 8, 4, little) : -1;
        if (value < 0)
            continue;
        if (tag == 258)
            bits = value;
        else if (tag == 339)
            format = value;
        else if (tag == 277)
            samples = value;
    }
    // Only sizes that valid files have: anything else is damage.
    if (format == 3 && (bits == 16 || bits == 24 || bits == 32 || bits == 64))
        return QStringLiteral("its samples are %1-bit floating-point numbers%2, which cannot be read")
            .arg(bits)
            .arg(samples < 3 ? QStringLiteral(" in one channel") : QString());
    if (format == 2 && (bits == 8 || bits == 16 || bits == 32 || bits == 64))
        return QStringLiteral("its samples are %1-bit signed integers, which cannot be read").arg(bits);
    if ((format == 1 || format == 4) && bits > 2 && bits <= 64 && bits != 4 && bits != 8 && bits != 16)
        return QStringLiteral("its samples have %1 bits, which cannot be read (only 1, 2, 4, 8 and 16 can)").arg(bits);
    return std::nullopt;
}

// ---------------------------------------------------------------- messages

namespace {

thread_local ReaderMessages* capture = nullptr;
// Read on any thread that logs, written once.
std::atomic<QtMessageHandler> previousHandler{nullptr};
std::once_flag installed;

bool FromAReader(const QMessageLogContext& context)
{
    const QByteArray category(context.category ? context.category : "default");
    return category.startsWith("qt.gui.imageio") || category.startsWith("qt.imageformats") || category == "default";
}

void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (capture && type != QtFatalMsg && FromAReader(context)) {
        capture->Add({type, QByteArray(context.category ? context.category : "default"), text});
        return;
    }
    if (const QtMessageHandler previous = previousHandler.load()) {
        previous(type, context, text);
    } else {
        const QString line = qFormatLogMessage(type, context, text);
        std::fprintf(stderr, "%s\n", qUtf8Printable(line));
    }
}

using TiffHandler = void (*)(const char* module, const char* format, va_list arguments);
using SetTiffHandler = TiffHandler (*)(TiffHandler);
std::once_flag tiffRouted;
Q_LOGGING_CATEGORY(lcTiff, "spectrel.imageio.tiff")

// Outside a capture (a TIFF being written, say) the message goes to Qt's
// log as a warning, which the program's message handler may drop, instead of
// libtiff's own printing to standard error.
void TiffMessage(QtMsgType type, const char* module, const char* format, va_list arguments)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    const QString line = QString::fromUtf8(module ? module : "libtiff") + QLatin1String(": ") + QString::fromUtf8(text);
    if (capture)
        capture->Add({type, "libtiff", line});
    else
        qCWarning(lcTiff, "%s", qUtf8Printable(line));
}

void TiffError(const char* module, const char* format, va_list arguments)
{
    TiffMessage(QtCriticalMsg, module, format, arguments);
}

void TiffWarning(const char* module, const char* format, va_list arguments)
{
    TiffMessage(QtWarningMsg, module, format, arguments);
}

} // namespace

void RouteTiffMessages()
{
    std::call_once(tiffRouted, [] {
        for (const char* name : {"libtiff.so.6", "libtiff.so.5"}) {
            void* library = dlopen(name, RTLD_NOW);
            if (!library)
                continue;
            auto setError = reinterpret_cast<SetTiffHandler>(dlsym(library, "TIFFSetErrorHandler"));
            auto setWarning = reinterpret_cast<SetTiffHandler>(dlsym(library, "TIFFSetWarningHandler"));
            if (setError && setWarning) {
                setError(TiffError);
                setWarning(TiffWarning);
            }
            return; // kept loaded: the handlers live in it
        }
    });
}

ReaderMessages::ReaderMessages() : outer_(capture)
{
    std::call_once(installed, [] { previousHandler = qInstallMessageHandler(Handle); });
    RouteTiffMessages();
    capture = this;
}

ReaderMessages::~ReaderMessages() { capture = outer_; }

bool ReaderMessages::MemoryShort() const
{
    // Qt's "out of memory", libjpeg's "Insufficient memory", libpng's "Out
    // of Memory", ENOMEM's text; libtiff's "Failed to allocate memory" also
    // for a count of nothing in a corrupt directory, which is no shortage.
    return std::any_of(messages_.begin(), messages_.end(), [](const Message& m) {
        const QString& t = m.text;
        const auto has = [&t](const char* s) { return t.contains(QLatin1String(s), Qt::CaseInsensitive); };
        return has("out of memory") || has("insufficient memory") || has("cannot allocate memory")
               || (has("failed to allocate memory") && !has("(0 elements"));
    });
}

Qel::Common::BasicFailure<QString> ReaderMessages::Damage() const
{
    for (const Message& m : messages_) {
        const QString& t = m.text;
        if (m.category.startsWith("qt.gui.imageio.jpeg")) {
            // libjpeg's warnings of lost data; stray bytes before a marker are
            // common in sound files and cost nothing.
            if (t.contains(QLatin1String("Premature end"), Qt::CaseInsensitive)
                || (t.contains(QLatin1String("Corrupt JPEG data")) && !t.contains(QLatin1String("extraneous bytes"))))
                return t.simplified();
        } else if (m.category == "libtiff") {
            // Errors, not warnings such as those of unknown tags.
            if (m.type == QtCriticalMsg)
                return t.simplified();
        } else if (t.startsWith(QLatin1String("libpng error"))) {
            return t.simplified();
        }
    }
    return std::nullopt;
}

} // namespace Qel::Image::Variety::Guards
