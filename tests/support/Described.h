#pragma once

// Files that say something about themselves (EXIF, XMP, IPTC), made and read
// back with exiv2, the library the program keeps them with.

#include <QByteArray>
#include <QColorSpace>
#include <QFile>
#include <QImage>
#include <QString>

#include <exiv2/exiv2.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// What the tests look at in a file's description; empty strings for what it
// lacks.
struct SeenDescription {
    std::string artist, orientation, pixelWidth; // EXIF
    std::string creatorTool, xmpOrientation; // XMP
    std::string caption; // IPTC
    std::vector<std::string> keywords; // IPTC, repeated
    bool operator==(const SeenDescription&) const = default;
};

inline void PrintTo(const SeenDescription& d, std::ostream* os)
{
    *os << "{artist \"" << d.artist << "\", orientation \"" << d.orientation << "\", pixel width \"" << d.pixelWidth
        << "\", creator tool \"" << d.creatorTool << "\", XMP orientation \"" << d.xmpOrientation << "\", caption \""
        << d.caption << "\", " << d.keywords.size() << " keywords}";
}

// 6 x 4, every pixel different, in Adobe RGB: the pixels that Described's
// files carry.
inline QImage ProfiledImage()
{
    QImage image(6, 4, QImage::Format_RGB32);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            image.setPixel(x, y, qRgb(40 * x, 60 * y, 200 - 10 * x * y));
    image.setColorSpace(QColorSpace(QColorSpace::AdobeRgb));
    return image;
}

// The description Described gives, as read back from the program's output
// of the pixels as shown, turned (`turned`) or left as they were.
inline SeenDescription GivenDescription(bool turned)
{
    return {"Ada Example", "1", turned ? "4" : "6", "Spectrel fixture", "1", "A caption", {"first", "second"}};
}

// `encoded` (JPEG, PNG or TIFF bytes of a 6 x 4 image) with EXIF saying
// orientation 6 (turned clockwise) and an artist, XMP naming a creator tool
// with orientation 6, and IPTC with a caption and two keywords.
inline QByteArray Described(const QByteArray& encoded)
{
    auto image =
        Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(encoded.constData()), (long)encoded.size());
    image->readMetadata();
    image->exifData()["Exif.Image.Orientation"] = uint16_t(6);
    image->exifData()["Exif.Image.Artist"] = "Ada Example";
    image->exifData()["Exif.Photo.PixelXDimension"] = uint16_t(6);
    image->exifData()["Exif.Photo.PixelYDimension"] = uint16_t(4);
    image->xmpData()["Xmp.xmp.CreatorTool"] = "Spectrel fixture";
    image->xmpData()["Xmp.tiff.Orientation"] = "6";
    image->iptcData()["Iptc.Application2.Caption"] = "A caption";
    Exiv2::Iptcdatum first(Exiv2::IptcKey("Iptc.Application2.Keywords"));
    first.setValue("first");
    image->iptcData().add(first);
    Exiv2::Iptcdatum second(Exiv2::IptcKey("Iptc.Application2.Keywords"));
    second.setValue("second");
    image->iptcData().add(second);
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.open();
    Exiv2::DataBuf all = io.read(io.size());
    return QByteArray(reinterpret_cast<const char*>(all.pData_), (qsizetype)all.size_);
}

inline SeenDescription DescriptionIn(const QByteArray& bytes)
{
    SeenDescription seen;
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.constData()), (long)bytes.size());
    image->readMetadata();
    auto exif = [&](const char* key) {
        const auto pos = image->exifData().findKey(Exiv2::ExifKey(key));
        return pos == image->exifData().end() ? std::string() : pos->toString();
    };
    auto xmp = [&](const char* key) {
        const auto pos = image->xmpData().findKey(Exiv2::XmpKey(key));
        return pos == image->xmpData().end() ? std::string() : pos->toString();
    };
    seen.artist = exif("Exif.Image.Artist");
    seen.orientation = exif("Exif.Image.Orientation");
    seen.pixelWidth = exif("Exif.Photo.PixelXDimension");
    seen.creatorTool = xmp("Xmp.xmp.CreatorTool");
    seen.xmpOrientation = xmp("Xmp.tiff.Orientation");
    for (const Exiv2::Iptcdatum& d : image->iptcData()) {
        if (d.key() == "Iptc.Application2.Caption")
            seen.caption = d.toString();
        else if (d.key() == "Iptc.Application2.Keywords")
            seen.keywords.push_back(d.toString());
    }
    return seen;
}

inline SeenDescription DescriptionInFile(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return DescriptionIn(file.readAll());
}

#pragma GCC diagnostic pop
