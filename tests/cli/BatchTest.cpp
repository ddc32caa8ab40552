// spectrel-band -o DIR INPUT...: the pipeline's outputs against single
// calls, the skip and refusal rules, exit statuses, lists on standard input,
// interrupts in the middle and the GNU parallel form.

#include "band/HarmonicLimits.h"
#include "imaging/IntensityImages.h"
#include "imaging_signal/Variety.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "BandCommand.h"
#include "NoiseImage.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using namespace Qel::Application;

namespace {

QImage Palette(int w, int h)
{
    QImage image(w, h, QImage::Format_Indexed8);
    image.setColorTable({qRgb(200, 30, 30), qRgb(20, 180, 60), qRgb(10, 10, 220), qRgb(250, 250, 250)});
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, (x / 3 + y / 5) % 4);
    return image;
}

int HarmonicMaximumOf(const QString& path, bool mirror)
{
    const QImage source = Qel::Image::Variety::LoadImageFile(path);
    const auto images = MakeIntensityImages(source);
    const auto grid = (images->mono ? images->mono : images->r)->PixelSize();
    return HarmonicMaximum({source.width(), source.height()}, grid, mirror);
}

class Folder {
public:
    QString Path(const QString& name) const { return dir_.filePath(name); }
    QString Save(const QString& name, const QImage& image) const { return WriteImage(image, Path(name)); }

private:
    QTemporaryDir dir_;
};

// ------------------------------------------------------------ single calls

struct SameCase {
    const char* name;
    QStringList options;
    const char* extension;
    std::optional<int> lower, upper; // as given; single calls get them brought into each image's orders
    bool mirror;
};

void PrintTo(const SameCase& c, std::ostream* os) { *os << c.name; }

class PipelineOutputs : public testing::TestWithParam<SameCase> { };

TEST_P(PipelineOutputs, AreThoseOfSingleCalls)
{
    const SameCase& c = GetParam();
    Folder in;
    const QStringList good = {
        in.Save("colour.png", NoiseImage(70, 50, 1)),
        in.Save("grey.png", NoiseImage(33, 21, 2).convertToFormat(QImage::Format_Grayscale8)),
        in.Save("palette.png", Palette(40, 30)),
        in.Save("tiny.bmp", NoiseImage(1, 1, 3)),
        in.Save("alpha.png", NoiseImage(20, 45, 4).convertToFormat(QImage::Format_ARGB32)),
        in.Save("photo.jpg", NoiseImage(64, 48, 5)),
    };
    const QString bad = in.Path("bad.png");
    WriteFile(bad, "no pixels here");
    QStringList inputs = good;
    inputs.insert(3, bad);

    QTemporaryDir batchOut, singleOut;
    const Result r = RunBand(c.options + QStringList{"-o", batchOut.path()} + inputs);
    EXPECT_EQ(r.exitCode, 1) << qPrintable(r.error);
    EXPECT_TRUE(r.error.contains("bad.png")) << qPrintable(r.error);
    EXPECT_TRUE(r.error.contains(QString("%1 done, 0 skipped, 1 failed").arg(good.size()))) << qPrintable(r.error);
    EXPECT_FALSE(QFile::exists(QDir(batchOut.path()).filePath(QString("bad.") + c.extension)));

    for (const QString& input : good) {
        const int maximum = std::max(HarmonicMaximumOf(input, c.mirror), 0);
        QStringList options = c.options;
        options.removeAll("--format");
        options.removeAll(c.extension);
        for (auto [name, value] : {std::pair{"--lower", c.lower}, std::pair{"--upper", c.upper}}) {
            const int at = options.indexOf(name);
            if (at >= 0)
                options[at + 1] = QString::number(std::min(*value, maximum));
        }
        const QString name = QFileInfo(input).completeBaseName() + "." + c.extension;
        const QString single = QDir(singleOut.path()).filePath(name);
        const Result s = RunBand(options + QStringList{input, single});
        ASSERT_EQ(s.exitCode, 0) << qPrintable(s.error);
        const QByteArray batchBytes = ReadFile(QDir(batchOut.path()).filePath(name));
        EXPECT_FALSE(batchBytes.isEmpty()) << qPrintable(name);
        EXPECT_TRUE(batchBytes == ReadFile(single)) << qPrintable(name) << " differs from a single call's";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineOutputs,
    testing::Values(SameCase{"Defaults", {}, "png", std::nullopt, std::nullopt, false},
                    SameCase{"LimitsGainMirror",
                             {"--reduce-artifact", "--gain", "300", "--lower", "3", "--upper", "30"},
                             "png",
                             3,
                             30,
                             true},
                    SameCase{"SquareAsBmpOnTwoThreads",
                             {"--square", "--format", "bmp", "--threads", "2", "--upper", "40"},
                             "bmp",
                             std::nullopt,
                             40,
                             false},
                    SameCase{"Jpeg", {"--format", "jpg", "--lower", "5"}, "jpg", 5, std::nullopt, false}),
    [](const testing::TestParamInfo<SameCase>& info) { return std::string(info.param.name); });

TEST(PipelineNotes, SayWhichGivenLimitAnImageCannotTake)
{
    Folder in;
    const QString tiny = in.Save("tiny.png", NoiseImage(8, 8, 6));
    QTemporaryDir out;
    const Result r = RunBand({"--upper", "500", "-o", out.path(), tiny});
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.error);
    EXPECT_TRUE(r.error.contains("--upper 500 taken as")) << qPrintable(r.error);
    EXPECT_TRUE(QFile::exists(QDir(out.path()).filePath("tiny.png")));
}

