// Bad input through the loader and through spectrel-band: cut and corrupted
// copies of files written here, files that are no images, declared sizes
// far beyond memory, and images one pixel thin. Each must either work or
// fail with one line naming the file and the reason; none may crash, hang,
// or leave an output file behind on failure.

#include "common/QelException.h"
#include "imaging_signal/DeepImage.h"
#include "imaging_signal/Variety.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "DeepFiles.h"
#include "EncodedImage.h"
#include "NoiseImage.h"
#include "QtPrinters.h"
#include "Sanitizers.h"
#include "SmallGif.h"
#include "TestFiles.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <zlib.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using Qel::Common::QelException;
namespace Variety = Qel::Image::Variety;

// ------------------------------------------------------------ making files

// Deeper than 8 bits: 16-bit PNG and TIFF, floating-point TIFF, FITS.
enum class Kind { png, jpeg, bmp, gif, tiff, png16, tiff16, tiffFloat, fits };
constexpr std::array kAllKinds{Kind::png,   Kind::jpeg,   Kind::bmp,       Kind::gif, Kind::tiff,
                               Kind::png16, Kind::tiff16, Kind::tiffFloat, Kind::fits};

const char* KindName(Kind k)
{
    switch (k) {
    case Kind::png: return "Png";
    case Kind::jpeg: return "Jpeg";
    case Kind::bmp: return "Bmp";
    case Kind::gif: return "Gif";
    case Kind::tiff: return "Tiff";
    case Kind::png16: return "Png16";
    case Kind::tiff16: return "Tiff16";
    case Kind::tiffFloat: return "TiffFloat";
    case Kind::fits: return "Fits";
    }
    return "?";
}

QString Extension(Kind k)
{
    switch (k) {
    case Kind::png: return "png";
    case Kind::jpeg: return "jpg";
    case Kind::bmp: return "bmp";
    case Kind::gif: return "gif";
    case Kind::tiff:
    case Kind::tiff16:
    case Kind::tiffFloat: return "tif";
    case Kind::png16: return "png";
    case Kind::fits: return "fits";
    }
    return {};
}

QByteArray Encoded(const QImage& image, Kind kind)
{
    const char* format = kind == Kind::png ? "png" : kind == Kind::jpeg ? "jpeg" : kind == Kind::bmp ? "bmp" : "tiff";
    EXPECT_TRUE(kind == Kind::png || kind == Kind::jpeg || kind == Kind::bmp || kind == Kind::tiff)
        << "Qt writes no GIF, and the deeper kinds have their own makers";
    return ::Encoded(image, format);
}

// Samples that do not compress away, of every bit pattern (NaN and the
// infinities among them).
std::vector<float> NoiseFloats(int count)
{
    const QImage noise = NoiseImage(count, 1);
    std::vector<float> v((std::size_t)count);
    std::memcpy(v.data(), noise.constBits(), v.size() * sizeof(float));
    return v;
}

// A valid file of each kind, small enough that cutting it is quick, with
// pixel data that does not compress away. The FITS's data fills its last
// block: 40 x 36 samples of 2 bytes.
QByteArray ValidFile(Kind kind)
{
    switch (kind) {
    case Kind::gif: return SmallGif();
    case Kind::png16: return Encoded(NoiseImage(40, 24).convertToFormat(QImage::Format_RGBA64), Kind::png);
    case Kind::tiff16: return Encoded(NoiseImage(40, 24).convertToFormat(QImage::Format_RGBX64), Kind::tiff);
    case Kind::tiffFloat: {
        DeepFiles::TiffSpec spec;
        spec.bits = 32;
        spec.sampleFormat = SAMPLEFORMAT_IEEEFP;
        spec.rowsPerStrip = 4;
        return DeepFiles::Tiff(40, 24, spec, NoiseFloats(40 * 24).data());
    }
    case Kind::fits: {
        const QImage noise = NoiseImage(40, 18); // 2880 bytes
        return DeepFiles::FitsByHand({"SIMPLE  =                    T", "BITPIX  =                   16",
                                      "NAXIS   =                    2", "NAXIS1  =                   40",
                                      "NAXIS2  =                   36", "BZERO   =                32768", "END"},
                                     QByteArray(reinterpret_cast<const char*>(noise.constBits()), 2880));
    }
    default: return Encoded(NoiseImage(40, 24), kind);
    }
}

// The bytes before the pixel data: signature and IHDR, BMP's two headers,
// GIF's header and screen descriptor, TIFF's header, JPEG's markers before
// the scan.
qsizetype HeaderLength(Kind kind, const QByteArray& file)
{
    switch (kind) {
    case Kind::png:
    case Kind::png16: return 33;
    case Kind::bmp: return 54;
    case Kind::gif: return 13;
    case Kind::tiff:
    case Kind::tiff16:
    case Kind::tiffFloat: return 8;
    case Kind::jpeg: return file.indexOf("\xff\xda");
    case Kind::fits: return 2880;
    }
    return 0;
}

QByteArray Flipped(QByteArray bytes, qsizetype offset, qsizetype count)
{
    for (qsizetype i = offset; i < offset + count && i < bytes.size(); ++i)
        bytes[i] = (char)~bytes[i];
    return bytes;
}

void AppendBigEndian(QByteArray& bytes, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.append((char)(v >> shift));
}

void AppendLittleEndian(QByteArray& bytes, std::uint32_t v, int count = 4)
{
    for (int i = 0; i < count; ++i)
        bytes.append((char)(v >> (8 * i)));
}

