#include "Variety.h"

#include "common/QelException.h"

#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QList>
#include <QSaveFile>

#include <algorithm>
#include <array>
#include <cstdint>

namespace Qel::Image::Variety {

namespace {

using Qel::Common::QelException;

QelException Failure(const char* verb, const QString& path, const QString& reason)
{
    QString message = QStringLiteral("Cannot %1 \"%2\": %3").arg(QLatin1String(verb), QDir::toNativeSeparators(path), reason);
    message.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    return QelException(message.toStdString());
}

const QList<QRgb>& IdentityGreyPalette()
{
    static const QList<QRgb> palette = [] {
        QList<QRgb> p;
        p.reserve(256);
        for (int i = 0; i < 256; ++i)
            p.append(qRgb(i, i, i));
        return p;
    }();
    return palette;
}

void CopyMetadata(const QImage& from, QImage& to)
{
    to.setDotsPerMeterX(from.dotsPerMeterX());
    to.setDotsPerMeterY(from.dotsPerMeterY());
    to.setOffset(from.offset());
    for (const QString& key : from.textKeys())
        to.setText(key, from.text(key));
    if (from.colorSpace().isValid())
        to.setColorSpace(from.colorSpace());
}

// The colour table as Qt's own conversions read it: a 1-bit image lacking
// entries gets black and white, an 8-bit one without a table is grey.
QList<QRgb> EffectivePalette(const QImage& image)
{
    QList<QRgb> table = image.colorTable();
    if (image.format() == QImage::Format_Indexed8) {
        if (table.isEmpty())
            table = IdentityGreyPalette();
    } else if (table.size() < 2) {
        if (table.isEmpty())
            table.append(qRgb(0, 0, 0));
        table.append(qRgb(255, 255, 255));
    }
    return table;
}

bool IsOpaqueGrey(const QList<QRgb>& table)
{
    for (QRgb c : table) {
        if (qAlpha(c) != 255 || qRed(c) != qGreen(c) || qGreen(c) != qBlue(c))
            return false;
    }
    return true;
}

bool HasTransparency(const QList<QRgb>& table)
{
    for (QRgb c : table) {
        if (qAlpha(c) != 255)
            return true;
    }
    return false;
}

QImage NewGreyImage(const QImage& source)
{
    QImage out(source.size(), QImage::Format_Indexed8);
    if (!out.isNull()) {
        out.setColorTable(IdentityGreyPalette());
        CopyMetadata(source, out);
    }
    return out;
}

// Indexed8, Mono or MonoLSB with an all-grey table: each index becomes the
// grey level its entry holds (indices past the table take its last entry,
// as in Qt's conversions).
QImage GreyFromIndexed(const QImage& source, const QList<QRgb>& table)
{
    QImage out = NewGreyImage(source);
    if (out.isNull())
        return out;
    std::array<uchar, 256> level{};
    for (int i = 0; i < 256; ++i)
        level[i] = (uchar)qRed(table[std::min<qsizetype>(i, table.size() - 1)]);
    const int w = source.width();
    const QImage::Format format = source.format();
    for (int y = 0; y < source.height(); ++y) {
        const uchar* s = source.constScanLine(y);
        uchar* d = out.scanLine(y);
        if (format == QImage::Format_Indexed8) {
            for (int x = 0; x < w; ++x)
                d[x] = level[s[x]];
        } else if (format == QImage::Format_Mono) {
            for (int x = 0; x < w; ++x)
                d[x] = level[(s[x >> 3] >> (7 - (x & 7))) & 1];
        } else {
            for (int x = 0; x < w; ++x)
                d[x] = level[(s[x >> 3] >> (x & 7)) & 1];
        }
    }
    return out;
}

QImage GreyFromGrayscale(const QImage& source)
{
    QImage out = NewGreyImage(source);
    if (out.isNull())
        return out;
    const int w = source.width();
    for (int y = 0; y < source.height(); ++y) {
        uchar* d = out.scanLine(y);
        if (source.format() == QImage::Format_Grayscale8) {
            std::copy_n(source.constScanLine(y), w, d);
        } else {
            const auto* s = reinterpret_cast<const std::uint16_t*>(source.constScanLine(y));
            for (int x = 0; x < w; ++x)
                d[x] = (uchar)(((std::uint32_t)s[x] * 255u + 32767u) / 65535u);
        }
    }
    return out;
}

QString ReadFailureReason(const QImageReader& reader, QSize announced)
{
    const QString qt = reader.errorString().simplified();
    switch (reader.error()) {
    case QImageReader::UnsupportedFormatError:
        return QStringLiteral("it is not an image in a readable format (%1).").arg(qt);
    case QImageReader::InvalidDataError:
        // Qt reports a refused allocation as bad data; tell the two apart.
        if (announced.isValid()
            && (qint64)announced.width() * announced.height() * 4 > (qint64)kReadAllocationLimitMB * 1024 * 1024)
            return QStringLiteral("the image is too large to be read (%1 x %2 pixels).")
                .arg(announced.width())
                .arg(announced.height());
        return QStringLiteral("the image data is damaged or incomplete (%1).").arg(qt);
    case QImageReader::FileNotFoundError:
    case QImageReader::DeviceError:
        return QStringLiteral("the file cannot be read (%1).").arg(qt);
    default:
        return QStringLiteral("the image cannot be decoded (%1).").arg(qt);
    }
}

} // namespace

QImage ToHandledFormat(const QImage& image)
{
    switch (image.format()) {
    case QImage::Format_Invalid:
        return {};
    case QImage::Format_BGR888:
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
        return image;
    case QImage::Format_Indexed8:
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB: {
        const QList<QRgb> table = EffectivePalette(image);
        if (IsOpaqueGrey(table))
            return GreyFromIndexed(image, table);
        // Palette indices are no intensities: filter colours instead.
        return image.convertToFormat(HasTransparency(table) ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    }
    case QImage::Format_Grayscale8:
    case QImage::Format_Grayscale16:
        return GreyFromGrayscale(image);
    case QImage::Format_RGB888:
        return image.convertToFormat(QImage::Format_BGR888);
    default:
        if (!image.hasAlphaChannel())
            return image.convertToFormat(QImage::Format_RGB32);
        if (image.pixelFormat().premultiplied() == QPixelFormat::Premultiplied)
            return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        return image.convertToFormat(QImage::Format_ARGB32);
    }
}

QImage LoadImageFile(const QString& path)
{
    if (path.isEmpty())
        throw QelException("Cannot read an image: no file was named.");
    const QFileInfo info(path);
    if (!info.exists())
        throw Failure("read", path, QStringLiteral("the file does not exist."));
    if (info.isDir())
        throw Failure("read", path, QStringLiteral("it is a folder, not a file."));

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Failure("read", path, QStringLiteral("the file cannot be opened (%1).").arg(file.errorString()));
    if (file.size() == 0)
        throw Failure("read", path, QStringLiteral("the file is empty."));

    const int limit = QImageReader::allocationLimit();
    if (limit != 0 && limit < kReadAllocationLimitMB)
        QImageReader::setAllocationLimit(kReadAllocationLimitMB);

    QImageReader reader(&file);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    const QSize announced = reader.size();
    QImage image;
    if (!reader.read(&image))
        throw Failure("read", path, ReadFailureReason(reader, announced));
    if (image.isNull())
        throw Failure("read", path, QStringLiteral("the image has no pixels."));

    QImage handled = ToHandledFormat(image);
    if (handled.isNull())
        throw Failure("read", path, QStringLiteral("there is not enough memory for the image."));
    return handled;
}

void SaveImageFile(const QImage& image, const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    QByteArray format;
    int quality = -1;
    if (suffix == QLatin1String("png")) {
        format = "png";
        quality = kPngQuality;
    } else if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg")) {
        format = "jpeg";
        quality = kJpegQuality;
    } else if (suffix == QLatin1String("bmp")) {
        format = "bmp";
    } else if (suffix == QLatin1String("tif") || suffix == QLatin1String("tiff")) {
        format = "tiff";
    } else {
        throw QelException(QStringLiteral("Unsupported file type for \"%1\": the name must end in .png, .jpg, "
                                          ".jpeg, .bmp, .tif or .tiff.")
                               .arg(QDir::toNativeSeparators(path))
                               .toStdString());
    }
    if (image.isNull())
        throw Failure("save", path, QStringLiteral("there is no image to save."));

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw Failure("save", path, file.errorString() + QLatin1Char('.'));

    QImageWriter writer(&file, format);
    writer.setQuality(quality);
    if (!writer.write(image)) {
        QString reason;
        if (file.error() != QFileDevice::NoError)
            reason = file.errorString() + QLatin1Char('.');
        else if (writer.error() != QImageWriter::UnknownError)
            reason = writer.errorString() + QLatin1Char('.');
        else if (format == "jpeg" && (image.width() > 65500 || image.height() > 65500))
            reason = QStringLiteral("JPEG holds at most 65500 pixels a side.");
        else
            reason = QStringLiteral("the image cannot be encoded as %1.").arg(QString::fromLatin1(format.toUpper()));
        file.cancelWriting();
        throw Failure("save", path, reason);
    }
    if (!file.commit())
        throw Failure("save", path, file.errorString() + QLatin1Char('.'));
}

} // namespace Qel::Image::Variety
