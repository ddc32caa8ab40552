/*
 * Turns an image into the bytes of a file and puts those bytes on disk, in two separate steps.
 * EncodeImageFile picks the format from the path's name and works in memory alone, so a failure
 * there leaves the disk untouched. WriteImageFile then takes the finished bytes and replaces the
 * target only at its final commit. Both report failures as a QelException that names the path,
 * while a requested stop is a plain false.
 */
#include "ImageFileWrite.h"

#include "common/QelException.h"
#include "imaging_signal/PngWriter.h"
#include "imaging_signal/Variety.h"

#include <QBuffer>
#include <QDir>
#include <QImageWriter>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/stat.h>

using Qel::Common::QelException;

namespace SpectrelBand {

namespace {

// Line breaks in the reason or in the path itself become spaces, so that a failure stays one line.
QelException Failure(const QString& path, const QString& reason)
{
    QString message = QStringLiteral("Cannot save \"%1\": %2").arg(QDir::toNativeSeparators(path), reason);
    message.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    return QelException(message.toStdString());
}

QString SystemReason(int error) { return QString::fromLocal8Bit(std::strerror(error)) + QLatin1Char('.'); }

// Qt's reason, or the system's where Qt only says "Unknown error".
QString WriteReason(const QFileDevice& file, int error)
{
    const QString qt = file.errorString();
    // With errno at ENOSPC and Qt's text "Unknown error", the message ends in the system's "No
    // space left on device."
    if (error != 0 && (qt.isEmpty() || qt == QLatin1String("Unknown error")))
        return SystemReason(error);
    return qt + QLatin1Char('.');
}

QString KindOfNonFile(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISFIFO(mode))
        return QStringLiteral("a pipe");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("something else");
}

// Small enough that a stop is seen within milliseconds even on a slow disk.
constexpr qint64 kBlockBytes = 1 << 20;

} // namespace

QByteArray EncodeImageFile(const QImage& image, const QString& path)
{
    const QByteArray format = Qel::Image::Variety::SaveFormatFor(path);
    if (format.isEmpty()) {
        throw QelException(QStringLiteral("Unsupported file type for \"%1\": the name must end in .png, .jpg, "
                                          ".jpeg, .bmp, .tif or .tiff.")
                               .arg(QDir::toNativeSeparators(path))
                               .toStdString());
    }
    if (image.isNull())
        throw Failure(path, QStringLiteral("there is no image to save."));
    try {
        // The same chunks and pixels as Qt's writer, deflated on all cores.
        if (format == "png")
            if (std::optional<QByteArray> png = Qel::Image::EncodePng(image))
                return std::move(*png);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, format);
        // PNG comes this far only when EncodePng returned nothing; -1 leaves the quality to the
        // format's own default.
        writer.setQuality(format == "png"    ? Qel::Image::Variety::kPngQuality
                          : format == "jpeg" ? Qel::Image::Variety::kJpegQuality
                                             : -1);
        if (!writer.write(image)) {
            QString reason;
            if (writer.error() != QImageWriter::UnknownError)
                reason = writer.errorString() + QLatin1Char('.');
            else if (format == "jpeg" && (image.width() > 65500 || image.height() > 65500))
                reason = QStringLiteral("JPEG holds at most 65500 pixels a side.");
            else
                reason = QStringLiteral("the image cannot be encoded as %1.").arg(QString::fromLatin1(format.toUpper()));
            throw Failure(path, reason);
        }
        return bytes;
    } catch (const std::bad_alloc&) {
        throw Failure(path, QStringLiteral("there is not enough memory to encode the image."));
    }
}

bool WriteImageFile(const QByteArray& bytes, const QString& path, const std::function<bool()>& stopped)
{
    // QSaveFile would replace a device, pipe or socket with a regular file.
    struct stat st {};
    // stat follows links, so a link to a device is refused too. A path that does not exist yet
    // passes.
    if (stat(QFile::encodeName(path).constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            throw Failure(path, QStringLiteral("it is %1, not a regular file.").arg(KindOfNonFile(st.st_mode)));
    } else if (errno == ELOOP) {
        throw Failure(path, QStringLiteral("there are too many levels of symbolic links."));
    }

    QSaveFile file(path);
    // A successful call does not reset errno, so without this WriteReason could report an older,
    // unrelated error.
    errno = 0;
    if (!file.open(QIODevice::WriteOnly))
        throw Failure(path, WriteReason(file, errno));
    // 2.5 MiB go out as blocks of 1, 1 and 0.5 MiB, with stopped asked before each and once more
    // before the commit.
    for (qint64 done = 0; done < bytes.size();) {
        if (stopped && stopped()) {
            file.cancelWriting();
            return false;
        }
        const qint64 block = std::min(kBlockBytes, bytes.size() - done);
        errno = 0;
        // A short write counts as a failure too.
        if (file.write(bytes.constData() + done, block) != block) {
            const QString reason = WriteReason(file, errno);
            file.cancelWriting();
            throw Failure(path, reason);
        }
        done += block;
    }
    // Catches a stop that came during the last block, and is the only check when bytes is empty.
    // Past this point the commit runs to its end.
    if (stopped && stopped()) {
        file.cancelWriting();
        return false;
    }
    errno = 0;
    // QSaveFile has written to a temporary file until now; commit renames it over the target, so a
    // failure before that leaves an existing file as it was.
    if (!file.commit())
        throw Failure(path, WriteReason(file, errno));
    return true;
}

} // namespace SpectrelBand
