/*
 * Runs the spectrel-band program on small generated images and compares the picture it writes with
 * one computed in this process from the same library calls, so options, recipes, notches and
 * defaults are checked by their effect on pixels. Expected is that second path: it loads the
 * input, limits the band of each channel and composes the result, while RunBand starts the
 * program. A table of refused command lines follows, checked by exit code and message, and at the
 * end a run is interrupted while it works. The fixture's temporary folder holds the inputs and
 * outputs.
 */
#include "band/HarmonicLimits.h"
#include "band/LimitBand.h"
#include "imaging/Composition.h"
#include "imaging/IntensityImages.h"
#include "imaging_signal/Variety.h"
#include "run/PrepareRun.h"
#include "run/Recipe.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include "BandCommand.h"
#include "NoiseImage.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>

using namespace Qel::Application;

namespace {

bool SamePixelsOf(const QImage& a, const QImage& b)
{
    // QImage's comparison also looks at the pixel format, so a grey image and a colour one showing
    // the same picture would differ. Converting both to RGB32 leaves the colours to decide.
    return a.convertToFormat(QImage::Format_RGB32) == b.convertToFormat(QImage::Format_RGB32);
}

// What the window would show after Exec with these settings.
QImage Expected(const QString& path, double lower, std::optional<double> upper, double gain, bool mirror,
                BandEdge edge = BandEdge::hard, int order = kDefaultButterworthOrder,
                const std::vector<Notch>& notches = {}, const std::vector<LineNotch>& lines = {})
{
    const QImage source = Qel::Image::Variety::LoadImageFile(path);
    const auto images = MakeIntensityImages(source);
    const bool mono = images->mono != nullptr;
    // A grey source has only the mono channel and a colour one has r, g and b, so the grid comes
    // from whichever is there.
    const auto grid = (mono ? images->mono : images->r)->PixelSize();
    Qel::Common::Range x, y;
    // Without an upper limit the band reaches the highest harmonic, which depends on mirror: the
    // error cases below show 45 for a 64 x 64 image and 90 with --reduce-artifact. Passing the
    // same mirror value here and in the settings keeps the two in step.
    GetLimits(source.width(), source.height(), lower,
              upper.value_or(HarmonicMaximum({source.width(), source.height()}, grid, mirror)), x, y);
    const BandSettings settings{gain, mirror, true, source.width(), source.height(), edge, order, notches, lines};
    // A channel the image does not have gives an empty result rather than a call through a null
    // pointer.
    auto band = [&](const std::shared_ptr<const Qel::Image::SimpleImage8>& c) {
        return c ? LimitBand(x, y, *c, settings, nullptr) : std::nullopt;
    };
    const auto m = band(images->mono), r = band(images->r), g = band(images->g), b = band(images->b);
    // Returns the address of the value inside the optional, or null when it is empty. The pointers
    // stay valid because m, r, g and b are named locals that outlive the compose call.
    auto ptr = [](const auto& o) { return o ? &*o : nullptr; };
    std::optional<ComposedImage> composed;
    // EXPECT rather than ASSERT, since GoogleTest's ASSERT macros return without a value and
    // cannot be used in a function that returns an image.
    EXPECT_EQ(ComposeProcessedImage(source.width(), source.height(), ptr(m), ptr(r), ptr(g), ptr(b), composed),
              std::nullopt);
    QImage result = source.copy();
    EXPECT_EQ(ApplyProcessedImage(composed, result), std::nullopt);
    return result;
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty folder that is
// removed when the test ends.
class SpectrelBand : public testing::Test {
protected:
    QString Path(const QString& name) const { return dir.filePath(name); }
    QString Write(const QString& name, const QImage& image) const { return WriteImage(image, Path(name)); }
    QTemporaryDir dir;
};

TEST_F(SpectrelBand, GivesWhatTheWindowsPassGives)
{
    const QString colour = Write("colour.png", NoiseImage(60, 40));
    const QString grey = Write("grey.png", NoiseImage(33, 20).convertToFormat(QImage::Format_Grayscale8));
    const QString recipe = Path("filter.json");
    // The same four values as the options in the second case, so the recipe and the command line
    // must lead to the same picture.
    ASSERT_EQ(SaveRecipeFile(recipe, {.lowerLimit = 3, .upperLimit = 30, .gainPercent = 300, .reduceArtifact = true}),
              std::nullopt);
    // Fields after options are what the program should end up using, not what was typed. The first
    // case gives no options and so pins the defaults: lower 20, no upper limit, gain 0. With the
    // recipe plus --gain 150 and --upper 25, the options win for those two while lower 3 and the
    // artifact reduction still come from the file.
    struct Case {
        QString input;
        QStringList options;
        double lower;
        std::optional<double> upper;
        double gain;
        bool mirror;
        BandEdge edge = BandEdge::hard;
        int order = kDefaultButterworthOrder;
    } cases[] = {
        {colour, {}, 20, std::nullopt, 0, false},
        {colour, {"--reduce-artifact", "--gain", "300", "--lower", "3", "--upper", "30"}, 3, 30, 300, true},
        {grey, {"--lower", "2", "--upper", "9"}, 2, 9, 0, false},
        {colour, {"--recipe", recipe}, 3, 30, 300, true},
        {colour, {"--recipe", recipe, "--gain", "150", "--upper", "25"}, 3, 25, 150, true},
        {colour, {"--edge", "hard", "--lower", "5"}, 5, std::nullopt, 0, false},
        {colour, {"--edge", "gaussian"}, 20, std::nullopt, 0, false, BandEdge::gaussian},
        {grey,
         {"--edge", "butterworth", "--lower", "2", "--upper", "12", "--gain", "250"},
         2,
         12,
         250,
         false,
         BandEdge::butterworth},
        {colour,
         {"--edge", "butterworth:7", "--reduce-artifact", "--lower", "4", "--upper", "60"},
         4,
         60,
         0,
         true,
         BandEdge::butterworth,
         7},
    };
    for (const Case& c : cases) {
        const QString out = Path("out.png");
        // The cases share one output name; without this, a run that wrote nothing could be judged
        // by the picture of the case before.
        QFile::remove(out);
        const Result r = RunBand(c.options + QStringList{c.input, out});
        ASSERT_EQ(r.exitCode, 0) << qPrintable(r.error);
        const QImage written = Qel::Image::Variety::LoadImageFile(out);
        const QImage expected = Expected(c.input, c.lower, c.upper, c.gain, c.mirror, c.edge, c.order);
        EXPECT_EQ(written.convertToFormat(QImage::Format_RGB32), expected.convertToFormat(QImage::Format_RGB32))
            << qPrintable(c.options.join(' '));
    }
}

// The notch options build the notches the band operation takes; detection
// adds what the library detects for the image.
TEST_F(SpectrelBand, NotchesAndLinesAsTheOptionsSay)
{
    QImage striped = NoiseImage(64, 64, 9).convertToFormat(QImage::Format_Grayscale8);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            // Halving the noise and adding 64 gives 64 to 191, and the wave adds at most 50 either
            // way, so values stay within 14 to 241 and nothing is clipped. The wave makes 20 whole
            // cycles across and 12 down the 64 pixels, so it joins up at the borders and stays one
            // sharp spike in the spectrum.
            const int v = qGray(striped.pixel(x, y)) / 2 + 64
                          + (int)std::lround(50 * std::cos((20 * x + 12 * y) * 2 * M_PI / 64));
            striped.setPixel(x, y, qRgb(v, v, v));
        }
    const QString in = Write("striped.png", striped);
    const auto images = MakeIntensityImages(Qel::Image::Variety::LoadImageFile(in));
    // The threshold of 12 must match the --notch-threshold in the last case, which expects these
    // very notches.
    const std::vector<Notch> detected = DetectedNotches(*images, 12);
    ASSERT_EQ(detected.size(), 1u) << "the stripes' spike";
    // A notch is typed as X,Y,R, then gain, then profile, and a line as axis, FROM, TO, half
    // width, then gain. Parts left out of the text are left out of the expected values too, so the
    // struct defaults must agree with the parser's.
    struct Case {
        QStringList options;
        std::vector<Notch> notches;
        std::vector<LineNotch> lines;
    } cases[] = {
        {{"--notch", "10,0,2"}, {{.x = 10, .y = 0, .radius = 2}}, {}},
        {{"--notch", "7,-3,2.5,50,butterworth:3", "--notch", "-4,9,1,300,hard", "--line", "v,10,20,1.5"},
         {{.x = 7, .y = -3, .radius = 2.5, .profile = NotchProfile::Butterworth, .order = 3, .gainPercent = 50},
          {.x = -4, .y = 9, .radius = 1, .profile = NotchProfile::Hard, .gainPercent = 300}},
         {{.axis = LineAxis::Vertical, .from = 10, .to = 20, .halfWidth = 1.5}}},
        {{"--detect-notches", "--notch-threshold", "12", "--line", "h,5,30,0,40"},
         detected,
         {{.axis = LineAxis::Horizontal, .from = 5, .to = 30, .halfWidth = 0, .gainPercent = 40}}},
    };
    for (const Case& c : cases) {
        const QString out = Path("out.png");
        QFile::remove(out);
        // The default gain of 0 removes the band itself, which would change the picture even if
        // the notches had no effect.
        const Result r = RunBand(QStringList{"--gain", "100"} + c.options + QStringList{in, out});
        ASSERT_EQ(r.exitCode, 0) << qPrintable(r.error);
        const QImage expected =
            Expected(in, 20, std::nullopt, 100, false, BandEdge::hard, kDefaultButterworthOrder, c.notches, c.lines);
        EXPECT_TRUE(SamePixelsOf(Qel::Image::Variety::LoadImageFile(out), expected)) << qPrintable(c.options.join(' '));
        // Guards the comparison above: if the notches had no effect in the library, program and
        // expectation could agree on an untouched image.
        EXPECT_FALSE(SamePixelsOf(expected, striped)) << "the notches changed nothing";
    }
}

TEST_F(SpectrelBand, ATinyImageRunsWithTheDefaults)
{
    // No limits are given, so the default lower limit of 20 must not be refused here as --lower
    // 900 is for a 64 x 64 image.
    for (auto [w, h] : {std::pair{1, 1}, {1, 5}, {7, 1}}) {
        const QImage image = NoiseImage(w, h);
        const QString in = Write("tiny.bmp", image), out = Path("tiny_out.png");
        const Result r = RunBand({in, out});
        ASSERT_EQ(r.exitCode, 0) << qPrintable(r.error);
        EXPECT_TRUE(QFile::exists(out));
    }
}

// Qt wraps the help to the terminal's width: compared with white space folded.
TEST(SpectrelBandHelp, NamesTheDefaultsAndTheFormats)
{
    QProcess p;
    p.start(Command(), {"--help"});
    ASSERT_TRUE(p.waitForFinished(120000));
    EXPECT_EQ(p.exitCode(), 0);
    const QString help = QString::fromUtf8(p.readAllStandardOutput()).simplified();
    // Five texts, not six: the two literals about the band's edge have no comma between them and
    // join into one.
    for (const char* text :
         {"Lowest harmonic order of the band (default 20).",
          "Gain of the band in percent, 0 to 500 (default 0: the band is removed).",
          "The band's edge: hard (default), or soft along a gaussian or a butterworth profile of "
          "order N, 1 to 10 (default 2).",
          "With -o: the outputs' format, png, jpg, bmp, tif or fits (default png).",
          "Image to write; its extension (png, jpg, jpeg, bmp, tif, tiff, fits, fit, fts) sets the format."})
        EXPECT_TRUE(help.contains(QLatin1String(text))) << text << "\n" << qPrintable(help);
}

struct ErrorCase {
    const char* name;
    QStringList arguments; // "IN" stands for a readable 64 x 64 image, "OUT" for a fresh output path
    int exitCode;
    const char* message;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// beside the one SpectrelBand already has.
class SpectrelBandErrors : public SpectrelBand, public testing::WithParamInterface<ErrorCase> { };

TEST_P(SpectrelBandErrors, RefuseWithOneClearLine)
{
    const ErrorCase& c = GetParam();
    const QString in = Write("in.png", NoiseImage(64, 64));
    // Text under an image extension, used both as an input that cannot be decoded and as a recipe
    // that is not one.
    QFile text(Path("notes.png"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("these are not pixels");
    text.close();
    const QString out = Path("out.png");

    QStringList arguments;
    // IN and OUT are replaced only as whole arguments. DIR/ is a prefix whose four characters are
    // cut off, so DIR/no/such/out.png becomes no/such/out.png inside the temporary folder.
    for (const QString& a : c.arguments)
        arguments << (a == "IN" ? in : a == "OUT" ? out : a.startsWith("DIR/") ? Path(a.mid(4)) : a);
    const Result r = RunBand(arguments);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_TRUE(r.error.contains(c.message)) << qPrintable(r.error);
    // Trimming drops the final line break, so any break still counted means a second line. Empty
    // output would pass here but fails the message check above.
    EXPECT_EQ(r.error.trimmed().count('\n'), 0) << "one line";
    EXPECT_FALSE(QFile::exists(out));
}

// Exit code 1 is expected where an input cannot be read or an output cannot be written, 2 where
// the command line or recipe is refused. The limit 91 lies just past the 90 that --reduce-artifact
// allows.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpectrelBandErrors,
    testing::Values(
        ErrorCase{"MissingInput", {"DIR/none.jpg", "OUT"}, 1, "none.jpg"},
        ErrorCase{"NotAnImage", {"DIR/notes.png", "OUT"}, 1, "notes.png"},
        ErrorCase{"OutputFolderMissing", {"IN", "DIR/no/such/out.png"}, 1, "out.png"},
        ErrorCase{"LowerAboveMaximum", {"--lower", "900", "IN", "OUT"}, 2, "outside 0 to 45"},
        ErrorCase{"UpperNegative", {"--upper", "-1", "IN", "OUT"}, 2, "outside 0 to 45"},
        ErrorCase{
            "MaximumFollowsReduceArtifact", {"--reduce-artifact", "--upper", "91", "IN", "OUT"}, 2, "outside 0 to 90"},
        ErrorCase{"LowerAboveUpper", {"--lower", "30", "--upper", "10", "IN", "OUT"}, 2, "above"},
        ErrorCase{"GainOutOfRange", {"--gain", "501", "IN", "OUT"}, 2, "--gain 501 is outside 0 to 500"},
        ErrorCase{"NotANumber", {"--lower", "ten", "IN", "OUT"}, 2, "whole number"},
        ErrorCase{"UnknownOption", {"--bogus", "IN", "OUT"}, 2, "bogus"},
        ErrorCase{"UnknownEdge", {"--edge", "soft", "IN", "OUT"}, 2, "--edge needs hard, gaussian or butterworth[:N]"},
        ErrorCase{"OrderOfAGaussian", {"--edge", "gaussian:2", "IN", "OUT"}, 2, "not \"gaussian:2\""},
        ErrorCase{"OrderAboveTen", {"--edge", "butterworth:11", "IN", "OUT"}, 2, "order N from 1 to 10, not \"11\""},
        ErrorCase{"OrderMissing", {"--edge", "butterworth:", "IN", "OUT"}, 2, "order N from 1 to 10"},
        ErrorCase{"SoftEdgeWithSquare",
                  {"--edge", "gaussian", "--square", "IN", "OUT"},
                  2,
                  "--edge gaussian goes with the circle band: --square takes only --edge hard"},
        ErrorCase{"MissingOutput", {"IN"}, 2, "OUTPUT"},
        ErrorCase{"NotchOfTwoNumbers", {"--notch", "3,4", "IN", "OUT"}, 2, "--notch needs X,Y,R"},
        ErrorCase{"NotchOfNoRadius", {"--notch", "3,4,0", "IN", "OUT"}, 2, "radius above 0"},
        ErrorCase{"NotchGainOutOfRange", {"--notch", "3,4,2,900", "IN", "OUT"}, 2, "gain 900 is outside"},
        ErrorCase{"NotchOfUnknownProfile", {"--notch", "3,4,2,0,box", "IN", "OUT"}, 2, "profile is hard"},
        ErrorCase{"LineOfNoAxis", {"--line", "x,1,2,0", "IN", "OUT"}, 2, "--line needs h|v"},
        ErrorCase{"LineFromAboveTo", {"--line", "h,9,2,0", "IN", "OUT"}, 2, "FROM <= TO"},
        ErrorCase{"ThresholdWithoutDetection", {"--notch-threshold", "10", "IN", "OUT"}, 2, "goes with --detect"},
        ErrorCase{"RecipeThatIsNotOne", {"--recipe", "DIR/notes.png", "IN", "OUT"}, 2, "notes.png"},
        ErrorCase{"UnknownOutputType",
                  {"IN", "DIR/out.xyz"},
                  2,
                  "out.xyz\": use png, jpg, jpeg, bmp, tif, tiff, fits, fit or fts\n"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST_F(SpectrelBand, InterruptStopsTheRunAndWritesNothing)
{
    // Large enough that processing should still be going on when the signal arrives.
    const QString in = Write("big.bmp", NoiseImage(3000, 3000));
    const QString out = Path("big_out.png");
    QProcess p;
    // waitForReadyRead watches the current read channel, which is standard output by default,
    // while the progress lines come on standard error.
    p.setReadChannel(QProcess::StandardError);
    p.start(Command(), {"--verbose", "--reduce-artifact", in, out});
    ASSERT_TRUE(p.waitForStarted());
    // Interrupt once loading is over, during the processing.
    QByteArray error;
    // Output arrives in pieces, so it is gathered until the marker is whole. The loop also ends
    // when the wait fails, by timeout or because the program ended, and the assertion after it
    // tells the two outcomes apart from success.
    while (!error.contains("load:") && p.waitForReadyRead(60000))
        error += p.readAllStandardError();
    ASSERT_TRUE(error.contains("load:")) << error.constData();
    ::kill((pid_t)p.processId(), SIGINT);
    ASSERT_TRUE(p.waitForFinished(60000));
    // A process killed by the signal would be reported as CrashExit. NormalExit with 130, the
    // shell's 128 plus SIGINT's 2, shows that the program caught it and ended by itself.
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 130);
    EXPECT_FALSE(QFile::exists(out));
}

} // namespace