std::uint32_t Crc32(const QByteArray& bytes)
{
    std::uint32_t crc = 0xffffffffu;
    for (char c : bytes) {
        crc ^= (std::uint8_t)c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void AppendPngChunk(QByteArray& png, const char* type, const QByteArray& data)
{
    AppendBigEndian(png, (std::uint32_t)data.size());
    const QByteArray typed = QByteArray(type) + data;
    png += typed;
    AppendBigEndian(png, Crc32(typed));
}

// A well-formed PNG of w x h RGB pixels of `depth` bits a sample whose data
// holds far fewer rows.
QByteArray PngDeclaring(std::uint32_t w, std::uint32_t h, char depth = 8)
{
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray header;
    AppendBigEndian(header, w);
    AppendBigEndian(header, h);
    header.append(depth).append("\x02\x00\x00\x00", 4);
    AppendPngChunk(png, "IHDR", header);
    AppendPngChunk(png, "IDAT", qCompress(QByteArray(64, '\0')).mid(4)); // qCompress prefixes the length
    AppendPngChunk(png, "IEND", {});
    return png;
}

// A 24-bit BMP header of w x h pixels followed by a few bytes of them.
QByteArray BmpDeclaring(std::uint32_t w, std::uint32_t h)
{
    QByteArray bmp("BM");
    AppendLittleEndian(bmp, 54 + 64);
    AppendLittleEndian(bmp, 0);
    AppendLittleEndian(bmp, 54);
    AppendLittleEndian(bmp, 40);
    AppendLittleEndian(bmp, w);
    AppendLittleEndian(bmp, h);
    AppendLittleEndian(bmp, 1, 2);
    AppendLittleEndian(bmp, 24, 2);
    for (int i = 0; i < 6; ++i)
        AppendLittleEndian(bmp, 0);
    return bmp + QByteArray(64, '\x55');
}

// An 8-bit RLE BMP of w x h whose data paints one run and then ends the
// bitmap, leaving the other pixels to the reader.
QByteArray RleBmpEndingEarly(std::uint32_t w, std::uint32_t h)
{
    const QByteArray data("\x04\x07\x00\x01", 4);
    QByteArray bmp("BM");
    AppendLittleEndian(bmp, 54 + 1024 + data.size());
    AppendLittleEndian(bmp, 0);
    AppendLittleEndian(bmp, 54 + 1024);
    AppendLittleEndian(bmp, 40);
    AppendLittleEndian(bmp, w);
    AppendLittleEndian(bmp, h);
    AppendLittleEndian(bmp, 1, 2);
    AppendLittleEndian(bmp, 8, 2);
    AppendLittleEndian(bmp, 1); // RLE8
    AppendLittleEndian(bmp, data.size());
    for (int i = 0; i < 4; ++i)
        AppendLittleEndian(bmp, 0);
    for (std::uint32_t i = 0; i < 256; ++i)
        AppendLittleEndian(bmp, i * 0x010101u);
    return bmp + data;
}

// An uncompressed 24-bit TGA of 4 x 3 with the version 2 footer, which Qt's
// reader requires (Qt writes no TGA). The identification byte keeps it from
// being taken for a cursor, whose files begin 0 0 2 0.
QByteArray Tga4x3()
{
    QByteArray tga("\x01\0\x02\0\0\0\0\0\0\0\0\0\x04\0\x03\0\x18\0S", 19);
    for (int i = 0; i < 12; ++i)
        tga += QByteArray(1, (char)(i * 20)) + QByteArray(1, (char)(255 - i * 20)) + QByteArray(1, (char)(i * 7));
    return tga + QByteArray(8, '\0') + QByteArray("TRUEVISION-XFILE.", 18);
}

// An uncompressed little-endian TIFF of 4 x 2 pixels of `samples` samples
// of `bits` bits each, of SampleFormat `sampleFormat` (1 unsigned, 2 signed,
// 3 floating point): valid, whether or not Qt's reader takes it.
QByteArray TiffWithSamples(int bits, int sampleFormat, int samples = 1)
{
    const std::uint32_t w = 4, h = 2;
    const std::uint32_t dataBytes = (w * bits * samples + 7) / 8 * h;
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t value;
    };
    const std::uint32_t entryCount = 10, bitsAt = 8 + 2 + 12 * entryCount + 4;
    const std::uint32_t dataAt = bitsAt + (samples > 2 ? 2 * samples : 0);
    const Entry entries[] = {{256, 4, w},
                             {257, 4, h},
                             {258, 3, samples > 2 ? bitsAt : (std::uint32_t)bits},
                             {259, 3, 1},
                             {262, 3, samples >= 3 ? 2u : 1u},
                             {273, 4, dataAt},
                             {277, 3, (std::uint32_t)samples},
                             {278, 4, h},
                             {279, 4, dataBytes},
                             {339, 3, (std::uint32_t)sampleFormat}};
    QByteArray tiff("II*\0", 4);
    AppendLittleEndian(tiff, 8);
    AppendLittleEndian(tiff, entryCount, 2);
    for (const Entry& e : entries) {
        AppendLittleEndian(tiff, e.tag, 2);
        AppendLittleEndian(tiff, e.type, 2);
        AppendLittleEndian(tiff, e.tag == 258 || e.tag == 339 ? (std::uint32_t)samples : 1u);
        if (e.type == 3 && !(e.tag == 258 && samples > 2)) {
            // A SHORT value repeated for every sample where the tag has one per sample.
            AppendLittleEndian(tiff, e.value, 2);
            AppendLittleEndian(tiff, (e.tag == 258 || e.tag == 339) && samples == 2 ? e.value : 0, 2);
        } else {
            AppendLittleEndian(tiff, e.value);
        }
    }
    AppendLittleEndian(tiff, 0);
    if (samples > 2)
        for (int i = 0; i < samples; ++i)
            AppendLittleEndian(tiff, (std::uint32_t)bits, 2);
    return tiff + QByteArray((qsizetype)dataBytes, '\x11');
}

// A little-endian TIFF declaring w x h pixels of `samples` samples (1 grey,
// 3 RGB) of `bits` bits and SampleFormat `sampleFormat`, in strips of
// `rowsPerStrip` rows (0: one strip) compressed by `compression`, whose
// offset and byte count tables give one strip of `dataBytes` bytes at
// `dataAt` (0: where they follow the directory).
QByteArray TiffDeclaring(std::uint32_t w, std::uint32_t h, int bits, int sampleFormat, int samples,
                         std::uint32_t dataBytes, int compression = 1, std::uint32_t rowsPerStrip = 0,
                         std::uint32_t dataAt = 0)
{
    constexpr std::uint32_t entryCount = 10;
    const std::uint32_t arraysAt = 8 + 2 + 12 * entryCount + 4;
    const std::uint32_t follows = arraysAt + (samples > 2 ? 4 * samples : 0);
    const std::uint32_t at = dataAt ? dataAt : follows;
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    const std::uint32_t perSample = samples > 2 ? 0 : 1; // inline when two fit
    const Entry entries[] = {
        {256, 4, 1, w},
        {257, 4, 1, h},
        {258, 3, (std::uint32_t)samples, perSample ? (std::uint32_t)bits : arraysAt},
        {259, 3, 1, (std::uint32_t)compression},
        {262, 3, 1, samples >= 3 ? 2u : 1u},
        {273, 4, 1, at},
        {277, 3, 1, (std::uint32_t)samples},
        {278, 4, 1, rowsPerStrip ? rowsPerStrip : h},
        {279, 4, 1, dataBytes},
        {339, 3, (std::uint32_t)samples, perSample ? (std::uint32_t)sampleFormat : arraysAt + 2 * samples}};
    QByteArray tiff("II*\0", 4);
    AppendLittleEndian(tiff, 8);
    AppendLittleEndian(tiff, entryCount, 2);
    for (const Entry& e : entries) {
        AppendLittleEndian(tiff, e.tag, 2);
        AppendLittleEndian(tiff, e.type, 2);
        AppendLittleEndian(tiff, e.count);
        if (e.type == 3 && e.count == 1)
            AppendLittleEndian(tiff, e.value, 2), AppendLittleEndian(tiff, 0, 2);
        else
            AppendLittleEndian(tiff, e.value);
    }
    AppendLittleEndian(tiff, 0);
    if (samples > 2) {
        for (int i = 0; i < samples; ++i)
            AppendLittleEndian(tiff, (std::uint32_t)bits, 2);
        for (int i = 0; i < samples; ++i)
            AppendLittleEndian(tiff, (std::uint32_t)sampleFormat, 2);
    }
    const qsizetype held = dataAt ? 16 : (qsizetype)dataBytes;
    return tiff + QByteArray(held, '\x11');
}

// FITS cards of a primary header: BITPIX, NAXIS and its axes, then `more`
// and END.
std::vector<std::string> FitsHeader(int bitpix, const std::vector<long long>& axes,
                                    const std::vector<std::string>& more = {}, bool end = true)
{
    std::vector<std::string> cards{"SIMPLE  =                    T",
                                   QStringLiteral("BITPIX  = %1").arg(bitpix, 20).toStdString(),
                                   QStringLiteral("NAXIS   = %1").arg(axes.size(), 20).toStdString()};
    for (std::size_t i = 0; i < axes.size(); ++i)
        cards.push_back(QStringLiteral("NAXIS%1").arg(i + 1).leftJustified(8).toStdString()
                        + QStringLiteral("= %1").arg(axes[i], 20).toStdString());
    cards.insert(cards.end(), more.begin(), more.end());
    if (end)
        cards.push_back("END");
    return cards;
}

// A FITS file of 16-bit samples of the axes given, its data in full.
QByteArray Fits16(const std::vector<long long>& axes, const std::vector<std::string>& more = {}, bool end = true)
{
    long long count = 1;
    for (long long a : axes)
        count *= a;
    std::vector<int> values((std::size_t)std::max(count, 0ll));
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = (int)(i * 997 % 65536) - 32768;
    return DeepFiles::FitsByHand(FitsHeader(16, axes, more, end), DeepFiles::BigEndian16(values));
}

// Floating-point samples with NaN and both infinities among them.
std::vector<float> NanAndInfinities()
{
    const float inf = std::numeric_limits<float>::infinity();
    return {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 0.5f, -2.0f, 1e30f, 3.0f, inf, 7.0f, -1e-3f, 100.0f,
            std::numeric_limits<float>::quiet_NaN()};
}

// A progressive JPEG whose last scan is repeated until it has `scans` in all.
QByteArray JpegWithScans(int scans)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    EXPECT_TRUE(writer.write(NoiseImage(16, 16)));
    const qsizetype end = bytes.size() - 2; // the end marker
    const qsizetype last = bytes.lastIndexOf("\xff\xda");
    const int have = (int)bytes.count("\xff\xda");
    return bytes.left(end) + bytes.mid(last, end - last).repeated(std::max(scans - have, 0)) + bytes.mid(end);
}

