#include "Metadata.h"

#include "common/AvailableMemory.h"

#include <exiv2/exiv2.hpp>
#include <zlib.h>

#include <QtEndian>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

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

// A memory failure thrown through exiv2 can leave a lock of its XMP toolkit
// taken, and the next call would wait for ever: after one, exiv2 is left
// alone for the rest of the process.
std::atomic<bool> exiv2Spent{false};

const QString kSpentNote =
    QStringLiteral("its description is left out: the library that keeps descriptions ran out of memory earlier.");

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
    if (exiv2Spent)
        return false;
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

// Past these a description costs more than it is worth: exiv2 holds several
// copies of each block (and a memory failure inside it is not safe), and its
// XMP toolkit takes time that grows with the square of the properties.
constexpr qsizetype kDescriptionBytes = 4 << 20;
constexpr int kXmpProperties = 10000;

// Up to `cap` + 1 bytes of the zlib stream in `data`: more than `cap` says
// that it holds more, without inflating all of a bomb.
QByteArray InflatedUpTo(const char* data, qsizetype n, qsizetype cap)
{
    z_stream z = {};
    if (inflateInit(&z) != Z_OK)
        throw std::bad_alloc();
    QByteArray out;
    char buffer[1 << 16];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = (uInt)n;
    int result = Z_OK;
    while (result == Z_OK && out.size() <= cap) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        result = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, (qsizetype)(sizeof buffer - z.avail_out));
        if (result == Z_BUF_ERROR || (result == Z_OK && z.avail_out != 0 && z.avail_in == 0))
            break;
    }
    inflateEnd(&z);
    return out.left(cap + 1);
}

// The properties an XMP packet holds, counted by its markup: each element
// and each attribute (namespace declarations too, which is near enough).
int XmpProperties(const QByteArray& packet)
{
    int count = 0;
    bool inTag = false;
    char quote = 0;
    for (qsizetype i = 0; i < packet.size(); ++i) {
        const char c = packet[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '<') {
            const char next = i + 1 < packet.size() ? packet[i + 1] : '/';
            inTag = next != '/' && next != '?' && next != '!';
            count += inTag;
        } else if (inTag && (c == '"' || c == '\'')) {
            quote = c;
        } else if (inTag && c == '=') {
            ++count;
        } else if (c == '>') {
            inTag = false;
        }
    }
    return count;
}

// The bytes of the hex dump in a PNG "Raw profile type" text: after its
// name and length lines.
QByteArray RawProfileBytes(const QByteArray& text)
{
    qsizetype at = 0;
    for (int line = 0; line < 3 && at >= 0; ++line)
        at = text.indexOf('\n', at) + (line < 2 ? 1 : 0);
    if (at < 0)
        return {};
    QByteArray hex = text.mid(at);
    hex.replace('\n', QByteArray()).replace(' ', QByteArray());
    return QByteArray::fromHex(hex);
}

// A block of the description inside the file, or (not `describes`) bytes
// that exiv2 need not see: a PNG's image data, profile and plain text, which
// it would inflate, bombs included.
struct Block {
    qsizetype from, to; // the bytes a copy for exiv2 leaves out (a TIFF's count: zeroed)
    qsizetype bytes; // its size as exiv2 would hold it (up to a little past the limit)
    bool xmp;
    QByteArray packet; // of an XMP block within the limit
    bool describes = true;
};

struct Scan {
    std::vector<Block> blocks;
    bool tiff = false;
};

