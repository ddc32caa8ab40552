#pragma once

#include "SimpleImage.h"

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

} // namespace Qel::Image
