// spectrel-band -o DIR INPUT...: the pipeline's outputs against single
// calls, the skip and refusal rules, exit statuses, lists on standard input,
// interrupts in the middle and the GNU parallel form.

#include "band/HarmonicLimits.h"
#include "imaging/IntensityImages.h"
#include "imaging_signal/Variety.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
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

// Makes an indexed image in four colours, in blocks 3 pixels wide and 5 high. The sum is taken
// modulo 4, so each index lies within the table: at (4, 11), 4 / 3 + 11 / 5 = 1 + 2 gives index 3,
// the near-white entry.
QImage Palette(int w, int h)
{
    QImage image(w, h, QImage::Format_Indexed8);
    // The table has to stand before the pixels are set: in an Indexed8 image setPixel takes an
    // index and refuses one beyond the table.
    image.setColorTable({qRgb(200, 30, 30), qRgb(20, 180, 60), qRgb(10, 10, 220), qRgb(250, 250, 250)});
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, (x / 3 + y / 5) % 4);
    return image;
}

// Works out the highest limit for one image, so that a single call can be given the limits the
// batch has to arrive at by itself. The result may be below 0; the caller raises it.
int HarmonicMaximumOf(const QString& path, bool mirror)
{
    const QImage source = Qel::Image::Variety::LoadImageFile(path);
    const auto images = MakeIntensityImages(source);
    // The grid is that of the mono plane when the image has one, else that of the red plane. Here
    // red stands for the colour planes.
    const auto grid = (images->mono ? images->mono : images->r)->PixelSize();
    return HarmonicMaximum({source.width(), source.height()}, grid, mirror);
}

// A temporary folder for a test's files, removed with its contents when the object goes. A name
// may hold subfolders, as in "a/shot.png", but neither method makes them: tests call mkdir or
// mkpath first.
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
    // The options as the batch gets them. The test strips and rewrites a copy for the single
    // calls.
    QStringList options;
    // Without the dot. It must be the same word as the value of --format, since the test takes
    // that value out of the options by this text.
    const char* extension;
    // A limit must be set here whenever its flag is among the options: the test dereferences it as
    // soon as it finds the flag.
    std::optional<int> lower, upper; // as given; single calls get them brought into each image's orders
    // Must agree with --reduce-artifact in the options. It goes into the maximum alone and
    // switches nothing on in the command.
    bool mirror;
};

// GoogleTest finds this by the argument's type and prints the case's name in its messages instead
// of the raw bytes of the struct.
void PrintTo(const SameCase& c, std::ostream* os) { *os << c.name; }

class PipelineOutputs : public testing::TestWithParam<SameCase> { };

// Runs one batch over all inputs, then one call per good input with equivalent options, and
// compares the files byte for byte.
TEST_P(PipelineOutputs, AreThoseOfSingleCalls)
{
    const SameCase& c = GetParam();
    Folder in;
    // The base names must differ, because outputs drop the input's extension: tiny.bmp becomes
    // tiny.png in a PNG run. The set covers colour, grey, indexed, alpha and JPEG sources and an
    // image of a single pixel.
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
    // The unreadable file goes in the middle, before tiny.bmp, so the three images after it show
    // that the batch carries on past a failure.
    inputs.insert(3, bad);

    QTemporaryDir batchOut, singleOut;
    const Result r = RunBand(c.options + QStringList{"-o", batchOut.path()} + inputs);
    // One failed file is enough for status 1, though the six others are done.
    EXPECT_EQ(r.exitCode, 1) << qPrintable(r.error);
    EXPECT_TRUE(r.error.contains("bad.png")) << qPrintable(r.error);
    EXPECT_TRUE(r.error.contains(QString("%1 done, 0 skipped, 1 failed").arg(good.size()))) << qPrintable(r.error);
    EXPECT_FALSE(QFile::exists(QDir(batchOut.path()).filePath(QString("bad.") + c.extension)));

    for (const QString& input : good) {
        // A maximum below 0 is raised to 0, since the command refuses a negative limit as a usage
        // error.
        const int maximum = std::max(HarmonicMaximumOf(input, c.mirror), 0);
        QStringList options = c.options;
        // --format goes with an output folder, and a single call that names its output file would
        // be refused for it. The flag and its value are separate entries, so both are removed;
        // where neither is present this does nothing.
        options.removeAll("--format");
        options.removeAll(c.extension);
        // Lowers each given limit to what this image can take, as the batch has to do per image.
        // With limits 3 and 30 and a maximum of 12, the single call gets 3 and 12; with a maximum
        // of 0 it gets 0 and 0.
        for (auto [name, value] : {std::pair{"--lower", c.lower}, std::pair{"--upper", c.upper}}) {
            const int at = options.indexOf(name);
            // The value is the entry right after its flag, so a flag in a case's options must be
            // followed by its number.
            if (at >= 0)
                options[at + 1] = QString::number(std::min(*value, maximum));
        }
        const QString name = QFileInfo(input).completeBaseName() + "." + c.extension;
        const QString single = QDir(singleOut.path()).filePath(name);
        const Result s = RunBand(options + QStringList{input, single});
        ASSERT_EQ(s.exitCode, 0) << qPrintable(s.error);
        const QByteArray batchBytes = ReadFile(QDir(batchOut.path()).filePath(name));
        // Checked apart from the comparison, because two empty reads would count as equal.
        EXPECT_FALSE(batchBytes.isEmpty()) << qPrintable(name);
        // The comparison is made inside EXPECT_TRUE, so a failure prints the file's name and not
        // the bytes of two images.
        EXPECT_TRUE(batchBytes == ReadFile(single)) << qPrintable(name) << " differs from a single call's";
    }
}

