#pragma once

// The loader's readers of images deeper than 8 bits a sample.

#include "DeepImage.h"
#include "ReaderGuards.h"

#include <QIODevice>
#include <QImage>
#include <QImageIOHandler>
#include <QString>

#include <memory>

namespace Qel::Image::Variety::Deep {

// Bytes that reading a w x h image into `planes` planes takes at its peak:
// the planes with the decoder's `decoderBytes`, or with the 8-bit picture,
// a plane to turn them and the samples of the display range.
double PeakBytes(qint64 w, qint64 h, int planes, double decoderBytes);

// `image`'s planes (and size) turned as the loader turns a picture for
// `applied`: mirrored, flipped, then a quarter turn clockwise. Throws
// std::bad_alloc.
void Orient(DeepImage& image, QImageIOHandler::Transformations applied);

// A 16-bit PNG as Qt decodes it (Format_Grayscale16, or RGBX64 or RGBA64
// whose red is the grey of a `grey` file) as sixteen-bit planes, every sample
// kept, with its colour profile. Throws std::bad_alloc.
std::shared_ptr<DeepImage> FromSixteenBitPicture(const QImage& decoded, bool grey);

// The first image of the TIFF in `device` when its samples are 16-bit
// unsigned integers or 32-bit floating-point numbers, of grey or RGB, each
// with or without alpha (associated alpha is divided out), and it is either
// `wanted` or one that Qt's reader cannot read (floating-point grey, or
// colour in separate planes); null
// for any other TIFF, which is Qt's to read. With its colour profile and
// resolution; `applied` receives the orientation its tag gave the planes.
// Throws the loader's failures naming `name`, with libtiff's words from
// `messages` where it has them, and std::bad_alloc.
std::shared_ptr<DeepImage> ReadTiff(QIODevice& device, const QString& name, bool wanted,
                                    const Guards::ReaderMessages& messages, QImageIOHandler::Transformations& applied);

} // namespace Qel::Image::Variety::Deep
