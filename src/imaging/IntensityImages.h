#pragma once

#include "imaging_signal/DeepImage.h"
#include "imaging_signal/SimpleImage.h"

#include <QImage>

#include <memory>
#include <optional>

namespace Qel::Application {

using Qel::Image::SimpleImage8;

// The intensity images of one source on the power-of-two grid: either mono
// (8-bit indexed source) or r, g and b (colour source) are set.
struct IntensityImages {
    std::shared_ptr<const SimpleImage8> mono, r, g, b;
};

// The images in the order of a picture's planes (mono alone, or red, green
// and blue) and how many there are: 0 when one of them is missing.
struct ChannelImages {
    const SimpleImage8* at[3] = {};
    int count = 0;
};
ChannelImages ChannelsOf(const IntensityImages& images);

// The byte distance between neighbouring pixels of a row for the five
// handled formats (1, 3 or 4), 0 for every other format.
int PixelStep(QImage::Format format);

// Builds the power-of-two intensity images of `source`: each grid position
// takes one source pixel by centre sampling; Indexed8 gives the stored
// indices, the four colour formats their blue, green and red bytes as
// stored. nullopt when `source` is null, of any other format, or when the
// images cannot be built (nothing is built then). Never writes to `source`.
[[nodiscard]] std::optional<IntensityImages> MakeIntensityImages(const QImage& source);

// The power-of-two grid of a source of `sourceSize`: the least powers of two
// not below its sides; a side of 0 where there is none (not above 0, or
// beyond 2^30).
Qel::Image::Size IntensityGrid(Qel::Image::Size sourceSize);

// The intensity image of colour plane `channel` of a deeper source on its
// grid, by the centre sampling of MakeIntensityImages, as float. A sample
// that is not finite (NaN for a blank pixel, or an infinity) takes the mean
// of the channel's finite samples on the grid (0 when it has none), so that
// it adds nothing to the band but that mean; alpha is no intensity. nullopt
// when `channel` is not a colour plane of the source, the source is empty,
// or the image cannot be built. Never writes to `source`. `reuse`, an
// image of another channel, gives its buffer when it has the grid's size:
// a fresh one costs its page faults again for every channel.
[[nodiscard]] std::optional<Qel::Image::SimpleImage<float>> MakeDeepIntensityImage(
    const Qel::Image::DeepImage& source, int channel,
    std::optional<Qel::Image::SimpleImage<float>> reuse = std::nullopt);

} // namespace Qel::Application
