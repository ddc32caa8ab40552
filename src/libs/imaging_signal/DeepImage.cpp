/*
 * Turns samples deeper than 8 bits into the levels a screen or an 8-bit format shows. A
 * floating-point image needs SetDisplayRange first: it picks the values for black and white, and
 * the conversions then read them from displayLow and displayHigh. One linear map, DisplayLine,
 * serves both the single-sample functions and the whole picture, so the two give the same level
 * for the same sample. Alpha stays outside that map and is scaled by the depth alone.
 */
#include "DeepImage.h"

#include "FourierTransform.h"
#include "common/Parallel.h"
#include "Variety.h"

#include <QColorSpace>

#include <algorithm>
#include <cmath>
#include <new>

namespace Qel::Image {

namespace {

// Enough samples to place the 0.1 % and 99.9 % points to within a level of
// the display, few enough to sort in a few milliseconds on any image.
constexpr std::size_t kRangeSamples = 1u << 22;

// The result's own rule for 8 bits: half away from zero, clipped.
std::uint8_t RoundToByte(double v) { return Qel::SignalProcess::FourierTransform::ToByte(v); }

// Full alpha is 65535 or 1.0 by depth, and both come to 255 (65535 / 257 and 1.0 * 255). The
// display range plays no part.
std::uint8_t AlphaOf(float value, SampleDepth depth)
{
    return RoundToByte(depth == SampleDepth::sixteen ? value / 257.0 : value * 255.0);
}

} // namespace

void SetDisplayRange(DeepImage& image)
{
    if (image.depth == SampleDepth::sixteen) {
        image.displayLow = 0.0f;
        image.displayHigh = 65535.0f;
        return;
    }
    const int colourPlanes = image.ColourPlanes();
    std::size_t total = 0;
    for (int p = 0; p < colourPlanes; ++p)
        total += image.planes[p].Data().size();
    const std::size_t stride = std::max<std::size_t>(1, total / kRangeSamples);
    std::vector<float> samples;
    samples.reserve(std::min(total, kRangeSamples + 1));
    // The step starts afresh at index 0 of each plane, so no colour plane is left out. NaN and
    // infinities are dropped here, as NaN has no rank and would break the ordering below.
    for (int p = 0; p < colourPlanes; ++p) {
        const auto& data = image.planes[p].Data();
        for (std::size_t i = 0; i < data.size(); i += stride)
            if (std::isfinite(data[i]))
                samples.push_back(data[i]);
    }
    if (samples.empty()) {
        image.displayLow = 0.0f;
        image.displayHigh = 1.0f;
        return;
    }
    // The value at a rank, found without a full sort: of 1001 samples, 0.001 gives index 1 and
    // 0.999 gives index 999. nth_element reorders the samples, which does not disturb the second
    // call.
    const auto at = [&](double fraction) {
        const auto k = (std::size_t)std::llround(fraction * (double)(samples.size() - 1));
        std::nth_element(samples.begin(), samples.begin() + (std::ptrdiff_t)k, samples.end());
        return samples[k];
    };
    float low = at(0.001), high = at(0.999);
    // A flat image would leave a range of zero, which DisplayLine divides by. A value of 7 becomes
    // 6.5 to 7.5; 2,000,000 becomes 1,999,998 to 2,000,002.
    if (!(high > low)) {
        // Half a unit around the value, or more where a float's step is larger.
        const float half = std::max(0.5f, std::abs(low) * 1e-6f);
        low -= half;
        high += half;
    }
    image.displayLow = low;
    image.displayHigh = high;
}

namespace {

// DisplayLevelOf's line, worked out once for a whole picture.
struct DisplayLine {
    // At 16 bits 32896 / 257 gives 128; over a display range of 10 to 20 the value 15 gives 127.5,
    // which RoundToByte makes 128.
    double low, scale;
    explicit DisplayLine(const DeepImage& image)
        : low(image.depth == SampleDepth::sixteen ? 0.0 : (double)image.displayLow),
          scale(image.depth == SampleDepth::sixteen ? 1.0 / 257.0
                                                    : 255.0 / ((double)image.displayHigh - (double)image.displayLow))
    {
    }
    double operator()(float value) const { return ((double)value - low) * scale; }
};

} // namespace

double DisplayLevelOf(float value, const DeepImage& image) { return DisplayLine(image)(value); }

std::uint8_t EightBitOf(float value, const DeepImage& image) { return RoundToByte(DisplayLevelOf(value, image)); }

QImage EightBitPicture(const DeepImage& image)
{
    if (image.planes.empty() || image.size.Width <= 0 || image.size.Height <= 0)
        return {};
    const bool grey = image.Grey();
    // Alpha decides first, since the identity grey palette has no place for a pixel's own alpha;
    // grey with alpha gets equal red, green and blue.
    const QImage::Format format = image.hasAlpha ? QImage::Format_ARGB32
                                  : grey         ? QImage::Format_Indexed8
                                                 : QImage::Format_RGB32;
    QImage picture;
    try {
        picture = QImage(image.size.Width, image.size.Height, format);
    } catch (const std::bad_alloc&) {
        return {};
    }
    // QImage reports a failed allocation by a null picture.
    if (picture.isNull())
        return {};
    if (format == QImage::Format_Indexed8)
        picture.setColorTable(Variety::IdentityGreyPalette());
    const auto& first = image.planes[0];
    const SimpleImage<float>* alpha = image.hasAlpha ? &image.planes.back() : nullptr;
    const DisplayLine line(image);
    const auto eightBit = [&line](float value) { return RoundToByte(line(value)); };
    Qel::Common::ParallelRows(image.size.Height, [&](int y) {
        // The picture has one owner here, so scanLine has no shared pixels to copy while the rows
        // run in parallel.
        uchar* row = picture.scanLine(y);
        if (format == QImage::Format_Indexed8) {
            for (int x = 0; x < image.size.Width; ++x)
                row[x] = eightBit(first.At(x, y));
            return;
        }
        auto* pixels = reinterpret_cast<QRgb*>(row);
        for (int x = 0; x < image.size.Width; ++x) {
            const int r = eightBit(first.At(x, y));
            const int g = grey ? r : eightBit(image.planes[1].At(x, y));
            const int b = grey ? r : eightBit(image.planes[2].At(x, y));
            const int a = alpha ? AlphaOf(alpha->At(x, y), image.depth) : 255;
            pixels[x] = qRgba(r, g, b, a);
        }
    });
    if (image.dotsPerMeterX > 0 && image.dotsPerMeterY > 0) {
        picture.setDotsPerMeterX(image.dotsPerMeterX);
        picture.setDotsPerMeterY(image.dotsPerMeterY);
    }
    if (!image.iccProfile.empty())
        picture.setColorSpace(QColorSpace::fromIccProfile(
            QByteArray(reinterpret_cast<const char*>(image.iccProfile.data()), (qsizetype)image.iccProfile.size())));
    return picture;
}

} // namespace Qel::Image
