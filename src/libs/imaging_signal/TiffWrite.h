#pragma once

#include <QByteArray>

#include <functional>

namespace Qel::Image {

// An image of 16-bit or 32-bit floating-point samples for EncodeTiff.
struct TiffImage {
    int width = 0, height = 0;
    int channels = 1; // 1 grey, 3 RGB, 4 RGBA (alpha unassociated)
    bool floating = false; // IEEE float samples; 16-bit unsigned ones otherwise
    // Writes row y's width * channels samples, interleaved, to `out` (as
    // std::uint16_t or float); called from several threads at once.
    std::function<void(int y, void* out)> row;
    QByteArray iccProfile; // the ICC tag when not empty
    int dotsPerMeterX = 0, dotsPerMeterY = 0; // the resolution when both are above 0
};

// `image` as an uncompressed TIFF file held in memory, through libtiff, in
// strips of about 256 KiB. Throws std::bad_alloc when memory runs out and
// std::runtime_error with libtiff's reason on any other failure; libtiff
// prints nothing meanwhile.
QByteArray EncodeTiff(const TiffImage& image);

} // namespace Qel::Image