void ScanPng(const QByteArray& f, Scan& s)
{
    for (qsizetype at = 8; at + 12 <= f.size();) {
        const qsizetype length = qFromBigEndian<quint32>(f.constData() + at);
        const QByteArray type = f.mid(at + 4, 4);
        const qsizetype data = at + 8, end = std::min(f.size(), data + length);
        if (length > f.size() || type == "IEND")
            return;
        const bool text = type == "tEXt" || type == "zTXt" || type == "iTXt";
        const QByteArray body = text || type == "eXIf" ? f.mid(data, end - data) : QByteArray();
        const qsizetype nul = text ? body.indexOf('\0') : -1;
        const QByteArray keyword = body.left(std::max<qsizetype>(nul, 0));
        const bool xmp = keyword == "XML:com.adobe.xmp" || keyword == "Raw profile type xmp";
        if (type == "eXIf" || xmp || keyword.startsWith("Raw profile type ")) {
            QByteArray content = body;
            if (type == "tEXt" && nul >= 0) {
                content = body.mid(nul + 1);
            } else if (type == "zTXt" && nul >= 0) {
                content = InflatedUpTo(body.constData() + nul + 2, std::max<qsizetype>(0, body.size() - nul - 2),
                                       kDescriptionBytes);
            } else if (type == "iTXt" && nul >= 0) {
                const qsizetype language = body.indexOf('\0', nul + 3);
                const qsizetype translated = language < 0 ? -1 : body.indexOf('\0', language + 1);
                const qsizetype start = translated < 0 ? body.size() : translated + 1;
                content = nul + 1 < body.size() && body[nul + 1] == 1
                              ? InflatedUpTo(body.constData() + start, body.size() - start, kDescriptionBytes)
                              : body.mid(start);
            }
            QByteArray packet;
            if (xmp && content.size() <= kDescriptionBytes)
                packet = keyword == "XML:com.adobe.xmp" ? content : RawProfileBytes(content);
            s.blocks.push_back({at, end + 4, std::max(content.size(), body.size()), xmp, packet});
        } else if (type != "IHDR") {
            s.blocks.push_back({at, std::min(f.size(), end + 4), 0, false, {}, false});
        }
        at = data + length + 4;
    }
}

void ScanJpeg(const QByteArray& f, Scan& s)
{
    static const QByteArray kXmp("http://ns.adobe.com/xap/1.0/\0", 29);
    for (qsizetype at = 2; at + 4 <= f.size();) {
        if ((uchar)f[at] != 0xff)
            return;
        const uchar marker = (uchar)f[at + 1];
        if (marker == 0xff) {
            ++at;
            continue;
        }
        if (marker == 0xda || marker == 0xd9)
            return;
        const qsizetype length = qFromBigEndian<quint16>(f.constData() + at + 2);
        const qsizetype end = std::min(f.size(), at + 2 + length);
        if ((marker >= 0xe1 && marker <= 0xef && marker != 0xe2) || marker == 0xfe) {
            const QByteArray body = f.mid(at + 4, end - at - 4);
            const bool xmp = marker == 0xe1 && body.startsWith(kXmp);
            s.blocks.push_back({at, end, body.size(), xmp, xmp ? body.mid(kXmp.size()) : QByteArray()});
        }
        at = at + 2 + length;
    }
}

void ScanTiff(const QByteArray& f, Scan& s)
{
    s.tiff = true;
    const bool little = f.startsWith("II");
    const auto get = [&](qsizetype at, int n) -> qint64 {
        if (at < 0 || at + n > f.size())
            return -1;
        const char* p = f.constData() + at;
        if (n == 2)
            return little ? qFromLittleEndian<quint16>(p) : qFromBigEndian<quint16>(p);
        return little ? qFromLittleEndian<quint32>(p) : qFromBigEndian<quint32>(p);
    };
    static constexpr std::array<int, 13> kTypeBytes = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    std::vector<qint64> directories{get(4, 4)};
    for (std::size_t d = 0; d < directories.size() && d < 2; ++d) {
        const qint64 ifd = directories[d];
        const qint64 entries = get(ifd, 2);
        for (qint64 i = 0; i < entries; ++i) {
            const qsizetype entry = ifd + 2 + 12 * i;
            const qint64 tag = get(entry, 2), type = get(entry + 2, 2), count = get(entry + 4, 4);
            if (count < 0)
                break;
            // The pixels' places grow with the image, not with its description.
            if (tag == 273 || tag == 279 || tag == 324 || tag == 325)
                continue;
            if (d == 0 && tag == 34665)
                directories.push_back(get(entry + 8, 4));
            const qint64 size = count * (type > 0 && type < 13 ? kTypeBytes[(std::size_t)type] : 1);
            const qint64 where = size <= 4 ? entry + 8 : get(entry + 8, 4);
            const qsizetype held = (qsizetype)std::clamp<qint64>(f.size() - where, 0, std::min<qint64>(size, f.size()));
            const bool xmp = d == 0 && tag == 700;
            s.blocks.push_back({entry + 4, entry + 8, held, xmp,
                                xmp && held <= kDescriptionBytes ? f.mid(where, held) : QByteArray()});
        }
    }
}

// What exiv2 may be given of `file` to read its description, and why part
// or all of it is left out. Nothing is given when the description beside
// the XMP is too large; the XMP alone is left out when it is.
struct Bounded {
    QByteArray file;
    QString leftOut;
};

