#pragma once

#include "Metadata.h"
#include "SaveFormats.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <functional>
#include <memory>

namespace Qel::Image {
struct DeepImage;
}

namespace Qel::Image::Variety {

// Allocation limit of QImageReader in megabytes (Qt's own is 128), so that
// large photographs can be read. The loader holds at most this much for one
// image: the decoded image and its copy in a handled format.
inline constexpr int kReadAllocationLimitMB = 4096;

// Reads the JPEG, PNG, GIF, TIFF, BMP or FITS file at `path`; its content
// decides the format (any other content is refused), the extension is not
// looked at, and an orientation tag (also a PNG's EXIF) is applied. The
// result is always in one of the five handled formats (see ToHandledFormat),
// every pixel from the file.
// Throws QelException with a one-line message naming the file on any
// failure: a cut or corrupt file is "damaged or incomplete" whatever the
// reader would make of it, an image that does not fit in the memory the
// process may have is "not enough memory" with the sizes where known, and
// nothing reaches standard error from the readers meanwhile. The colour
// profile stays in the image's colorSpace, also when the orientation turned
// it; the resolution is the format's own or, where it states none (or one
// past what an int holds in dots per metre), the EXIF's; `description`, when given, receives the rest of what the file
// says about itself (see FileDescription), which never makes a load fail.
// Deeper files: when `deep` is given and the file holds more than 8 bits a
// sample (16-bit PNG or TIFF, 32-bit floating-point TIFF, any FITS), `*deep`
// receives it as a DeepImage (turned like the picture, its display range
// set) and the result is its EightBitPicture; for any other file `*deep`
// becomes null and the result is as without it. Without `deep`, 16-bit PNG
// and TIFF and floating-point colour TIFF are reduced to 8 bits as Qt reads
// them, and FITS and the floating-point TIFFs that Qt cannot read (grey,
// separate planes) give their EightBitPicture. With DeepPicture::skipped a
// file that gives `*deep` gives a null picture: for callers that only
// process and write the deep image.
enum class DeepPicture { made, skipped };
QImage LoadImageFile(const QString& path, FileDescription* description = nullptr,
                     std::shared_ptr<DeepImage>* deep = nullptr, DeepPicture picture = DeepPicture::made);

// LoadImageFile on bytes held in memory: `name` stands for the file in
// messages. Same results and failures as reading a file with these bytes.
QImage LoadImageData(const QByteArray& data, const QString& name, FileDescription* description = nullptr,
                     std::shared_ptr<DeepImage>* deep = nullptr);

// The image in one of Format_Indexed8 (with the identity grey palette),
// Format_BGR888, Format_RGB32, Format_ARGB32, Format_ARGB32_Premultiplied:
// every grey-only image (grey formats, 1-bit or indexed images whose palette
// holds only opaque greys) becomes Indexed8 whose bytes are the grey levels;
// other indexed images become RGB32, or ARGB32 when the palette has
// transparency; other formats become the nearest of the four colour formats
// at 8 bits per channel. The five formats are returned as they are. Null in,
// null out; null also when memory runs out.
QImage ToHandledFormat(const QImage& image);

// The palette of grey Indexed8 images: index i is the grey level i.
const QList<QRgb>& IdentityGreyPalette();

// Gives `to` the resolution, offset, text and colour profile of `from`: what
// an image keeps besides its pixels, format and colour table.
void CopyMetadata(const QImage& from, QImage& to);

// The writer's format (kSaveFormats) for the extension of `path` ("png",
// "jpeg", "bmp", "tiff", "fits"), empty when SaveImageFile would refuse it.
QByteArray SaveFormatFor(const QString& path);

// The format SaveFormatFor names for `path`. Throws QelException
// ("Unsupported file type for ...: the name must end in ...") when none does.
const SaveFormat& SaveFormatOfPath(const QString& path);

// Writes `image` to `path` in the format named by the extension (one of
// kSaveFormats' suffixes, any case). The file is replaced only when the whole
// image was written, so a failed save leaves an earlier file whole; a link
// to a regular file is written through, and anything else that stands at
// `path` (a device, pipe, socket or folder, also behind links) is refused.
// Throws QelException with a one-line message naming the file and, for a
// failed write, the system's reason on any failure. The file holds the
// image's colour profile where it describes the pixels written (a grey one
// for grey, an RGB one for colour), and `description` as far as its format
// can.
void SaveImageFile(const QImage& image, const QString& path, const FileDescription& description = {});

// SaveImageFile in two halves, for callers that encode where an interrupt may
// simply end the process and write where it may not.
// The bytes SaveImageFile writes for `image` and `description` at `path`
// (PNG through the parallel writer, FITS as EncodeFits(QImage) writes it:
// BITPIX 8, without alpha or description). Throws QelException with
// SaveImageFile's messages. `leftOut`, when given, receives why the
// description was not written (see FileDescription::WrittenInto).
QByteArray EncodeImageFile(const QImage& image, const QString& path, const FileDescription& description = {},
                           QString* leftOut = nullptr);
// SaveImageFile's write of encoded `bytes`, with its refusals and reasons.
// `stopped` is asked between blocks of at most 1 MiB and once before the
// commit; true abandons the write, leaves `path` as it was and returns false.
// A link at `path` is followed to its target, or `replaced` by the new file
// (then the target is left as it is).
enum class LinkAtPath { followed, replaced };
bool WriteImageFile(const QByteArray& bytes, const QString& path, const std::function<bool()>& stopped = {},
                    LinkAtPath link = LinkAtPath::followed);

} // namespace Qel::Image::Variety
