#include "Metadata.h"

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

// exiv2 0.27 hands out its images as std::auto_ptr.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace Qel::Image::Variety {

struct FileDescription::Blocks {
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    Exiv2::IptcData iptc;
};

namespace {

// exiv2 0.27 is not safe for concurrent use (the XMP toolkit and its
// namespace registry are shared), and the batch reads and writes on
// different threads; the work is small beside decoding, so it is serialised.
std::mutex& Exiv2Mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::mutex xmpToolkitMutex;

void LockXmpToolkit(void*, bool lock)
{
    if (lock)
        xmpToolkitMutex.lock();
    else
        xmpToolkitMutex.unlock();
}

// Under Exiv2Mutex; false when exiv2 could not start (short of memory), and
// then it is not used. Its warnings about hostile files would reach standard
// error, where the batch command writes one line per failure. Nothing may be
// thrown out of call_once: glibc would then load its unwinder, and abort
// when there is no memory for it.
bool InitialiseExiv2()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        try {
            Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
            Exiv2::LogMsg::setHandler(nullptr);
            ready = Exiv2::XmpParser::initialize(LockXmpToolkit, nullptr);
        } catch (...) {
            ready = false;
        }
    });
    return ready;
}

bool HoldsDescriptions(int type)
{
    return type == Exiv2::ImageType::jpeg || type == Exiv2::ImageType::png || type == Exiv2::ImageType::tiff;
}

// Under Exiv2Mutex: the file in `bytes` with its description read; null
// when exiv2 could not start or the format holds no description.
Exiv2::Image::AutoPtr OpenDescribed(const QByteArray& bytes)
{
    if (!InitialiseExiv2())
        return Exiv2::Image::AutoPtr();
    Exiv2::Image::AutoPtr image =
        Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.constData()), (long)bytes.size());
    if (image.get() && !HoldsDescriptions(image->imageType()))
        image.reset();
    if (image.get())
        image->readMetadata();
    return image;
}

// The directories of the old file's other images (its thumbnail, further
// pages, SubIFDs): the new file holds one image, its own, and these would
// point at pixels it does not have.
bool OfAnotherImage(const std::string& group)
{
    return group == "Thumbnail" || group == "Image2" || group == "Image3" || group.rfind("SubImage", 0) == 0
           || group.rfind("SubThumb", 0) == 0;
}

// IFD0 entries that describe how the old file laid out its pixels, or that
// travel on their own (colour profile, XMP, IPTC): the new file has its own.
bool DescribesTheOldFile(const Exiv2::Exifdatum& d)
{
    if (OfAnotherImage(d.groupName()))
        return true;
    if (d.groupName() != "Image")
        return false;
    static constexpr std::array<std::uint16_t, 31> kLayoutTags = {
        0x00fe, 0x00ff, 0x0100, 0x0101, 0x0102, 0x0103, 0x0106, 0x0107, 0x010a, 0x0111, 0x0115,
        0x0116, 0x0117, 0x011c, 0x013d, 0x0140, 0x0142, 0x0143, 0x0144, 0x0145, 0x014a, 0x0152,
        0x0153, 0x015b, 0x0201, 0x0202, 0x0212, 0x02bc, 0x83bb, 0x8649, 0x8773};
    return std::find(kLayoutTags.begin(), kLayoutTags.end(), d.tag()) != kLayoutTags.end();
}

template <typename Data, typename Key> void SetWhereHeld(Data& data, const char* key, const std::string& value)
{
    const auto pos = data.findKey(Key(key));
    if (pos != data.end())
        pos->setValue(value);
}

template <typename Data, typename Key> void SwapValues(Data& data, const char* a, const char* b)
{
    const auto pa = data.findKey(Key(a));
    const auto pb = data.findKey(Key(b));
    if (pa != data.end() && pb != data.end()) {
        const std::string va = pa->toString(), vb = pb->toString();
        pa->setValue(vb);
        pb->setValue(va);
    }
}

