#pragma once

// The loader's FITS reader.

#include "DeepImage.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace Qel::Image::Variety {

// The primary image of the FITS file `bytes`, read through cfitsio: a 2-D
// image of BITPIX 8, 16, 32, -32 or -64 as one grey plane, or a cube of
// three planes as red, green and blue (axes past the third of length 1),
// with BZERO and BSCALE applied; the BLANK value of an integer image and NaN
// of a floating-point one become NaN, infinities stay. FITS counts rows from
// the bottom, so its first row is the planes' last. The depth is `floating`,
// and the FitsForm keeps BITPIX, BZERO, BSCALE, BLANK and the header's other
// cards. When the primary header holds no image (NAXIS = 0), the image is
// the first of the next 63 HDUs that holds one that can be read, an IMAGE
// extension or a tile-compressed one; its cards are the primary's, then its
// own, without those of the extension or of the compression's table.
// Declared sizes are checked against the file, and the memory before the
// planes are allocated. Throws the loader's failures naming `name`, and
// std::bad_alloc.
std::shared_ptr<DeepImage> ReadFits(QByteArray bytes, const QString& name);

} // namespace Qel::Image::Variety