// ------------------------------------------------------------ what is not written

// What stands at the output before the run.
enum class Before { nothing, earlierFile, linkToInput, hardLinkToInput, theInput };

struct RuleCase {
    const char* name;
    Before before;
    QStringList options;
    int exitCode;
    const char* line; // on standard error
    bool replaced; // the output is the new result
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class OutputRules : public testing::TestWithParam<RuleCase> { };

TEST_P(OutputRules, KeepWhatMustBeKept)
{
    const RuleCase& c = GetParam();
    Folder folder;
    const QString input = folder.Save("in.png", NoiseImage(30, 20, 7));
    const QByteArray inputBytes = ReadFile(input);
    QDir().mkdir(folder.Path("out"));
    QString outDir = folder.Path("out");
    const QString output = QDir(outDir).filePath("in.png");
    const QByteArray earlier = "an earlier result";
    switch (c.before) {
    case Before::nothing: break;
    case Before::earlierFile: WriteFile(output, earlier); break;
    case Before::linkToInput: ASSERT_TRUE(QFile::link(input, output)); break;
    case Before::hardLinkToInput:
        ASSERT_EQ(::link(QFile::encodeName(input).constData(), QFile::encodeName(output).constData()), 0);
        break;
    case Before::theInput: outDir = QFileInfo(input).absolutePath(); break;
    }
    const Result r = RunBand(c.options + QStringList{"-o", outDir, input});
    EXPECT_EQ(r.exitCode, c.exitCode) << qPrintable(r.error);
    EXPECT_TRUE(r.error.contains(c.line)) << qPrintable(r.error);
    EXPECT_EQ(ReadFile(input), inputBytes) << "the input changed";
    const QByteArray now = ReadFile(QDir(outDir).filePath("in.png"));
    if (c.replaced) {
        EXPECT_FALSE(Qel::Image::Variety::LoadImageData(now, "out").isNull());
        EXPECT_NE(now, inputBytes);
    } else if (c.before == Before::earlierFile) {
        EXPECT_EQ(now, earlier);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputRules,
    testing::Values(
        RuleCase{"NewOutput", Before::nothing, {}, 0, "1 done, 0 skipped, 0 failed", true},
        RuleCase{"ExistingIsSkipped", Before::earlierFile, {}, 0, "0 done, 1 skipped, 0 failed", false},
        RuleCase{"ExistingIsReplacedWhenAsked",
                 Before::earlierFile,
                 {"--overwrite"},
                 0,
                 "1 done, 0 skipped, 0 failed",
                 true},
        RuleCase{"InputItselfRefused", Before::theInput, {"--overwrite"}, 1, "it is the input", false},
        RuleCase{"InputItselfRefusedWithoutOverwrite", Before::theInput, {}, 1, "it is the input", false},
        RuleCase{"LinkToInputRefused", Before::linkToInput, {"--overwrite"}, 1, "it is the input", false},
        RuleCase{"HardLinkToInputRefused", Before::hardLinkToInput, {"--overwrite"}, 1, "it is the input", false}),
    [](const testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST(OutputNames, ALaterInputOfTheSameBaseNameFailsAndTheSameFileTwiceIsSkipped)
{
    Folder folder;
    QDir().mkdir(folder.Path("a"));
    QDir().mkdir(folder.Path("b"));
    const QString first = folder.Save("a/shot.png", NoiseImage(30, 20, 8));
    const QString second = folder.Save("b/shot.bmp", NoiseImage(20, 30, 9));
    QTemporaryDir out;
    const Result r = RunBand({"-o", out.path(), first, second, first});
    EXPECT_EQ(r.exitCode, 1) << qPrintable(r.error);
    EXPECT_TRUE(r.error.contains("is that of")) << qPrintable(r.error);
    EXPECT_TRUE(r.error.contains("listed before")) << qPrintable(r.error);
    EXPECT_TRUE(r.error.contains("1 done, 1 skipped, 1 failed")) << qPrintable(r.error);
    EXPECT_EQ(Qel::Image::Variety::LoadImageFile(QDir(out.path()).filePath("shot.png")).size(), QSize(30, 20));
}

// ------------------------------------------------------------ exit statuses

struct StatusCase {
    const char* name;
    QStringList arguments; // "IN": a readable image, "BAD": a text file, "OUT": a fresh folder, "FILE": a file
    int exitCode;
    const char* line;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ExitStatus : public testing::TestWithParam<StatusCase> { };

TEST_P(ExitStatus, TellsTheOutcome)
{
    const StatusCase& c = GetParam();
    Folder folder;
    const QString in = folder.Save("in.png", NoiseImage(16, 16, 10));
    WriteFile(folder.Path("bad.png"), "text");
    WriteFile(folder.Path("file"), "a file, not a folder");
    QStringList arguments;
    for (const QString& a : c.arguments)
        arguments << (a == "IN"     ? in
                      : a == "BAD"  ? folder.Path("bad.png")
                      : a == "OUT"  ? folder.Path("out/sub")
                      : a == "FILE" ? folder.Path("file")
                                    : a);
    const Result r = RunBand(arguments);
    EXPECT_EQ(r.exitCode, c.exitCode) << qPrintable(r.error);
    EXPECT_TRUE(r.error.contains(c.line)) << qPrintable(r.error);
    if (c.exitCode == 2) {
        EXPECT_EQ(r.error.trimmed().count('\n'), 0) << "one line";
        EXPECT_FALSE(QFile::exists(folder.Path("out")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitStatus,
    testing::Values(StatusCase{"AllDoneMakesTheFolder", {"-o", "OUT", "IN"}, 0, "1 done"},
                    StatusCase{"OneFailed", {"--output-dir", "OUT", "IN", "BAD"}, 1, "1 done, 0 skipped, 1 failed"},
                    StatusCase{"FolderIsAFile", {"-o", "FILE", "IN"}, 1, "not a folder"},
                    StatusCase{"NoInput", {"-o", "OUT"}, 2, "INPUT"},
                    StatusCase{"UnknownFormat",
                               {"-o", "OUT", "--format", "gif", "IN"},
                               2,
                               "--format gif is none of png, jpg, bmp and tif\n"},
                    StatusCase{"FormatWithoutFolder", {"--format", "png", "IN", "OUT"}, 2, "--output-dir"},
                    StatusCase{"OverwriteWithoutFolder", {"--overwrite", "IN", "OUT"}, 2, "--output-dir"},
                    StatusCase{"NoThreads", {"--threads", "0", "-o", "OUT", "IN"}, 2, "--threads"},
                    StatusCase{"NegativeLimit", {"--lower", "-1", "-o", "OUT", "IN"}, 2, "below 0"},
                    StatusCase{"LowerAboveUpper", {"--lower", "30", "--upper", "10", "-o", "OUT", "IN"}, 2, "above"}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ standard input

TEST(StandardInput, GivesThePathsOneALine)
{
    Folder folder;
    const QString a = folder.Save("a.png", NoiseImage(20, 10, 11));
    const QString b = folder.Save("b b.png", NoiseImage(10, 20, 12));
    const QString c = folder.Save("c.bmp", NoiseImage(12, 12, 13));
    QTemporaryDir out;
    const QByteArray list = QFile::encodeName(a) + "\n\n" + QFile::encodeName(b) + "\r\n";
    const Result r = RunBand({"-o", out.path(), c, "-"}, list);
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.error);
    EXPECT_EQ(Entries(out.path()), (QStringList{"a.png", "b b.png", "c.png"}));
    const Result empty = RunBand({"-o", out.path(), "-"});
    EXPECT_EQ(empty.exitCode, 0) << qPrintable(empty.error);
    EXPECT_TRUE(empty.error.contains("0 done, 0 skipped, 0 failed")) << qPrintable(empty.error);
}

// ------------------------------------------------------------ interrupts

class BatchInterrupt : public testing::TestWithParam<int> { };

TEST_P(BatchInterrupt, KeepsWholeOutputsAndARerunCompletesTheRest)
{
    Folder in;
    QStringList inputs;
    for (int i = 0; i < 24; ++i)
        inputs << in.Save(QString("f%1.bmp").arg(i, 2, 10, QLatin1Char('0')), NoiseImage(400, 300, 100 + i));
    QTemporaryDir reference, out;
    ASSERT_EQ(RunBand(QStringList{"-o", reference.path()} + inputs).exitCode, 0);

    QProcess p;
    p.setReadChannel(QProcess::StandardError);
    p.start(Command(), QStringList{"--verbose", "-o", out.path()} + inputs);
    ASSERT_TRUE(p.waitForStarted());
    QByteArray error;
    while (!error.contains(" -> ") && p.waitForReadyRead(60000))
        error += p.readAllStandardError();
    ASSERT_EQ(p.state(), QProcess::Running) << "the batch ended before it could be interrupted";
    ::kill((pid_t)p.processId(), GetParam());
    ASSERT_TRUE(p.waitForFinished(60000));
    error += p.readAllStandardError();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 130) << error.constData();
    EXPECT_TRUE(error.contains("spectrel-band: interrupted: ")) << error.constData();
    EXPECT_TRUE(error.endsWith(" s\n")) << "the summary is the last line: " << error.constData();

    const QStringList written = Entries(out.path());
    EXPECT_GE(written.size(), 1);
    EXPECT_LT(written.size(), inputs.size());
    for (const QString& name : written) {
        EXPECT_TRUE(name.endsWith(".png")) << "left behind: " << qPrintable(name);
        EXPECT_EQ(ReadFile(QDir(out.path()).filePath(name)), ReadFile(QDir(reference.path()).filePath(name)))
            << qPrintable(name) << " is not whole";
    }

    const Result rerun = RunBand(QStringList{"-o", out.path()} + inputs);
    EXPECT_EQ(rerun.exitCode, 0) << qPrintable(rerun.error);
    EXPECT_TRUE(rerun.error.contains(
        QString("%1 done, %2 skipped, 0 failed").arg(inputs.size() - written.size()).arg(written.size())))
        << qPrintable(rerun.error);
    EXPECT_EQ(Entries(out.path()), Entries(reference.path()));
    for (const QString& name : Entries(reference.path()))
        EXPECT_EQ(ReadFile(QDir(out.path()).filePath(name)), ReadFile(QDir(reference.path()).filePath(name)))
            << qPrintable(name);
}

INSTANTIATE_TEST_SUITE_P(Signals, BatchInterrupt, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "Interrupt" : "Terminate");
                         });

// ------------------------------------------------------------ GNU parallel

TEST(GnuParallel, SharesOfTheListGiveWhatOneCallGives)
{
    const QString parallel = QStandardPaths::findExecutable("parallel");
    ASSERT_FALSE(parallel.isEmpty()) << "GNU parallel is missing (Debian: parallel)";
    Folder in;
    QByteArray list;
    QStringList inputs;
    for (int i = 0; i < 9; ++i) {
        const QImage image = i % 3 == 0 ? NoiseImage(40 + i, 30, 200 + i).convertToFormat(QImage::Format_Grayscale8)
                                        : NoiseImage(30, 40 + i, 200 + i);
        inputs << in.Save(QString("p%1.png").arg(i), image);
        list += QFile::encodeName(inputs.last()) + "\n";
    }
    QTemporaryDir sequential, shared;
    ASSERT_EQ(RunBand(QStringList{"--gain", "150", "-o", sequential.path()} + inputs).exitCode, 0);

    // Two local slots on each of two "hosts" (":" is this machine), two
    // paths a job, the outputs into one shared folder.
    const Result r = RunBand({"--will-cite", "--sshlogin", "2/:,2/:", "--pipe", "-N", "2", Command(), "--threads", "1",
                              "--gain", "150", "-o", shared.path(), "-"},
                             list, parallel);
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.error);
    EXPECT_EQ(Entries(shared.path()), Entries(sequential.path()));
    for (const QString& name : Entries(sequential.path()))
        EXPECT_EQ(ReadFile(QDir(shared.path()).filePath(name)), ReadFile(QDir(sequential.path()).filePath(name)))
            << qPrintable(name);
}

} // namespace