// The last argument turns each case's name into the test's name, so names must be unique and made
// of letters and digits.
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

// A limit too high for an image is no error: the 8 by 8 image cannot take 500, so the command says
// what it used instead, writes the output and ends with 0.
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

// One situation at the output's place, the options of the run, and what must come of it.
struct RuleCase {
    const char* name;
    Before before;
    QStringList options;
    int exitCode;
    // A part of the message is enough; the test looks for it anywhere in standard error.
    const char* line; // on standard error
    bool replaced; // the output is the new result
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class OutputRules : public testing::TestWithParam<RuleCase> { };

// Puts something at the output's name, runs the command once, then checks both the input and what
// now stands at that name.
TEST_P(OutputRules, KeepWhatMustBeKept)
{
    const RuleCase& c = GetParam();
    Folder folder;
    const QString input = folder.Save("in.png", NoiseImage(30, 20, 7));
    // Read before the run, because writing through either kind of link would change the input
    // itself.
    const QByteArray inputBytes = ReadFile(input);
    // The folder is made here and not left to the command, since the earlier file or link has to
    // be in it before the run.
    QDir().mkdir(folder.Path("out"));
    QString outDir = folder.Path("out");
    const QString output = QDir(outDir).filePath("in.png");
    const QByteArray earlier = "an earlier result";
    switch (c.before) {
    case Before::nothing: break;
    case Before::earlierFile: WriteFile(output, earlier); break;
    case Before::linkToInput: ASSERT_TRUE(QFile::link(input, output)); break;
    case Before::hardLinkToInput:
        // QFile::link makes symbolic links, so a hard link needs the system call, which takes the
        // names as the file system's bytes. Such an output has another path but is the same file
        // as the input, so comparing paths would not reveal it.
        ASSERT_EQ(::link(QFile::encodeName(input).constData(), QFile::encodeName(output).constData()), 0);
        break;
    // With the input's own folder as output folder, in.png would be written onto in.png. The
    // variable output then no longer names the place, which is why the check below builds the path
    // from outDir again.
    case Before::theInput: outDir = QFileInfo(input).absolutePath(); break;
    }
    const Result r = RunBand(c.options + QStringList{"-o", outDir, input});
    EXPECT_EQ(r.exitCode, c.exitCode) << qPrintable(r.error);
    EXPECT_TRUE(r.error.contains(c.line)) << qPrintable(r.error);
    EXPECT_EQ(ReadFile(input), inputBytes) << "the input changed";
    const QByteArray now = ReadFile(QDir(outDir).filePath("in.png"));
    // A new result must decode as an image and differ from the input's bytes, so neither a broken
    // file nor a plain copy passes.
    if (c.replaced) {
        EXPECT_FALSE(Qel::Image::Variety::LoadImageData(now, "out").isNull());
        EXPECT_NE(now, inputBytes);
    } else if (c.before == Before::earlierFile) {
        EXPECT_EQ(now, earlier);
    }
}

// The cases show two separate rules. --overwrite lifts the refusal to replace a file that no
// record accounts for, but it does not lift the refusal to write onto the input, whether that is
// reached by its name, a symbolic link or a hard link.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputRules,
    testing::Values(
        RuleCase{"NewOutput", Before::nothing, {}, 0, "1 done, 0 skipped, 0 failed", true},
        RuleCase{"ExistingUnrecordedFails",
                 Before::earlierFile,
                 {},
                 1,
                 "nothing records that it was made from this file with these settings (--overwrite replaces it)",
                 false},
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

// All three inputs lead to shot.png. The first is done, the second is another file and fails, and
// the third is the first again and is skipped, so the counts are 1, 1 and 1 and the failure sets
// the status.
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
    // The two sources have swapped sides, so the size tells whose result stands: 30 by 20 is the
    // first's.
    EXPECT_EQ(Qel::Image::Variety::LoadImageFile(QDir(out.path()).filePath("shot.png")).size(), QSize(30, 20));
}

// ------------------------------------------------------------ proof of a skip

// Same-named inputs from different folders, given to separate calls as GNU
// parallel shares a list out: the later call must not take the earlier
// one's output for its own, nor keep an output made with other settings.
TEST(SkipProof, AnOutputFromAnotherInputOrOtherSettingsFailsNamingBoth)
{
    Folder in;
    QDir().mkpath(in.Path("2019"));
    QDir().mkpath(in.Path("2020"));
    // Both images are 30 by 20 and share a file name, so neither name nor size can tell them
    // apart.
    const QString first = in.Save("2019/001.png", NoiseImage(30, 20, 40));
    const QString second = in.Save("2020/001.png", NoiseImage(30, 20, 41));
    QTemporaryDir out;
    const QString output = QDir(out.path()).filePath("001.png");
    ASSERT_EQ(RunBand({"-o", out.path(), first}).exitCode, 0);
    // Kept to show that the refused run below leaves the output as it was.
    const QByteArray fromFirst = ReadFile(output);

    const Result other = RunBand({"-o", out.path(), second});
    EXPECT_EQ(other.exitCode, 1) << qPrintable(other.error);
    EXPECT_TRUE(other.error.contains(QString("Cannot write \"%1\" for %2: it exists, and was made from another file "
                                             "or with other settings (--overwrite replaces it).")
                                         .arg(output, second)))
        << qPrintable(other.error);
    EXPECT_EQ(ReadFile(output), fromFirst);

    // The right input this time, but another gain: the record has to cover the settings as well as
    // the input.
    const Result settings = RunBand({"--gain", "50", "-o", out.path(), first});
    EXPECT_EQ(settings.exitCode, 1) << qPrintable(settings.error);
    EXPECT_TRUE(settings.error.contains("other settings")) << qPrintable(settings.error);

    // The two refusals before must not have disturbed the record: the same input with the same
    // settings is still recognised and skipped.
    const Result same = RunBand({"-o", out.path(), first});
    EXPECT_EQ(same.exitCode, 0) << qPrintable(same.error);
    EXPECT_TRUE(same.error.contains("0 done, 1 skipped")) << qPrintable(same.error);

    // A changed output proves nothing, even beside its record.
    WriteFile(output, ReadFile(output) + "x");
    EXPECT_EQ(RunBand({"-o", out.path(), first}).exitCode, 1);

    const Result replaced = RunBand({"--overwrite", "-o", out.path(), second});
    EXPECT_EQ(replaced.exitCode, 0) << qPrintable(replaced.error);
    EXPECT_NE(ReadFile(output), fromFirst);
    // The record has the output's own name, in a hidden folder beside the output.
    const QString record = QString::fromUtf8(ReadFile(QDir(out.path()).filePath(".spectrel-band/001.png")));
    EXPECT_TRUE(record.contains("\"input\"")) << qPrintable(record);
    EXPECT_FALSE(record.contains("2020")) << "a record names no path: " << qPrintable(record);
}

// Each output keeps its input's path from the root: root/2020/b/001.png goes to 2020/b/001.png, so
// the two files named 001.png do not meet. An input outside the root fails by itself and the other
// three are done.
TEST(Tree, KeepsTheInputsFoldersBelowTheRoot)
{
    Folder in;
    QDir().mkpath(in.Path("root/2019"));
    QDir().mkpath(in.Path("root/2020/b"));
    const QString a = in.Save("root/2019/001.png", NoiseImage(30, 20, 42));
    const QString b = in.Save("root/2020/b/001.png", NoiseImage(20, 30, 43));
    const QString top = in.Save("root/top.bmp", NoiseImage(12, 12, 44));
    const QString outside = in.Save("elsewhere.png", NoiseImage(12, 12, 45));
    QTemporaryDir out;
    const Result r = RunBand({"--tree", in.Path("root"), "-o", out.path(), a, b, top, outside});
    EXPECT_EQ(r.exitCode, 1) << qPrintable(r.error);
    EXPECT_TRUE(r.error.contains(QString("Cannot process \"%1\": it is not under --tree").arg(outside)))
        << qPrintable(r.error);
    EXPECT_TRUE(r.error.contains("3 done, 0 skipped, 1 failed")) << qPrintable(r.error);
    const QDir o(out.path());
    EXPECT_EQ(Qel::Image::Variety::LoadImageFile(o.filePath("2019/001.png")).size(), QSize(30, 20));
    EXPECT_EQ(Qel::Image::Variety::LoadImageFile(o.filePath("2020/b/001.png")).size(), QSize(20, 30));
    EXPECT_TRUE(QFile::exists(o.filePath("top.png")));
    // Status 0 depends on the records being found for outputs in subfolders too; an existing
    // output without a matching record would fail.
    EXPECT_EQ(RunBand({"--tree", in.Path("root"), "-o", out.path(), a, b}).exitCode, 0) << "the rerun skips";
}

// ------------------------------------------------------------ names and links

// The list is taken as it comes: the first file is done while the pipe is
// still open, and the summary's time counts from the start, the wait for
// the list included.
TEST(StandardInput, IsProcessedAsItComes)
{
    Folder in;
    const QString a = in.Save("a.png", NoiseImage(20, 10, 51));
    const QString b = in.Save("b.png", NoiseImage(10, 20, 52));
    QTemporaryDir out;
    QProcess p;
    // The "-" stands for the list on standard input.
    p.start(Command(), {"-o", out.path(), "-"});
    ASSERT_TRUE(p.waitForStarted());
    p.write(QFile::encodeName(a) + "\n");
    // QProcess buffers what is written, and no event loop runs here to send it. Without this wait
    // the path might not leave the test before the polling starts.
    p.waitForBytesWritten();
    const QString first = QDir(out.path()).filePath("a.png");
    // Looks for the output up to 1200 times with 100 ms between, about two minutes at most, and
    // stops early if the command ends.
    for (int i = 0; i < 1200 && !QFile::exists(first) && p.state() == QProcess::Running; ++i)
        p.waitForFinished(100);
    EXPECT_TRUE(QFile::exists(first)) << "nothing written while the list was open";
    // A little more than the 1.0 s asked for at the end, so the summary's time reaches that figure
    // if the wait is counted.
    QThread::msleep(1100);
    p.write(QFile::encodeName(b) + "\n");
    // Closing the pipe is what ends the list; until then the command has to expect more paths.
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(120000));
    const QString error = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 0) << qPrintable(error);
    const QRegularExpressionMatch m = QRegularExpression("2 done, 0 skipped, 0 failed in ([0-9.]+) s").match(error);
    ASSERT_TRUE(m.hasMatch()) << qPrintable(error);
    EXPECT_GE(m.captured(1).toDouble(), 1.0) << "the wait for the list is not counted";
}

