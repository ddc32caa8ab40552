// libFuzzer target: arbitrary bytes loaded with their description (EXIF,
// XMP, IPTC, colour profile), and the image, cut to a small corner, encoded
// with that description as PNG, JPEG and TIFF. Each written file must read
// back cleanly in libpng (whole, any error or benign error fails), libtiff
// (one directory, its pixels and EXIF directory read without an error),
// exiv2 (its description read without an exception) and the loader itself
// (the same size). Any failure aborts with a line saying what and where, and
// so does a description left out for want of memory.
//
// FUZZ_DESCRIBE_REPORT=1 prints, for each input, what was loaded and why a
// description was left out on the way; FUZZ_DESCRIBE_KEEP=FOLDER keeps the
// files written for the last input there (written.png, .jpg, .tif).

#include "OneCore.h"
#include "common/QelException.h"
#include "imaging_signal/Variety.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImageReader>

#include <exiv2/exiv2.hpp>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sched.h>
#include <unistd.h>

// exiv2 0.27 hands out its images as std::auto_ptr.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using Qel::Image::Variety::FileDescription;

namespace {

// Large enough for every block of a description to matter, small enough
// that three encodings and four reads cost little beside the load.
constexpr int kSide = 48;

bool report = false;
QString keep;
const char* checking = ""; // the format being read back, for messages

[[noreturn]] void Fail(const char* reader, const char* what)
{
    std::fprintf(stderr, "fuzz_describe: the written %s does not read back in %s: %s\n", checking, reader, what);
    std::abort();
}

// libpng

struct PngSource {
    const QByteArray* bytes;
    qsizetype at = 0;
};

void PngRead(png_structp png, png_bytep out, png_size_t n)
{
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if ((qsizetype)n > source->bytes->size() - source->at)
        png_error(png, "read past the end of the file");
    std::memcpy(out, source->bytes->constData() + source->at, n);
    source->at += (qsizetype)n;
}

void PngError(png_structp, png_const_charp message) { Fail("libpng", message); }

void PngWarning(png_structp, png_const_charp message)
{
    if (report)
        std::fprintf(stderr, "fuzz_describe: libpng warning on the written %s: %s\n", checking, message);
}

void CheckPng(const QByteArray& bytes)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    png_infop info = png_create_info_struct(png);
    if (!png || !info)
        Fail("libpng", "no memory for the reader");
    // What libpng would let pass with a warning is an invalid chunk too.
    png_set_benign_errors(png, 0);
    PngSource source{&bytes};
    png_set_read_fn(png, &source, PngRead);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    if (png_get_image_width(png, info) == 0 || png_get_image_height(png, info) == 0)
        Fail("libpng", "no image");
    png_destroy_read_struct(&png, &info, nullptr);
}

// libtiff

struct TiffSource {
    const QByteArray* bytes;
    toff_t at = 0;
};

tsize_t TiffRead(thandle_t h, tdata_t out, tsize_t n)
{
    auto* source = static_cast<TiffSource*>(h);
    const toff_t size = (toff_t)source->bytes->size();
    const tsize_t got = source->at >= size ? 0 : (tsize_t)std::min<toff_t>((toff_t)n, size - source->at);
    if (got > 0)
        std::memcpy(out, source->bytes->constData() + source->at, (std::size_t)got);
    source->at += (toff_t)got;
    return got;
}

tsize_t TiffWrite(thandle_t, tdata_t, tsize_t) { return 0; }

toff_t TiffSeek(thandle_t h, toff_t offset, int whence)
{
    auto* source = static_cast<TiffSource*>(h);
    const toff_t base = whence == SEEK_CUR ? source->at : whence == SEEK_END ? (toff_t)source->bytes->size() : 0;
    source->at = base + offset;
    return source->at;
}

int TiffClose(thandle_t) { return 0; }

toff_t TiffSize(thandle_t h) { return (toff_t) static_cast<TiffSource*>(h)->bytes->size(); }

void TiffError(const char* module, const char* format, va_list args)
{
    char message[512];
    std::vsnprintf(message, sizeof message, format, args);
    char line[600];
    std::snprintf(line, sizeof line, "%s: %s", module ? module : "", message);
    Fail("libtiff", line);
}

void TiffWarning(const char* module, const char* format, va_list args)
{
    if (!report)
        return;
    char message[512];
    std::vsnprintf(message, sizeof message, format, args);
    std::fprintf(stderr, "fuzz_describe: libtiff warning on the written %s: %s: %s\n", checking, module ? module : "",
                 message);
}

