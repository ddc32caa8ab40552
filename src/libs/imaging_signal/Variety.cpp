#include "Variety.h"

#include "common/QelException.h"

#include <QBuffer>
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
#include <new>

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

bool TooLargeToRead(QSize announced)
{
    // Four bytes a pixel; divided, since sides near 2^31 would overflow the product.
    return announced.isValid()
        && (qint64)announced.width() * announced.height() > (qint64)kReadAllocationLimitMB * 1024 * 1024 / 4;
}

QString TooLargeReason(QSize announced)
{
    return QStringLiteral("the image is too large to be read (%1 x %2 pixels).")
        .arg(announced.width())
        .arg(announced.height());
}

QString ReadFailureReason(const QImageReader& reader, QSize announced)
{
    const QString qt = reader.errorString().simplified();
    switch (reader.error()) {
    case QImageReader::UnsupportedFormatError:
        return QStringLiteral("it is not an image in a readable format (%1).").arg(qt);
    case QImageReader::InvalidDataError:
        // Qt reports a refused allocation as bad data; tell the two apart.
        if (TooLargeToRead(announced))
            return TooLargeReason(announced);
        return QStringLiteral("the image data is damaged or incomplete (%1).").arg(qt);
    case QImageReader::FileNotFoundError:
    case QImageReader::DeviceError:
        return QStringLiteral("the file cannot be read (%1).").arg(qt);
    default:
        return QStringLiteral("the image cannot be decoded (%1).").arg(qt);
    }
}

quint32 LittleEndian(const QByteArray& bytes, int offset, int count)
{
    quint32 v = 0;
    for (int i = count - 1; i >= 0; --i)
        v = (v << 8) | (uchar)bytes[offset + i];
    return v;
}

