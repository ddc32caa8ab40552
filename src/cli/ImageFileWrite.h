#pragma once

// The two halves of Variety::SaveImageFile, so that the batch command can
// encode where an interrupt may simply end the process, and write where it
// may not.

#include <QByteArray>
#include <QImage>
#include <QString>

#include <functional>

namespace SpectrelBand {

// The bytes SaveImageFile writes for `image` at `path`: the format of the
// extension, the same quality; PNG through the parallel EncodePng where it
// takes the image's format, which gives the same chunks and pixels. Throws QelException with SaveImageFile's
// one-line messages (unknown extension, null image, no memory, encoder
// failure).
QByteArray EncodeImageFile(const QImage& image, const QString& path);

// Replaces the file at `path` with `bytes` as SaveImageFile does once it has
// encoded: a link to a regular file is written through, any other existing
// non-file is refused, and `path` changes only when every byte has reached
// the new file. `stopped` is asked between blocks and once more before the
// commit (an empty one never stops); when it says true the write is abandoned, `path` is left as it was
// and false is returned. Throws QelException with a one-line message
// naming the file and the system's reason.
bool WriteImageFile(const QByteArray& bytes, const QString& path, const std::function<bool()>& stopped = {});

} // namespace SpectrelBand
