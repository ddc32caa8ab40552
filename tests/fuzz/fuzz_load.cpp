// libFuzzer target: arbitrary bytes through loading (the JPEG, PNG, GIF,
// TIFF, BMP and FITS readers, chosen by content, and exiv2 on what a file says about
// itself; anything else is refused, and seeds of it exercise that), the
// intensity extraction, the composition of the
// intensity images as processed channels and the apply step. Any result must
// be in one of the five handled formats, and extraction followed by
// composition must give the loaded image back unchanged. Each input is also
// loaded asking for a deep image (libtiff's and cfitsio's readers, Qt's at 16
// bits): its planes must all have its size, and the picture must be its
// EightBitPicture.
//
// FUZZ_LOAD_REPORT=1 prints the format the loader recognises in each input,
// to check that the seeds reach each of the six.

#include "OneCore.h"
#include "common/QelException.h"
#include "imaging/Composition.h"
#include "imaging/IntensityImages.h"
#include "imaging_signal/DeepImage.h"
#include "imaging_signal/ReaderGuards.h"
#include "imaging_signal/Variety.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>

#include <cstdint>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

#include <sched.h>
#include <unistd.h>

using namespace Qel::Application;

namespace {

// Larger images cost seconds per input in extraction and composition; their
// memory is the run's memory check's business, and loading them is still fuzzed.
constexpr qint64 kMaxProcessedPixels = 1 << 22;

bool report = false;

[[noreturn]] void Fail(const char* what, const QImage& image)
{
    std::fprintf(stderr, "fuzz_load: %s (%d x %d, format %d)\n", what, image.width(), image.height(), image.format());
    std::abort();
}

bool IsHandledFormat(QImage::Format f)
{
    return f == QImage::Format_Indexed8 || f == QImage::Format_BGR888 || f == QImage::Format_RGB32
           || f == QImage::Format_ARGB32 || f == QImage::Format_ARGB32_Premultiplied;
}

// The load that asks for a deep image.
void LoadDeep(const QByteArray& bytes)
{
    std::shared_ptr<Qel::Image::DeepImage> deep;
    QImage image;
    try {
        image = Qel::Image::Variety::LoadImageData(bytes, QStringLiteral("input"), nullptr, &deep);
    } catch (const Qel::Common::QelException&) {
        return;
    }
    if (image.isNull() || !IsHandledFormat(image.format()))
        Fail("the loader gave a deep file's picture outside the five formats", image);
    if (!deep)
        return;
    const int planes = (int)deep->planes.size();
    if (planes < 1 || planes > 4 || (deep->hasAlpha && planes != 2 && planes != 4))
        Fail("a deep image of no layout", image);
    for (const auto& plane : deep->planes)
        if (plane.PixelSize() != deep->size || plane.Data().size() != (std::size_t)deep->size.Width * deep->size.Height)
            Fail("a deep image's plane of another size", image);
    // (Around a single value of 1e30 or more, SetDisplayRange's span of 1
    // is lost in float: low and high may be equal.)
    if (!std::isfinite(deep->displayLow) || !std::isfinite(deep->displayHigh)
        || !(deep->displayHigh >= deep->displayLow))
        Fail("a deep image's display range is no range", image);
    if ((qint64)image.width() * image.height() <= kMaxProcessedPixels && image != Qel::Image::EightBitPicture(*deep))
        Fail("the picture is not the deep image's", image);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    KeepToOneCore();
    static QCoreApplication app(*argc, *argv);
    report = qEnvironmentVariableIntValue("FUZZ_LOAD_REPORT") != 0;
    const QList<QByteArray> formats = QImageReader::supportedImageFormats();
    for (const char* needed : {"png", "jpeg", "bmp", "gif", "tiff"}) {
        if (!formats.contains(needed)) {
            std::fprintf(stderr, "fuzz_load: Qt has no reader for %s; is qt6-image-formats-plugins installed?\n",
                         needed);
            std::exit(1);
        }
    }
    // Every plugin is loaded once here, so that its lasting allocations are
    // not taken for leaks of the first input that reaches it.
    for (const QByteArray& format : formats) {
        QBuffer empty;
        empty.open(QIODevice::ReadOnly);
        QImageReader(&empty, format).canRead();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), (qsizetype)size);
    if (report) {
        const QByteArray format = Qel::Image::Variety::Guards::RecognisedFormat(bytes.left(16));
        std::fprintf(stderr, "fuzz_load reader: %s\n", format.isEmpty() ? "(none)" : format.constData());
    }

    LoadDeep(bytes);

    QImage image;
    Qel::Image::Variety::FileDescription description;
    try {
        image = Qel::Image::Variety::LoadImageData(bytes, QStringLiteral("input"), &description);
    } catch (const Qel::Common::QelException&) {
        return 0;
    }
    if (image.isNull() || !IsHandledFormat(image.format()))
        Fail("the loader gave an image outside the five formats", image);
    if ((qint64)image.width() * image.height() > kMaxProcessedPixels)
        return 0;

    const std::optional<IntensityImages> images = MakeIntensityImages(image);
    if (!images)
        Fail("no intensity images for a small image of a handled format", image);
    std::optional<ComposedImage> composed;
    if (const auto failure = ComposeProcessedImage(image.width(), image.height(), images->mono.get(), images->r.get(),
                                                   images->g.get(), images->b.get(), composed))
        Fail(failure->c_str(), image);
    if (!composed)
        Fail("nothing composed from the intensity images", image);
    QImage processed = image.copy();
    if (const auto failure = ApplyProcessedImage(composed, processed))
        Fail(failure->c_str(), image);
    if (processed != image)
        Fail("extraction and composition did not give the image back", image);
    return 0;
}