// A 1-bit PNG of w x h in a two-colour palette with all its (zero) rows:
// small as a file, large once its colours are pixels of 32 bits.
QByteArray PalettePng(std::uint32_t w, std::uint32_t h)
{
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray header;
    AppendBigEndian(header, w);
    AppendBigEndian(header, h);
    header.append("\x01\x03\x00\x00\x00", 5);
    AppendPngChunk(png, "IHDR", header);
    AppendPngChunk(png, "PLTE", QByteArray("\xff\x00\x00\x00\x00\xff", 6));
    AppendPngChunk(png, "IDAT", qCompress(QByteArray((qsizetype)h * (1 + (w + 7) / 8), '\0'), 9).mid(4));
    AppendPngChunk(png, "IEND", {});
    return png;
}

// A PNG's signature and header, then a chunk that says it holds 2^31 - 1
// bytes: 44 bytes in all.
QByteArray PngWithAHugeChunk()
{
    QByteArray png = PngDeclaring(8, 8).left(33);
    AppendBigEndian(png, 0x7fffffffu);
    return png + "tEXtabc";
}

// `file` with its declared size replaced: GIF's logical screen, or JPEG's
// frame header.
QByteArray WithDeclaredSize(QByteArray file, Kind kind, std::uint16_t w, std::uint16_t h)
{
    if (kind == Kind::gif) {
        file[6] = (char)w;
        file[7] = (char)(w >> 8);
        file[8] = (char)h;
        file[9] = (char)(h >> 8);
    } else {
        const qsizetype frame = file.indexOf("\xff\xc0");
        EXPECT_GT(frame, 0) << "no baseline frame header";
        file[frame + 5] = (char)(h >> 8);
        file[frame + 6] = (char)h;
        file[frame + 7] = (char)(w >> 8);
        file[frame + 8] = (char)w;
    }
    return file;
}

// ------------------------------------------------------------ checking

enum class Expect { loads, fails, either };

// The loader's verdict on one path: the image, or the message of its failure.
struct Verdict {
    QImage image;
    std::optional<QString> failure;
};

Verdict Load(const QString& path)
{
    try {
        return {Variety::LoadImageFile(path), std::nullopt};
    } catch (const QelException& e) {
        return {{}, QString::fromStdString(e.Message())};
    }
}

Verdict LoadData(const QByteArray& bytes, const QString& name)
{
    try {
        return {Variety::LoadImageData(bytes, name), std::nullopt};
    } catch (const QelException& e) {
        return {{}, QString::fromStdString(e.Message())};
    }
}

// The same through the readers of deeper files.
struct DeepVerdict {
    QImage image;
    std::shared_ptr<Qel::Image::DeepImage> deep;
    std::optional<QString> failure;
};

DeepVerdict LoadDeep(const QString& path)
{
    DeepVerdict v;
    try {
        v.image = Variety::LoadImageFile(path, nullptr, &v.deep);
    } catch (const QelException& e) {
        v.failure = QString::fromStdString(e.Message());
    }
    return v;
}

bool IsHandledFormat(QImage::Format f)
{
    return f == QImage::Format_Indexed8 || f == QImage::Format_BGR888 || f == QImage::Format_RGB32
           || f == QImage::Format_ARGB32 || f == QImage::Format_ARGB32_Premultiplied;
}

// Generous: a run on these small files takes well under a second, so only a
// hang reaches it.
constexpr int kBandTimeoutMs = 60000;

struct BandRun {
    bool finished = false;
    bool crashed = false;
    int exitCode = -1;
    QString error;
};

// perturb: glibc's MALLOC_PERTURB_, so that memory the program reads
// without having written it differs from one run to the next.
BandRun RunBand(const QString& input, const QString& output, int perturb = 0)
{
    QProcess p;
    if (perturb) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("MALLOC_PERTURB_", QString::number(perturb));
        p.setProcessEnvironment(environment);
    }
    p.start(QStringLiteral(SPECTREL_BIN_DIR "/spectrel-band"), {input, output});
    BandRun r;
    r.finished = p.waitForFinished(kBandTimeoutMs);
    if (!r.finished) {
        p.kill();
        p.waitForFinished();
    }
    r.crashed = p.exitStatus() != QProcess::NormalExit;
    r.exitCode = p.exitCode();
    r.error = QString::fromUtf8(p.readAllStandardError());
    return r;
}