// find -print0 | spectrel-band -0: each path its own file. A NUL in a list of
// lines would run the paths together: that path is refused.
TEST(StandardInput, TakesPathsEndedByNulsWithTheOptionAndRefusesThemWithout)
{
    Folder in;
    const QString a = in.Save("a.png", NoiseImage(20, 10, 46));
    const QString c = in.Save("c.png", NoiseImage(10, 20, 47));
    const QByteArray before = ReadFile(c);
    // Each path ends in a NUL and there is no newline, so a reader of lines sees the whole list as
    // one line.
    const QByteArray list = QFile::encodeName(a) + '\0' + QFile::encodeName(c) + '\0';
    QTemporaryDir out;
    // The hardest setting for a misread list: the output folder is the inputs' own and --overwrite
    // is on, so a path wrongly put together could land on c.png.
    const Result refused = RunBand({"--overwrite", "-o", in.Path(""), "-"}, list);
    EXPECT_EQ(refused.exitCode, 1) << qPrintable(refused.error);
    EXPECT_TRUE(refused.error.contains("-0 (--null)")) << qPrintable(refused.error);
    EXPECT_EQ(ReadFile(c), before) << "an input was replaced";

    const Result r = RunBand({"-0", "-o", out.path(), "-"}, list);
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.error);
    EXPECT_EQ(Outputs(out.path()), (QStringList{"a.png", "c.png"}));
    EXPECT_EQ(Qel::Image::Variety::LoadImageFile(QDir(out.path()).filePath("a.png")).size(), QSize(20, 10));
}

