#pragma once

#include <QByteArray>
#include <QImage>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Qel::Image {

// An image for EncodeFits: one plane (grey) or three (red, green, blue, as a
// cube of NAXIS3 = 3), its physical values given row by row.
struct FitsImage {
    int width = 0, height = 0;
    int planes = 1;
    int bitpix = -32; // 8, 16, 32, -32 or -64
    double bzero = 0.0, bscale = 1.0; // stored value = (physical - bzero) / bscale
    std::optional<long long> blank; // the stored value of a NaN, integer BITPIX only
    // Cards written after the ones the form above makes, 80 characters each;
    // those that restate the form or the data (BITPIX, NAXISn, BZERO,
    // CHECKSUM, DATAMIN, ...) are left out, and so is a card that the header
    // already holds word for word.
    std::vector<std::string> cards;
    // Writes `width` physical values of row y (0 the top row) of `plane`.
    std::function<void(int plane, int y, double* out)> row;
};

// `image` as a FITS file held in memory, through cfitsio. The first row of
// the file is the image's bottom row, as astronomy viewers show FITS. For an
// integer BITPIX each value is stored rounded half away from zero (in
// physical terms) and clipped to the type's range; NaN is stored as `blank`
// where there is one, as the value 0 otherwise, and a value that would
// store as `blank` moves one step away from it. Floating-point values are
// stored as they are, NaN too. Throws std::bad_alloc when memory runs out
// and std::runtime_error with cfitsio's reason on any other failure.
QByteArray EncodeFits(const FitsImage& image);

// An 8-bit image as a FITS file of BITPIX 8: grey (Grayscale8, or Indexed8
// whose palette holds only greys) as one plane, any other as the three
// colour planes; alpha is left out. Throws as EncodeFits does.
QByteArray EncodeFits(const QImage& image);

} // namespace Qel::Image