// The orientation an EXIF Orientation tag of any integer type gives, as
// Qt's readers name it; none for a value out of range.
QImageIOHandler::Transformations OrientationIn(const Exiv2::ExifData& exif)
{
    const auto pos = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (pos == exif.end() || pos->count() != 1)
        return QImageIOHandler::TransformationNone;
    switch (pos->typeId()) {
    case Exiv2::unsignedByte:
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong:
    case Exiv2::signedShort:
    case Exiv2::signedLong: break;
    default: return QImageIOHandler::TransformationNone;
    }
    switch (pos->toLong()) {
    case 2: return QImageIOHandler::TransformationMirror;
    case 3: return QImageIOHandler::TransformationRotate180;
    case 4: return QImageIOHandler::TransformationFlip;
    case 5: return QImageIOHandler::TransformationFlipAndRotate90;
    case 6: return QImageIOHandler::TransformationRotate90;
    case 7: return QImageIOHandler::TransformationMirrorAndRotate90;
    case 8: return QImageIOHandler::TransformationRotate270;
    default: return QImageIOHandler::TransformationNone;
    }
}

// The pixels are written as the program shows them, turned by the loader
// where their file said so (and a reader did): they stand as they are, with
// their sides as they now are.
void DescribeAsShown(Exiv2::ExifData& exif, Exiv2::XmpData& xmp, QImageIOHandler::Transformations applied)
{
    SetWhereHeld<Exiv2::ExifData, Exiv2::ExifKey>(exif, "Exif.Image.Orientation", "1");
    SetWhereHeld<Exiv2::XmpData, Exiv2::XmpKey>(xmp, "Xmp.tiff.Orientation", "1");
    if (applied & QImageIOHandler::TransformationRotate90) {
        SwapValues<Exiv2::ExifData, Exiv2::ExifKey>(exif, "Exif.Photo.PixelXDimension", "Exif.Photo.PixelYDimension");
        SwapValues<Exiv2::XmpData, Exiv2::XmpKey>(xmp, "Xmp.exif.PixelXDimension", "Xmp.exif.PixelYDimension");
    }
}

// Dots per metre across and down.
struct Resolution {
    double x = 0, y = 0;
};

// The resolution a JPEG's JFIF header or a PNG's pHYs chunk states, as Qt's
// readers take it; none when the file states none or only an aspect ratio.
std::optional<Resolution> OwnResolution(const QByteArray& file, int type)
{
    const auto byte = [&](qsizetype at) { return at >= 0 && at < file.size() ? (std::uint32_t)(uchar)file[at] : 0u; };
    const auto big16 = [&](qsizetype at) { return byte(at) << 8 | byte(at + 1); };
    const auto big32 = [&](qsizetype at) { return big16(at) << 16 | big16(at + 2); };
    if (type == Exiv2::ImageType::jpeg) {
        // The segments before the first scan; the JFIF header comes first.
        for (qsizetype at = 2; at + 4 <= file.size() && byte(at) == 0xff;) {
            const std::uint32_t marker = byte(at + 1);
            if (marker == 0xff) {
                ++at;
                continue;
            }
            if (marker == 0xda || marker == 0xd9)
                break;
            const std::uint32_t length = big16(at + 2);
            if (marker == 0xe0 && length >= 16 && file.mid(at + 4, 5) == QByteArray("JFIF\0", 5)) {
                const std::uint32_t unit = byte(at + 11), x = big16(at + 12), y = big16(at + 14);
                if (x == 0 || y == 0 || (unit != 1 && unit != 2))
                    return std::nullopt;
                const double perMetre = unit == 1 ? 100 / 2.54 : 100;
                return Resolution{x * perMetre, y * perMetre};
            }
            at += 2 + length;
        }
    } else if (type == Exiv2::ImageType::png) {
        for (qsizetype at = 8; at + 12 <= file.size();) {
            const std::uint32_t length = big32(at);
            const QByteArray chunk = file.mid(at + 4, 4);
            if (chunk == "IDAT")
                break;
            if (chunk == "pHYs" && length == 9) {
                const std::uint32_t x = big32(at + 8), y = big32(at + 12);
                if (byte(at + 16) != 1 || x == 0 || y == 0 || x > INT_MAX || y > INT_MAX)
                    return std::nullopt;
                return Resolution{(double)x, (double)y};
            }
            at += 12 + (qsizetype)length;
        }
    }
    return std::nullopt;
}

constexpr std::array<const char*, 3> kResolutionKeys = {"Exif.Image.XResolution", "Exif.Image.YResolution",
                                                        "Exif.Image.ResolutionUnit"};