QString Size(qsizetype bytes) { return QString::fromStdString(Qel::Common::ReadableSize((std::uint64_t)bytes)); }

Bounded BoundDescription(const QByteArray& file)
{
    Scan s;
    if (file.startsWith("\x89PNG"))
        ScanPng(file, s);
    else if (file.startsWith("\xff\xd8"))
        ScanJpeg(file, s);
    else if (file.startsWith("II*") || file.startsWith("MM\0*"))
        ScanTiff(file, s);
    qsizetype others = 0;
    bool xmpTooLarge = false;
    int properties = 0;
    for (const Block& b : s.blocks) {
        if (!b.xmp)
            others += b.bytes;
        else if (b.bytes > kDescriptionBytes)
            xmpTooLarge = true;
        else
            properties = std::max(properties, XmpProperties(b.packet));
    }
    if (others > kDescriptionBytes)
        return {{}, QStringLiteral("its description is left out: it is larger than %1.").arg(Size(kDescriptionBytes))};
    const bool xmpLeftOut = xmpTooLarge || properties > kXmpProperties;
    const auto hidden = [&](const Block& b) { return !b.describes || (b.xmp && xmpLeftOut); };
    if (std::none_of(s.blocks.begin(), s.blocks.end(), hidden))
        return {file, {}};
    QByteArray kept;
    if (s.tiff) {
        kept = file;
        for (const Block& b : s.blocks)
            if (hidden(b))
                std::fill(kept.begin() + b.from, kept.begin() + b.to, '\0');
    } else {
        qsizetype at = 0;
        for (const Block& b : s.blocks)
            if (hidden(b)) {
                kept.append(file.constData() + at, b.from - at);
                at = b.to;
            }
        kept.append(file.constData() + at, file.size() - at);
    }
    if (!xmpLeftOut)
        return {kept, {}};
    return {kept, xmpTooLarge
                      ? QStringLiteral("its XMP is left out: it is larger than %1.").arg(Size(kDescriptionBytes))
                      : QStringLiteral("its XMP is left out: it holds more than %1 properties.").arg(kXmpProperties)};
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

// An entry of a type TIFF does not define or of no values (a damaged one,
// say): libtiff calls a TIFF holding one damaged.
bool Sized(const Exiv2::Exifdatum& d)
{
    return d.typeId() >= Exiv2::unsignedByte && d.typeId() <= Exiv2::tiffIfd && d.count() > 0;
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
        if (exiv2Spent) {
            description.leftOut_ = kSpentNote;
            return description;
        }
        const Bounded bounded = BoundDescription(file);
        description.leftOut_ = bounded.leftOut;
        if (bounded.file.isEmpty())
            return description;
        std::lock_guard lock(Exiv2Mutex());
        Exiv2::Image::AutoPtr image = OpenDescribed(bounded.file);
        if (!image.get())
            return description;
        auto blocks = std::make_shared<Blocks>();
        for (const Exiv2::Exifdatum& d : image->exifData())
            if (!DescribesTheOldFile(d) && Sized(d))
                blocks->exif.add(d);
        // A thumbnail shows the old pixels, as the EXIF's did.
        for (const Exiv2::Xmpdatum& d : image->xmpData())
            if (d.key().rfind("Xmp.xmp.Thumbnails", 0) != 0)
                blocks->xmp.add(d);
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
    } catch (const Exiv2::AnyError&) {
        const QString leftOut = description.leftOut_;
        description = FileDescription();
        description.leftOut_ = leftOut;
    } catch (...) {
        exiv2Spent = true;
        description = FileDescription();
        description.leftOut_ = QStringLiteral("its description is left out: there is not enough memory to read it.");
    }
    return description;
}

QByteArray FileDescription::WrittenInto(const QByteArray& encoded, QString* leftOut) const
{
    if (!blocks_)
        return encoded;
    const auto without = [&](const QString& why) {
        if (leftOut)
            *leftOut = why;
        return encoded;
    };
    if (exiv2Spent)
        return without(kSpentNote);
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
    } catch (const Exiv2::AnyError& e) {
        return without(QStringLiteral("its description is left out: it cannot be written into this file (%1).")
                           .arg(QString::fromLocal8Bit(e.what()).simplified()));
    } catch (...) {
        exiv2Spent = true;
        return without(QStringLiteral("its description is left out: there is not enough memory to write it."));
    }
}

} // namespace Qel::Image::Variety
