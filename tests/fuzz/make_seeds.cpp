// Writes the fuzzers' seed corpus into the folder given: small valid images
// of every format Qt writes, in the pixel layouts the loader converts from,
// and a GIF and a TGA, which Qt reads but cannot write. The loader reads
// only JPEG, PNG, GIF, TIFF, BMP and FITS; the others reach its refusal. PNG,
// JPEG and TIFF come also with a description: EXIF (turned, with a
// resolution), XMP, IPTC and a colour profile. TIFFs of 16-bit and
// floating-point samples in the layouts libtiff's reader takes, and FITS
// files of each BITPIX, are made by libtiff and cfitsio.

#include <QBuffer>
#include <QColor>
#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QCoreApplication>
#include <QImage>
#include <QImageWriter>

#include <exiv2/exiv2.hpp>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "DeepFiles.h"
#include "SmallGif.h"

// exiv2 0.27 hands out its images as std::auto_ptr.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// The pattern is painted in ARGB32 and converted at the end, so the same colours go into each
// layout. At 9 x 7 red runs from 0 to 8 * 255 / 9 = 226. Every third column, from column 0, has
// alpha 96, which gives the layouts with alpha partly transparent pixels.
QImage Picture(int w, int h, QImage::Format format)
{
    QImage image(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgba(x * 255 / w, y * 255 / h, (x * y * 7) & 255, x % 3 ? 255 : 96));
    return image.convertToFormat(format);
}

// Callers add the result to their count of files, so a failure is printed and costs one seed while
// the run goes on.
bool Write(const QString& folder, const QString& name, const QByteArray& bytes)
{
    QFile file(QDir(folder).filePath(name));
    // QFile::write returns -1 on an error and may return less than asked, and comparing with the
    // full size catches both.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "make_seeds: cannot write %s\n", qPrintable(file.fileName()));
        return false;
    }
    return true;
}

// `encoded` with EXIF, XMP and IPTC; empty when exiv2 cannot write them.
QByteArray Described(const QByteArray& encoded, int orientation)
{
    // exiv2 reports its errors by throwing; the catch below turns them into an empty array, which
    // main skips.
    try {
        auto image =
            Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(encoded.constData()), (long)encoded.size());
        // Reading comes first, so that the assignments below add to or replace what the encoder
        // already put in the file.
        image->readMetadata();
        Exiv2::ExifData& exif = image->exifData();
        // The C++ type of the value picks the EXIF type: a uint16_t is stored as a SHORT, a plain
        // int would not be.
        exif["Exif.Image.Orientation"] = uint16_t(orientation);
        exif["Exif.Image.Artist"] = "Seed Example";
        exif["Exif.Image.XResolution"] = Exiv2::URational(300, 1);
        exif["Exif.Image.YResolution"] = Exiv2::URational(300, 1);
        exif["Exif.Image.ResolutionUnit"] = uint16_t(2);
        // 20 x 12 is the size main gives the pictures it has described. It is not read from
        // `encoded`, so the two, and the XMP pair below, have to be changed together.
        exif["Exif.Photo.PixelXDimension"] = uint16_t(20);
        exif["Exif.Photo.PixelYDimension"] = uint16_t(12);
        exif["Exif.Photo.UserComment"] = "charset=Ascii a seed";
        exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
        // Degrees, minutes and seconds as three fractions: 52 degrees 30 minutes, that is 52.5
        // north.
        exif["Exif.GPSInfo.GPSLatitude"] = "52/1 30/1 0/1";
        Exiv2::XmpData& xmp = image->xmpData();
        xmp["Xmp.xmp.CreatorTool"] = "Seed tool";
        // XMP holds the orientation as text. It repeats the EXIF value, so the two never disagree
        // in a seed.
        xmp["Xmp.tiff.Orientation"] = std::to_string(orientation);
        xmp["Xmp.dc.subject"] = "first";
        xmp["Xmp.exif.PixelXDimension"] = "20";
        xmp["Xmp.exif.PixelYDimension"] = "12";
        Exiv2::IptcData& iptc = image->iptcData();
        iptc["Iptc.Application2.Caption"] = "A caption";
        iptc["Iptc.Application2.Keywords"] = "first";
        // The image was opened from memory, so the new file is written to the image's own io
        // object and not to `encoded`. It is read back from there, and the QByteArray copies it
        // before the buffer goes.
        image->writeMetadata();
        Exiv2::BasicIo& io = image->io();
        io.open();
        Exiv2::DataBuf all = io.read(io.size());
        return QByteArray(reinterpret_cast<const char*>(all.pData_), (qsizetype)all.size_);
    } catch (const Exiv2::AnyError& e) {
        std::fprintf(stderr, "make_seeds: no description written: %s\n", e.what());
        return {};
    }
}