// A name the system cannot be given back as it came is refused, not changed
// into another file's name.
TEST(Names, ThatAreNotUtf8AreRefusedNotChanged)
{
    Folder in;
    const QString a = in.Save("a.png", NoiseImage(20, 10, 48));
    // The byte 0xff occurs nowhere in valid UTF-8. It is joined on as a raw byte after encoding,
    // because a QString could not carry it.
    const QByteArray bad = QFile::encodeName(in.Path("b")) + "\xff.png";
    QTemporaryDir out;
    // The good path comes first and is still done; the bad name costs its own file and the status.
    const Result listed = RunBand({"-o", out.path(), "-"}, QFile::encodeName(a) + "\n" + bad + "\n");
    EXPECT_EQ(listed.exitCode, 1) << qPrintable(listed.error);
    EXPECT_TRUE(listed.error.contains("b\\xff.png\": its name is not valid UTF-8")) << qPrintable(listed.error);
    EXPECT_EQ(Outputs(out.path()), QStringList{"a.png"});

    // The raw bytes as an argument, through the shell's printf.
    const Result argument =
        RunBand({"-c", QString("exec \"$0\" -o \"$(printf '%1\\377')\" \"$1\"").arg(in.Path("outd")), Command(), a}, {},
                "/bin/sh");
    // The shell gets the command as $0 and the image as $1, and printf turns \377, octal for 0xff,
    // into the raw byte. exec puts the command in the shell's place, so this status is the
    // command's own.
    EXPECT_EQ(argument.exitCode, 1) << qPrintable(argument.error);
    EXPECT_TRUE(argument.error.contains("outd\\xff\" is not valid UTF-8")) << qPrintable(argument.error);
    EXPECT_EQ(Entries(in.Path("")).filter("outd"), QStringList{}) << "a folder was made under another name";
}