// Qt's BMP reader leaves the rows that a short file lacks, and the pixels
// that an RLE image skips, as they were in memory. So a BMP whose pixel rows
// end early is refused, and any other one is decoded into a cleared image of
// the size and format the reader will use. The header is read as Qt's
// reader reads it. A null image for everything else, also for headers the
// reader refuses itself.
QImage ClearedBmpTarget(QIODevice& device, const QString& name)
{
    const QByteArray h = device.peek(70);
    if (h.size() < 30 || !h.startsWith("BM"))
        return {};
    const quint32 offBits = LittleEndian(h, 10, 4);
    const quint32 infoSize = LittleEndian(h, 14, 4);
    const bool windows = infoSize == 40 || infoSize == 64 || infoSize == 108 || infoSize == 124;
    if (windows && h.size() < 54)
        return {};
    const qint64 w = windows ? (qint32)LittleEndian(h, 18, 4) : (qint16)LittleEndian(h, 18, 2);
    const qint64 height = windows ? (qint32)LittleEndian(h, 22, 4) : (qint16)LittleEndian(h, 20, 2);
    const quint32 planes = LittleEndian(h, windows ? 26 : 22, 2);
    const quint32 bits = LittleEndian(h, windows ? 28 : 24, 2);
    const quint32 compression = windows ? LittleEndian(h, 30, 4) : 0;
    const quint32 coloursUsed = windows ? LittleEndian(h, 46, 4) : 0;
    const quint32 alphaMask = infoSize >= 108 && h.size() >= 70 ? LittleEndian(h, 66, 4) : 0;
    const bool known = (compression == 0 && (bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32))
        || (compression == 1 && bits == 8) || (compression == 2 && bits == 4)
        || (compression == 3 && (bits == 16 || bits == 32));
    const qint64 rows = height < 0 ? -height : height;
    if (!known || planes != 1 || w <= 0 || rows == 0)
        return {};
    if (TooLargeToRead(QSize((int)w, (int)rows)))
        throw Failure("read", name, TooLargeReason(QSize((int)w, (int)rows)));

    const qint64 colours = bits <= 8 ? (coloursUsed ? coloursUsed : 1 << bits) : 0;
    const qint64 headerEnd = 14 + (infoSize >= 108 ? 40 : infoSize) + colours * (infoSize == 12 ? 3 : 4);
    const qint64 rowBytes = (w * bits + 31) / 32 * 4;
    const bool uncompressed = compression == 0 || compression == 3;
    if (uncompressed && device.size() < std::max<qint64>(offBits, headerEnd) + rowBytes * rows)
        throw Failure("read", name,
                      QStringLiteral("the image data is damaged or incomplete (the file ends before its last row)."));

    const QImage::Format format = bits >= 16 ? (compression == 3 && alphaMask ? QImage::Format_ARGB32 : QImage::Format_RGB32)
                                  : bits >= 4 ? QImage::Format_Indexed8
                                              : QImage::Format_Mono;
    QImage cleared((int)w, (int)rows, format);
    cleared.fill(0);
    return cleared;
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

namespace {

// Qt's TGA reader skips the colour map byte by byte, and sizes it with two
// bytes of the header where one is the entry size: a 42-byte file kept it
// busy for minutes. It reads an uncompressed image, the only kind it takes,
// pixel by pixel. So a colour map or pixels that the file cannot hold are
// refused before it starts.
void CheckTgaHeader(const QByteArray& h, qint64 fileSize, const QString& name)
{
    if (h.size() < 18)
        return;
    qint64 skip = (uchar)h[0];
    if ((uchar)h[1] == 1) {
        const qint64 entries = LittleEndian(h, 5, 2);
        skip += std::max(entries * (((uchar)h[7] + 7) / 8), entries * LittleEndian(h, 7, 2) / 8);
    }
    const qint64 pixels = (qint64)LittleEndian(h, 12, 2) * LittleEndian(h, 14, 2);
    if (18 + skip + pixels * (((uchar)h[16] + 7) / 8) > fileSize)
        throw Failure("read", name,
                      QStringLiteral("the image data is damaged or incomplete (the file ends before its last row)."));
}

QImage DecodeImage(QIODevice& device, const QString& name)
{
    const QByteArray head = device.peek(18);
    QImage image = ClearedBmpTarget(device, name);
    QImageReader reader(&device);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    const QSize announced = reader.size();
    // Not every reader keeps to the allocation limit.
    if (TooLargeToRead(announced))
        throw Failure("read", name, TooLargeReason(announced));
    if (reader.format() == "tga")
        CheckTgaHeader(head, device.size(), name);
    if (!reader.read(&image))
        throw Failure("read", name, ReadFailureReason(reader, announced));
    if (image.isNull())
        throw Failure("read", name, QStringLiteral("the image has no pixels."));

    QImage handled = ToHandledFormat(image);
    if (handled.isNull())
        throw Failure("read", name, QStringLiteral("there is not enough memory for the image."));
    return handled;
}

// Decodes everything `device` holds; `name` is the file named in messages.
QImage ReadImage(QIODevice& device, const QString& name)
{
    const int limit = QImageReader::allocationLimit();
    if (limit != 0 && limit < kReadAllocationLimitMB)
        QImageReader::setAllocationLimit(kReadAllocationLimitMB);
    try {
        return DecodeImage(device, name);
    } catch (const std::bad_alloc&) {
        // Some readers trust a length in the file and ask Qt for that much,
        // which throws when the system refuses it.
        throw Failure("read", name, QStringLiteral("there is not enough memory to read the image."));
    }
}

} // namespace

QImage LoadImageFile(const QString& path)
{
    if (path.isEmpty())
        throw QelException("Cannot read an image: no file was named.");
    const QFileInfo info(path);
    if (!info.exists())
        throw Failure("read", path, QStringLiteral("the file does not exist."));
    if (info.isDir())
        throw Failure("read", path, QStringLiteral("it is a folder, not a file."));
    // Opening a pipe would wait for a writer for ever, and a device has no size.
    if (!info.isFile())
        throw Failure("read", path, QStringLiteral("it is not a regular file."));

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Failure("read", path, QStringLiteral("the file cannot be opened (%1).").arg(file.errorString()));
    if (file.size() == 0)
        throw Failure("read", path, QStringLiteral("the file is empty."));
    return ReadImage(file, path);
}

QImage LoadImageData(const QByteArray& data, const QString& name)
{
    if (data.isEmpty())
        throw Failure("read", name, QStringLiteral("the file is empty."));
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    return ReadImage(buffer, name);
}

QByteArray SaveFormatFor(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("png"))
        return "png";
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
        return "jpeg";
    if (suffix == QLatin1String("bmp"))
        return "bmp";
    if (suffix == QLatin1String("tif") || suffix == QLatin1String("tiff"))
        return "tiff";
    return {};
}

void SaveImageFile(const QImage& image, const QString& path)
{
    const QByteArray format = SaveFormatFor(path);
    const int quality = format == "png" ? kPngQuality : format == "jpeg" ? kJpegQuality : -1;
    if (format.isEmpty()) {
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
