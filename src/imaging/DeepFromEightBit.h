#pragma once

#include "imaging_signal/DeepImage.h"

#include <QImage>

#include <optional>

namespace Qel::Application {

// An 8-bit image in one of the handled formats (see IntensityImages.h) as a
// DeepImage of `depth`, for a result written deeper than its source by
// choice: 16 bits take value * 257 (so that / 257 gives the byte back),
// floating point value / 255 (0 to 1, with the display range 0 to 1, so that
// its 8-bit picture is the image itself). Indexed8 gives grey, the colour
// formats red, green and blue, ARGB32 and ARGB32_Premultiplied also alpha
// (the premultiplied colours are first divided by their alpha). Keeps the
// resolution and the colour profile. No planes when the image is null, of
// another format, or when memory runs out.
Qel::Image::DeepImage DeepFromEightBit(const QImage& handled, Qel::Image::SampleDepth depth);

// The depth an 8-bit image is made for a result written at `depth`: 16 bits
// or floating point; nullopt where 8 bits serve (eight, or the source's own).
std::optional<Qel::Image::SampleDepth> DeeperDepthFor(Qel::Image::OutputDepth depth);

} // namespace Qel::Application
