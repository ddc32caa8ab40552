#pragma once

#include <QByteArray>
#include <QImageIOHandler>
#include <QString>

#include <memory>

namespace Qel::Image::Variety {

// What an image file says about itself besides its pixels and its colour
// profile (which travels in QImage::colorSpace): its EXIF, XMP and IPTC, as
// read when the file was loaded, so that a file changed or deleted since
// still gives it. A value; copies share the blocks, which never change, and
// may be used on any thread. The EXIF keeps no entry that describes the
// old file's pixel layout or thumbnail.
class FileDescription {
public:
    // No description.
    FileDescription() = default;

    // The description in `file`, the bytes of a JPEG, PNG or TIFF file, for
    // its pixels as the loader gives them: `applied` is the orientation the
    // reader gave them or, when it gave none, Unapplied(); the orientation
    // kept (EXIF and XMP) is normal (1), as they are shown. Empty for other
    // formats and for a description that cannot be read. Never throws and
    // prints nothing, whatever the bytes hold. A description larger than a
    // few MB is left out (an XMP larger than that or with more than 10000
    // properties alone), and so is any after the library that keeps
    // descriptions ran out of memory, which LeftOut tells.
    static FileDescription Read(const QByteArray& file, QImageIOHandler::Transformations applied);

    bool IsEmpty() const { return !blocks_; }

    // Why Read left out all or part of the file's description, a sentence
    // for the user about the input ("its description is left out: ...");
    // empty when nothing was. A damaged description is no such case.
    const QString& LeftOut() const { return leftOut_; }

    // The orientation the EXIF gives (as any integer type, in a PNG too) when
    // the reader applied none: the loader is to turn the pixels so.
    QImageIOHandler::Transformations Unapplied() const { return unapplied_; }

    // The resolution in dots per metre that the EXIF gives where the file's
    // format states none of its own (no JFIF density, no pHYs): the loader
    // gives it to the image. 0 when there is none. The EXIF keeps its
    // resolution only where it agrees with the image's.
    int DotsPerMeterX() const { return dotsPerMeterX_; }
    int DotsPerMeterY() const { return dotsPerMeterY_; }

    // `encoded`, a JPEG, PNG or TIFF file in memory (BMP and others are
    // returned as they are), with this description written in as far as its
    // format holds it; what the file already holds (colour profile,
    // resolution, text) stays. `encoded` itself when the description is
    // empty or cannot be written. Never throws and prints nothing; `leftOut`,
    // when given, receives why a description was not written (as LeftOut).
    QByteArray WrittenInto(const QByteArray& encoded, QString* leftOut = nullptr) const;

private:
    struct Blocks;
    std::shared_ptr<const Blocks> blocks_;
    QString leftOut_;
    QImageIOHandler::Transformations unapplied_ = QImageIOHandler::TransformationNone;
    int dotsPerMeterX_ = 0, dotsPerMeterY_ = 0;
};

} // namespace Qel::Image::Variety
