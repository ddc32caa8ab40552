#include "Variety.h"

#include "FitsWrite.h"
#include "PngWriter.h"

#include "DeepImage.h"
#include "DeepRead.h"
#include "FitsRead.h"
#include "PngRead.h"
#include "ReadFailures.h"
#include "ReaderGuards.h"
#include "common/AvailableMemory.h"
#include "common/QelException.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QList>
#include <QSaveFile>
#include <QtEndian>
#include <QTransform>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include <sys/stat.h>

namespace Qel::Image::Variety {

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

namespace {

using Qel::Common::QelException;
namespace Guards = Qel::Image::Variety::Guards;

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

// Bytes of a w x h image of `depth` bits a pixel, rows padded as QImage pads them.
double ImageBytes(qint64 w, qint64 h, int depth) { return (double)((w * depth + 31) / 32 * 4) * (double)h; }

// Bits a pixel of the copy ToHandledFormat makes of an image in `format`; 0
// when it makes none. An indexed image may have a colour palette.
int HandledCopyDepth(QImage::Format format)
{
    switch (format) {
    case QImage::Format_BGR888:
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied: return 0;
    case QImage::Format_Grayscale8:
    case QImage::Format_Grayscale16: return 8;
    case QImage::Format_RGB888: return 24;
    default: return 32;
    }
}

using Reading::DamageFailure;
using Reading::MemoryFailure;
using Reading::RefusalFailure;

// Refuses a w x h image decoded in `format` before anything is allocated for
// it: the decoded image and its converted copy may not exceed the loader's
// allocation limit, and they and the decoder's own `decoderBytes` must fit
// in the memory the process may still have.
void CheckReadMemory(const QString& name, qint64 w, qint64 h, QImage::Format format, std::uint64_t decoderBytes)
{
    if (w <= 0 || h <= 0)
        return;
    const int depth = format == QImage::Format_Invalid ? 32 : QImage::toPixelFormat(format).bitsPerPixel();
    const double held = ImageBytes(w, h, depth) + ImageBytes(w, h, HandledCopyDepth(format));
    Reading::CheckMemory(name, w, h, held, held + (double)decoderBytes);
}

// A BMP is decoded into a cleared image of the size and format Qt's reader
// will use, after the checks of its size and of where its data ends.
QImage ClearedBmpTarget(QIODevice& device, const QString& name)
{
    const std::optional<Guards::BmpTarget> target = Guards::BmpDecodeTarget(device);
    if (!target)
        return {};
    CheckReadMemory(name, target->width, target->rows, target->format, 0);
    if (target->refusal)
        throw RefusalFailure(name, *target->refusal);
    QImage cleared((int)target->width, (int)target->rows, target->format);
    cleared.fill(0);
    return cleared;
}

} // namespace

QImage ToHandledFormat(const QImage& image)
{
    switch (image.format()) {
    case QImage::Format_Invalid: return {};
    case QImage::Format_BGR888:
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied: return image;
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
    case QImage::Format_Grayscale16: return GreyFromGrayscale(image);
    case QImage::Format_RGB888: return image.convertToFormat(QImage::Format_BGR888);
    default:
        if (!image.hasAlphaChannel())
            return image.convertToFormat(QImage::Format_RGB32);
        if (image.pixelFormat().premultiplied() == QPixelFormat::Premultiplied)
            return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        return image.convertToFormat(QImage::Format_ARGB32);
    }
}

namespace {

QString ReadFailureReason(QImageReader& reader, const QByteArray& format, QIODevice& device)
{
    if (format == "tiff") {
        if (const auto unsupported = Guards::UnsupportedTiffReason(device))
            return QStringLiteral("the TIFF is not supported: %1.").arg(*unsupported);
    }
    const QString qt = reader.errorString().simplified();
    switch (reader.error()) {
    case QImageReader::FileNotFoundError:
    case QImageReader::DeviceError: return QStringLiteral("the file cannot be read (%1).").arg(qt);
    case QImageReader::UnsupportedFormatError:
        // The content was recognised, so it is Qt's reader for it that is
        // missing: its plugin was not found or could not be loaded, which a
        // shortage of memory also causes.
        return QStringLiteral(
                   "Qt's %1 reader could not be loaded (its image-format plugin is missing, or memory is short).")
            .arg(QString::fromLatin1(format.toUpper()));
    default: return QStringLiteral("the image data is damaged or incomplete (%1).").arg(qt);
    }
}

// `image` as Qt's reader turns it for `applied`. Qt's turns drop the colour
// profile, so it is put back.
QImage Oriented(QImage image, QImageIOHandler::Transformations applied)
{
    if (applied == QImageIOHandler::TransformationNone)
        return image;
    const QColorSpace profile = image.colorSpace();
    if (applied == QImageIOHandler::TransformationRotate270) {
        image = image.transformed(QTransform().rotate(270));
    } else {
        image = std::move(image).mirrored(applied & QImageIOHandler::TransformationMirror,
                                          applied & QImageIOHandler::TransformationFlip);
        if (applied & QImageIOHandler::TransformationRotate90)
            image = image.transformed(QTransform().rotate(90));
    }
    if (!image.isNull() && profile.isValid())
        image.setColorSpace(profile);
    return image;
}

// Readers leave the bytes past each row's last pixel as the allocator gave
// them, and some writers (BMP) copy them into the file: cleared, one image
// always makes the same file.
void ClearRowPadding(QImage& image)
{
    const qsizetype used = ((qsizetype)image.width() * image.depth() + 7) / 8;
    const qsizetype padding = image.bytesPerLine() - used;
    if (padding <= 0)
        return;
    uchar* const bits = image.bits();
    for (int y = 0; y < image.height(); ++y)
        std::memset(bits + (qsizetype)y * image.bytesPerLine() + used, 0, static_cast<std::size_t>(padding));
}

// What a file decodes into: one of the handled formats, or a deep image
// (`picture` null) that the loader finishes once the description is read.
struct Decoded {
    QImage picture;
    std::shared_ptr<DeepImage> deep;
    QByteArray format;
    QByteArray file = {}; // the whole file where the decoder read it so, for its description
};

// A FITS file is read from memory, where cfitsio is given the bytes that
// the checks saw.
std::shared_ptr<DeepImage> DecodeFits(QIODevice& device, const QString& name)
{
    if (const auto* buffer = qobject_cast<const QBuffer*>(&device))
        return ReadFits(buffer->data(), name);
    const std::optional<std::uint64_t> available = Qel::Common::AvailableMemory();
    if (available && (std::uint64_t)device.size() > *available)
        throw MemoryFailure(name);
    // Room for the reader's padding to a whole block.
    QByteArray bytes;
    bytes.reserve(device.size() + 2880);
    bytes.resize(device.size());
    if (!device.seek(0) || device.read(bytes.data(), bytes.size()) != bytes.size())
        throw Reading::Failure(name, QStringLiteral("the file cannot be read (%1).").arg(device.errorString()));
    return ReadFits(std::move(bytes), name);
}

// `applied` receives the orientation given to the pixels. A deep image is
// made for a file deeper than 8 bits when `deep` is asked for, and for those
// that only become one (FITS, floating-point grey TIFF).
Decoded DecodeImage(QIODevice& device, const QString& name, bool deep, QImageIOHandler::Transformations& applied)
{
    // Only the five formats the window offers, and FITS, are read, by their
    // content: Qt's other readers (icons, MNG, WebP, TGA, ...) have left
    // memory's earlier content in pixels.
    const QByteArray format = Guards::RecognisedFormat(device.peek(16));
    if (format.isEmpty())
        throw Reading::Failure(name, QStringLiteral("it is not a JPEG, PNG, GIF, TIFF, BMP or FITS image."));
    if (format == "fits")
        return {{}, DecodeFits(device, name), format};
    // The common PNGs are decoded without libpng, with the same results; any
    // other, or any doubt, is Qt's reader's below.
    if (format == "png")
        if (std::optional<Png::Decoded> png = Png::Decode(device, name, deep)) {
            applied = QImageIOHandler::TransformationNone;
            return {std::move(png->picture), std::move(png->deep), format, std::move(png->file)};
        }
    const Guards::Structure structure = Guards::WalkStructure(format, device);
    if (structure.refusal)
        throw RefusalFailure(name, *structure.refusal);

    if (format == "tiff") {
        // What libtiff says here is Qt's reader's to say again, if it reads.
        const Guards::ReaderMessages tiffMessages;
        std::shared_ptr<DeepImage> read = Deep::ReadTiff(device, name, deep, tiffMessages, applied);
        device.seek(0);
        if (read)
            return {{}, std::move(read), format};
    }
    const Guards::ReaderMessages messages;
    const bool deepPng = deep && format == "png" && structure.sampleBits == 16;
    QImage image = format == "bmp" ? ClearedBmpTarget(device, name) : QImage();
    QImageReader reader(&device, format);
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(false);
    const QSize announced = reader.size();
    const QImage::Format decodedFormat = reader.imageFormat();
    if (announced.isValid() && deepPng) {
        const double decoded =
            ImageBytes(announced.width(), announced.height(), decodedFormat == QImage::Format_Grayscale16 ? 16 : 64);
        const int planes = (structure.grey ? 1 : 3) + (decodedFormat == QImage::Format_RGBA64 ? 1 : 0);
        Reading::CheckMemory(name, announced.width(), announced.height(), decoded,
                             Deep::PeakBytes(announced.width(), announced.height(), planes, decoded));
    } else if (announced.isValid()) {
        CheckReadMemory(name, announced.width(), announced.height(), decodedFormat, structure.decoderBytes);
    }
    if (structure.lateRefusal)
        throw RefusalFailure(name, *structure.lateRefusal);
    const bool read = reader.read(&image);
    if (messages.MemoryShort())
        throw MemoryFailure(name);
    // Some readers fail without a word when the image cannot be allocated;
    // an image of the declared size that cannot be had tells why.
    if (!read && !announced.isEmpty() && image.isNull()
        && QImage(announced, decodedFormat == QImage::Format_Invalid ? QImage::Format_RGB32 : decodedFormat).isNull())
        throw MemoryFailure(name);
    if (!read)
        throw Reading::Failure(name, ReadFailureReason(reader, format, device));
    if (const auto damage = messages.Damage())
        throw DamageFailure(name, *damage);
    if (image.isNull())
        throw Reading::Failure(name, QStringLiteral("the image has no pixels."));
    applied = reader.transformation();
    if (deepPng) {
        std::shared_ptr<DeepImage> planes = Deep::FromSixteenBitPicture(std::exchange(image, QImage()), structure.grey);
        planes->dotsPerMeterX = structure.dotsPerMeterX;
        planes->dotsPerMeterY = structure.dotsPerMeterY;
        Deep::Orient(*planes, applied);
        return {{}, std::move(planes), format};
    }
    image = Oriented(std::move(image), applied);
    if (image.isNull())
        throw MemoryFailure(name);

    // The decoded image goes with the temporary, so that no copy is shared.
    QImage handled = ToHandledFormat(std::exchange(image, QImage()));
    if (handled.isNull())
        throw MemoryFailure(name);
    ClearRowPadding(handled);
    return {std::move(handled), nullptr, format};
}

// Decodes everything `device` holds; `name` is the file named in messages.
Decoded ReadImage(QIODevice& device, const QString& name, bool deep, QImageIOHandler::Transformations& applied)
{
    const int limit = QImageReader::allocationLimit();
    if (limit != 0 && limit < kReadAllocationLimitMB)
        QImageReader::setAllocationLimit(kReadAllocationLimitMB);
    try {
        return DecodeImage(device, name, deep, applied);
    } catch (const std::bad_alloc&) {
        // Some readers trust a length in the file and ask Qt for that much,
        // which throws when the system refuses it.
        throw MemoryFailure(name);
    }
}

QString SystemReason(int error) { return QString::fromLocal8Bit(std::strerror(error)) + QLatin1Char('.'); }

// Why `path` cannot be opened, from stat's error; empty when it can be
// stat'ed.
QString MissingReason(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st { };
    if (stat(encoded.constData(), &st) == 0)
        return {};
    const int error = errno;
    switch (error) {
    case ENOENT:
        if (lstat(encoded.constData(), &st) == 0 && S_ISLNK(st.st_mode))
            return QStringLiteral("it is a symbolic link to a file that does not exist.");
        // Bytes of a name that are not UTF-8 reach a QString as U+FFFD, so
        // the name looked up is not the one given.
        if (path.contains(QChar(QChar::ReplacementCharacter)))
            return QStringLiteral("the name is not valid UTF-8, so the file cannot be found under it.");
        return QStringLiteral("the file does not exist.");
    case ELOOP: return QStringLiteral("there are too many levels of symbolic links.");
    case ENOTDIR: return QStringLiteral("a part of its path is not a folder.");
    default: return SystemReason(error);
    }
}

// "device", "pipe", ... for what is not a regular file; empty for a file.
QString KindOfNonFile(mode_t mode)
{
    if (S_ISREG(mode))
        return {};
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

// The description in the whole of `file`: `read` when the decoder has read
// it whole, else read again from its start. The picture comes first: a file
// larger than the memory still free keeps none.
FileDescription DescriptionOf(QFile& file, QImageIOHandler::Transformations applied, QByteArray read = {})
{
    try {
        if (!read.isEmpty())
            return FileDescription::Read(read, applied);
        const std::optional<std::uint64_t> available = Qel::Common::AvailableMemory();
        if (available && (std::uint64_t)file.size() > *available / 2)
            return {};
        if (!file.seek(0))
            return {};
        const QByteArray bytes = file.readAll();
        if (bytes.size() != file.size())
            return {};
        return FileDescription::Read(bytes, applied);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

// A PNG's text that holds its EXIF (as written by exiv2 and others).
bool HoldsExif(const QString& key)
{
    return key.compare(QLatin1String("Raw profile type exif"), Qt::CaseInsensitive) == 0
           || key.compare(QLatin1String("Raw profile type APP1"), Qt::CaseInsensitive) == 0;
}

// `image` without the text that holds its EXIF, its pixels not copied.
QImage WithoutExifText(QImage image)
{
    const QStringList keys = image.textKeys();
    if (std::none_of(keys.begin(), keys.end(), HoldsExif))
        return image;
    auto* owner = new QImage(std::move(image));
    QImage bare(
        owner->bits(), owner->width(), owner->height(), owner->bytesPerLine(), owner->format(),
        [](void* held) { delete static_cast<QImage*>(held); }, owner);
    if (bare.isNull()) {
        image = std::move(*owner);
        delete owner;
        return image;
    }
    bare.setColorTable(owner->colorTable());
    bare.setDotsPerMeterX(owner->dotsPerMeterX());
    bare.setDotsPerMeterY(owner->dotsPerMeterY());
    bare.setOffset(owner->offset());
    bare.setColorSpace(owner->colorSpace());
    for (const QString& key : keys)
        if (!HoldsExif(key))
            bare.setText(key, owner->text(key));
    return bare;
}

// `image` as `description` says it is shown, and at its resolution, where
// its reader did not tell. The EXIF in its text would turn it once more
// where it is written without the description.
void ShowAsDescribed(QImage& image, const FileDescription& description, const QString& name)
{
    if (description.Unapplied() != QImageIOHandler::TransformationNone) {
        image = Oriented(std::move(image), description.Unapplied());
        if (image.isNull())
            throw MemoryFailure(name);
        ClearRowPadding(image);
        image = WithoutExifText(std::move(image));
    }
    if (description.DotsPerMeterX() > 0) {
        image.setDotsPerMeterX(description.DotsPerMeterX());
        image.setDotsPerMeterY(description.DotsPerMeterY());
    }
    // Qt's readers make a resolution past int negative, which Qt's TIFF
    // writer refuses: such a file states none.
    if (image.dotsPerMeterX() <= 0 || image.dotsPerMeterY() <= 0) {
        const QImage unstated(1, 1, QImage::Format_Mono);
        image.setDotsPerMeterX(unstated.dotsPerMeterX());
        image.setDotsPerMeterY(unstated.dotsPerMeterY());
    }
}

// The picture of what was decoded, shown as `description` says; a deep
// image is turned as it says too, given its display range and, when `deep`
// asks for it, handed out there.
QImage Finished(Decoded decoded, const FileDescription& description, const QString& name,
                std::shared_ptr<DeepImage>* deep, DeepPicture wanted = DeepPicture::made)
{
    if (!decoded.deep) {
        ShowAsDescribed(decoded.picture, description, name);
        if (deep)
            deep->reset();
        return std::move(decoded.picture);
    }
    DeepImage& image = *decoded.deep;
    QImage picture;
    try {
        Deep::Orient(image, description.Unapplied());
        if (description.DotsPerMeterX() > 0) {
            image.dotsPerMeterX = description.DotsPerMeterX();
            image.dotsPerMeterY = description.DotsPerMeterY();
        }
        SetDisplayRange(image);
        if (deep && wanted == DeepPicture::skipped) {
            *deep = std::move(decoded.deep);
            return {};
        }
        picture = EightBitPicture(image);
    } catch (const std::bad_alloc&) {
        throw MemoryFailure(name);
    }
    if (picture.isNull())
        throw MemoryFailure(name);
    if (deep)
        *deep = std::move(decoded.deep);
    return picture;
}

} // namespace

QImage LoadImageFile(const QString& path, FileDescription* description, std::shared_ptr<DeepImage>* deep,
                     DeepPicture picture)
{
    if (path.isEmpty())
        throw QelException("Cannot read an image: no file was named.");
    if (const QString missing = MissingReason(path); !missing.isEmpty())
        throw FileFailure("read", path, missing);
    struct stat st { };
    if (stat(QFile::encodeName(path).constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            throw FileFailure("read", path, QStringLiteral("it is a folder, not a file."));
        // Opening a pipe would wait for a writer for ever, and a device has no size.
        if (!S_ISREG(st.st_mode))
            throw FileFailure("read", path,
                              QStringLiteral("it is %1, not a regular file.").arg(KindOfNonFile(st.st_mode)));
    }

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileFailure("read", path, QStringLiteral("the file cannot be opened (%1).").arg(file.errorString()));
    if (file.size() == 0)
        throw FileFailure("read", path, QStringLiteral("the file is empty."));
    QImageIOHandler::Transformations applied;
    Decoded decoded = ReadImage(file, path, deep != nullptr, applied);
    // FITS keeps its description in its header.
    const FileDescription described =
        decoded.format == "fits" ? FileDescription() : DescriptionOf(file, applied, std::move(decoded.file));
    QImage image = Finished(std::move(decoded), described, path, deep, picture);
    if (description)
        *description = described;
    return image;
}

QImage LoadImageData(const QByteArray& data, const QString& name, FileDescription* description,
                     std::shared_ptr<DeepImage>* deep)
{
    if (data.isEmpty())
        throw FileFailure("read", name, QStringLiteral("the file is empty."));
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageIOHandler::Transformations applied;
    Decoded decoded = ReadImage(buffer, name, deep != nullptr, applied);
    const FileDescription described =
        decoded.format == "fits" ? FileDescription() : FileDescription::Read(data, applied);
    QImage image = Finished(std::move(decoded), described, name, deep);
    if (description)
        *description = described;
    return image;
}

QByteArray SaveFormatFor(const QString& path)
{
    const SaveFormat* format = SaveFormatOfSuffix(QFileInfo(path).suffix());
    return format ? format->WriterName() : QByteArray();
}

const SaveFormat& SaveFormatOfPath(const QString& path)
{
    const SaveFormat* format = SaveFormatOfSuffix(QFileInfo(path).suffix());
    if (!format) {
        QStringList names;
        for (const QString& suffix : SaveSuffixes())
            names << QLatin1Char('.') + suffix;
        throw QelException(QStringLiteral("Unsupported file type for \"%1\": the name must end in %2.")
                               .arg(QDir::toNativeSeparators(path), ListInWords(names, QStringLiteral("or")))
                               .toStdString());
    }
    return *format;
}

namespace {

// The file's own reason, or the system's when Qt has none.
QString WriteReason(const QFileDevice& file, int error)
{
    const QString qt = file.errorString();
    if (error != 0 && (qt.isEmpty() || qt == QLatin1String("Unknown error")))
        return SystemReason(error);
    return qt + QLatin1Char('.');
}

// QSaveFile would replace a device, pipe or socket with a regular file; a
// link to a regular file is written through.
void CheckSaveTarget(const QString& path)
{
    struct stat st { };
    if (stat(QFile::encodeName(path).constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            throw FileFailure("save", path,
                              QStringLiteral("it is %1, not a regular file.").arg(KindOfNonFile(st.st_mode)));
    } else if (errno == ELOOP) {
        throw FileFailure("save", path, QStringLiteral("there are too many levels of symbolic links."));
    }
}

// Small enough that a stop is seen within milliseconds even on a slow disk.
constexpr qint64 kWriteBlockBytes = 1 << 20;

// Past this a text is no caption but a payload, and is not written.
constexpr qsizetype kTextChars = 4 << 20;

// Whether the text under `key` is written into a file of `format`. The
// description's blocks that a PNG reader gives as text (XMP, raw EXIF and
// IPTC profiles) travel in the FileDescription, bounded, and in the
// format's own place. A JPEG keeps text as comments of "key: value", which
// Qt's writer would cut to fit: a text that does not fit is left out whole.
bool TextWritten(const QString& key, const QString& text, const QByteArray& format)
{
    if (key == QLatin1String("XML:com.adobe.xmp") || key.startsWith(QLatin1String("Raw profile type")))
        return false;
    if (format == "jpeg")
        return key.toUtf8().size() + 2 + text.toUtf8().size() <= 65530;
    return text.size() <= kTextChars;
}

// `image` with only the text that is written into `format`; its pixels are
// shared, not copied.
QImage WithWrittenText(const QImage& image, const QByteArray& format)
{
    const QStringList keys = image.textKeys();
    if (std::all_of(keys.begin(), keys.end(),
                    [&](const QString& key) { return TextWritten(key, image.text(key), format); }))
        return image;
    auto* pixels = new QImage(image);
    QImage bare(
        pixels->constBits(), pixels->width(), pixels->height(), pixels->bytesPerLine(), pixels->format(),
        [](void* held) { delete static_cast<QImage*>(held); }, pixels);
    bare.setColorTable(image.colorTable());
    bare.setDotsPerMeterX(image.dotsPerMeterX());
    bare.setDotsPerMeterY(image.dotsPerMeterY());
    bare.setOffset(image.offset());
    if (image.colorSpace().isValid())
        bare.setColorSpace(image.colorSpace());
    for (const QString& key : keys)
        if (TextWritten(key, image.text(key), format))
            bare.setText(key, image.text(key));
    return bare;
}

// Whether the writer of `format` writes `image` as grey: JPEG's takes any
// grey table, PNG's and TIFF's only the identity ramp.
bool WrittenAsGrey(const QImage& image, const QByteArray& format)
{
    if (image.format() == QImage::Format_Grayscale8 || image.format() == QImage::Format_Grayscale16)
        return true;
    if (image.format() != QImage::Format_Indexed8)
        return false;
    const QList<QRgb> table = image.colorTable();
    if (format == "jpeg")
        return std::all_of(table.begin(), table.end(), [](QRgb c) { return qIsGray(c); });
    return table == IdentityGreyPalette();
}

// The colour model of `image`'s profile ("GRAY", "RGB ", "CMYK", ...) when
// it has one, also when Qt could not use it.
QByteArray ProfileModel(const QImage& image) { return image.colorSpace().iccProfile().mid(16, 4); }

bool ProfileFits(const QImage& image, const QByteArray& format)
{
    const QByteArray profile = image.colorSpace().iccProfile();
    if (profile.isEmpty())
        return true;
    // Qt keeps the bytes of a profile it cannot read: one not even laid out
    // as a profile (its header giving its size and signature) describes
    // nothing, and exiv2 refuses a file holding it.
    if (profile.size() < 128 || qFromBigEndian<quint32>(profile.constData()) != (quint32)profile.size()
        || profile.mid(36, 4) != "acsp")
        return false;
    return ProfileModel(image) == (WrittenAsGrey(image, format) ? "GRAY" : "RGB ");
}

// `image` for the writer of `format`: without its profile where the profile
// does not describe the pixels written (an RGB one on grey, CMYK on RGB),
// as a view of the same pixels.
QImage WithFittingProfile(const QImage& image, const QByteArray& format)
{
    if (ProfileFits(image, format))
        return image;
    QImage view(image.constBits(), image.width(), image.height(), image.bytesPerLine(), image.format());
    if (view.isNull())
        throw std::bad_alloc();
    view.setColorTable(image.colorTable());
    view.setDotsPerMeterX(image.dotsPerMeterX());
    view.setDotsPerMeterY(image.dotsPerMeterY());
    view.setOffset(image.offset());
    for (const QString& key : image.textKeys())
        view.setText(key, image.text(key));
    return view;
}

// Qt's JPEG writer leaves out the profile of a grey image: `jpeg` with the
// grey profile of `image` put in after its JFIF header, in as many
// segments as it takes.
QByteArray WithGreyProfile(const QByteArray& jpeg, const QImage& image)
{
    if (!WrittenAsGrey(image, "jpeg") || ProfileModel(image) != "GRAY" || jpeg.contains("ICC_PROFILE"))
        return jpeg;
    const QByteArray profile = image.colorSpace().iccProfile();
    constexpr qsizetype kMostBytes = 65535 - 2 - 14;
    const qsizetype segments = (profile.size() + kMostBytes - 1) / kMostBytes;
    if (segments > 255)
        return jpeg;
    QByteArray inserted;
    for (qsizetype i = 0; i < segments; ++i) {
        const QByteArray part = profile.mid(i * kMostBytes, kMostBytes);
        const qsizetype length = 2 + 14 + part.size();
        inserted.append(char(0xff)).append(char(0xe2)).append(char(length >> 8)).append(char(length & 0xff));
        inserted.append("ICC_PROFILE", 12).append(char(i + 1)).append(char(segments)).append(part);
    }
    qsizetype at = 2;
    if (jpeg.size() >= 6 && (uchar)jpeg[2] == 0xff && (uchar)jpeg[3] == 0xe0)
        at = 4 + ((uchar)jpeg[4] << 8 | (uchar)jpeg[5]);
    if (at > jpeg.size())
        return jpeg;
    return jpeg.left(at) + inserted + jpeg.mid(at);
}

} // namespace

QByteArray EncodeImageFile(const QImage& source, const QString& path, const FileDescription& description,
                           QString* leftOut)
{
    const SaveFormat* saveFormat = &SaveFormatOfPath(path);
    const QByteArray format = saveFormat->WriterName();
    if (source.isNull())
        throw FileFailure("save", path, QStringLiteral("there is no image to save."));
    try {
        if (format == "fits") {
            try {
                return EncodeFits(source);
            } catch (const std::runtime_error& e) {
                throw FileFailure(
                    "save", path,
                    QStringLiteral("the image cannot be encoded as FITS (%1).").arg(QString::fromLocal8Bit(e.what())));
            }
        }
        const QImage image = WithWrittenText(source, format);
        // A profile travels only where it describes the pixels written.
        const QImage written = WithFittingProfile(image, format);
        // The same chunks and pixels as Qt's writer, deflated on all cores.
        if (format == "png")
            if (std::optional<QByteArray> png = EncodePng(written))
                return description.WrittenInto(*png, leftOut);
        // Made in memory: Qt's writers lose the reason of a failed write
        // ("Unknown error") or, for TIFF, the failure itself.
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, format);
        writer.setQuality(saveFormat->quality);
        if (!writer.write(written)) {
            QString reason;
            if (writer.error() != QImageWriter::UnknownError)
                reason = writer.errorString() + QLatin1Char('.');
            else if (format == "jpeg" && (image.width() > 65500 || image.height() > 65500))
                reason = QStringLiteral("JPEG holds at most 65500 pixels a side.");
            else
                reason =
                    QStringLiteral("the image cannot be encoded as %1.").arg(QString::fromLatin1(format.toUpper()));
            throw FileFailure("save", path, reason);
        }
        return description.WrittenInto(format == "jpeg" ? WithGreyProfile(bytes, written) : bytes, leftOut);
    } catch (const std::bad_alloc&) {
        throw FileFailure("save", path, QStringLiteral("there is not enough memory to encode the image."));
    }
}

namespace {

// The write through QSaveFile, which follows a link at `path` to its target.
bool WriteThroughLinks(const QByteArray& bytes, const QString& path, const std::function<bool()>& stopped)
{
    CheckSaveTarget(path);
    QSaveFile file(path);
    errno = 0;
    if (!file.open(QIODevice::WriteOnly))
        throw FileFailure("save", path, WriteReason(file, errno));
    for (qint64 done = 0; done < bytes.size();) {
        if (stopped && stopped()) {
            file.cancelWriting();
            return false;
        }
        const qint64 block = std::min(kWriteBlockBytes, bytes.size() - done);
        errno = 0;
        if (file.write(bytes.constData() + done, block) != block) {
            const QString reason = WriteReason(file, errno);
            file.cancelWriting();
            throw FileFailure("save", path, reason);
        }
        done += block;
    }
    if (stopped && stopped()) {
        file.cancelWriting();
        return false;
    }
    errno = 0;
    if (!file.commit())
        throw FileFailure("save", path, WriteReason(file, errno));
    return true;
}

bool IsLink(const QString& path)
{
    struct stat st { };
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

} // namespace

bool WriteImageFile(const QByteArray& bytes, const QString& path, const std::function<bool()>& stopped, LinkAtPath link)
{
    if (link == LinkAtPath::followed || !IsLink(path))
        return WriteThroughLinks(bytes, path, stopped);
    // The new file is made beside the link under a name of this process's
    // own, then takes the link's place in one rename; the link's target is
    // never opened.
    const QFileInfo info(path);
    const QString beside =
        info.dir().filePath(QStringLiteral(".%1.%2.new").arg(info.fileName()).arg(QCoreApplication::applicationPid()));
    if (!WriteThroughLinks(bytes, beside, stopped))
        return false;
    if (std::rename(QFile::encodeName(beside).constData(), QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        QFile::remove(beside);
        throw FileFailure("save", path, SystemReason(error));
    }
    return true;
}

void SaveImageFile(const QImage& image, const QString& path, const FileDescription& description)
{
    if (!SaveFormatFor(path).isEmpty() && !image.isNull())
        CheckSaveTarget(path); // before the work of encoding
    WriteImageFile(EncodeImageFile(image, path, description), path);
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

} // namespace Qel::Image::Variety
