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
#include "TestFiles.h"

#include <gtest/gtest.h>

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

} // namespace
