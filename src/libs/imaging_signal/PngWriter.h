#pragma once

#include <QByteArray>
#include <QImage>

#include <cstddef>
#include <cstdint>
#include <functional>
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

// An image of 16-bit samples for EncodePng16.
struct Png16 {
    int width = 0, height = 0;
    int channels = 1; // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
    // Writes row y's width * channels samples, interleaved, to `out`; called
    // from several threads at once, for rows in any order, some more than once.
    std::function<void(int y, std::uint16_t* out)> row;
    QByteArray iccProfile; // written as iCCP when not empty
    int dotsPerMeterX = 0, dotsPerMeterY = 0; // pHYs when either is above 0
};

// `image` as a 16-bit PNG file, filtered and deflated as EncodePng does (the
// filters over bytes, two a sample). None for an empty image or a number of
// channels outside 1..4. Throws std::bad_alloc when memory runs out.
std::optional<QByteArray> EncodePng16(const Png16& image, std::size_t stripeBytes = 0);

} // namespace Qel::Image
