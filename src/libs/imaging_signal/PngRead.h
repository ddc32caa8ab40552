#pragma once

// The loader's own PNG reader for the common kinds of file, inflating on
// libdeflate in one call: several times faster than Qt's reader (libpng on
// zlib), with the same results.

#include <QIODevice>
#include <QImage>
#include <QString>

#include <memory>
#include <optional>

namespace Qel::Image {
struct DeepImage;
}

namespace Qel::Image::Variety::Png {

// An image as the loader decodes it: `picture` in a handled format, or null
// with `deep` holding the image.
struct Decoded {
    QImage picture;
    std::shared_ptr<DeepImage> deep;
    QByteArray file; // the whole file, as read for the decoding
};

// The PNG in `device` (read from its start, which it is seeked back to)
// decoded as Qt's reader and ToHandledFormat would make it: the same pixels,
// format, colour profile, resolution, offset and text; with `deep`, a 16-bit
// file as the planes Deep::FromSixteenBitPicture makes, with the resolution
// of its pHYs. Only non-interlaced grey, grey and alpha, RGB and RGBA files
// of 8 or 16 bits without tRNS are decoded here, and only when every chunk
// lies in the file with its CRC right, the image data inflates to exactly
// the declared rows, every filter is known and the memory check passes; for
// any other file, or when memory runs out, none, having kept nothing, so
// that Qt's reader reads it (and says why it cannot). `name` stands for the
// file in messages.
std::optional<Decoded> Decode(QIODevice& device, const QString& name, bool deep);

} // namespace Qel::Image::Variety::Png