void CheckTiff(const QByteArray& bytes)
{
    // The loader routes libtiff's messages to its own handlers once; these
    // stand in while the written file is checked.
    const TIFFErrorHandler loaderError = TIFFSetErrorHandler(TiffError);
    const TIFFErrorHandler loaderWarning = TIFFSetWarningHandler(TiffWarning);
    TiffSource source{&bytes};
    TIFF* tif =
        TIFFClientOpen("written", "rm", &source, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, nullptr, nullptr);
    if (!tif)
        Fail("libtiff", "not opened");
    int directories = 1;
    while (TIFFReadDirectory(tif))
        ++directories;
    if (directories != 1) {
        char what[64];
        std::snprintf(what, sizeof what, "%d directories, not one", directories);
        Fail("libtiff", what);
    }
    if (!TIFFSetDirectory(tif, 0))
        Fail("libtiff", "the first directory cannot be read again");
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    if (w == 0 || h == 0 || (std::uint64_t)w * h > 1u << 20)
        Fail("libtiff", "no image of a small size");
    std::vector<std::uint32_t> pixels((std::size_t)w * h);
    if (!TIFFReadRGBAImage(tif, w, h, pixels.data(), 1))
        Fail("libtiff", "its pixels cannot be read");
    toff_t exif = 0;
    if (TIFFGetField(tif, TIFFTAG_EXIFIFD, &exif) && !TIFFReadEXIFDirectory(tif, exif))
        Fail("libtiff", "its EXIF directory cannot be read");
    TIFFClose(tif);
    TIFFSetErrorHandler(loaderError);
    TIFFSetWarningHandler(loaderWarning);
}

// exiv2

void CheckExiv2(const QByteArray& bytes)
{
    try {
        Exiv2::Image::AutoPtr image =
            Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.constData()), (long)bytes.size());
        if (!image.get())
            Fail("exiv2", "not opened");
        image->readMetadata();
    } catch (const Exiv2::AnyError& e) {
        Fail("exiv2", e.what());
    }
}

void CheckLoader(const QByteArray& bytes, const QImage& image)
{
    QImage again;
    try {
        again = Qel::Image::Variety::LoadImageData(bytes, QStringLiteral("written"));
    } catch (const Qel::Common::QelException& e) {
        Fail("the loader", e.what());
    }
    if (again.size() != image.size()) {
        char what[96];
        std::snprintf(what, sizeof what, "%d x %d, written as %d x %d", again.width(), again.height(), image.width(),
                      image.height());
        Fail("the loader", what);
    }
}

// Qt's log (libtiff's words while Qt writes a TIFF go there) only when asked.
void QuietLog(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (report || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qUtf8Printable(qFormatLogMessage(type, context, text)));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    KeepToOneCore();
    static QCoreApplication app(*argc, *argv);
    report = qEnvironmentVariableIntValue("FUZZ_DESCRIBE_REPORT") != 0;
    keep = qEnvironmentVariable("FUZZ_DESCRIBE_KEEP");
    qInstallMessageHandler(QuietLog);
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    // Every plugin and exiv2's XMP toolkit start once here, so that their
    // lasting allocations are not taken for leaks of the first input.
    for (const QByteArray& format : QImageReader::supportedImageFormats()) {
        QBuffer empty;
        empty.open(QIODevice::ReadOnly);
        QImageReader(&empty, format).canRead();
    }
    QImage start(2, 2, QImage::Format_RGB32);
    start.fill(Qt::gray);
    const QByteArray png = Qel::Image::Variety::EncodeImageFile(start, QStringLiteral("start.png"));
    FileDescription::Read(png, QImageIOHandler::TransformationNone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), (qsizetype)size);
    QImage image;
    FileDescription description;
    try {
        image = Qel::Image::Variety::LoadImageData(bytes, QStringLiteral("input"), &description);
    } catch (const Qel::Common::QelException&) {
        return 0;
    }
    if (report)
        std::fprintf(stderr, "fuzz_describe: loaded %d x %d, %s description%s%s\n", image.width(), image.height(),
                     description.IsEmpty() ? "no" : "a", description.LeftOut().isEmpty() ? "" : "; ",
                     qPrintable(description.LeftOut()));
    // After a memory failure exiv2 is left alone for the rest of the
    // process: an input this small must never cause one.
    if (description.LeftOut().contains(QLatin1String("memory"))) {
        std::fprintf(stderr, "fuzz_describe: an input of %zu bytes: %s\n", size, qPrintable(description.LeftOut()));
        std::abort();
    }
    // The corner keeps the format, profile, resolution and text.
    if (image.width() > kSide || image.height() > kSide)
        image = image.copy(0, 0, std::min(image.width(), kSide), std::min(image.height(), kSide));

    for (const char* suffix : {"png", "jpg", "tif"}) {
        checking = suffix;
        QByteArray written;
        QString leftOut;
        try {
            written =
                Qel::Image::Variety::EncodeImageFile(image, QStringLiteral("written.") + suffix, description, &leftOut);
        } catch (const Qel::Common::QelException& e) {
            std::fprintf(stderr, "fuzz_describe: a %d x %d image is not encoded as %s: %s\n", image.width(),
                         image.height(), suffix, e.what());
            std::abort();
        }
        if (leftOut.contains(QLatin1String("memory"))) {
            std::fprintf(stderr, "fuzz_describe: written as %s: %s\n", suffix, qPrintable(leftOut));
            std::abort();
        }
        if (!keep.isEmpty()) {
            QFile file(keep + QStringLiteral("/written.") + suffix);
            if (file.open(QIODevice::WriteOnly))
                file.write(written);
        }
        if (report && !leftOut.isEmpty())
            std::fprintf(stderr, "fuzz_describe: %s: %s\n", suffix, qPrintable(leftOut));
        if (suffix[0] == 'p')
            CheckPng(written);
        else if (suffix[0] == 't')
            CheckTiff(written);
        CheckExiv2(written);
        CheckLoader(written, image);
    }
    return 0;
}