// Deep TIFF and FITS files, small: 9 x 7 samples of every kind of value.
int WriteDeepSeeds(const QString& folder)
{
    int written = 0;
    const int w = 9, h = 7;
    // Four samples for each of the 63 pixels, 252 in all, are enough for the widest TIFF layout;
    // seeds with fewer samples use the start of the same buffers.
    std::vector<std::uint16_t> sixteen(w * h * 4);
    std::vector<float> floats(w * h * 4);
    for (std::size_t i = 0; i < sixteen.size(); ++i) {
        // The cast keeps the low 16 bits, which scatters the values over the whole range: 0,
        // 40503, then 81006 - 65536 = 15470.
        sixteen[i] = (std::uint16_t)(i * 40503u);
        // NaN falls on samples 3, 14, 25 and so on, infinity on 5, 18, 31; at 135, where both
        // conditions hold, NaN wins. The rest lie between -90 and 208.5. The remainder is cast to
        // int before 60 is taken off, since the unsigned difference would wrap.
        floats[i] = i % 11 == 3   ? std::numeric_limits<float>::quiet_NaN()
                    : i % 13 == 5 ? std::numeric_limits<float>::infinity()
                                  : (float)((int)(i * 37 % 200) - 60) * 1.5f;
    }
    struct TiffSeed {
        const char* name;
        // A tile of 0 stands for a file without tiles, an extra of -1 for one without an alpha
        // sample, and predictor 1 for no prediction.
        int bits, samples, planar, compression, predictor, tile, extra;
    } tiffs[] = {
        {"grey16", 16, 1, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 1, 0, -1},
        {"greyalpha16", 16, 2, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 1, 0, EXTRASAMPLE_UNASSALPHA},
        {"rgba16-associated", 16, 4, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 1, 0, EXTRASAMPLE_ASSOCALPHA},
        {"rgb16-planes", 16, 3, PLANARCONFIG_SEPARATE, COMPRESSION_NONE, 1, 0, -1},
        {"rgb16-tiles", 16, 3, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 1, 16, -1},
        {"grey16-deflate", 16, 1, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, 0, -1},
        {"rgb16-lzw", 16, 3, PLANARCONFIG_CONTIG, COMPRESSION_LZW, 1, 0, -1},
        {"greyfloat", 32, 1, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 1, 0, -1},
        {"rgbafloat", 32, 4, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 1, 0, EXTRASAMPLE_UNASSALPHA},
        {"rgbfloat-planes-tiles", 32, 3, PLANARCONFIG_SEPARATE, COMPRESSION_NONE, 1, 16, -1},
        {"greyfloat-deflate", 32, 1, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_FLOATINGPOINT, 0, -1},
    };
    for (const TiffSeed& t : tiffs) {
        DeepFiles::TiffSpec spec;
        spec.bits = t.bits;
        spec.sampleFormat = t.bits == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT;
        spec.samples = t.samples;
        spec.photometric = t.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
        spec.planar = t.planar;
        spec.compression = t.compression;
        spec.predictor = t.predictor;
        spec.tileSide = t.tile;
        spec.extraSample = t.extra;
        // The three-sample files ask for a quarter turn, so their 9 x 7 samples make a picture 7
        // wide and 9 high.
        spec.orientation = t.samples == 3 ? ORIENTATION_RIGHTTOP : 0;
        // The buffer goes in as an untyped pointer, so it has to be chosen by the same test on the
        // bits as the sample format above.
        const QByteArray bytes =
            DeepFiles::Tiff(w, h, spec, t.bits == 32 ? (const void*)floats.data() : (const void*)sixteen.data());
        if (!bytes.isEmpty())
            written += Write(folder, QString("deep-%1.tiff").arg(t.name), bytes);
    }
    struct FitsSeed {
        const char* name;
        int bitpix;
        int planes;
        // In FITS a value is bzero + bscale * stored, so 0 and 1 change nothing. With a bzero of
        // 32768 signed 16-bit samples stand for unsigned ones: -7 means 32761.
        double bzero, bscale;
        bool blank;
    } fits[] = {
        {"8", 8, 1, 0, 1, false},          {"16-unsigned", 16, 1, 32768, 1, false},
        {"16-blank", 16, 1, 0, 0.5, true}, {"32-scaled", 32, 1, -5, 0.25, true},
        {"float", -32, 1, 0, 1, false},    {"double-cube", -64, 3, 0, 1, false},
    };
    for (const FitsSeed& f : fits) {
        DeepFiles::FitsSpec spec;
        spec.bitpix = f.bitpix;
        spec.axes = f.planes == 1 ? std::vector<long long>{w, h} : std::vector<long long>{w, h, f.planes};
        // Scaling is set only where it differs from the neutral values; the other seeds keep what
        // FitsSpec starts with.
        if (f.bzero != 0)
            spec.bzero = f.bzero;
        if (f.bscale != 1)
            spec.bscale = f.bscale;
        // The blank value has to occur among the samples to have an effect. Sample 0 below is 0 -
        // 7 = -7, or 0 for bytes, which cannot be negative.
        if (f.blank)
            spec.blank = f.bitpix == 8 ? 0 : -7;
        spec.cards = {DeepFiles::Card("OBJECT  = 'seed'"), DeepFiles::Card("HISTORY   made for the fuzzer")};
        std::vector<double> stored((std::size_t)w * h * f.planes);
        // Floating-point files take the shared values with their NaNs and infinities. Integer
        // files get -7 to 112, or 0 to 119 at 8 bits, which fits each BITPIX used.
        for (std::size_t i = 0; i < stored.size(); ++i)
            stored[i] = f.bitpix < 0 ? (double)floats[i % floats.size()]
                                     : (double)((int)(i * 29 % 120) - (f.bitpix == 8 ? 0 : 7));
        const QByteArray bytes = DeepFiles::Fits(spec, stored);
        if (!bytes.isEmpty())
            written += Write(folder, QString("deep-%1.fits").arg(f.name), bytes);
        // The image in an extension after an empty primary and a table, as
        // it is and tile-compressed.
        DeepFiles::FitsSpec primary;
        primary.bitpix = 8;
        primary.cards = {DeepFiles::Card("TELESCOP= 'seed'")};
        for (int compression : {0, RICE_1, GZIP_1}) {
            // Rice coding works on integers, so a floating-point seed gets two extension files,
            // plain and gzip, where an integer seed gets three.
            if (compression == RICE_1 && f.bitpix < 0)
                continue;
            // The HDUs are written in the order listed, so the image is the third. The number in
            // the file name is the value of the compression constant, 0 for none.
            const QByteArray mef = DeepFiles::Fits(
                {{primary, {}, 0, {}, false}, {{}, {1, 2}, 0, {}, true}, {spec, stored, compression, {}, false}});
            if (!mef.isEmpty())
                written += Write(folder, QString("deep-%1-extension%2.fits").arg(f.name).arg(compression), mef);
        }
    }
    return written;
}

} // namespace