class BadFiles : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir(dir.path()).mkdir("out"));
    }

    QString Path(const QString& name) const { return dir.filePath(name); }

    // Loads `path` through spectrel-band and in process and checks that both
    // agree, that a success gives a whole image and output file, and that a
    // failure gives one line naming the file, and no output. The command
    // comes first: a hang fails it, where it would stop the test in process.
    void Check(const QString& path, Expect expect, const char* reason = nullptr)
    {
        const QString output = Path("out/result.png");
        const BandRun run = RunBand(path, output, 85);
        ASSERT_TRUE(run.finished) << "spectrel-band did not finish within " << kBandTimeoutMs / 1000 << " s";
        ASSERT_FALSE(run.crashed) << qPrintable(run.error);

        const QString shown = QDir::toNativeSeparators(path);
        const Verdict verdict = Load(path);
        if (verdict.failure) {
            EXPECT_NE(expect, Expect::loads) << qPrintable(*verdict.failure);
            EXPECT_TRUE(verdict.failure->contains(shown)) << qPrintable(*verdict.failure);
            EXPECT_FALSE(verdict.failure->contains('\n')) << qPrintable(*verdict.failure);
            // The reason follows the quoted name.
            EXPECT_GT(verdict.failure->size(), verdict.failure->indexOf(shown) + shown.size() + 4)
                << qPrintable(*verdict.failure);
            if (reason) {
                EXPECT_TRUE(verdict.failure->contains(QLatin1String(reason))) << qPrintable(*verdict.failure);
            }
        } else {
            EXPECT_NE(expect, Expect::fails)
                << "loaded as " << verdict.image.width() << " x " << verdict.image.height();
            EXPECT_FALSE(verdict.image.isNull());
            EXPECT_TRUE(IsHandledFormat(verdict.image.format())) << verdict.image.format();
        }

        // Asked for a deep image, the loader reads deeper files with other
        // readers: they too work or fail with one line.
        const DeepVerdict deep = LoadDeep(path);
        if (deep.failure) {
            EXPECT_NE(expect, Expect::loads) << "asked for a deep image: " << qPrintable(*deep.failure);
            EXPECT_TRUE(deep.failure->contains(shown)) << qPrintable(*deep.failure);
            EXPECT_FALSE(deep.failure->contains('\n')) << qPrintable(*deep.failure);
            if (reason && verdict.failure) {
                EXPECT_TRUE(deep.failure->contains(QLatin1String(reason))) << qPrintable(*deep.failure);
            }
        } else {
            EXPECT_NE(expect, Expect::fails)
                << "asked for a deep image, loaded as " << deep.image.width() << " x " << deep.image.height();
            EXPECT_TRUE(IsHandledFormat(deep.image.format())) << deep.image.format();
            if (deep.deep) {
                const Qel::Image::DeepImage& d = *deep.deep;
                EXPECT_TRUE(d.planes.size() >= 1 && d.planes.size() <= 4) << d.planes.size();
                for (const auto& plane : d.planes)
                    EXPECT_EQ(plane.PixelSize(), d.size);
                EXPECT_EQ(deep.image, Qel::Image::EightBitPicture(d));
            } else if (!verdict.failure) {
                EXPECT_EQ(deep.image, verdict.image) << "an 8-bit file loads as without a deep image";
            }
        }

        const QFileInfo info(path);
        if (info.isFile() && info.isReadable()) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const Verdict fromData = LoadData(file.readAll(), path);
            EXPECT_EQ(fromData.failure, verdict.failure);
            EXPECT_EQ(fromData.image, verdict.image);
        }

        // Nothing but the program's own line: no reader's diagnostics. A
        // deeper image saved as PNG is said to be converted.
        QStringList lines = run.error.split('\n', Qt::SkipEmptyParts);
        lines.removeIf(
            [&](const QString& line) { return line.startsWith("spectrel-band: " + output + ": saved at "); });
        if (verdict.failure) {
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(lines, QStringList{QStringLiteral("spectrel-band: ") + *verdict.failure})
                << qPrintable(run.error);
            EXPECT_TRUE(QDir(Path("out")).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
                << "a failed run left a file behind";
        } else {
            EXPECT_EQ(run.exitCode, 0) << qPrintable(run.error);
            EXPECT_EQ(lines, QStringList{}) << qPrintable(run.error);
            const Verdict written = Load(output);
            ASSERT_FALSE(written.failure) << qPrintable(*written.failure);
            EXPECT_EQ(written.image.size(), verdict.image.size());

            // Every pixel of the result comes from the file, none from memory
            // left as it was.
            const QString again = Path("out/again.png");
            ASSERT_EQ(RunBand(path, again, 170).exitCode, 0);
            EXPECT_EQ(Load(again).image, written.image) << "the output depends on the state of memory";
        }
    }

    QTemporaryDir dir;
};

// ------------------------------------------------------------ cut and corrupted copies

enum class Damage { none, headerOnly, half, lastByteMissing, magicFlipped, headerFlipped, middleFlipped };

struct DamageCase {
    Kind kind;
    Damage damage;
    Expect expect;
};

const char* DamageName(Damage d)
{
    switch (d) {
    case Damage::none: return "Whole";
    case Damage::headerOnly: return "HeaderOnly";
    case Damage::half: return "Half";
    case Damage::lastByteMissing: return "LastByteMissing";
    case Damage::magicFlipped: return "MagicFlipped";
    case Damage::headerFlipped: return "HeaderFlipped";
    case Damage::middleFlipped: return "MiddleFlipped";
    }
    return "?";
}

std::string CaseName(const DamageCase& c) { return std::string(KindName(c.kind)) + DamageName(c.damage); }

void PrintTo(const DamageCase& c, std::ostream* os) { *os << CaseName(c); }

QByteArray Damaged(const QByteArray& whole, Kind kind, Damage damage)
{
    const qsizetype header = HeaderLength(kind, whole);
    switch (damage) {
    case Damage::none: return whole;
    case Damage::headerOnly: return whole.left(header);
    case Damage::half: return whole.left(whole.size() / 2);
    case Damage::lastByteMissing: return whole.left(whole.size() - 1);
    case Damage::magicFlipped: return Flipped(whole, 1, 2);
    case Damage::headerFlipped: return Flipped(whole, header / 2, 4);
    case Damage::middleFlipped: return Flipped(whole, whole.size() / 2, 16);
    }
    return whole;
}

class DamagedFiles : public BadFiles, public testing::WithParamInterface<DamageCase> { };

TEST_P(DamagedFiles, WorkOrFailWithOneLine)
{
    const DamageCase& c = GetParam();
    const QString path = Path(QStringLiteral("image.") + Extension(c.kind));
    WriteFile(path, Damaged(ValidFile(c.kind), c.kind, c.damage));
    Check(path, c.expect);
}

