// What a file says about itself (colour profile, EXIF, XMP, IPTC) survives a
// load and a save wherever the output's format can hold it.

#include "imaging_signal/Metadata.h"
#include "imaging_signal/Variety.h"

#include "Described.h"
#include "EncodedImage.h"
#include "TestFiles.h"

#include <QColorSpace>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

namespace Variety = Qel::Image::Variety;

// Pixels alone: QImage's == also compares the colour profiles.
bool SamePixels(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return false;
    const QImage x = a.convertToFormat(QImage::Format_ARGB32), y = b.convertToFormat(QImage::Format_ARGB32);
    for (int row = 0; row < x.height(); ++row)
        if (std::memcmp(x.constScanLine(row), y.constScanLine(row), (size_t)x.width() * 4) != 0)
            return false;
    return true;
}

class DescriptionTest : public testing::Test {
protected:
    QString Path(const QString& name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

struct RoundTrip {
    const char* input; // Qt's format name
    const char* output; // extension
    bool turned; // Qt's reader applies the orientation of this input
    bool holds; // the output's format holds EXIF, XMP, IPTC and a profile
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.input << " to " << c.output; }

class RoundTripTest : public DescriptionTest, public testing::WithParamInterface<RoundTrip> { };

TEST_P(RoundTripTest, KeepsWhatTheFormatHoldsWithTheOrientationNormal)
{
    const RoundTrip& c = GetParam();
    const QString input = Path(QStringLiteral("in.") + c.input);
    ASSERT_NO_FATAL_FAILURE(WriteFile(input, Described(Encoded(ProfiledImage(), c.input))));

    Variety::FileDescription description;
    const QImage loaded = Variety::LoadImageFile(input, &description);
    ASSERT_FALSE(description.IsEmpty());
    EXPECT_EQ(loaded.size(), c.turned ? QSize(4, 6) : QSize(6, 4));
    EXPECT_EQ(loaded.colorSpace(), QColorSpace(QColorSpace::AdobeRgb)) << "the profile is kept when the picture turns";

    QFile::remove(input); // the description was read at load
    const QString output = Path(QStringLiteral("out.") + c.output);
    Variety::SaveImageFile(loaded, output, description);

    const QImage saved = Variety::LoadImageFile(output);
    const QImage bare = Variety::LoadImageData(Variety::EncodeImageFile(loaded, output), QStringLiteral("bare"));
    EXPECT_TRUE(SamePixels(saved, bare)) << "the description changes no pixel";
    EXPECT_EQ(saved.colorSpace(), bare.colorSpace());
    if (QString::fromLatin1(c.output) == QLatin1String("png")) {
        QProcess check;
        check.start("pngcheck", {"-q", output});
        ASSERT_TRUE(check.waitForFinished(30000)) << "pngcheck is missing (./run installs it)";
        EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();
    }
    if (c.holds) {
        EXPECT_EQ(DescriptionInFile(output), GivenDescription(c.turned));
        EXPECT_EQ(saved.colorSpace(), QColorSpace(QColorSpace::AdobeRgb));
    } else {
        QFile file(output);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), Variety::EncodeImageFile(loaded, output)) << "pixels alone";
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTripTest,
                         testing::Values(RoundTrip{"jpeg", "jpg", true, true}, RoundTrip{"jpeg", "png", true, true},
                                         RoundTrip{"jpeg", "tif", true, true}, RoundTrip{"jpeg", "bmp", true, false},
                                         RoundTrip{"png", "jpg", false, true}, RoundTrip{"png", "png", false, true},
                                         RoundTrip{"png", "tif", false, true}, RoundTrip{"png", "bmp", false, false},
                                         RoundTrip{"tiff", "jpg", true, true}, RoundTrip{"tiff", "png", true, true},
                                         RoundTrip{"tiff", "tif", true, true}, RoundTrip{"tiff", "bmp", true, false}),
                         [](const auto& info) { return std::string(info.param.input) + "To" + info.param.output; });

class OrientationTest : public DescriptionTest, public testing::WithParamInterface<QImageIOHandler::Transformation> { };

TEST_P(OrientationTest, TurnsAsQtsReaderAndKeepsTheProfile)
{
    const QString path = Path(QStringLiteral("turned.tif"));
    QImageWriter writer(path, "tiff");
    writer.setTransformation(GetParam());
    ASSERT_TRUE(writer.write(ProfiledImage()));

    QImageReader reader(path, "tiff");
    reader.setAutoTransform(true);
    const QImage expected = Variety::ToHandledFormat(reader.read());
    const QImage loaded = Variety::LoadImageFile(path);
    EXPECT_TRUE(SamePixels(loaded, expected));
    EXPECT_EQ(loaded.colorSpace(), QColorSpace(QColorSpace::AdobeRgb));
}

INSTANTIATE_TEST_SUITE_P(All, OrientationTest,
                         testing::Values(QImageIOHandler::TransformationNone, QImageIOHandler::TransformationMirror,
                                         QImageIOHandler::TransformationFlip, QImageIOHandler::TransformationRotate180,
                                         QImageIOHandler::TransformationRotate90,
                                         QImageIOHandler::TransformationMirrorAndRotate90,
                                         QImageIOHandler::TransformationFlipAndRotate90,
                                         QImageIOHandler::TransformationRotate270));

// A JPEG made by Qt with `segment` (marker and content) put after its start.
QByteArray JpegWithSegment(char marker, const QByteArray& content)
{
    const QByteArray jpeg = Encoded(ProfiledImage(), "jpeg");
    QByteArray segment;
    segment.append(char(0xff)).append(marker);
    const int length = (int)content.size() + 2;
    segment.append(char(length >> 8)).append(char(length & 255)).append(content);
    return jpeg.left(2) + segment + jpeg.mid(2);
}

struct Damage {
    const char* label;
    QByteArray (*file)();
};

void PrintTo(const Damage& c, std::ostream* os) { *os << c.label; }

class DamagedDescriptionTest : public DescriptionTest, public testing::WithParamInterface<Damage> { };

TEST_P(DamagedDescriptionTest, StillLoadsAndSaves)
{
    const QString input = Path(QStringLiteral("damaged.jpg"));
    const QByteArray bytes = GetParam().file();
    ASSERT_NO_FATAL_FAILURE(WriteFile(input, bytes));

    Variety::FileDescription description;
    const QImage loaded = Variety::LoadImageFile(input, &description);
    const QImage undamaged = Variety::LoadImageData(Encoded(ProfiledImage(), "jpeg"), QStringLiteral("undamaged"));
    EXPECT_TRUE(SamePixels(loaded, undamaged));
    for (const char* extension : {"jpg", "png", "tif"}) {
        const QString output = Path(QStringLiteral("out.") + extension);
        Variety::SaveImageFile(loaded, output, description);
        EXPECT_EQ(Variety::LoadImageFile(output).size(), loaded.size()) << extension;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, DamagedDescriptionTest,
    testing::Values(
        Damage{"ExifPointingOutside",
               [] { return JpegWithSegment(char(0xe1), QByteArray("Exif\0\0II*\0\xf0\xff\xff\x7f\x05\x00", 16)); }},
        Damage{"ExifEntriesCut",
               [] {
                   return JpegWithSegment(char(0xe1), QByteArray("Exif\0\0II*\0\x08\0\0\0\x40\x00\x12\x01\x03\0", 20));
               }},
        Damage{
            "XmpNotXml",
            [] { return JpegWithSegment(char(0xe1), QByteArray("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta <<", 43)); }},
        Damage{"IptcCut",
               [] {
                   // A resource that claims 64 KiB and holds two bytes.
                   return JpegWithSegment(char(0xed), QByteArray("Photoshop 3.0\0"
                                                                 "8BIM\x04\x04\0\0\0\0\xff\xff\x1c\x02",
                                                                 28));
               }},
        Damage{"WholeDescriptionGarbage",
               [] {
                   const QByteArray good = Described(Encoded(ProfiledImage(), "jpeg"));
                   QByteArray bad = good;
                   // Everything between the start and the first scan scrambled
                   // except the markers and lengths the decoder needs.
                   const int exif = (int)bad.indexOf("Exif");
                   for (int i = exif + 10; i < exif + 60 && i < bad.size(); ++i)
                       bad[i] = char(0xa5 ^ i);
                   return bad;
               }}),
    [](const auto& info) { return std::string(info.param.label); });

// An XMP packet naming the fixture's creator tool after `properties`
// others, the first `padding` bytes long.
QByteArray XmpPacket(int properties, int padding)
{
    QByteArray body;
    for (int i = 0; i < properties; ++i)
        body += "<xmp:P" + QByteArray::number(i) + ">v</xmp:P" + QByteArray::number(i) + ">";
    body += "<xmp:Padding>" + QByteArray(padding, 'x') + "</xmp:Padding>";
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
           "xmp:CreatorTool=\"Spectrel fixture\">"
           + body + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

// `encoded` with Described's EXIF and `packet` as its XMP, as it stands.
QByteArray WithXmpPacket(const QByteArray& encoded, const QByteArray& packet)
{
    const QByteArray described = Described(encoded);
    auto image =
        Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(described.constData()), (long)described.size());
    image->readMetadata();
    image->setXmpPacket(packet.toStdString());
    image->writeXmpFromPacket(true);
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.open();
    Exiv2::DataBuf all = io.read(io.size());
    return QByteArray(reinterpret_cast<const char*>(all.pData_), (qsizetype)all.size_);
}

struct Oversized {
    const char* label;
    const char* format;
    int properties, padding;
};

void PrintTo(const Oversized& c, std::ostream* os) { *os << c.label; }

class OversizedXmpTest : public DescriptionTest, public testing::WithParamInterface<Oversized> { };

// An XMP that would cost the reader too much memory or time (its toolkit's
// time grows with the square of the properties) is left out with a note;
// the rest of the description stays.
TEST_P(OversizedXmpTest, IsLeftOutAndTheRestKept)
{
    const Oversized& c = GetParam();
    const QByteArray file = WithXmpPacket(Encoded(ProfiledImage(), c.format), XmpPacket(c.properties, c.padding));
    Variety::FileDescription description;
    const QImage loaded = Variety::LoadImageData(file, QStringLiteral("in"), &description);
    EXPECT_NE(description.LeftOut().indexOf(QLatin1String("XMP")), -1) << description.LeftOut().toStdString();
    const QString output = Path(QStringLiteral("out.png"));
    Variety::SaveImageFile(loaded, output, description);
    const SeenDescription seen = DescriptionInFile(output);
    EXPECT_EQ(seen.creatorTool, "");
    EXPECT_EQ(seen.artist, "Ada Example");
    EXPECT_EQ(seen.caption, "A caption");
    EXPECT_LT(ReadFile(output).size(), 1 << 20);
}

INSTANTIATE_TEST_SUITE_P(Cases, OversizedXmpTest,
                         testing::Values(Oversized{"PngLarge", "png", 0, 5 << 20},
                                         Oversized{"PngManyProperties", "png", 20000, 0},
                                         Oversized{"TiffLarge", "tiff", 0, 5 << 20},
                                         Oversized{"TiffManyProperties", "tiff", 20000, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(DescriptionTest, XmpWithinTheBoundsIsKept)
{
    const QByteArray file = WithXmpPacket(Encoded(ProfiledImage(), "png"), XmpPacket(2000, 1 << 20));
    Variety::FileDescription description;
    const QImage loaded = Variety::LoadImageData(file, QStringLiteral("in"), &description);
    EXPECT_EQ(description.LeftOut(), QString());
    const QString output = Path(QStringLiteral("out.png"));
    Variety::SaveImageFile(loaded, output, description);
    EXPECT_EQ(DescriptionInFile(output).creatorTool, "Spectrel fixture");
}

class XmpThumbnailTest : public DescriptionTest, public testing::WithParamInterface<const char*> { };

// The XMP's thumbnail shows the old pixels: it goes, as the EXIF's does.
TEST_P(XmpThumbnailTest, IsLeftOut)
{
    const QByteArray thumbnail =
        "<xmp:Thumbnails xmlns:xmpGImg=\"http://ns.adobe.com/xap/1.0/g/img/\"><rdf:Alt><rdf:li "
        "rdf:parseType=\"Resource\"><xmpGImg:format>JPEG</xmpGImg:format><xmpGImg:width>6</xmpGImg:width>"
        "<xmpGImg:image>/9j/4AAQSkZJRgABAQ</xmpGImg:image></rdf:li></rdf:Alt></xmp:Thumbnails>";
    QByteArray packet = XmpPacket(0, 0);
    packet.insert(packet.indexOf("<xmp:Padding>"), thumbnail);
    const QByteArray file = WithXmpPacket(Encoded(ProfiledImage(), "png"), packet);
    Variety::FileDescription description;
    const QImage loaded = Variety::LoadImageData(file, QStringLiteral("in"), &description);
    const QString output = Path(QStringLiteral("out.") + GetParam());
    Variety::SaveImageFile(loaded, output, description);

    const QByteArray written = ReadFile(output);
    auto image =
        Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(written.constData()), (long)written.size());
    image->readMetadata();
    EXPECT_EQ(DescriptionIn(written).creatorTool, "Spectrel fixture");
    for (const Exiv2::Xmpdatum& d : image->xmpData())
        EXPECT_EQ(d.key().find("Thumbnails"), std::string::npos) << d.key();
}

INSTANTIATE_TEST_SUITE_P(Formats, XmpThumbnailTest, testing::Values("jpg", "png", "tif"));

// The comment segments of a JPEG, before its first scan.
QList<QByteArray> JpegComments(const QByteArray& jpeg)
{
    QList<QByteArray> comments;
    for (qsizetype at = 2; at + 4 <= jpeg.size() && (uchar)jpeg[at + 1] != 0xda;) {
        const qsizetype length = (uchar)jpeg[at + 2] * 256 + (uchar)jpeg[at + 3];
        if ((uchar)jpeg[at + 1] == 0xfe)
            comments << jpeg.mid(at + 4, length - 2);
        at += 2 + length;
    }
    return comments;
}

// A PNG's text becomes JPEG comments only where it is a text: its XMP and
// raw profiles are description blocks, and a text too long for a comment is
// left out rather than cut.
TEST_F(DescriptionTest, PngTextBecomesWholeJpegCommentsOnly)
{
    QImage image = ProfiledImage();
    image.setText("Title", "A title");
    image.setText("Raw profile type exif", "\nexif\n      26\n4d4d002a00000008000101120003000000010006000000000000\n");
    image.setText("XML:com.adobe.xmp", QString::fromLatin1(XmpPacket(0, 70000)));
    image.setText("Comment", QString(70000, QLatin1Char('c')));
    Variety::FileDescription description;
    const QImage loaded = Variety::LoadImageData(Encoded(image, "png"), QStringLiteral("in"), &description);
    const QString output = Path(QStringLiteral("out.jpg"));
    Variety::SaveImageFile(loaded, output, description);
    EXPECT_EQ(JpegComments(ReadFile(output)), QList<QByteArray>{"Title: A title"});
}

TEST_F(DescriptionTest, OtherBytesGiveNone)
{
    const auto none = QImageIOHandler::TransformationNone;
    EXPECT_TRUE(Variety::FileDescription::Read(QByteArray("not an image"), none).IsEmpty());
    EXPECT_TRUE(Variety::FileDescription::Read(Encoded(ProfiledImage(), "bmp"), none).IsEmpty());
    EXPECT_TRUE(Variety::FileDescription::Read(Encoded(ProfiledImage(), "png"), none).IsEmpty()) << "a profile alone";
}

} // namespace
