// spectrel-band keeps what its input says about itself (colour profile,
// EXIF with the orientation made normal, XMP, IPTC) in both forms, and a
// damaged description costs nothing but itself.

#include "imaging_signal/Variety.h"

#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include "BandCommand.h"
#include "Described.h"
#include "EncodedImage.h"
#include "Sanitizers.h"
#include "TestFiles.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <zlib.h>

namespace {

struct Form {
    const char* label;
    QStringList (*arguments)(const QString& input, const QString& folder);
    const char* output; // in the folder
};

void PrintTo(const Form& f, std::ostream* os) { *os << f.label; }

class DescriptionKept : public testing::TestWithParam<Form> { };

TEST_P(DescriptionKept, InTheOutput)
{
    QTemporaryDir dir;
    const QString input = dir.filePath("photo.jpg");
    WriteFile(input, Described(Encoded(ProfiledImage(), "jpeg")));
    const QString folder = dir.filePath("out");

    const Result r = RunBand(GetParam().arguments(input, folder));
    ASSERT_EQ(r.exitCode, 0) << r.error.toStdString();
    const QString output = folder + "/" + GetParam().output;
    EXPECT_EQ(DescriptionInFile(output), GivenDescription(true));
    const QImage saved = Qel::Image::Variety::LoadImageFile(output);
    EXPECT_EQ(saved.size(), QSize(4, 6)) << "turned once, by the orientation of the input only";
    EXPECT_EQ(saved.colorSpace(), QColorSpace(QColorSpace::AdobeRgb));
}

INSTANTIATE_TEST_SUITE_P(Forms, DescriptionKept,
                         testing::Values(Form{"SingleFile",
                                              [](const QString& input, const QString& folder) {
                                                  QDir().mkpath(folder);
                                                  return QStringList{input, folder + "/result.jpg"};
                                              },
                                              "result.jpg"},
                                         Form{"OutputFolder",
                                              [](const QString& input, const QString& folder) {
                                                  return QStringList{"-o", folder, input};
                                              },
                                              "photo.png"},
                                         Form{"OutputFolderTiff",
                                              [](const QString& input, const QString& folder) {
                                                  return QStringList{"--format", "tif", "-o", folder, input};
                                              },
                                              "photo.tif"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(DamagedDescription, IsNoFailureAndPrintsNothing)
{
    QTemporaryDir dir;
    // An EXIF block whose only directory lies far beyond the file's end.
    const QByteArray jpeg = Encoded(ProfiledImage(), "jpeg");
    const QByteArray exif("\xff\xe1\x00\x12"
                          "Exif\0\0II*\0\xf0\xff\xff\x7f\x05\x00",
                          20);
    const QString input = dir.filePath("damaged.jpg");
    WriteFile(input, jpeg.left(2) + exif + jpeg.mid(2));

    const Result r = RunBand({input, dir.filePath("out.jpg")});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.error.toStdString(), "");
    EXPECT_TRUE(QFile::exists(dir.filePath("out.jpg")));
}

// A PNG chunk of `type` holding `data`.
QByteArray PngChunk(const char* type, const QByteArray& data)
{
    QByteArray chunk;
    const quint32 n = (quint32)data.size();
    chunk.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
    chunk.append(type, 4).append(data);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.constData() + 4), (uInt)(data.size() + 4));
    chunk.append(char(crc >> 24)).append(char(crc >> 16)).append(char(crc >> 8)).append(char(crc));
    return chunk;
}

// `png` with an iTXt chunk holding `xmp` after its header.
QByteArray WithXmpChunk(const QByteArray& png, const QByteArray& xmp)
{
    return png.left(33) + PngChunk("iTXt", QByteArray("XML:com.adobe.xmp\0\0\0\0\0", 22) + xmp) + png.mid(33);
}

struct Limited {
    const char* label;
    int megabytes; // the address space the run may have
    const char* output;
};

void PrintTo(const Limited& c, std::ostream* os) { *os << c.label; }

class HugeXmpUnderAMemoryLimit : public testing::TestWithParam<Limited> { };

// 100 MB of XMP in a small picture: the picture is saved, without the XMP,
// whatever memory the run is given, and the run never waits for ever.
TEST_P(HugeXmpUnderAMemoryLimit, SavesThePictureWithoutIt)
{
    if (kSanitizerNeedsAddressSpace)
        GTEST_SKIP() << "the sanitizer's memory cannot be mapped under a capped address space";
    QTemporaryDir dir;
    const QByteArray png = Encoded(ProfiledImage().scaled(256, 192), "png");
    const QByteArray xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                           "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:CreatorTool=\""
                           + QByteArray(100 << 20, 'A') + "\"/></rdf:RDF></x:xmpmeta>";
    const QString input = dir.filePath("p_xmp_100MB.png");
    WriteFile(input, WithXmpChunk(png, xmp));
    const QString output = dir.filePath(GetParam().output);

    for (int run = 0; run < 3; ++run) {
        QProcess p;
        p.start("prlimit",
                {QStringLiteral("--as=%1").arg(qint64(GetParam().megabytes) << 20), "--", Command(), input, output});
        ASSERT_TRUE(p.waitForStarted()) << "prlimit is missing";
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            FAIL() << "run " << run << " still runs after a minute";
        }
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        const QByteArray written = ReadFile(output);
        EXPECT_LT(written.size(), 1 << 20) << "the XMP is left out";
        EXPECT_EQ(Qel::Image::Variety::LoadImageData(written, output).size(), QSize(256, 192));
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, HugeXmpUnderAMemoryLimit,
                         testing::Values(Limited{"Png1000MB", 1000, "w.png"}, Limited{"Png1900MB", 1900, "w.png"},
                                         Limited{"Png2100MB", 2100, "w.png"}, Limited{"Jpeg1900MB", 1900, "w.jpg"},
                                         Limited{"Tiff1900MB", 1900, "w.tif"}),
                         [](const auto& info) { return std::string(info.param.label); });

// What is left out is said, once, and the file counts as done.
TEST(DescriptionLeftOut, IsANoteInTheBatch)
{
    QTemporaryDir dir;
    const QByteArray xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                           "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:CreatorTool=\""
                           + QByteArray(5 << 20, 'A') + "\"/></rdf:RDF></x:xmpmeta>";
    const QString input = dir.filePath("big-xmp.png");
    WriteFile(input, WithXmpChunk(Encoded(ProfiledImage().scaled(64, 48), "png"), xmp));
    const Result r = RunBand({"-o", dir.filePath("out"), input});
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.error);
    EXPECT_EQ(r.error.count(QString("%1: its XMP is left out").arg(input)), 1) << qPrintable(r.error);
    EXPECT_TRUE(r.error.contains("1 done, 0 skipped, 0 failed")) << qPrintable(r.error);
}

} // namespace