enum class AtOutput { danglingLink, linkToOther, folder };

// What stands at the output's name, whether --overwrite is given, and the status and message that
// must follow.
struct LinkCase {
    const char* name;
    AtOutput at;
    bool overwrite;
    int exitCode;
    const char* line;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class OutputLinks : public testing::TestWithParam<LinkCase> { };

// What stands at an output's name is treated as a file of the output folder:
// a link is never followed out of it, a folder never offered for replacing.
TEST_P(OutputLinks, AreNeverFollowed)
{
    const LinkCase& c = GetParam();
    // The link's target lies in a temporary folder of its own, so a write that followed the link
    // would show up outside the output folder.
    Folder in, elsewhere;
    const QString input = in.Save("in.png", NoiseImage(30, 20, 49));
    QTemporaryDir out;
    const QString output = QDir(out.path()).filePath("in.png");
    const QString target = elsewhere.Path("target.png");
    const QByteArray kept = "not to be touched";
    switch (c.at) {
    // The target is never made. A plain existence test follows links and would report nothing
    // here, so the command has to look at the link itself to notice it.
    case AtOutput::danglingLink: ASSERT_TRUE(QFile::link(target, output)); break;
    case AtOutput::linkToOther:
        WriteFile(target, kept);
        ASSERT_TRUE(QFile::link(target, output));
        break;
    case AtOutput::folder: ASSERT_TRUE(QDir().mkdir(output)); break;
    }
    QStringList arguments{"-o", out.path(), input};
    if (c.overwrite)
        arguments.prepend("--overwrite");
    const Result r = RunBand(arguments);
    EXPECT_EQ(r.exitCode, c.exitCode) << qPrintable(r.error);
    EXPECT_TRUE(r.error.contains(c.line)) << qPrintable(r.error);
    if (c.at == AtOutput::danglingLink) {
        EXPECT_FALSE(QFile::exists(target)) << "written out of the folder";
    } else if (c.at == AtOutput::linkToOther) {
        EXPECT_EQ(ReadFile(target), kept);
    } else {
        // The hint would mislead for a folder, since --overwrite does not replace one either.
        EXPECT_FALSE(r.error.contains("--overwrite replaces")) << qPrintable(r.error);
    }
    // Status 0 is expected just for a link with --overwrite. The link must then be gone and a real
    // file with the result must stand in its place.
    if (c.exitCode == 0) {
        EXPECT_FALSE(QFileInfo(output).isSymLink());
        EXPECT_EQ(Qel::Image::Variety::LoadImageFile(output).size(), QSize(30, 20));
    }
}

// Each of the three obstacles is tried without and with --overwrite: both links give way to it,
// the folder does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputLinks,
    testing::Values(LinkCase{"DanglingLinkFails", AtOutput::danglingLink, false, 1, "nothing records"},
                    LinkCase{"DanglingLinkIsReplaced", AtOutput::danglingLink, true, 0, "1 done"},
                    LinkCase{"LinkToAnotherFileFails", AtOutput::linkToOther, false, 1, "nothing records"},
                    LinkCase{"LinkToAnotherFileIsReplacedAsALink", AtOutput::linkToOther, true, 0, "1 done"},
                    LinkCase{"FolderFails", AtOutput::folder, false, 1, "it is a folder"},
                    LinkCase{"FolderFailsAlsoWithOverwrite", AtOutput::folder, true, 1, "it is a folder"}),
    [](const testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

TEST(OutputFolder, ThatCannotBeMadeSaysWhy)
{
    Folder folder;
    // A regular file stands where the path needs a folder, so "file/sub" cannot be made. The
    // message must name both the folder asked for and the file that blocks it.
    WriteFile(folder.Path("file"), "in the way");
    const QString input = folder.Save("in.png", NoiseImage(12, 12, 50));
    const Result r = RunBand({"-o", folder.Path("file/sub"), input});
    EXPECT_EQ(r.exitCode, 1) << qPrintable(r.error);
    EXPECT_TRUE(r.error.contains(
        QString("Cannot make the folder \"%1\": \"%2\" is a file.").arg(folder.Path("file/sub"), folder.Path("file"))))
        << qPrintable(r.error);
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

// Puts real paths in place of the words in the case's arguments, runs the command, and checks the
// status and message.
TEST_P(ExitStatus, TellsTheOutcome)
{
    const StatusCase& c = GetParam();
    Folder folder;
    const QString in = folder.Save("in.png", NoiseImage(16, 16, 10));
    WriteFile(folder.Path("bad.png"), "text");
    WriteFile(folder.Path("file"), "a file, not a folder");
    QStringList arguments;
    // An argument is replaced when it is exactly one of the four words; anything else, options
    // included, passes as it is. OUT is two levels deep and neither exists yet, so a successful
    // run has to make both.
    for (const QString& a : c.arguments)
        arguments << (a == "IN"     ? in
                      : a == "BAD"  ? folder.Path("bad.png")
                      : a == "OUT"  ? folder.Path("out/sub")
                      : a == "FILE" ? folder.Path("file")
                                    : a);
    const Result r = RunBand(arguments);
    EXPECT_EQ(r.exitCode, c.exitCode) << qPrintable(r.error);
    EXPECT_TRUE(r.error.contains(c.line)) << qPrintable(r.error);
    // Status 2 means the arguments themselves were refused, which must happen before anything is
    // made. Hence the check on "out", the upper of the two folders.
    if (c.exitCode == 2) {
        // trimmed() takes off the final newline, so any newline still found would mean a second
        // line.
        EXPECT_EQ(r.error.trimmed().count('\n'), 0) << "one line";
        EXPECT_FALSE(QFile::exists(folder.Path("out")));
    }
}

// Status 1 is for work that failed, such as an unreadable image or an output folder that is a
// file; status 2 is for arguments that make no sense together or by themselves.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExitStatus,
    testing::Values(StatusCase{"AllDoneMakesTheFolder", {"-o", "OUT", "IN"}, 0, "1 done"},
                    StatusCase{"OneFailed", {"--output-dir", "OUT", "IN", "BAD"}, 1, "1 done, 0 skipped, 1 failed"},
                    StatusCase{"FolderIsAFile", {"-o", "FILE", "IN"}, 1, "not a folder"},
                    StatusCase{"NoInput", {"-o", "OUT"}, 2, "INPUT"},
                    StatusCase{"UnknownFormat",
                               {"-o", "OUT", "--format", "gif", "IN"},
                               2,
                               "--format gif is none of png, jpg, bmp, tif and fits\n"},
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
    // The list holds an empty line, which must be passed over, a name with a space, which must not
    // be split, and a line ended by \r\n, whose \r must not become part of the name.
    const QByteArray list = QFile::encodeName(a) + "\n\n" + QFile::encodeName(b) + "\r\n";
    // An input named as an argument and the list from "-" can be mixed in one call.
    const Result r = RunBand({"-o", out.path(), c, "-"}, list);
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.error);
    EXPECT_EQ(Outputs(out.path()), (QStringList{"a.png", "b b.png", "c.png"}));
    // An empty list is a finished batch with nothing in it and ends with 0, whereas naming no
    // input at all is a usage error with status 2.
    const Result empty = RunBand({"-o", out.path(), "-"});
    EXPECT_EQ(empty.exitCode, 0) << qPrintable(empty.error);
    EXPECT_TRUE(empty.error.contains("0 done, 0 skipped, 0 failed")) << qPrintable(empty.error);
}

// ------------------------------------------------------------ interrupts

class BatchInterrupt : public testing::TestWithParam<int> { };

// Makes a complete reference run, interrupts a second run after its first output, then runs again
// on the same folder and expects the same files as the reference.
TEST_P(BatchInterrupt, KeepsWholeOutputsAndARerunCompletesTheRest)
{
    Folder in;
    QStringList inputs;
    // The numbers are padded to two digits, f00 to f23. There must be enough work that some of it
    // is left when the signal arrives.
    for (int i = 0; i < 24; ++i)
        inputs << in.Save(QString("f%1.bmp").arg(i, 2, 10, QLatin1Char('0')), NoiseImage(400, 300, 100 + i));
    QTemporaryDir reference, out;
    ASSERT_EQ(RunBand(QStringList{"-o", reference.path()} + inputs).exitCode, 0);

    QProcess p;
    // waitForReadyRead watches the current read channel, which is standard output by default.
    // Without this the loop below would not wake for the messages on standard error.
    p.setReadChannel(QProcess::StandardError);
    p.start(Command(), QStringList{"--verbose", "-o", out.path()} + inputs);
    ASSERT_TRUE(p.waitForStarted());
    QByteArray error;
    // Waits for the first " -> " in the --verbose messages, so the signal comes when work is under
    // way. It gives up after 60 s without new text or when the command ends.
    while (!error.contains(" -> ") && p.waitForReadyRead(60000))
        error += p.readAllStandardError();
    // This must stay ahead of the kill: for a process that has ended processId() is 0, and kill
    // with 0 signals the caller's whole process group, the test included.
    ASSERT_EQ(p.state(), QProcess::Running) << "the batch ended before it could be interrupted";
    ::kill((pid_t)p.processId(), GetParam());
    ASSERT_TRUE(p.waitForFinished(60000));
    error += p.readAllStandardError();
    // A process killed by the signal would count as crashed. NormalExit shows that the command
    // caught it and ended by itself.
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    // The status is 130 for both signals, also for SIGTERM.
    EXPECT_EQ(p.exitCode(), 130) << error.constData();
    EXPECT_TRUE(error.contains("spectrel-band: interrupted: ")) << error.constData();
    EXPECT_TRUE(error.endsWith(" s\n")) << "the summary is the last line: " << error.constData();

    const QStringList written = Outputs(out.path());
    EXPECT_GE(written.size(), 1);
    // At least one output and fewer than all 24, else the run was not stopped in the middle.
    EXPECT_LT(written.size(), inputs.size());
    for (const QString& name : written) {
        // A temporary file left in the folder would show up here by its different ending.
        EXPECT_TRUE(name.endsWith(".png")) << "left behind: " << qPrintable(name);
        EXPECT_EQ(ReadFile(QDir(out.path()).filePath(name)), ReadFile(QDir(reference.path()).filePath(name)))
            << qPrintable(name) << " is not whole";
    }

    // The rerun must skip just what the interrupted run finished: with 5 outputs written it
    // reports 19 done and 5 skipped. A written output without a usable record would count as
    // failed instead.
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

// The files below `root`, by their paths from it, their records left out.
QStringList FilesBelow(const QString& root)
{
    // Hidden files are listed too, so a stray one would show in a comparison. That brings in the
    // hidden record folders, which is why their paths are filtered out.
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = QDir(root).relativeFilePath(it.next());
        if (!relative.contains(".spectrel-band"))
            files << relative;
    }
    // The iterator promises no order, and callers compare whole lists.
    files.sort();
    return files;
}

// The README's recipe: same-named files from two folders, shared out over
// several calls, each kept apart by --tree.
TEST(GnuParallel, SharesOfTheListGiveWhatOneCallGives)
{
    const QString parallel = QStandardPaths::findExecutable("parallel");
    ASSERT_FALSE(parallel.isEmpty()) << "GNU parallel is missing (Debian: parallel)";
    Folder in;
    QDir().mkpath(in.Path("scans/2019"));
    QDir().mkpath(in.Path("scans/2020"));
    QByteArray list;
    QStringList inputs;
    for (int i = 0; i < 9; ++i) {
        // Every third image is grey, and the sizes change with i, so results that were mixed up
        // would differ.
        const QImage image = i % 3 == 0 ? NoiseImage(40 + i, 30, 200 + i).convertToFormat(QImage::Format_Grayscale8)
                                        : NoiseImage(30, 40 + i, 200 + i);
        // Odd numbers go to 2019 and even ones to 2020, and i / 2 gives the name: 2 becomes
        // 2020/p1.png and 3 becomes 2019/p1.png. The same names thus occur in both folders, and
        // neighbours in the list can end up in different jobs.
        inputs << in.Save(QString("scans/%1/p%2.png").arg(i % 2 ? "2019" : "2020").arg(i / 2), image);
        list += QFile::encodeName(inputs.last()) + "\n";
    }
    QTemporaryDir sequential, shared;
    ASSERT_EQ(
        RunBand(QStringList{"--gain", "150", "--tree", in.Path("scans"), "-o", sequential.path()} + inputs).exitCode,
        0);

    // Two local slots on each of two "hosts" (":" is this machine), two
    // paths a job, the outputs into one shared folder.
    const Result r = RunBand({"--will-cite", "--sshlogin", "2/:,2/:", "--pipe", "-N", "2", Command(), "--threads", "1",
                              "--gain", "150", "--tree", in.Path("scans"), "-o", shared.path(), "-"},
                             list, parallel);
    // Nine paths at two a job make five jobs, the last with one path. GNU parallel's own status
    // counts the failed jobs, so 0 means that each of them succeeded.
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.error);
    // All nine outputs must be there; without --tree the files of the same name would have claimed
    // one place.
    ASSERT_EQ(FilesBelow(shared.path()).size(), inputs.size());
    EXPECT_EQ(FilesBelow(shared.path()), FilesBelow(sequential.path()));
    for (const QString& name : FilesBelow(sequential.path()))
        EXPECT_EQ(ReadFile(QDir(shared.path()).filePath(name)), ReadFile(QDir(sequential.path()).filePath(name)))
            << qPrintable(name);
}

} // namespace
