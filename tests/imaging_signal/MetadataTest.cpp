// What a file says about itself (colour profile, EXIF, XMP, IPTC) survives a
// load and a save wherever the output's format can hold it.

#include "imaging_signal/Metadata.h"
#include "imaging_signal/Variety.h"

#include "Described.h"
#include "EncodedImage.h"
#include "TestFiles.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTransform>
#include <QtEndian>

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace Variety = Qel::Image::Variety;

// Pixels alone: QImage's == also compares the colour profiles.
bool SamePixels(const QImage& a, const QImage& b)
{
    // Images of different sizes count as different straight away. The row loop below relies on
    // this, since it reads rows of `y` by the height and width of `x`.
    if (a.size() != b.size())
        return false;
    // Both sides go to one format of four bytes a pixel, so pictures stored differently can still
    // match. It also means a row of `width * 4` bytes holds no padding, whose content would be
    // arbitrary and could upset memcmp.
    const QImage x = a.convertToFormat(QImage::Format_ARGB32), y = b.convertToFormat(QImage::Format_ARGB32);
    for (int row = 0; row < x.height(); ++row)
        if (std::memcmp(x.constScanLine(row), y.constScanLine(row), (size_t)x.width() * 4) != 0)
            return false;
    return true;
}

// Each test gets a fresh directory, deleted with its files when the fixture goes. That is why
// tests and parameter cases can reuse names such as "out.png" without seeing one another's output.
class DescriptionTest : public testing::Test {
protected:
    QString Path(const QString& name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

// One pair of formats with what is expected of it. `turned` picks both the expected size and the
// expected description, and `holds` picks between comparing the description and comparing the
// whole file with a bare encoding.
struct RoundTrip {
    const char* input; // Qt's format name
    const char* output; // extension
    bool turned; // the loader applies the orientation of this input
    bool holds; // the output's format holds EXIF, XMP, IPTC and a profile
};

// GoogleTest finds this overload by the argument's type and uses it to show the parameter in
// messages. Without it the struct would be printed as raw bytes.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.input << " to " << c.output; }

class RoundTripTest : public DescriptionTest, public testing::WithParamInterface<RoundTrip> { };

TEST_P(RoundTripTest, KeepsWhatTheFormatHoldsWithTheOrientationNormal)
{
    const RoundTrip& c = GetParam();
    const QString input = Path(QStringLiteral("in.") + c.input);
    // An ASSERT inside a helper only returns from that helper. This macro makes such a failure end
    // the test too, so nothing below runs on a file that was not written.
    ASSERT_NO_FATAL_FAILURE(WriteFile(input, Described(Encoded(ProfiledImage(), c.input))));

    Variety::FileDescription description;
    const QImage loaded = Variety::LoadImageFile(input, &description);
    ASSERT_FALSE(description.IsEmpty());
    // A quarter turn swaps width and height, so the 6 by 4 picture loads as 4 by 6 when its
    // orientation was applied.
    EXPECT_EQ(loaded.size(), c.turned ? QSize(4, 6) : QSize(6, 4));
    EXPECT_EQ(loaded.colorSpace(), QColorSpace(QColorSpace::AdobeRgb)) << "the profile is kept when the picture turns";

    QFile::remove(input); // the description was read at load
    const QString output = Path(QStringLiteral("out.") + c.output);
    Variety::SaveImageFile(loaded, output, description);

    const QImage saved = Variety::LoadImageFile(output);
    // The reference is the same picture encoded without a description and decoded again, not
    // `loaded` itself. JPEG changes pixels by its own compression, so only two files that went
    // through the same encoder can be expected to match exactly.
    const QImage bare = Variety::LoadImageData(Variety::EncodeImageFile(loaded, output), QStringLiteral("bare"));
    EXPECT_TRUE(SamePixels(saved, bare)) << "the description changes no pixel";
    // The profile is compared with the bare file's as well, so the check also holds for BMP, for
    // which no particular profile is demanded below.
    EXPECT_EQ(saved.colorSpace(), bare.colorSpace());
    if (QString::fromLatin1(c.output) == QLatin1String("png")) {
        QProcess check;
        check.start("pngcheck", {"-q", output});
        // waitForFinished also returns false when the program could not be started, so a missing
        // tool stops the test here instead of leaving a meaningless exit code to be compared.
        ASSERT_TRUE(check.waitForFinished(30000)) << "pngcheck is missing (./run installs it)";
        EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();
    }
    if (c.holds) {
        // The expected description depends on `turned`: once the loader has turned the pixels, the
        // saved orientation has to be the normal one, or a viewer would turn the picture a second
        // time.
        EXPECT_EQ(DescriptionInFile(output), GivenDescription(c.turned));
        EXPECT_EQ(saved.colorSpace(), QColorSpace(QColorSpace::AdobeRgb));
    } else {
        QFile file(output);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // For a format that holds no description the saved file must equal the plain encoding byte
        // for byte, so nothing may be appended or slipped in.
        EXPECT_EQ(file.readAll(), Variety::EncodeImageFile(loaded, output)) << "pixels alone";
    }
}

// Three input formats against four output extensions, twelve cases; only the BMP outputs have
// `holds` false. The lambda builds test names such as "jpegTojpg", using letters alone because
// GoogleTest accepts no spaces or punctuation there.
INSTANTIATE_TEST_SUITE_P(Formats, RoundTripTest,
                         testing::Values(RoundTrip{"jpeg", "jpg", true, true}, RoundTrip{"jpeg", "png", true, true},
                                         RoundTrip{"jpeg", "tif", true, true}, RoundTrip{"jpeg", "bmp", true, false},
                                         RoundTrip{"png", "jpg", true, true}, RoundTrip{"png", "png", true, true},
                                         RoundTrip{"png", "tif", true, true}, RoundTrip{"png", "bmp", true, false},
                                         RoundTrip{"tiff", "jpg", true, true}, RoundTrip{"tiff", "png", true, true},
                                         RoundTrip{"tiff", "tif", true, true}, RoundTrip{"tiff", "bmp", true, false}),
                         [](const auto& info) { return std::string(info.param.input) + "To" + info.param.output; });

class OrientationTest : public DescriptionTest, public testing::WithParamInterface<QImageIOHandler::Transformation> { };

TEST_P(OrientationTest, TurnsAsQtsReaderAndKeepsTheProfile)
{
    const QString path = Path(QStringLiteral("turned.tif"));
    QImageWriter writer(path, "tiff");
    // The TIFF writer records the transformation as an orientation tag and leaves the pixel data
    // as given, so the reader and the loader below both have turning left to do.
    writer.setTransformation(GetParam());
    ASSERT_TRUE(writer.write(ProfiledImage()));

    QImageReader reader(path, "tiff");
    // QImageReader ignores the orientation unless asked. With this set, Qt's own result becomes
    // the reference; it then passes through ToHandledFormat before the comparison.
    reader.setAutoTransform(true);
    const QImage expected = Variety::ToHandledFormat(reader.read());
    const QImage loaded = Variety::LoadImageFile(path);
    EXPECT_TRUE(SamePixels(loaded, expected));
    EXPECT_EQ(loaded.colorSpace(), QColorSpace(QColorSpace::AdobeRgb));
}

// All eight orientations a file can state. The last four include a quarter turn and therefore swap
// width and height, which SamePixels notices first through its size check.
INSTANTIATE_TEST_SUITE_P(All, OrientationTest,
                         testing::Values(QImageIOHandler::TransformationNone, QImageIOHandler::TransformationMirror,
                                         QImageIOHandler::TransformationFlip, QImageIOHandler::TransformationRotate180,
                                         QImageIOHandler::TransformationRotate90,
                                         QImageIOHandler::TransformationMirrorAndRotate90,
                                         QImageIOHandler::TransformationFlipAndRotate90,
                                         QImageIOHandler::TransformationRotate270));

// `jpeg` (by default one made by Qt of ProfiledImage) with `segment` (marker
// and content) put after its start.
QByteArray JpegWithSegment(char marker, const QByteArray& content, QByteArray jpeg = {})
{
    if (jpeg.isEmpty())
        jpeg = Encoded(ProfiledImage(), "jpeg");
    QByteArray segment;
    segment.append(char(0xff)).append(marker);
    // A JPEG segment's length counts its own two bytes but not the two marker bytes. Content of 16
    // bytes gives 18, written high byte first as 00 12. The field has 16 bits, so content may be
    // at most 65533 bytes.
    const int length = (int)content.size() + 2;
    segment.append(char(length >> 8)).append(char(length & 255)).append(content);
    // The first two bytes are the start-of-image marker, which has to stay first. The new segment
    // therefore comes before the segments the encoder wrote, including its JFIF header.
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// The bytes come from a function rather than a stored array, so they are built when a case runs
// and not while the suite is being registered at program start.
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
    // The reference is the same JPEG without the broken segment. Both hold identical compressed
    // data, so the decoded pixels can be compared exactly even though JPEG is lossy.
    const QImage undamaged = Variety::LoadImageData(Encoded(ProfiledImage(), "jpeg"), QStringLiteral("undamaged"));
    EXPECT_TRUE(SamePixels(loaded, undamaged));
    for (const char* extension : {"jpg", "png", "tif"}) {
        const QString output = Path(QStringLiteral("out.") + extension);
        Variety::SaveImageFile(loaded, output, description);
        // Only the size is compared here, because the JPEG output has been compressed a second
        // time and its pixels may differ slightly.
        EXPECT_EQ(Variety::LoadImageFile(output).size(), loaded.size()) << extension;
    }
}

// The literals contain zero bytes, so each is given an explicit length; the one-argument
// constructor would stop at the first zero. In the first case the header's directory offset is
// 0x7ffffff0, far beyond the end of the 16 bytes given.
INSTANTIATE_TEST_SUITE_P(
    Blocks, DamagedDescriptionTest,
    testing::Values(
        Damage{"ExifPointingOutside",
               [] { return JpegWithSegment(char(0xe1), QByteArray("Exif\0\0II*\0\xf0\xff\xff\x7f\x05\x00", 16)); }},
        Damage{"ExifEntriesCut",
               [] {
                   // The directory at offset 8 claims 0x40, that is 64, entries, but the bytes end
                   // four bytes into the first one, after its tag 0x0112 and type 3. A reader that
                   // trusts the count would run past the end.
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
        // An IFD0 entry of type 0, which no TIFF reader can size: libtiff
        // calls a TIFF carrying it damaged.
        Damage{"ExifEntryOfNoType",
               [] {
                   // The 32 bytes are the 6-byte prefix, an 8-byte TIFF header, the entry count 1,
                   // one 12-byte entry (tag 0x0080, type 0, count 2, value "ab" padded to four
                   // bytes) and a next-directory offset of 0. Apart from the type, the structure
                   // is well formed.
                   return JpegWithSegment(char(0xe1), QByteArray("Exif\0\0II*\0\x08\0\0\0\x01\0\x80\0\0\0\x02\0\0\0"
                                                                 "ab\0\0\0\0\0\0",
                                                                 32));
               }},
        Damage{"WholeDescriptionGarbage",
               [] {
                   const QByteArray good = Described(Encoded(ProfiledImage(), "jpeg"));
                   QByteArray bad = good;
                   // Everything between the start and the first scan scrambled
                   // except the markers and lengths the decoder needs.
                   const int exif = (int)bad.indexOf("Exif");
                   // Starting 10 bytes after "Exif" skips the 6-byte prefix and the TIFF byte
                   // order and magic, so the block is still recognised and the damage is met
                   // inside it. Up to 50 bytes change, and mixing in the index makes the garbage
                   // vary by position yet stay the same on each run.
                   for (int i = exif + 10; i < exif + 60 && i < bad.size(); ++i)
                       bad[i] = char(0xa5 ^ i);
                   return bad;
               }}),
    [](const auto& info) { return std::string(info.param.label); });

// An XMP packet naming the fixture's creator tool after `properties`
// others, the first `padding` bytes long.
QByteArray XmpPacket(int properties, int padding)
{
    // The numbered properties come first and the padding element last, so XmpPacket(2, 3) has P0,
    // P1 and then "xxx". The padding element is present even at length 0, and the thumbnail test
    // uses it as its place to insert. The creator tool is an attribute of the enclosing element,
    // so it doesn't depend on the body.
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
    // The metadata must be read before anything is changed: writeMetadata writes out the set held
    // in memory, so the EXIF and IPTC put in by Described would otherwise be lost.
    image->readMetadata();
    image->setXmpPacket(packet.toStdString());
    // Tells exiv2 to write the packet's text as given. Without it exiv2 would serialise its own
    // parsed copy, and the size and layout a test asked for would not reach the file.
    image->writeXmpFromPacket(true);
    image->writeMetadata();
    // The image was opened from memory, so the rewritten file exists only in its io object. That
    // has to be opened again after writing and read in full.
    Exiv2::BasicIo& io = image->io();
    io.open();
    Exiv2::DataBuf all = io.read(io.size());
    // Copies the bytes, since the buffer that exiv2 returned is freed when this function ends.
    return QByteArray(reinterpret_cast<const char*>(all.pData_), (qsizetype)all.size_);
}

void PutLittleEndian(QByteArray& out, quint32 v, int bytes)
{
    // Writes the lowest byte first: 0x0112 in two bytes becomes 12 01. `bytes` may be at most 4,
    // the width of the value.
    for (int i = 0; i < bytes; ++i)
        out.append(char((v >> (8 * i)) & 0xff));
}

// A little-endian TIFF of grey images, one strip each, of `sizes`; its first
// directory also names the artist "Ada". The other images follow the first
// as further pages or, with `asSubIfds`, hang from it as SubIFDs.
QByteArray GreyTiff(const std::vector<QSize>& sizes, bool asSubIfds)
{
    // The layout is the 8-byte header, the strips, an optional array of SubIFD offsets, then the
    // directories. The header's last four bytes are filled in once the first directory's place is
    // known. For 6x4 and 3x2 as SubIFDs the strips lie at 8 and 32, the first directory at 38 and
    // the second at 176.
    QByteArray out("II*\0\0\0\0\0", 8);
    std::vector<quint32> strips;
    for (const QSize& s : sizes) {
        strips.push_back((quint32)out.size());
        for (int i = 0; i < s.width() * s.height(); ++i)
            out.append(char(i * 37));
        // TIFF wants offsets on even bytes. A 5x3 strip has 15 bytes, so one byte is added and the
        // next strip or directory again starts at an even place.
        if (out.size() % 2)
            out.append('\0');
    }
    const int others = (int)sizes.size() - 1;
    const quint32 subIfdArray = (quint32)out.size();
    // The array is needed only for two or more SubIFDs. A single offset fits in the entry's own
    // four-byte value field, which is where TIFF then requires it.
    if (asSubIfds && others > 1)
        out.append(QByteArray(4 * others, '\0'));
    // This count must equal the number of `entry` calls made for the directory below: nine common
    // ones, the artist in the first directory, and the SubIFD entry when there is one. The offsets
    // are computed from it, so adding a tag without changing it would misplace every later
    // directory.
    auto entries = [&](int i) { return 9 + (i == 0 ? 1 + (asSubIfds && others > 0 ? 1 : 0) : 0); };
    std::vector<quint32> at;
    quint32 next = (quint32)out.size();
    // Positions are settled before any directory is written, because earlier directories point to
    // later ones. Each takes 2 bytes for the count, 12 an entry and 4 for the next offset: 11
    // entries make 138 bytes, so a directory at 38 is followed by one at 176.
    for (int i = 0; i <= others; ++i) {
        at.push_back(next);
        next += 2 + 12 * entries(i) + 4;
    }
    // Fills the reserved array with the places of directories 1 onwards. The first image is the
    // parent and isn't listed in it.
    for (int i = 0; asSubIfds && others > 1 && i < others; ++i)
        for (int b = 0; b < 4; ++b)
            out[subIfdArray + 4 * i + b] = char((at[i + 1] >> (8 * b)) & 0xff);
    for (int b = 0; b < 4; ++b)
        out[4 + b] = char((at[0] >> (8 * b)) & 0xff);
    for (int i = 0; i <= others; ++i) {
        const QSize s = sizes[i];
        PutLittleEndian(out, entries(i), 2);
        // The value is written as four bytes whatever the type. That suits a SHORT as well, since
        // in a little-endian file its two bytes come first in the field. Calls must go up in tag
        // number, the order TIFF requires within a directory.
        auto entry = [&](int tag, int type, quint32 count, quint32 value) {
            PutLittleEndian(out, tag, 2);
            PutLittleEndian(out, type, 2);
            PutLittleEndian(out, count, 4);
            PutLittleEndian(out, value, 4);
        };
        const int kShort = 3, kLong = 4;
        entry(256, kLong, 1, s.width());
        entry(257, kLong, 1, s.height());
        entry(258, kShort, 1, 8);
        entry(259, kShort, 1, 1);
        entry(262, kShort, 1, 1);
        // The whole image is a single strip of one byte a pixel, so the strip's offset, its row
        // count and its byte count of width times height describe it completely.
        entry(273, kLong, 1, strips[i]);
        entry(277, kShort, 1, 1);
        entry(278, kLong, 1, s.height());
        entry(279, kLong, 1, s.width() * s.height());
        if (i == 0) {
            // The text "Ada" with its closing zero is exactly four bytes, so it sits in the value
            // field itself instead of behind an offset.
            entry(315, 2, 4, 'A' | 'd' << 8 | 'a' << 16);
            if (asSubIfds && others > 0)
                entry(330, kLong, others, others > 1 ? subIfdArray : at[1]);
        }
        // Pages are chained through this field. With SubIFDs it stays 0, so the chain holds the
        // first directory alone and the others are reached only through tag 330.
        PutLittleEndian(out, !asSubIfds && i < others ? at[i + 1] : 0, 4);
    }
    return out;
}

// The tags of each directory in the chain that starts at a TIFF's header.
std::vector<std::vector<int>> TiffDirectories(const QByteArray& tiff)
{
    const bool little = tiff.startsWith("II");
    auto read = [&](qint64 at, int bytes) {
        quint32 v = 0;
        // `v` is built from its lowest byte up, taking bytes from the front of the field or from
        // its end by the file's byte order. The big-endian bytes 01 12 give 0x12 first and then
        // 0x01 shifted by 8, so 0x0112.
        for (int i = 0; i < bytes && at + i < tiff.size(); ++i)
            v |= quint32((uchar)tiff[at + (little ? i : bytes - 1 - i)]) << (8 * i);
        return v;
    };
    std::vector<std::vector<int>> directories;
    // The chain ends at an offset of 0 or one outside the file. The limit of 100 directories stops
    // a chain that leads back to itself.
    for (quint32 at = read(4, 4); at != 0 && at < tiff.size() && directories.size() < 100;) {
        std::vector<int> tags;
        const quint32 count = read(at, 2);
        for (quint32 k = 0; k < count; ++k)
            tags.push_back((int)read(at + 2 + 12 * k, 2));
        directories.push_back(tags);
        // The next directory's offset follows the 2-byte count and the 12-byte entries.
        at = read(at + 2 + 12 * count, 4);
    }
    return directories;
}

// `extension` names the input file; the output is a TIFF in each case, as the only format here
// that could take over further pages or SubIFDs.
struct OtherImages {
    const char* label;
    QByteArray (*file)();
    const char* extension;
};

void PrintTo(const OtherImages& c, std::ostream* os) { *os << c.label; }

class OtherImagesTest : public DescriptionTest, public testing::WithParamInterface<OtherImages> { };

TEST_P(OtherImagesTest, AreNotWrittenIntoATiff)
{
    const QString input = Path(QStringLiteral("in.") + GetParam().extension);
    ASSERT_NO_FATAL_FAILURE(WriteFile(input, GetParam().file()));
    Variety::FileDescription description;
    const QImage loaded = Variety::LoadImageFile(input, &description);
    // The first image is the one loaded. The others are given different sizes, so picking the
    // wrong one would show here.
    ASSERT_EQ(loaded.size(), QSize(6, 4));

    const QString output = Path(QStringLiteral("out.tif"));
    Variety::SaveImageFile(loaded, output, description);
    const std::vector<std::vector<int>> directories = TiffDirectories(ReadFile(output));
    // This has to be an ASSERT because the next check indexes the first directory.
    ASSERT_EQ(directories.size(), 1u) << "one page, its own";
    // A SubIFD would not appear in the chain that TiffDirectories follows, so its pointer tag has
    // to be looked for separately.
    EXPECT_EQ(std::count(directories[0].begin(), directories[0].end(), 330), 0) << "no SubIFD";
    EXPECT_EQ(DescriptionInFile(output).artist, "Ada") << "the rest of the description stays";
    EXPECT_EQ(Variety::LoadImageFile(output).size(), QSize(6, 4));
}

INSTANTIATE_TEST_SUITE_P(Files, OtherImagesTest,
                         testing::Values(OtherImages{"Pages",
                                                     [] {
                                                         return GreyTiff({{6, 4}, {5, 3}, {3, 2}}, false);
                                                     },
                                                     "tif"},
                                         OtherImages{"SubIfds",
                                                     [] {
                                                         return GreyTiff({{6, 4}, {3, 2}, {2, 2}}, true);
                                                     },
                                                     "tif"},
                                         OtherImages{"OneSubIfd",
                                                     [] {
                                                         // A single SubIFD is stored as an offset inside the
                                                         // entry, unlike the two in the case above, which go
                                                         // through an array. Both forms have to be
                                                         // recognised.
                                                         return GreyTiff({{6, 4}, {3, 2}}, true);
                                                     },
                                                     "tif"},
                                         OtherImages{"JpegExifChain",
                                                     [] {
                                                         // The EXIF block of a JPEG is itself a TIFF
                                                         // structure, so a chain of directories can reach a
                                                         // TIFF output from here too. The loaded 6 by 4
                                                         // picture is the JPEG's own, not the grey one inside
                                                         // the block.
                                                         return JpegWithSegment(
                                                             char(0xe1),
                                                             QByteArray("Exif\0\0", 6)
                                                                 + GreyTiff({{6, 4}, {5, 3}, {3, 2}}, false));
                                                     },
                                                     "jpg"}),
                         [](const auto& info) { return std::string(info.param.label); });

// `png` with an eXIf chunk after its header whose EXIF says orientation 6.
QByteArray WithExifChunk(const QByteArray& png)
{
    // The EXIF is 26 bytes: the 8-byte header pointing to offset 8, the entry count 1, one 12-byte
    // entry (orientation, SHORT, count 1, value 6) and a next offset of 0.
    QByteArray exif("II*\0\x08\0\0\0", 8);
    PutLittleEndian(exif, 1, 2);
    PutLittleEndian(exif, 0x0112, 2);
    PutLittleEndian(exif, 3, 2);
    PutLittleEndian(exif, 1, 4);
    PutLittleEndian(exif, 6, 4);
    PutLittleEndian(exif, 0, 4);
    QByteArray chunk;
    // PNG numbers are big-endian, and the length counts only the chunk's data, not its type or
    // checksum: 26 is written as 00 00 00 1a.
    for (int i = 3; i >= 0; --i)
        chunk.append(char((exif.size() >> (8 * i)) & 0xff));
    chunk.append("eXIf").append(exif);
    // The checksum covers the type and the data but not the length, hence the skip of four bytes.
    // A reader would reject or ignore the chunk if it were wrong.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.constData() + 4), (uInt)(chunk.size() - 4));
    for (int i = 3; i >= 0; --i)
        chunk.append(char((crc >> (8 * i)) & 0xff));
    // The signature takes 8 bytes and the IHDR chunk 25: length 4, type 4, data 13 and checksum 4.
    // IHDR has to remain the first chunk.
    const int afterHeader = 8 + 25;
    return png.left(afterHeader) + chunk + png.mid(afterHeader);
}

// A JPEG whose EXIF names the artist "Ada" beside entries no reader can
// size: one of type 0 and a user comment of no values.
QByteArray JpegWithUnsizedExifEntries()
{
    QByteArray exif("Exif\0\0II*\0\x08\0\0\0", 14);
    const auto entry = [&](int tag, int type, quint32 count, quint32 value) {
        PutLittleEndian(exif, tag, 2);
        PutLittleEndian(exif, type, 2);
        PutLittleEndian(exif, count, 4);
        PutLittleEndian(exif, value, 4);
    };
    PutLittleEndian(exif, 3, 2);
    entry(0x0080, 0, 2, 'a' | 'b' << 8);
    entry(0x013b, 2, 4, 'A' | 'd' << 8 | 'a' << 16);
    // Points to the EXIF directory right behind this one. Offsets count from the TIFF header,
    // after the 6-byte prefix: 8 for the header, 2 for the count, 36 for three entries and 4 for
    // the next offset give 50. Adding an entry above means changing the 3 here and in the count.
    entry(0x8769, 4, 1, 8 + 2 + 3 * 12 + 4);
    PutLittleEndian(exif, 0, 4);
    PutLittleEndian(exif, 1, 2);
    // The type is a valid one but the count is 0, so this entry is unusable for another reason
    // than the one of type 0.
    entry(0x9286, 7, 0, 0);
    PutLittleEndian(exif, 0, 4);
    return JpegWithSegment(char(0xe1), exif);
}

class UnsizedExifEntriesTest : public DescriptionTest, public testing::WithParamInterface<const char*> { };

// libtiff calls a TIFF holding such an entry damaged.
TEST_P(UnsizedExifEntriesTest, AreLeftOut)
{
    const QString input = Path(QStringLiteral("in.jpg"));
    ASSERT_NO_FATAL_FAILURE(WriteFile(input, JpegWithUnsizedExifEntries()));
    Variety::FileDescription description;
    const QImage loaded = Variety::LoadImageFile(input, &description);
    const QString output = Path(QStringLiteral("out.") + GetParam());
    Variety::SaveImageFile(loaded, output, description);
    const QByteArray bytes = ReadFile(output);
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.constData()), (long)bytes.size());
    image->readMetadata();
    // Looks at what was written rather than for the two tags by name, so any entry without values
    // or with a type outside the TIFF range fails the check.
    for (const Exiv2::Exifdatum& d : image->exifData()) {
        EXPECT_GT(d.count(), 0) << d.key();
        EXPECT_TRUE(d.typeId() >= Exiv2::unsignedByte && d.typeId() <= Exiv2::tiffIfd) << d.key();
    }
    EXPECT_EQ(DescriptionIn(bytes).artist, "Ada") << "the rest of the description stays";
    EXPECT_EQ(Variety::LoadImageFile(output).size(), loaded.size());
}

INSTANTIATE_TEST_SUITE_P(Formats, UnsizedExifEntriesTest, testing::Values("jpg", "png", "tif"));

// `encoded` with its EXIF changed by `change`.
QByteArray WithExif(const QByteArray& encoded, const std::function<void(Exiv2::ExifData&)>& change)
{
    auto image =
        Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(encoded.constData()), (long)encoded.size());
    image->readMetadata();
    // `change` gets the image's own EXIF data by reference, between reading and writing, so its
    // edits go straight into the rewritten file and the other metadata is kept.
    change(image->exifData());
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
    // The note has to mention XMP, so the loss is reported to the caller and not silent.
    EXPECT_NE(description.LeftOut().indexOf(QLatin1String("XMP")), -1) << description.LeftOut().toStdString();
    const QString output = Path(QStringLiteral("out.png"));
    Variety::SaveImageFile(loaded, output, description);
    const SeenDescription seen = DescriptionInFile(output);
    // An empty creator tool shows that the packet went as a whole. The artist and the caption show
    // that the other blocks were not dropped along with it.
    EXPECT_EQ(seen.creatorTool, "");
    EXPECT_EQ(seen.artist, "Ada Example");
    EXPECT_EQ(seen.caption, "A caption");
    // The limit of 1 MiB matters for the cases with 5 MiB of padding: their packet cannot have
    // been carried into the output in any form.
    EXPECT_LT(ReadFile(output).size(), 1 << 20);
}

// Size and property count are tried one at a time. 20000 properties take at most 26 bytes each,
// about half a megabyte, which is less than the padding accepted by the next test, so it is their
// number and not their size that has to exclude them.
INSTANTIATE_TEST_SUITE_P(Cases, OversizedXmpTest,
                         testing::Values(Oversized{"PngLarge", "png", 0, 5 << 20},
                                         Oversized{"PngManyProperties", "png", 20000, 0},
                                         Oversized{"TiffLarge", "tiff", 0, 5 << 20},
                                         Oversized{"TiffManyProperties", "tiff", 20000, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(DescriptionTest, XmpWithinTheBoundsIsKept)
{
    // Keeps the limits from being drawn too tight: 2000 properties together with 1 MiB of padding
    // must still pass, while 20000 properties or 5 MiB must not.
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
    // Goes in as a sibling property just before the padding element, which XmpPacket writes even
    // at length 0. The snippet declares the image namespace itself, since the packet's outer
    // elements do not.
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
    // Without this check the test would also pass if the whole packet had been dropped.
    EXPECT_EQ(DescriptionIn(written).creatorTool, "Spectrel fixture");
    // Searches for the name anywhere in the key, because exiv2 lists the fields of a nested
    // structure under keys that include their parent's name.
    for (const Exiv2::Xmpdatum& d : image->xmpData())
        EXPECT_EQ(d.key().find("Thumbnails"), std::string::npos) << d.key();
}

INSTANTIATE_TEST_SUITE_P(Formats, XmpThumbnailTest, testing::Values("jpg", "png", "tif"));

// The comment segments of a JPEG, before its first scan.
QList<QByteArray> JpegComments(const QByteArray& jpeg)
{
    QList<QByteArray> comments;
    // `at` stands on a segment's 0xff byte, starting after the two-byte start marker. The walk
    // ends at the scan marker 0xda, behind which compressed data follows that has no segment
    // lengths.
    for (qsizetype at = 2; at + 4 <= jpeg.size() && (uchar)jpeg[at + 1] != 0xda;) {
        const qsizetype length = (uchar)jpeg[at + 2] * 256 + (uchar)jpeg[at + 3];
        // The length includes its own two bytes. "Title: A title" has 14 bytes, so its length
        // field says 16 and the next segment begins 18 bytes further on.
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
    // The hex digits are the 26 bytes stated before them: a big-endian EXIF whose single entry is
    // orientation 6. PNG writers commonly carry EXIF as text in this way.
    image.setText("Raw profile type exif", "\nexif\n      26\n4d4d002a00000008000101120003000000010006000000000000\n");
    image.setText("XML:com.adobe.xmp", QString::fromLatin1(XmpPacket(0, 70000)));
    // One JPEG segment holds at most 65533 bytes of content, so 70000 characters cannot fit.
    image.setText("Comment", QString(70000, QLatin1Char('c')));
    Variety::FileDescription description;
    const QImage loaded = Variety::LoadImageData(Encoded(image, "png"), QStringLiteral("in"), &description);
    const QString output = Path(QStringLiteral("out.jpg"));
    Variety::SaveImageFile(loaded, output, description);
    // Comparing the complete list shows both that the title arrived and that none of the other
    // three texts did.
    EXPECT_EQ(JpegComments(ReadFile(output)), QList<QByteArray>{"Title: A title"});
}

struct Untold {
    const char* label;
    QByteArray (*file)();
};

void PrintTo(const Untold& c, std::ostream* os) { *os << c.label; }

class UntoldOrientationTest : public DescriptionTest, public testing::WithParamInterface<Untold> { };

// Orientations that Qt's readers do not look for: the pixels are turned as
// the file says, so the output, whose orientation is normal, shows them so.
TEST_P(UntoldOrientationTest, TurnsThePixels)
{
    const QByteArray file = GetParam().file();
    QBuffer buffer;
    buffer.setData(file);
    QImageReader reader(&buffer);
    // The reference is turned by hand below, so Qt must not turn it as well.
    reader.setAutoTransform(false);
    // Orientation 6 asks for a quarter turn clockwise, which is what rotate(90) does in Qt's
    // coordinates, where y points down.
    const QImage expected = reader.read().transformed(QTransform().rotate(90));
    ASSERT_EQ(expected.size(), QSize(4, 6));

    // The name has no extension, so the format has to be recognised from the content.
    const QString input = Path(QStringLiteral("in"));
    ASSERT_NO_FATAL_FAILURE(WriteFile(input, file));
    Variety::FileDescription description;
    const QImage loaded = Variety::LoadImageFile(input, &description);
    EXPECT_TRUE(SamePixels(loaded, expected));
    // Loading from memory must turn the pixels just as loading from a file does, even when no
    // description is asked for.
    EXPECT_TRUE(SamePixels(Variety::LoadImageData(file, QStringLiteral("in")), expected));
    for (const char* extension : {"jpg", "png", "tif"}) {
        const QString output = Path(QStringLiteral("out.") + extension);
        Variety::SaveImageFile(loaded, output, description);
        EXPECT_EQ(DescriptionInFile(output).orientation, "1") << extension;
        EXPECT_EQ(Variety::LoadImageFile(output).size(), QSize(4, 6)) << extension;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, UntoldOrientationTest,
    testing::Values(Untold{"PngExifChunk", [] { return WithExifChunk(Encoded(ProfiledImage(), "png")); }},
                    Untold{"PngRawProfileText", [] { return Described(Encoded(ProfiledImage(), "png")); }},
                    Untold{"JpegLong",
                           [] {
                               return WithExif(Encoded(ProfiledImage(), "jpeg"), [](Exiv2::ExifData& exif) {
                                   // Assigning a 32-bit value makes exiv2 store the tag as a LONG,
                                   // where EXIF prescribes a SHORT.
                                   exif["Exif.Image.Orientation"] = uint32_t(6);
                               });
                           }}),
    [](const auto& info) { return std::string(info.param.label); });

// A JPEG of ProfiledImage at `jfifDpi` (none: without its JFIF header; 0:
// a header that states only an aspect ratio), with 300 dpi in its EXIF.
QByteArray JpegWith300DpiExif(int jfifDpi)
{
    QImage image = ProfiledImage();
    if (jfifDpi > 0) {
        // QImage keeps its resolution in whole dots per metre: 200 dpi becomes 7874 and 300 dpi
        // becomes 11811.
        image.setDotsPerMeterX(qRound(jfifDpi / 0.0254));
        image.setDotsPerMeterY(qRound(jfifDpi / 0.0254));
    }
    QByteArray jpeg = Encoded(image, "jpeg");
    // The edits below use fixed positions, so the JFIF header must be the first segment. Its name
    // starts at byte 6, after the start marker, the segment's marker and its length, two bytes
    // each.
    EXPECT_EQ(jpeg.mid(6, 5), QByteArray("JFIF\0", 5));
    // Removing the header takes out the 2 marker bytes plus the stated length, which is read
    // before anything is removed. For a ratio only, the five bytes at 13, after the name and the
    // two version bytes, become unit 0 and densities 1 by 1.
    if (jfifDpi < 0)
        jpeg.remove(2, 2 + ((uchar)jpeg[4] << 8 | (uchar)jpeg[5]));
    else if (jfifDpi == 0)
        jpeg.replace(13, 5, QByteArray("\0\0\1\0\1", 5));
    return WithExif(jpeg, [](Exiv2::ExifData& exif) {
        exif["Exif.Image.XResolution"] = Exiv2::URational(300, 1);
        exif["Exif.Image.YResolution"] = Exiv2::URational(300, 1);
        exif["Exif.Image.ResolutionUnit"] = uint16_t(2);
    });
}

// The horizontal resolution in a file's EXIF in dots per inch; 0 without one.
double ExifDpi(const QString& path)
{
    const QByteArray bytes = ReadFile(path);
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.constData()), (long)bytes.size());
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    const auto x = exif.findKey(Exiv2::ExifKey("Exif.Image.XResolution"));
    if (x == exif.end())
        return 0;
    const auto unit = exif.findKey(Exiv2::ExifKey("Exif.Image.ResolutionUnit"));
    // Unit 3 means dots per centimetre, so 118.11 becomes 300. With any other unit, or none, the
    // value is taken as dots per inch, the EXIF default.
    return x->toFloat() * (unit != exif.end() && unit->toLong() == 3 ? 2.54 : 1);
}

struct Dpi {
    const char* label;
    int jfifDpi;
    int dpi; // of the source
};

void PrintTo(const Dpi& c, std::ostream* os) { *os << c.label; }

class ResolutionTest : public DescriptionTest, public testing::WithParamInterface<Dpi> { };

TEST_P(ResolutionTest, IsTheSourcesInEveryPartOfTheOutput)
{
    const double dotsPerMeter = GetParam().dpi / 0.0254;
    const QString input = Path(QStringLiteral("in.jpg"));
    ASSERT_NO_FATAL_FAILURE(WriteFile(input, JpegWith300DpiExif(GetParam().jfifDpi)));
    Variety::FileDescription description;
    const QImage loaded = Variety::LoadImageFile(input, &description);
    // The image stores whole dots per metre while 300 dpi is 11811.02, so a difference of up to 1
    // is allowed.
    EXPECT_NEAR(loaded.dotsPerMeterX(), dotsPerMeter, 1);
    for (const char* extension : {"jpg", "png", "tif"}) {
        const QString output = Path(QStringLiteral("out.") + extension);
        Variety::SaveImageFile(loaded, output, description);
        const QImage saved = Variety::LoadImageFile(output);
        EXPECT_NEAR(saved.dotsPerMeterX(), dotsPerMeter, 1) << extension;
        EXPECT_NEAR(saved.dotsPerMeterY(), dotsPerMeter, 1) << extension;
        const double exif = ExifDpi(output);
        // An output need not state a resolution in its EXIF, but if it does it must agree with the
        // one the picture itself carries.
        if (exif != 0) {
            EXPECT_NEAR(exif, GetParam().dpi, 0.05) << extension << ": the EXIF's resolution";
        }
    }
}

// A density stated in the JFIF header takes precedence: with 200 there and 300 in the EXIF, 200 is
// expected. The EXIF counts when the header is absent or gives only an aspect ratio.
INSTANTIATE_TEST_SUITE_P(Jpegs, ResolutionTest,
                         testing::Values(Dpi{"ExifOnly", -1, 300}, Dpi{"JfifWithAnAspectRatio", 0, 300},
                                         Dpi{"JfifSaysOtherwise", 200, 200}, Dpi{"JfifAgrees", 300, 300}),
                         [](const auto& info) { return std::string(info.param.label); });

void PutBigEndian(QByteArray& out, quint32 v)
{
    for (int i = 3; i >= 0; --i)
        out.append(char((v >> (8 * i)) & 0xff));
}

// Files stating more dots per metre than an int holds, which Qt's readers
// make negative and Qt's TIFF writer refuses.
struct PastInt {
    const char* label;
    QByteArray (*file)();
    const char* extension;
};

void PrintTo(const PastInt& c, std::ostream* os) { *os << c.label; }

class ResolutionPastIntTest : public DescriptionTest, public testing::WithParamInterface<PastInt> { };

TEST_P(ResolutionPastIntTest, IsNoneStatedAndTheImageSavesEverywhere)
{
    const QString input = Path(QStringLiteral("in.") + GetParam().extension);
    ASSERT_NO_FATAL_FAILURE(WriteFile(input, GetParam().file()));
    Variety::FileDescription description;
    const QImage loaded = Variety::LoadImageFile(input, &description);
    // A new image carries whatever resolution Qt gives by default, so the expected value is taken
    // from one and not written as a number.
    const QImage unstated(1, 1, QImage::Format_RGB32);
    EXPECT_EQ(loaded.dotsPerMeterX(), unstated.dotsPerMeterX());
    EXPECT_EQ(loaded.dotsPerMeterY(), unstated.dotsPerMeterY());
    for (const char* extension : {"jpg", "png", "tif"}) {
        const QString output = Path(QStringLiteral("out.") + extension);
        // The call must not throw for any format, and reading the file back shows that it was
        // really written.
        EXPECT_NO_THROW(Variety::SaveImageFile(loaded, output, description)) << extension;
        EXPECT_EQ(Variety::LoadImageFile(output).size(), loaded.size()) << extension;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ResolutionPastIntTest,
                         testing::Values(PastInt{"PngPhys",
                                                 [] {
                                                     QByteArray png = Encoded(ProfiledImage(), "png");
                                                     const qsizetype type = png.indexOf("pHYs");
                                                     EXPECT_GT(type, 0);
                                                     QByteArray data;
                                                     // 0x80000000 is 2147483648, one more than the
                                                     // largest 32-bit int. The final byte 1 says that the
                                                     // unit is the metre, so the value is taken as it
                                                     // stands.
                                                     PutBigEndian(data, 0x80000000u);
                                                     PutBigEndian(data, 0x80000000u);
                                                     data.append('\1');
                                                     png.replace(type + 4, 9, data);
                                                     // The checksum covers the 4-byte type and the 9
                                                     // bytes of data and stands right behind them, at
                                                     // `type + 13`. It has to be recomputed, or the
                                                     // changed chunk would be ignored or refused as
                                                     // corrupt.
                                                     const uLong crc = crc32(
                                                         0, reinterpret_cast<const Bytef*>(png.constData() + type), 13);
                                                     QByteArray sum;
                                                     PutBigEndian(sum, (quint32)crc);
                                                     png.replace(type + 13, 4, sum);
                                                     return png;
                                                 },
                                                 "png"},
                                         PastInt{"TiffYResolution",
                                                 [] {
                                                     // Qt's writer gives a little-endian TIFF in centimetres.
                                                     QByteArray tiff = Encoded(ProfiledImage(), "tiff");
                                                     EXPECT_TRUE(tiff.startsWith("II"));
                                                     const auto get = [&](qsizetype at) {
                                                         return qFromLittleEndian<quint32>(tiff.constData() + at);
                                                     };
                                                     const quint32 ifd = get(4);
                                                     // `get` reads four bytes, so the mask keeps the two
                                                     // that hold the entry count; the tag below is masked
                                                     // for the same reason.
                                                     for (quint32 k = 0; k < (get(ifd) & 0xffff); ++k) {
                                                         const quint32 entry = ifd + 2 + 12 * k;
                                                         if ((get(entry) & 0xffff) == 283) {
                                                             QByteArray value;
                                                             // A rational is a numerator and a denominator of
                                                             // four bytes each. 167772260 dots per centimetre is
                                                             // 16777226000 per metre, well past the int limit of
                                                             // 2147483647.
                                                             PutLittleEndian(value, 167772260, 4);
                                                             PutLittleEndian(value, 1, 4);
                                                             // The eight bytes do not fit in the entry, so its
                                                             // value field, 8 bytes into it, gives the offset at
                                                             // which they lie. They are overwritten there and the
                                                             // file's layout stays the same.
                                                             tiff.replace(get(entry + 8), 8, value);
                                                             return tiff;
                                                         }
                                                     }
                                                     ADD_FAILURE() << "no YResolution";
                                                     return tiff;
                                                 },
                                                 "tif"}),
                         [](const auto& info) { return std::string(info.param.label); });

// A small ICC profile of `deviceClass` for `model` ("GRAY", "CMYK"): a
// description and a white point, and for GRAY a tone curve (Qt reads it).
QByteArray IccProfile(const char* deviceClass, const char* model, const char* connection)
{
    QByteArray desc("desc\0\0\0\0", 8);
    PutBigEndian(desc, 5);
    // The length 5 includes the closing zero of "test", as does the count written just before.
    desc.append("test", 5).append(QByteArray(4 + 2 + 1 + 67 + 2, '\0'));
    QByteArray wtpt("XYZ \0\0\0\0", 8);
    // The white point in fixed point with 16 fraction bits: dividing by 65536 gives 0.9642, 1.0
    // and 0.8249, the D50 white that ICC profiles refer to.
    for (quint32 v : {63190u, 65536u, 54061u})
        PutBigEndian(wtpt, v);
    // A curve with a single value is a gamma with 8 fraction bits: 0x0233 is 2 + 51/256, about
    // 2.2. Two zero bytes fill it up to a multiple of four.
    QByteArray curv("curv\0\0\0\0\0\0\0\1\x02\x33\0\0", 16);
    std::vector<std::pair<const char*, QByteArray>> tags = {{"desc", desc}, {"wtpt", wtpt}};
    if (QByteArray(model) == "GRAY")
        tags.push_back({"kTRC", curv});
    QByteArray table, data;
    PutBigEndian(table, (quint32)tags.size());
    // The tags' data begins after the 128-byte header, the 4-byte tag count and 12 bytes for each
    // table row, so at 168 for three tags. Offsets in the table count from the start of the
    // profile.
    const quint32 start = 128 + 4 + 12 * (quint32)tags.size();
    for (const auto& [signature, content] : tags) {
        table.append(signature, 4);
        PutBigEndian(table, start + (quint32)data.size());
        PutBigEndian(table, (quint32)content.size());
        data.append(content);
        // Data starts on a multiple of four, but the table keeps the unpadded size. With three
        // tags the 93-byte description at 168 is padded to 96, the white point follows at 264 and
        // the curve at 284, and the profile ends at 300.
        while (data.size() % 4)
            data.append('\0');
    }
    QByteArray header(128, '\0');
    QByteArray size;
    PutBigEndian(size, 128 + (quint32)(table.size() + data.size()));
    header.replace(0, 4, size).replace(4, 4, "none").replace(8, 4, QByteArray("\x02\x10\0\0", 4));
    // The class, model and connection arguments must have exactly four characters, hence "Lab "
    // with a space. Another length would shift the fields behind it and change the header's 128
    // bytes.
    header.replace(12, 4, deviceClass).replace(16, 4, model).replace(20, 4, connection).replace(36, 4, "acsp");
    // The header repeats the white point as bare numbers, so the tag's 8 bytes of type and
    // reserved space are skipped.
    header.replace(68, 12, wtpt.mid(8));
    return header + table + data;
}

QImage GreyImage()
{
    QImage image(6, 4, QImage::Format_Grayscale8);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            image.scanLine(y)[x] = (uchar)(40 * x + 10 * y);
    return image;
}

QByteArray GreyJpegWithProfile(const QByteArray& profile)
{
    // The name with its zero byte is followed by the chunk number and the chunk count, both 1, so
    // the profile must fit in this one segment. The picture is passed explicitly because the
    // default one is in colour.
    return JpegWithSegment(char(0xe2), QByteArray("ICC_PROFILE\0\1\1", 14) + profile, Encoded(GreyImage(), "jpeg"));
}

// A CMYK JPEG with a CMYK profile, made by the Python imaging library (Qt
// writes none).
QByteArray CmykJpeg()
{
    QTemporaryDir dir;
    const QString profile = dir.filePath("cmyk.icc"), jpeg = dir.filePath("cmyk.jpg");
    WriteFile(profile, IccProfile("prtr", "CMYK", "Lab "));
    QProcess python;
    python.start("/usr/bin/python3", {"-c",
                                      "import sys; from PIL import Image\n"
                                      "Image.new('CMYK', (6, 4), (10, 100, 50, 0))"
                                      ".save(sys.argv[2], icc_profile=open(sys.argv[1], 'rb').read())",
                                      profile, jpeg});
    // Checks both that the interpreter ran to its end and that it succeeded; a missing library
    // shows as a nonzero exit code.
    EXPECT_TRUE(python.waitForFinished(30000) && python.exitCode() == 0)
        << "the Python imaging library is missing (./run installs it)";
    // The bytes have to be read before the return, because the temporary directory is deleted with
    // `dir`.
    return ReadFile(jpeg);
}

// The colour model of the profile a file holds, as exiv2 finds it; empty
// when it holds none.
std::string ProfileModelIn(const QString& path)
{
    const QByteArray bytes = ReadFile(path);
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.constData()), (long)bytes.size());
    image->readMetadata();
    // The model stands in bytes 16 to 19 of the header, so anything shorter than 20 bytes counts
    // as no profile.
    if (!image->iccProfileDefined() || image->iccProfile()->size_ < 20)
        return {};
    return std::string(reinterpret_cast<const char*>(image->iccProfile()->pData_) + 16, 4);
}

struct Profiled {
    const char* label;
    QByteArray (*file)();
    const char* model; // of the profile every output holds; empty for none
};

void PrintTo(const Profiled& c, std::ostream* os) { *os << c.label; }

class ProfileTest : public DescriptionTest, public testing::WithParamInterface<Profiled> { };

TEST_P(ProfileTest, TravelsOnlyWhereItDescribesThePixelsWritten)
{
    const QString input = Path(QStringLiteral("in.jpg"));
    ASSERT_NO_FATAL_FAILURE(WriteFile(input, GetParam().file()));
    Variety::FileDescription description;
    const QImage loaded = Variety::LoadImageFile(input, &description);
    for (const char* extension : {"jpg", "png", "tif"}) {
        const QString output = Path(QStringLiteral("out.") + extension);
        Variety::SaveImageFile(loaded, output, description);
        // The model is four characters including the trailing space of "RGB ", and an empty string
        // demands that the output holds no profile.
        EXPECT_EQ(ProfileModelIn(output), GetParam().model) << extension;
    }
}

// The grey profile stays with a grey picture, with or without other metadata around it. An RGB
// profile on grey pixels and a CMYK profile are expected in none of the outputs.
INSTANTIATE_TEST_SUITE_P(
    Jpegs, ProfileTest,
    testing::Values(Profiled{"GreyWithGreyProfile",
                             [] { return GreyJpegWithProfile(IccProfile("mntr", "GRAY", "XYZ ")); }, "GRAY"},
                    Profiled{"DescribedGreyWithGreyProfile",
                             [] { return Described(GreyJpegWithProfile(IccProfile("mntr", "GRAY", "XYZ "))); }, "GRAY"},
                    Profiled{"GreyWithRgbProfile",
                             [] { return GreyJpegWithProfile(QColorSpace(QColorSpace::SRgb).iccProfile()); }, ""},
                    Profiled{"CmykWithCmykProfile", CmykJpeg, ""},
                    Profiled{"RgbWithRgbProfile", [] { return Encoded(ProfiledImage(), "jpeg"); }, "RGB "},
                    // Qt keeps the bytes of a profile it cannot read; exiv2
                    // refuses a file holding one whose header gives another size.
                    Profiled{"RgbWithProfileOfAnotherSize",
                             [] {
                                 QImage image = ProfiledImage();
                                 // Taking away the picture's own profile leaves the inserted one
                                 // as the only profile in the file.
                                 image.setColorSpace(QColorSpace());
                                 // Four spaces in the size field read as 0x20202020, far from the
                                 // real length of 272 bytes. The rest of the header stays well
                                 // formed.
                                 const QByteArray profile = IccProfile("mntr", "RGB ", "XYZ ").replace(0, 4, "    ");
                                 return JpegWithSegment(char(0xe2), QByteArray("ICC_PROFILE\0\1\1", 14) + profile,
                                                        Encoded(image, "jpeg"));
                             },
                             ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DescriptionTest, OtherBytesGiveNone)
{
    const auto none = QImageIOHandler::TransformationNone;
    EXPECT_TRUE(Variety::FileDescription::Read(QByteArray("not an image"), none).IsEmpty());
    EXPECT_TRUE(Variety::FileDescription::Read(Encoded(ProfiledImage(), "bmp"), none).IsEmpty());
    // The PNG does hold a colour profile, but that travels with the image as its colour space, so
    // alone it does not make a description.
    EXPECT_TRUE(Variety::FileDescription::Read(Encoded(ProfiledImage(), "png"), none).IsEmpty()) << "a profile alone";
}

} // namespace
