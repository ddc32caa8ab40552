#pragma once

#include <QByteArray>
#include <QImage>

#include <cstddef>
#include <optional>

namespace Qel::Image {

// zlib level of the PNG writer's compressed chunks and the size its image
// data keeps to: libpng's default, which Qt's writer keeps.
inline constexpr int kPngZlibLevel = 6;

// Encodes `image` as a PNG file held in memory, on all cores: rows are
// filtered as libpng does by default (the adaptive choice of the five filters
// per row; none for palette images) and deflated in horizontal stripes joined
// into one zlib stream, by libdeflate at levels that keep the file about as
// small as zlib's kPngZlibLevel makes it, in much less time. The chunks are those Qt's
// own writer gives the same image: the colour type it picks, palette and
// transparency, colour profile (iCCP), resolution (pHYs) and text.
// Handles Indexed8, Grayscale8 and the 8-bit RGB and ARGB formats; none for
// a null image or any other format (16-bit, mono, ...), which Qt's writer
// then takes. Throws std::bad_alloc when memory runs out. stripeBytes, the
// filtered bytes a stripe holds, is for tests; 0 takes the writer's own.
std::optional<QByteArray> EncodePng(const QImage& image, std::size_t stripeBytes = 0);

} // namespace Qel::Image
