#pragma once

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

// The byte distance between neighbouring pixels of a row for the five
// handled formats (1, 3 or 4), 0 for every other format.
int PixelStep(QImage::Format format);

// Builds the power-of-two intensity images of `source`: each grid position
// takes one source pixel by centre sampling; Indexed8 gives the stored
// indices, the four colour formats their blue, green and red bytes as
// stored. nullopt when `source` is null, of any other format, or when the
// images cannot be built (nothing is built then). Never writes to `source`.
[[nodiscard]] std::optional<IntensityImages> MakeIntensityImages(const QImage& source);

} // namespace Qel::Application