int main(int argc, char** argv)
{
    // Qt needs the application object before it looks for its image format plugins.
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // A folder that already exists is no error. If it cannot be made, each Write reports its own
    // file.
    QDir().mkpath(folder);

    // The described seeds further down pick layouts 0 and 2, rgb and grey, by index, so new
    // entries belong at the end.
    struct Layout {
        const char* name;
        QImage::Format format;
    } layouts[] = {
        {"rgb", QImage::Format_RGB32},        {"argb", QImage::Format_ARGB32},
        {"grey", QImage::Format_Grayscale8},  {"grey16", QImage::Format_Grayscale16},
        {"indexed", QImage::Format_Indexed8}, {"mono", QImage::Format_Mono},
        {"rgb16", QImage::Format_RGB16},      {"rgb64", QImage::Format_RGBA64},
        {"rgbx64", QImage::Format_RGBX64},    {"rgbfloat", QImage::Format_RGBA32FPx4},
    };
    int written = 0;
    for (const QByteArray& format : QImageWriter::supportedImageFormats()) {
        for (const Layout& layout : layouts) {
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            QImageWriter writer(&buffer, format);
            if (format == "jpeg" || format == "jpg")
                writer.setQuality(50);
            // A layout the writer refuses gives no seed, and neither does one above 4096 bytes,
            // which keeps the corpus small.
            if (!writer.write(Picture(9, 7, layout.format)) || bytes.size() > 4096)
                continue;
            written += Write(folder, QString("%1-%2.%3").arg(layout.name, QString(format), QString(format)), bytes);
        }
    }
    // A progressive JPEG and a compressed TIFF follow other paths in their readers.
    {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setProgressiveScanWrite(true);
        if (writer.write(Picture(20, 12, QImage::Format_RGB32)))
            written += Write(folder, "progressive.jpeg", bytes);
    }
    {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "tiff");
        writer.setCompression(1);
        if (writer.write(Picture(20, 12, QImage::Format_ARGB32)))
            written += Write(folder, "lzw.tiff", bytes);
    }
    // Qt reads TGA, uncompressed and with the version 2 footer only, but
    // does not write it: 4 x 3, 24 bits. An identification byte, since a
    // file that begins 0 0 2 0 is taken for a cursor.
    {
        // The length is given because the header contains zero bytes, at which a plain string
        // would end: 18 header bytes and the identification byte.
        QByteArray tga("\x01\0\x02\0\0\0\0\0\0\0\0\0\x04\0\x03\0\x18\0S", 19);
        // Twelve pixels of three bytes, blue first. The largest products, 220 and 77, still fit a
        // byte.
        for (int i = 0; i < 12; ++i)
            tga += QByteArray(1, (char)(i * 20)) + QByteArray(1, (char)(255 - i * 20)) + QByteArray(1, (char)(i * 7));
        // The footer is 26 bytes: two empty 4-byte offsets and an 18-byte signature, whose last
        // byte is the literal's own terminating zero.
        tga += QByteArray(8, '\0') + QByteArray("TRUEVISION-XFILE.", 18);
        written += Write(folder, "small.tga", tga);
    }
    written += Write(folder, "colours.gif", SmallGif());
    // This silences exiv2's log only; its exceptions still reach the catch in Described.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    for (const char* format : {"png", "jpeg", "tiff"}) {
        for (const Layout& layout : {layouts[0], layouts[2]}) {
            QImage picture = Picture(20, 12, layout.format);
            // The writer takes the colour profile from the image, so it has to be set before the
            // write.
            picture.setColorSpace(QColorSpace(QColorSpace::AdobeRgb));
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            QImageWriter writer(&buffer, format);
            writer.setQuality(50);
            if (!writer.write(picture))
                continue;
            // Both seeds are made from the same encoded bytes: 1 is upright, 6 a quarter turn.
            for (int orientation : {1, 6}) {
                const QByteArray described = Described(bytes, orientation);
                if (!described.isEmpty())
                    written += Write(folder, QString("described%1-%2.%3").arg(orientation).arg(layout.name, format),
                                     described);
            }
        }
    }
    written += WriteDeepSeeds(folder);
    std::printf("%d seed files in %s\n", written, qPrintable(folder));
    // Single failures were printed already; the exit code is 1 only if not one file was written,
    // and 2 above for a wrong call.
    return written > 0 ? 0 : 1;
}
