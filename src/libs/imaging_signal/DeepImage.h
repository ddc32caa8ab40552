#pragma once

#include "SimpleImage.h"

#include <QImage>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Qel::Image {

// How deep a source's samples are. Eight-bit PNG, TIFF, JPEG, GIF and BMP
// images never become a DeepImage: they keep the QImage path they have always
// had. Every FITS image is `floating` (its BZERO and BSCALE make physical
// values of any kind); its FitsForm keeps how it was stored.
enum class SampleDepth : std::uint8_t { sixteen, floating };

// What a FITS file says about its data beyond the values, so that the result
// can be written in the source's own form.
struct FitsForm {
    int bitpix = -32; // 8, 16, 32, -32 or -64
    double bzero = 0.0;
    double bscale = 1.0;
    std::optional<long long> blank; // the stored value of blank pixels (integer images)
    std::vector<std::string> cards; // the header's other cards, 80 characters each, in order
};

// An image deeper than 8 bits per channel, at its own size. `planes` holds
// one plane per channel, each Size wide and high: grey; grey and alpha; red,
// green and blue; or red, green, blue and alpha. Values are what the file
// means: 0..65535 for 16-bit samples, the physical values (after BZERO and
// BSCALE) for floating-point and FITS data, NaN for a blank pixel. Alpha is
// carried through untouched, never filtered.
struct DeepImage {
    SampleDepth depth = SampleDepth::sixteen;
    Size size;
    std::vector<SimpleImage<float>> planes;
    bool hasAlpha = false;
    // The values shown as black and white (16-bit: 0 and 65535; floating
    // point: the source's 0.1 % and 99.9 % points), the same for the result.
    float displayLow = 0.0f, displayHigh = 65535.0f;
    std::optional<FitsForm> fits; // set for a FITS source
    // What the file said besides its pixels that a writer puts back (the
    // rest, EXIF, XMP and IPTC, travels in the FileDescription as for 8 bits).
    std::vector<std::uint8_t> iccProfile; // empty: none
    int dotsPerMeterX = 0, dotsPerMeterY = 0; // 0: none stated

    int ColourPlanes() const { return (int)planes.size() - (hasAlpha ? 1 : 0); }
    bool Grey() const { return ColourPlanes() == 1; }
};

// The depth a result is written at: the source's own, or converted.
enum class OutputDepth : std::uint8_t { same, eight, sixteen, floating };

// A value at 16 bits: rounded half away from zero and clipped to 0..65535
// (the 8-bit rule at 16 bits); NaN gives 0.
constexpr std::uint16_t RoundToSixteen(double v)
{
    // Selects rather than branches, so that a row's loop runs many at a
    // time; NaN takes the first 0. Below 65536, v - t is exact (v + 0.5 is
    // not: it rounds 0.49999999999999994 up).
    v = v > 0.0 ? v : 0.0;
    v = v < 65535.0 ? v : 65535.0;
    const std::int32_t t = (std::int32_t)v;
    return (std::uint16_t)(t + (v - (double)t >= 0.5 ? 1 : 0));
}

// Sets displayLow and displayHigh for `image`'s depth: 0 and 65535 for
// 16 bits; for floating point the 0.1 % and 99.9 % points of the finite
// colour samples (alpha left out), widened around a single value (by 0.5
// each way, or a millionth of it where that is more), 0 and 1 when no sample is finite.
void SetDisplayRange(DeepImage& image);

// A sample on the screen's scale of 0..255, neither rounded nor clipped:
// 16 bits value / 257, floating point the display range mapped to 0..255.
double DisplayLevelOf(float value, const DeepImage& image);

// A sample at 8 bits as shown and as written to 8-bit formats: its
// DisplayLevelOf rounded half away from zero and clipped; NaN gives 0.
std::uint8_t EightBitOf(float value, const DeepImage& image);

// `image` at 8 bits (EightBitOf each sample; alpha of 16 bits / 257, of
// floating point 0..1 to 0..255) in one of the handled formats: Indexed8 with
// the identity grey palette for grey, ARGB32 for grey or colour with alpha,
// RGB32 for colour. Carries the resolution and the colour profile. Null when
// the memory runs out or the image has no planes.
QImage EightBitPicture(const DeepImage& image);

} // namespace Qel::Image