std::vector<DamageCase> DamageCases()
{
    std::vector<DamageCase> cases;
    for (Kind kind : kAllKinds) {
        cases.push_back({kind, Damage::none, Expect::loads});
        cases.push_back({kind, Damage::headerOnly, Expect::fails});
        // Whatever a reader would put in place of what is missing (grey,
        // nothing, memory's earlier content), a cut file is refused.
        cases.push_back({kind, Damage::half, Expect::fails});
        cases.push_back({kind, Damage::lastByteMissing, Expect::fails});
        cases.push_back({kind, Damage::magicFlipped, Expect::fails});
        cases.push_back({kind, Damage::headerFlipped, Expect::either});
        cases.push_back({kind, Damage::middleFlipped, Expect::either});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EachFormat, DamagedFiles, testing::ValuesIn(DamageCases()),
                         [](const testing::TestParamInfo<DamageCase>& info) { return CaseName(info.param); });

// ------------------------------------------------------------ other bad and odd files

struct FileCase {
    const char* name;
    const char* fileName;
    std::function<void(const QString& path)> make;
    Expect expect;
    const char* reason = nullptr; // a part of the failure's message, when it matters
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kNoneOfTheFormats = "not a JPEG, PNG, GIF, TIFF, BMP or FITS image";

class OddFiles : public BadFiles, public testing::WithParamInterface<FileCase> { };

TEST_P(OddFiles, WorkOrFailWithOneLine)
{
    const FileCase& c = GetParam();
    const QString path = Path(QString::fromLatin1(c.fileName));
    c.make(path);
    Check(path, c.expect, c.reason);
}

auto Bytes(std::function<QByteArray()> bytes)
{
    return [bytes](const QString& path) { WriteFile(path, bytes()); };
}

auto Image(int w, int h, Kind kind)
{
    return Bytes([=] { return Encoded(NoiseImage(w, h), kind); });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OddFiles,
    testing::Values(
        FileCase{"Empty", "empty.png", Bytes([] { return QByteArray(); }), Expect::fails, "empty"},
        FileCase{"RandomBytesAsPng", "noise.png", Bytes([] { return RandomBytes(4096, 7); }), Expect::fails},
        FileCase{"RandomBytesAsJpeg", "noise.jpg", Bytes([] { return RandomBytes(300, 8); }), Expect::fails},
        FileCase{"TextAsTiff", "notes.tif", Bytes([] { return QByteArray("II* these are no pixels\n"); }),
                 Expect::fails},
        FileCase{"PngNamedJpeg", "photo.jpg", Bytes([] { return ValidFile(Kind::png); }), Expect::loads},
        FileCase{"GifNamedBmp", "photo.bmp", Bytes([] { return ValidFile(Kind::gif); }), Expect::loads},
        FileCase{"JpegWithoutExtension", "photo", Bytes([] { return ValidFile(Kind::jpeg); }), Expect::loads},
        FileCase{"Folder", "folder.png", [](const QString& p) { ASSERT_TRUE(QDir().mkdir(p)); }, Expect::fails,
                 "folder"},
        FileCase{"Missing", "absent.png", [](const QString&) {}, Expect::fails, "does not exist"},
        FileCase{"DanglingLink", "link.png", [](const QString& p) { ASSERT_TRUE(QFile::link(p + ".gone", p)); },
                 Expect::fails, "symbolic link to a file that does not exist"},
        FileCase{"BelowARegularFile", "plain/inner.png",
                 [](const QString& p) { WriteFile(QFileInfo(p).path(), ValidFile(Kind::png)); }, Expect::fails},
        // Opening a pipe that nobody writes to would block for ever.
        FileCase{"Pipe", "pipe.png",
                 [](const QString& p) { ASSERT_EQ(mkfifo(QFile::encodeName(p).constData(), 0600), 0); }, Expect::fails,
                 "not a regular file"},
        FileCase{"PngDeclaring100000x100000", "huge.png", Bytes([] { return PngDeclaring(100000, 100000); }),
                 Expect::fails, "too large"},
        FileCase{"BmpDeclaring100000x100000", "huge.bmp", Bytes([] { return BmpDeclaring(100000, 100000); }),
                 Expect::fails, "too large"},
        // Sides near 2^31 overflowed the size check once (found by fuzzing).
        FileCase{"BmpDeclaringSidesOf2To31", "widest.bmp", Bytes([] { return BmpDeclaring(0x7fffffff, 0x7fffffff); }),
                 Expect::fails, "too large"},
        FileCase{"BmpDeclaring20000x20000", "large.bmp", Bytes([] { return BmpDeclaring(20000, 20000); }),
                 Expect::fails, "incomplete"},
        FileCase{"GifDeclaring65535x65535", "huge.gif",
                 Bytes([] { return WithDeclaredSize(ValidFile(Kind::gif), Kind::gif, 65535, 65535); }), Expect::fails},
        FileCase{"JpegDeclaring65500x65500", "huge.jpg",
                 Bytes([] { return WithDeclaredSize(ValidFile(Kind::jpeg), Kind::jpeg, 65500, 65500); }),
                 Expect::fails},
        FileCase{"PngDeclaring70000x1WithoutPixels", "wide.png", Bytes([] { return PngDeclaring(70000, 1); }),
                 Expect::fails},
        FileCase{"BmpRleEndingEarly", "rle.bmp", Bytes([] { return RleBmpEndingEarly(64, 64); }), Expect::loads},
        FileCase{"BmpRleCut", "cutrle.bmp", Bytes([] { return RleBmpEndingEarly(64, 64).chopped(2); }), Expect::fails,
                 "ends before its pixel data"},
        // Qt's TGA reader once skipped a colour map of billions of bytes one
        // by one, for minutes (found by fuzzing). TGA is not read at all now.
        FileCase{"TgaWithAColourMapPastItsEnd", "map.tga", Bytes([] {
                     return QByteArray::fromBase64("EQECCAAC/wD/AAAAOAADLBgAP1MA/wAAVFJVRVZJU0lPTi1YRklMRS4A");
                 }),
                 Expect::fails, kNoneOfTheFormats},
        FileCase{"Tga4x3", "small.tga", Bytes([] { return Tga4x3(); }), Expect::fails, kNoneOfTheFormats},
        // Qt's icon reader gave 16 x 16 pixels of earlier memory for these.
        FileCase{"IcnsOf18Bytes", "leak.icns",
                 Bytes([] { return QByteArray("icns\0\0\0\x12is32\0\0\0\x0a\0\x05", 18); }), Expect::fails,
                 kNoneOfTheFormats},
        FileCase{"IcnsIt32NamedPng", "leak.png",
                 Bytes([] { return QByteArray("icns\0\0\0\x12it32\0\0\0\x0a\0\x05", 18); }), Expect::fails,
                 kNoneOfTheFormats},
        FileCase{"XbmNamedBmp", "plain.bmp", Bytes([] {
                     return QByteArray("#define a_width 1\n#define a_height 1\nstatic char a_bits[] = { 0x00 };\n");
                 }),
                 Expect::fails, kNoneOfTheFormats},
        // Qt's JPEG reader fills what a cut file lacks with grey and reports success.
        FileCase{"JpegCutAtOneThird", "cut.jpg", Bytes([] {
                     const QByteArray jpeg = Encoded(NoiseImage(120, 90), Kind::jpeg);
                     return jpeg.left(jpeg.size() / 3);
                 }),
                 Expect::fails, "damaged or incomplete"},
        // It ran 16 s and used 4.1 GB for a grey picture.
        FileCase{"JpegDeclaringMoreThanItHolds", "grey.jpg",
                 Bytes([] { return WithDeclaredSize(ValidFile(Kind::jpeg), Kind::jpeg, 9000, 12000); }), Expect::fails,
                 "too little image data for 9000 x 12000 pixels"},
        // Each scan is a pass over the whole image: 10,000 took 73 s.
        FileCase{"JpegWithTooManyScans", "scans.jpg", Bytes([] { return JpegWithScans(2000); }), Expect::fails,
                 "more than 500 scans"},
        // Valid JPEGs that libjpeg-turbo does not decode were called damaged.
        FileCase{"Jpeg12Bit", "twelve.jpg", Bytes([] {
                     QByteArray jpeg = ValidFile(Kind::jpeg);
                     jpeg[jpeg.indexOf("\xff\xc0") + 4] = 12;
                     return jpeg;
                 }),
                 Expect::fails, "not supported: its samples have 12 bits"},
        FileCase{"JpegLossless", "lossless.jpg", Bytes([] {
                     QByteArray jpeg = ValidFile(Kind::jpeg);
                     jpeg[jpeg.indexOf("\xff\xc0") + 1] = '\xc3';
                     return jpeg;
                 }),
                 Expect::fails, "not supported: it is coded in a lossless process"},
        FileCase{"ProgressiveJpeg", "progressive.jpg", Bytes([] { return JpegWithScans(0); }), Expect::loads},
        // Qt asked for the 2 GiB the chunk claims before finding the file short.
        FileCase{"PngChunkLongerThanFile", "chunk.png", Bytes(PngWithAHugeChunk), Expect::fails,
                 "longer than the file"},
        // The cleared image it is read into took 3.5 GB and 9.8 s.
        FileCase{"BmpRle1x889192448", "tall.bmp", Bytes([] { return RleBmpEndingEarly(1, 889192448); }), Expect::fails,
                 "too large"},
        // Valid files that Qt's TIFF reader does not take were called damaged.
        // Read through libtiff since Qt's reader refuses them.
        FileCase{"TiffFloat32Grey", "float32.tif", Bytes([] { return TiffWithSamples(32, 3); }), Expect::loads},
        FileCase{"TiffFloat64Grey", "float64.tif", Bytes([] { return TiffWithSamples(64, 3); }), Expect::fails,
                 "not supported: its samples are 64-bit floating-point numbers"},
        FileCase{"TiffInt32Grey", "int32.tif", Bytes([] { return TiffWithSamples(32, 1); }), Expect::fails,
                 "not supported: its samples have 32 bits"},
        FileCase{"Tiff12BitGrey", "twelve.tif", Bytes([] { return TiffWithSamples(12, 1); }), Expect::fails,
                 "not supported: its samples have 12 bits"},
        FileCase{"Tiff8BitGreyMadeByHand", "eight.tif", Bytes([] { return TiffWithSamples(8, 1); }), Expect::loads},
        FileCase{"TiffFloat32Rgb", "rgbfloat.tif",
                 Bytes([] { return Encoded(NoiseImage(6, 5).convertToFormat(QImage::Format_RGBX32FPx4), Kind::tiff); }),
                 Expect::loads},
        FileCase{"LinkLoop", "loop.png", [](const QString& p) { ASSERT_TRUE(QFile::link(p, p)); }, Expect::fails,
                 "too many levels of symbolic links"},
        FileCase{"Png70000x1", "wide70000.png", Image(70000, 1, Kind::png), Expect::loads},
        FileCase{"Bmp1x70000", "tall70000.bmp", Image(1, 70000, Kind::bmp), Expect::loads},
        FileCase{"Png1x1", "dot.png", Image(1, 1, Kind::png), Expect::loads},
        FileCase{"Jpeg1x1", "dot.jpg", Image(1, 1, Kind::jpeg), Expect::loads},
        FileCase{"Tiff1x1", "dot.tif", Image(1, 1, Kind::tiff), Expect::loads},
        FileCase{"Bmp1x37", "column.bmp", Image(1, 37, Kind::bmp), Expect::loads},
        FileCase{"Tiff1x37", "column.tif", Image(1, 37, Kind::tiff), Expect::loads},
        FileCase{"Jpeg37x1", "row.jpg", Image(37, 1, Kind::jpeg), Expect::loads},
        FileCase{"Png37x1", "row.png", Image(37, 1, Kind::png), Expect::loads},
        // Qt's TIFF reader allocated the whole image before reading a strip:
        // 3.4 GB for a file of 1 KB.
        FileCase{"TiffDeclaring30000x30000In1KB", "huge.tif",
                 Bytes([] { return TiffDeclaring(30000, 30000, 8, 1, 3, 1000); }), Expect::fails,
                 "too little image data for 30000 x 30000 pixels"},
        FileCase{"Tiff16Declaring30000x30000In1KB", "huge16.tif",
                 Bytes([] { return TiffDeclaring(30000, 30000, 16, 1, 1, 1000); }), Expect::fails,
                 "too little image data for 30000 x 30000 pixels"},
        FileCase{"TiffFloatDeclaring30000x30000In1KB", "hugefloat.tif",
                 Bytes([] { return TiffDeclaring(30000, 30000, 32, 3, 1, 1000); }), Expect::fails,
                 "too little image data for 30000 x 30000 pixels"},
        FileCase{"TiffDeflateDeclaring30000x30000In1KB", "hugedeflate.tif",
                 Bytes([] { return TiffDeclaring(30000, 30000, 16, 1, 3, 1000, 8); }), Expect::fails,
                 "too little image data for 30000 x 30000 pixels"},
        FileCase{"TiffStripPastItsEnd", "past.tif", Bytes([] { return TiffDeclaring(4, 2, 16, 1, 1, 16, 1, 0, 4000); }),
                 Expect::fails, "strips lie past the end of the file"},
        // Of a scheme that may pack anything into little, strips of a row:
        // their tables alone would take 1 GB.
        FileCase{"TiffWithMoreStripsThanBytes", "strips.tif",
                 Bytes([] { return TiffDeclaring(1, 60000000, 8, 1, 1, 16, COMPRESSION_ZSTD, 1); }), Expect::fails,
                 "more strips than the file has bytes"},
        FileCase{"Tiff16ShortOfItsLastRow", "short16.tif", Bytes([] { return TiffDeclaring(4, 2, 16, 1, 1, 15); }),
                 Expect::fails, "damaged or incomplete"},
        FileCase{"TiffFloatWithNanAndInfinities", "nan.tif", Bytes([] {
                     DeepFiles::TiffSpec spec;
                     spec.bits = 32;
                     spec.sampleFormat = SAMPLEFORMAT_IEEEFP;
                     return DeepFiles::Tiff(4, 3, spec, NanAndInfinities().data());
                 }),
                 Expect::loads},
        FileCase{"TiffFloatAllNan", "allnan.tif", Bytes([] {
                     DeepFiles::TiffSpec spec;
                     spec.bits = 32;
                     spec.sampleFormat = SAMPLEFORMAT_IEEEFP;
                     const std::vector<float> nan(12, std::numeric_limits<float>::quiet_NaN());
                     return DeepFiles::Tiff(4, 3, spec, nan.data());
                 }),
                 Expect::loads},
        FileCase{"TiffFloatRgbInSeparatePlanes", "planes.tif", Bytes([] {
                     DeepFiles::TiffSpec spec;
                     spec.bits = 32;
                     spec.sampleFormat = SAMPLEFORMAT_IEEEFP;
                     spec.samples = 3;
                     spec.photometric = PHOTOMETRIC_RGB;
                     spec.planar = PLANARCONFIG_SEPARATE;
                     return DeepFiles::Tiff(8, 6, spec, NoiseFloats(8 * 6 * 3).data());
                 }),
                 Expect::loads},
        FileCase{"Png16Declaring100000x100000", "huge16.png", Bytes([] { return PngDeclaring(100000, 100000, 16); }),
                 Expect::fails, "too large"},
        FileCase{"Png16Declaring12000x12000WithoutPixels", "large16.png",
                 Bytes([] { return PngDeclaring(12000, 12000, 16); }), Expect::fails, "its image data ends early"},
        FileCase{"FitsWithoutEnd", "noend.fits", Bytes([] {
                     return Fits16({4, 3}, {}, false);
                 }),
                 Expect::fails, "damaged or incomplete"},
        FileCase{"FitsWithBscale0", "bscale.fits", Bytes([] {
                     return Fits16({4, 3}, {"BSCALE  =                    0"});
                 }),
                 Expect::fails, "its BSCALE is 0"},
        FileCase{"FitsWithBzeroOfText", "bzero.fits", Bytes([] {
                     return Fits16({4, 3}, {"BZERO   = 'thirty-two'"});
                 }),
                 Expect::fails, "damaged or incomplete"},
        FileCase{"FitsWithAFourthAxisOf2", "axis4.fits", Bytes([] {
                     return Fits16({4, 3, 3, 2});
                 }),
                 Expect::fails, "its axis 4 has 2 planes"},
        FileCase{"FitsWithAFourthAxisOf1", "axis4of1.fits", Bytes([] {
                     return Fits16({4, 3, 3, 1});
                 }),
                 Expect::loads},
        FileCase{"FitsCubeOf2Planes", "cube2.fits", Bytes([] {
                     return Fits16({4, 3, 2});
                 }),
                 Expect::fails, "a cube of 2 planes"},
        FileCase{"FitsCubeOf3Planes", "cube3.fits", Bytes([] {
                     return Fits16({4, 3, 3});
                 }),
                 Expect::loads},
        FileCase{"FitsDeclaring30000x30000", "huge.fits", Bytes([] {
                     return DeepFiles::FitsByHand(FitsHeader(16, {30000, 30000}), QByteArray(1000, '\x11'));
                 }),
                 Expect::fails, "the file ends before its last row"},
        FileCase{"FitsSidesOf2To31", "widest.fits", Bytes([] {
                     return DeepFiles::FitsByHand(FitsHeader(8, {2147483648ll, 2147483648ll}), QByteArray(100, 'x'));
                 }),
                 Expect::fails, "too large"},
        FileCase{"FitsCutInItsData", "cut.fits", Bytes([] {
                     return Fits16({40, 36}).left(2880 + 1000);
                 }),
                 Expect::fails, "the file ends before its last row"},
        // cfitsio read the rest of the last block past the file's end (found
        // by fuzzing; it shows under the address sanitizer).
        FileCase{"FitsWithoutItsLastPadding", "unpadded.fits", Bytes([] {
                     return Fits16({5, 3}).left(2880 + 30);
                 }),
                 Expect::loads},
        FileCase{
            "FitsFloatWithNanAndInfinities", "nan.fits", Bytes([] {
                return DeepFiles::FitsByHand(FitsHeader(-32, {4, 3}), DeepFiles::BigEndianFloats(NanAndInfinities()));
            }),
            Expect::loads},
        FileCase{"FitsBitpix64", "int64.fits", Bytes([] {
                     return DeepFiles::FitsByHand(FitsHeader(64, {2, 2}), QByteArray(32, '\1'));
                 }),
                 Expect::fails, "its BITPIX is 64"},
        FileCase{"FitsBitpix12", "bitpix12.fits", Bytes([] {
                     return DeepFiles::FitsByHand(FitsHeader(12, {2, 2}), QByteArray(32, '\1'));
                 }),
                 Expect::fails},
        FileCase{"FitsWithoutAnImage", "empty.fits", Bytes([] { return DeepFiles::FitsByHand(FitsHeader(8, {}), {}); }),
                 Expect::fails, "holds no image"},
        FileCase{"FitsOfOneAxis", "row.fits", Bytes([] { return Fits16({12}); }), Expect::fails, "a row of values"},
        FileCase{"FitsWithANegativeSide", "negative.fits", Bytes([] {
                     return Fits16({-4, 3});
                 }),
                 Expect::fails},
        FileCase{"FitsWithASideOf0", "nopixels.fits", Bytes([] {
                     return Fits16({0, 3});
                 }),
                 Expect::fails},
        FileCase{"FitsOfItsFirstNineBytes", "nine.fits", Bytes([] { return QByteArray("SIMPLE  ="); }), Expect::fails,
                 "damaged or incomplete"},
        // cfitsio crashes on opening a header of more than about 100 axes.
        FileCase{"FitsWith999Axes", "axes.fits", Bytes([] {
                     return DeepFiles::FitsByHand(FitsHeader(8, std::vector<long long>(999, 1)), QByteArray(1, '\1'));
                 }),
                 Expect::fails, "it has 999 axes"}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// Permissions do not stop root, as these tests often run; the check is only
// meaningful where they do.
TEST_F(BadFiles, FileWithoutReadPermission)
{
    const QString path = Path("locked.png");
    WriteFile(path, ValidFile(Kind::png));
    ASSERT_EQ(chmod(QFile::encodeName(path).constData(), 0), 0);
    if (QFile file(path); file.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "this user (uid " << geteuid() << ") reads files whatever their permissions";
    Check(path, Expect::fails, "cannot be opened");
}

// A name whose bytes are not UTF-8 reaches the program as a different
// name; it must say so, not that the file does not exist.
TEST_F(BadFiles, ANameThatIsNotUtf8IsToldAsSuch)
{
    const QByteArray name = QFile::encodeName(dir.path()) + "/bad\xff.png";
    QFile file;
    ASSERT_TRUE(file.open(fopen(name.constData(), "wb"), QIODevice::WriteOnly, QFileDevice::AutoCloseHandle));
    file.write(ValidFile(Kind::png));
    file.close();

    QProcess p;
    p.start("/bin/sh", {"-c", "exec \"$0\" \"$1\"$(printf '\\377').png \"$2\"", SPECTREL_BIN_DIR "/spectrel-band",
                        dir.path() + "/bad", Path("out/result.png")});
    ASSERT_TRUE(p.waitForFinished(kBandTimeoutMs));
    const QString error = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_EQ(error.count('\n'), 1) << qPrintable(error);
    EXPECT_TRUE(error.contains("not valid UTF-8")) << qPrintable(error);
    EXPECT_TRUE(QDir(Path("out")).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

// A valid file read while memory is short is short of memory, not damaged:
// its palette's colours take 1.5 GiB as pixels, and the child may have less.
TEST_F(BadFiles, AValidFileReadWithLittleMemoryIsNotCalledDamaged)
{
    if (kAddressSanitizer)
        GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under a capped address space";
    if (QStandardPaths::findExecutable("prlimit").isEmpty())
        GTEST_SKIP() << "prlimit (util-linux) is not installed";
    const QString input = Path("wide-palette.png");
    WriteFile(input, PalettePng(20000, 20000));
    QProcess p;
    p.start("prlimit", {QStringLiteral("--as=%1").arg(800ll << 20), SPECTREL_BIN_DIR "/spectrel-band", input,
                        Path("out/result.png")});
    ASSERT_TRUE(p.waitForFinished(kBandTimeoutMs));
    const QString error = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 1) << qPrintable(error);
    EXPECT_EQ(error.count('\n'), 1) << qPrintable(error);
    EXPECT_TRUE(error.contains("not enough memory")) << qPrintable(error);
    EXPECT_FALSE(error.contains("damaged")) << qPrintable(error);
    EXPECT_TRUE(QDir(Path("out")).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

// A small file that declares a large image is refused for what it lacks
// before anything is allocated for the image: under a cap far below the
// declared size the refusal names the damage, not a shortage of memory.
struct DeclaringCase {
    const char* name;
    const char* fileName;
    std::function<QByteArray()> bytes;
};

void PrintTo(const DeclaringCase& c, std::ostream* os) { *os << c.name; }

class SmallFilesDeclaringMuch : public BadFiles, public testing::WithParamInterface<DeclaringCase> { };

TEST_P(SmallFilesDeclaringMuch, AreCalledDamagedUnderACappedAddressSpace)
{
    if (kAddressSanitizer)
        GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under a capped address space";
    if (QStandardPaths::findExecutable("prlimit").isEmpty())
        GTEST_SKIP() << "prlimit (util-linux) is not installed";
    const QString input = Path(QString::fromLatin1(GetParam().fileName));
    WriteFile(input, GetParam().bytes());
    QProcess p;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("MALLOC_PERTURB_", "85");
    p.setProcessEnvironment(environment);
    p.start("prlimit", {QStringLiteral("--as=%1").arg(800ll << 20), SPECTREL_BIN_DIR "/spectrel-band", input,
                        Path("out/result.png")});
    ASSERT_TRUE(p.waitForFinished(kBandTimeoutMs));
    const QString error = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 1) << qPrintable(error);
    EXPECT_EQ(error.count('\n'), 1) << qPrintable(error);
    EXPECT_TRUE(error.contains("damaged or incomplete")) << qPrintable(error);
    EXPECT_FALSE(error.contains("not enough memory")) << qPrintable(error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmallFilesDeclaringMuch,
    testing::Values(
        DeclaringCase{"Tiff8BitRgb30000x30000", "huge.tif", [] { return TiffDeclaring(30000, 30000, 8, 1, 3, 1000); }},
        DeclaringCase{"Tiff16BitGrey30000x30000", "huge16.tif",
                      [] { return TiffDeclaring(30000, 30000, 16, 1, 1, 1000); }},
        DeclaringCase{"TiffFloatGrey30000x30000", "float.tif",
                      [] { return TiffDeclaring(30000, 30000, 32, 3, 1, 1000); }},
        DeclaringCase{"TiffDeflate30000x30000", "deflate.tif",
                      [] { return TiffDeclaring(30000, 30000, 8, 1, 3, 1000, COMPRESSION_ADOBE_DEFLATE); }},
        DeclaringCase{"TiffOf60000000Strips", "strips.tif",
                      [] { return TiffDeclaring(1, 60000000, 8, 1, 1, 16, COMPRESSION_ZSTD, 1); }},
        DeclaringCase{"Fits30000x30000", "huge.fits",
                      [] {
                          return DeepFiles::FitsByHand(FitsHeader(-32, {30000, 30000}), QByteArray(1000, '\x11'));
                      }}),
    [](const testing::TestParamInfo<DeclaringCase>& info) { return std::string(info.param.name); });

// A small PNG that declares 864 MB of rows is refused before they are
// allocated: with every allocation filled (MALLOC_PERTURB_), the process
// never holds them.
TEST_F(BadFiles, ASmallPngDeclaringALargeImageGetsNoRowsAllocated)
{
    if (kAddressSanitizer)
        GTEST_SKIP() << "the address sanitizer's allocator neither fills allocations nor keeps its own peak small";
    const QString input = Path("large16.png");
    WriteFile(input, PngDeclaring(12000, 12000, 16));
    QProcess p;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("MALLOC_PERTURB_", "85");
    p.setProcessEnvironment(environment);
    p.start(SPECTREL_BIN_DIR "/spectrel-band", {input, Path("out/result.png")});
    ASSERT_TRUE(p.waitForFinished(kBandTimeoutMs));
    const QString error = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 1) << qPrintable(error);
    EXPECT_TRUE(error.contains("its image data ends early")) << qPrintable(error);
    rusage children{};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
    EXPECT_LT(children.ru_maxrss, 400L << 10) << "peak KiB of the child";
}

// `bytes` loaded in process with the address space capped at what the test
// holds and 1 GiB more; the failure's message.
std::optional<std::string> LoadUnderACap(const QByteArray& bytes, const char* name, bool deep = false)
{
    unsigned long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    EXPECT_GT(pages, 0u);
    rlimit before{};
    EXPECT_EQ(getrlimit(RLIMIT_AS, &before), 0);
    rlimit capped = before;
    capped.rlim_cur = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (1ull << 30);
    EXPECT_EQ(setrlimit(RLIMIT_AS, &capped), 0);

    std::optional<std::string> message;
    try {
        std::shared_ptr<Qel::Image::DeepImage> image;
        Variety::LoadImageData(bytes, name, nullptr, deep ? &image : nullptr);
    } catch (const QelException& e) {
        message = e.Message();
    } catch (const std::bad_alloc&) {
        message = "std::bad_alloc left the loader";
    }
    setrlimit(RLIMIT_AS, &before);
    return message;
}

// The same in process, as the window reads: the address space is capped
// at what the test holds and 1 GiB more. (A std::bad_alloc from Qt's icon
// reader once left the loader and ended the window.)
TEST(LittleMemory, AValidImageLargerThanMemoryFailsInProcessWithTheFileNamed)
{
    if (kAddressSanitizer)
        GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under a capped address space";
    const std::optional<std::string> message = LoadUnderACap(PalettePng(20000, 20000), "palette.png");
    ASSERT_TRUE(message);
    EXPECT_NE(message->find("palette.png"), std::string::npos) << *message;
    EXPECT_NE(message->find("not enough memory"), std::string::npos) << *message;
}

// A 16-bit grey TIFF of w x h zeros, deflated.
QByteArray ZeroTiff16(int w, int h)
{
    DeepFiles::detail::Memory memory;
    TIFF* t = TIFFClientOpen("zeros", "wl", &memory, DeepFiles::detail::Read, DeepFiles::detail::Write,
                             DeepFiles::detail::Seek, DeepFiles::detail::Close, DeepFiles::detail::Size,
                             DeepFiles::detail::Map, DeepFiles::detail::Unmap);
    EXPECT_TRUE(t);
    if (!t)
        return {};
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, (std::uint32_t)w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, (std::uint32_t)h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, (std::uint16_t)16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, (std::uint16_t)1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, (std::uint16_t)PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_COMPRESSION, (std::uint16_t)COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, (std::uint32_t)64);
    std::vector<std::uint16_t> row((std::size_t)w, 0);
    for (int y = 0; y < h; ++y)
        TIFFWriteScanline(t, row.data(), (std::uint32_t)y, 0);
    TIFFClose(t);
    return QByteArray(memory.bytes.data(), (qsizetype)memory.bytes.size());
}

// A 16-bit grey PNG of w x h zeros.
QByteArray ZeroPng16(std::uint32_t w, std::uint32_t h)
{
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray header;
    AppendBigEndian(header, w);
    AppendBigEndian(header, h);
    header.append("\x10\x00\x00\x00\x00", 5);
    AppendPngChunk(png, "IHDR", header);
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    const QByteArray row((qsizetype)(1 + 2 * w), '\0');
    QByteArray data;
    std::vector<Bytef> out(1 << 16);
    for (std::uint32_t y = 0; y <= h; ++y) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.constData()));
        z.avail_in = y < h ? (uInt)row.size() : 0;
        const int flush = y < h ? Z_NO_FLUSH : Z_FINISH;
        do {
            z.next_out = out.data();
            z.avail_out = (uInt)out.size();
            deflate(&z, flush);
            data.append(reinterpret_cast<const char*>(out.data()), (qsizetype)(out.size() - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    AppendPngChunk(png, "IDAT", data);
    AppendPngChunk(png, "IEND", {});
    return png;
}

class LittleMemoryForDeepImages : public testing::TestWithParam<const char*> { };

// 12000 x 12000 samples at 16 bits fit in the 1 GiB left; their planes of
// floating-point samples do not, and are counted before they are allocated.
TEST_P(LittleMemoryForDeepImages, ARefusalNamesTheSizesBeforeThePlanesAreAllocated)
{
    if (kAddressSanitizer)
        GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under a capped address space";
    const bool png = std::string(GetParam()) == "png";
    const QByteArray file = png ? ZeroPng16(12000, 12000) : ZeroTiff16(12000, 12000);
    ASSERT_FALSE(file.isEmpty());
    const std::optional<std::string> message = LoadUnderACap(file, "zeros", true);
    ASSERT_TRUE(message);
    EXPECT_NE(message->find("not enough memory to read the image (12000 x 12000 pixels)"), std::string::npos)
        << *message;
}

INSTANTIATE_TEST_SUITE_P(Formats, LittleMemoryForDeepImages, testing::Values("png", "tiff"));

// As root, an output linked to a device became a regular file in its place.
struct OutputCase {
    const char* name;
    std::function<void(const QString& path)> make;
    const char* reason;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class BadOutputs : public BadFiles, public testing::WithParamInterface<OutputCase> { };

TEST_P(BadOutputs, AreRefusedWithOneLineAndLeftAsTheyWere)
{
    const QString input = Path("in.png");
    WriteFile(input, ValidFile(Kind::png));
    const QString output = Path("out.png");
    GetParam().make(output);
    struct stat before { };
    ASSERT_EQ(stat(QFile::encodeName(output).constData(), &before), 0);

    const BandRun run = RunBand(input, output);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.error.count('\n'), 1) << qPrintable(run.error);
    EXPECT_TRUE(run.error.contains(GetParam().reason)) << qPrintable(run.error);
    struct stat after { };
    ASSERT_EQ(stat(QFile::encodeName(output).constData(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadOutputs,
                         testing::Values(OutputCase{"LinkToDevice", LinkToADevice, "a device, not a regular file"},
                                         OutputCase{
                                             "LinkToPipe",
                                             [](const QString& p) {
                                                 ASSERT_EQ(mkfifo(QFile::encodeName(p + ".fifo").constData(), 0600), 0);
                                                 ASSERT_TRUE(QFile::link(p + ".fifo", p));
                                             },
                                             "a pipe, not a regular file"}),
                         [](const testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

} // namespace
