#pragma once

#include "DeepImage.h"
#include "Metadata.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace Qel::Image::Variety {

// Why a file of `format` (SaveFormatFor's name: "png", "jpeg", "bmp", "tiff",
// "fits") cannot hold samples of `depth`, one sentence; none when it can.
// `same` is never refused (EncodeDeepImageFile converts where it must);
// `eight` goes to every format, `sixteen` to PNG, TIFF and FITS, `floating`
// to TIFF and FITS. Needs no image, so that a command can refuse before it
// reads one.
std::optional<QString> DepthRefusal(OutputDepth depth, const QByteArray& format);

// The bytes of `image` saved at `path` at `depth`, in the format named by
// the path's suffix (as EncodeImageFile). `same` keeps the source's depth as
// near as the format holds it: 16-bit PNG or TIFF for a 16-bit source;
// 32-bit float TIFF or FITS for a floating-point one, and 16-bit PNG over its
// display range (displayLow to 0, displayHigh to 65535); JPEG and BMP at 8
// bits. A FITS source saved as FITS keeps its BITPIX, BZERO, BSCALE and BLANK
// with `same` (BITPIX -64 also with `floating`), and its other cards at any
// depth; otherwise FITS is BITPIX 8, 16 (BZERO 32768) or -32, colour a cube
// of three planes. Grey with alpha is RGBA in TIFF (as readers take it).
// Conversions: 8 bits as EightBitPicture gives them, written by the 8-bit
// writers; 16 bits rounded by RoundToSixteen, a floating-point source's
// display range to 0..65535 and its alpha 0..1 to 0..65535; floating point
// as the values are, NaN kept, a 16-bit source's values (alpha too) / 65535
// so that 1 is white. `converted`, when given, receives one line when the
// file holds less than `same` asked for or leaves out alpha (FITS), empty
// otherwise. The file holds the colour profile where it describes the
// pixels, the resolution, and `description` (EXIF, XMP, IPTC in PNG and
// TIFF; `leftOut` as for EncodeImageFile). Throws QelException with
// EncodeImageFile's messages, and with DepthRefusal's reason for a depth
// the format cannot hold.
QByteArray EncodeDeepImageFile(const DeepImage& image, const QString& path, const FileDescription& description,
                               OutputDepth depth, QString* leftOut = nullptr, QString* converted = nullptr);

} // namespace Qel::Image::Variety