// The resolution the EXIF gives in inches or centimetres; none for another
// unit or a value no image has.
std::optional<Resolution> ExifResolution(const Exiv2::ExifData& exif)
{
    const auto value = [&](const char* key) {
        const auto pos = exif.findKey(Exiv2::ExifKey(key));
        return pos == exif.end() || pos->count() < 1 ? 0.0 : (double)pos->toFloat();
    };
    double x = value(kResolutionKeys[0]), y = value(kResolutionKeys[1]);
    if (!(x > 0))
        x = y;
    if (!(y > 0))
        y = x;
    const auto unit = exif.findKey(Exiv2::ExifKey(kResolutionKeys[2]));
    const long inches = 2, centimetres = 3;
    const long u = unit == exif.end() ? inches : unit->toLong();
    const double perMetre = u == inches ? 100 / 2.54 : u == centimetres ? 100 : 0;
    x *= perMetre;
    y *= perMetre;
    if (!(x >= 1 && y >= 1 && x <= 1e7 && y <= 1e7))
        return std::nullopt;
    return Resolution{x, y};
}

bool Agree(const Resolution& a, const Resolution& b)
{
    const auto near = [](double p, double q) { return std::abs(p - q) <= std::max(1.0, 1e-3 * p); };
    return near(a.x, b.x) && near(a.y, b.y);
}

} // namespace

FileDescription FileDescription::Read(const QByteArray& file, QImageIOHandler::Transformations applied)
{
    FileDescription description;
    // A description that cannot be read is no reason to refuse the picture.
    try {
        std::lock_guard lock(Exiv2Mutex());
        Exiv2::Image::AutoPtr image = OpenDescribed(file);
        if (!image.get())
            return description;
        auto blocks = std::make_shared<Blocks>();
        for (const Exiv2::Exifdatum& d : image->exifData())
            if (!DescribesTheOldFile(d))
                blocks->exif.add(d);
        blocks->xmp = image->xmpData();
        blocks->iptc = image->iptcData();
        // Qt's readers look for a SHORT in a JPEG's or TIFF's EXIF only.
        if (applied == QImageIOHandler::TransformationNone)
            applied = description.unapplied_ = OrientationIn(blocks->exif);
        DescribeAsShown(blocks->exif, blocks->xmp, applied);
        // A TIFF's resolution is its EXIF's, which Qt's reader takes.
        if (image->imageType() != Exiv2::ImageType::tiff) {
            const std::optional<Resolution> own = OwnResolution(file, image->imageType());
            const std::optional<Resolution> exif = ExifResolution(blocks->exif);
            if (exif && !own) {
                description.dotsPerMeterX_ = (int)std::lround(exif->x);
                description.dotsPerMeterY_ = (int)std::lround(exif->y);
            } else if (!(exif && own && Agree(*exif, *own))) {
                for (const char* key : kResolutionKeys) {
                    const auto pos = blocks->exif.findKey(Exiv2::ExifKey(key));
                    if (pos != blocks->exif.end())
                        blocks->exif.erase(pos);
                }
            }
        }
        if (!blocks->exif.empty() || !blocks->xmp.empty() || !blocks->iptc.empty())
            description.blocks_ = std::move(blocks);
    } catch (...) {
        description = FileDescription();
    }
    return description;
}

QByteArray FileDescription::WrittenInto(const QByteArray& encoded) const
{
    if (!blocks_)
        return encoded;
    // The picture matters more than its description: a file that exiv2
    // cannot write into is saved without it.
    try {
        std::lock_guard lock(Exiv2Mutex());
        // What the writer put there (colour profile, resolution, text, a
        // TIFF's own layout) is read so that it is written back.
        Exiv2::Image::AutoPtr image = OpenDescribed(encoded);
        if (!image.get())
            return encoded;
        if (image->supportsMetadata(Exiv2::mdExif)) {
            Exiv2::ExifData& exif = image->exifData();
            for (const Exiv2::Exifdatum& d : blocks_->exif) {
                const auto pos = exif.findKey(Exiv2::ExifKey(d.key()));
                if (pos != exif.end())
                    exif.erase(pos);
                exif.add(d);
            }
        }
        if (image->supportsMetadata(Exiv2::mdXmp))
            image->setXmpData(blocks_->xmp);
        if (image->supportsMetadata(Exiv2::mdIptc))
            image->setIptcData(blocks_->iptc);
        image->writeMetadata();

        Exiv2::BasicIo& io = image->io();
        if (io.open() != 0)
            return encoded;
        const long size = io.size();
        QByteArray written(size, Qt::Uninitialized);
        const long read = io.read(reinterpret_cast<Exiv2::byte*>(written.data()), size);
        io.close();
        if (size <= 0 || read != size)
            return encoded;
        return written;
    } catch (...) {
        return encoded;
    }
}

} // namespace Qel::Image::Variety
