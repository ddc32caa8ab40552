// spectrel-band: the window's Exec on one file or on many, for scripts and
// benchmarks. This file reads the command line and hands it on.

#include "Batch.h"
#include "Interrupts.h"
#include "Paths.h"
#include "Quiet.h"
#include "SingleFile.h"

#include "common/Parallel.h"
#include "common/QelException.h"
#include "imaging_signal/DeepWrite.h"
#include "imaging_signal/Variety.h"
#include "band/DetectNotches.h"
#include "run/Recipe.h"
#include "run/RunDefaults.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QImageReader>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <vector>

using namespace Qel::Application;
using Qel::Common::QelException;
using SpectrelBand::UsageError;

namespace {

// Status 1 is for what fails while running, 2 for a command line that cannot be taken; the
// handlers in main choose by the type of the exception.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// One of the two forms, and what both share.
struct Options {
    // When empty, main does not call LimitParallelThreads at all.
    std::optional<int> threads;
    // ParseArguments fills exactly one of the two forms. main tests batch and otherwise
    // dereferences single without a check, so a third form would need a test of its own there.
    std::optional<SpectrelBand::SingleFileSettings> single; // INPUT OUTPUT
    std::optional<SpectrelBand::BatchSettings> batch; // with --output-dir
};

// Standard error may be closed or a pipe nobody reads: a line that cannot be
// written is simply lost (SIGPIPE is ignored).
void PrintError(const QString& message) { std::fprintf(stderr, "spectrel-band: %s\n", qUtf8Printable(message)); }

// --help, --help-all and --version; a text that cannot be written is a
// failure like any other.
[[noreturn]] void PrintAndExit(const QString& text)
{
    // Cleared so that a value read after a failure comes from the writes below and not from an
    // earlier call.
    errno = 0;
    // The closed stream is asked about first: by now its descriptor leads to /dev/null, where a
    // write would succeed and the text be lost without a word. The flush belongs to the test
    // because stdout is buffered, so a full disk may show only when the buffer is written out.
    const bool written = !SpectrelBand::StandardOutputWasClosed() && std::fputs(qUtf8Printable(text), stdout) >= 0
                         && std::fflush(stdout) == 0;
    if (!written) {
        // Copied before the message is built, since the calls that build it may change errno.
        const int error = errno;
        PrintError(
            QString("cannot write to standard output: %1")
                .arg(SpectrelBand::StandardOutputWasClosed() || error == 0 ? "it is closed" : std::strerror(error)));
        std::exit(kExitFailure);
    }
    std::exit(0);
}

// The whole text must be a decimal int: "12" gives 12, while "1.5", an empty value or a number too
// large for int throws UsageError. Ranges are left to the callers, so negative values pass.
int WholeNumber(const QCommandLineParser& parser, const QString& name)
{
    bool ok = false;
    const QString text = parser.value(name);
    const int value = text.toInt(&ok);
    if (!ok)
        throw UsageError{QString("--%1 needs a whole number, not \"%2\"").arg(name, text)};
    return value;
}

void DescribeOptions(QCommandLineParser& parser)
{
    using namespace Qel::Image::Variety;
    const QStringList ownSuffixes = OwnSaveSuffixes();
    parser.setApplicationDescription("Limits the spatial-frequency band of an image, as the window's Exec does.\n"
                                     "Many files: spectrel-band [options] -o DIR INPUT...");
    parser.addHelpOption();
    parser.addVersionOption();
    // An entry that ends in a value name ("N", "DB") takes a value; one without it is a plain
    // flag, of which only isSet can be asked. The names here are repeated as strings in the
    // functions below, so renaming one means changing both places.
    parser.addOptions({
        {"lower", QString("Lowest harmonic order of the band (default %1).").arg(kDefaultLowerLimit), "N"},
        {"upper", "Highest harmonic order of the band (default: the image's harmonic maximum).", "N"},
        {"gain",
         QString("Gain of the band in percent, %1 to %2 (default %3: the band is removed).")
             .arg(kGainRange.Lower())
             .arg(kGainRange.Upper())
             .arg(kDefaultGain),
         "PERCENT"},
        {"reduce-artifact", "Transform the mirror-extended image to reduce edge artifacts."},
        {"notch",
         "Add a notch at orders X,Y (as the window's spectrum shows them) and its twin, of radius R, gain GAIN "
         "percent (default 0) and PROFILE hard, gaussian (the default) or butterworth[:N]; repeatable.",
         "X,Y,R[,GAIN[,PROFILE]]"},
        {"line",
         "Add a line notch along the horizontal (h: vertical stripes) or vertical (v: scan lines) axis, over the "
         "orders FROM to TO on both sides and HALFWIDTH across, of gain GAIN percent (default 0); repeatable.",
         "h|v,FROM,TO,HALFWIDTH[,GAIN]"},
        {"detect-notches", "Find each image's periodic spikes and notch them, beside the notches given."},
        {"notch-threshold",
         QString("With --detect-notches: how far in dB a spike stands above its surroundings (default %1).")
             .arg(Qel::Application::DetectSettings{}.thresholdDb),
         "DB"},
        {"recipe",
         "Take the filter from FILE, a recipe the window saves; the options given beside it override its settings.",
         "FILE"},
        {"square", "Select the band as a square of orders instead of a circle."},
        {"edge",
         QString("The band's edge: hard (default), or soft along a gaussian or a butterworth profile of order N, "
                 "%1 to %2 (default %3). The soft edges go with the circle, not with --square.")
             .arg(kButterworthOrders.Lower())
             .arg(kButterworthOrders.Upper())
             .arg(kDefaultButterworthOrder),
         "hard|gaussian|butterworth[:N]"},
        {"depth",
         "The depth the output is written at: same (default) as the input's, or 8, 16 or float (32-bit floating "
         "point) bits a channel.",
         "same|8|16|float"},
        {"verbose", "Print the time of each stage on standard error (with -o: a line per file)."},
        {"threads",
         "Use at most N threads for the transforms and the other parallel steps (default: every usable core).", "N"},
        {{"o", "output-dir"},
         "Process every INPUT into DIR, each under its base name (then no OUTPUT is given).",
         "DIR"},
        {"format",
         QString("With -o: the outputs' format, %1 (default %2).").arg(ListInWords(ownSuffixes, "or"), ownSuffixes[0]),
         "FORMAT"},
        {"overwrite", "With -o: replace outputs that exist instead of skipping or refusing them (a link at an "
                      "output's name is replaced, not followed)."},
        {{"0", "null"}, "With -o: the paths on standard input each end in a NUL (find -print0), not a newline."},
        {"tree",
         "With -o: keep the inputs' folders below ROOT under DIR (ROOT/2019/001.tif becomes DIR/2019/001.png); "
         "an input elsewhere fails.",
         "ROOT"},
    });
    // The positional arguments are described for the help text alone; the parser does not enforce
    // their number, which Files does.
    parser.addPositionalArgument(
        "INPUT", "Image to read (JPEG, PNG, GIF, TIFF, BMP or FITS); with -o any number of them, "
                 "\"-\" for paths read from standard input, one a line (with -0, each ended by a NUL).");
    parser.addPositionalArgument(
        "OUTPUT", QString("Image to write; its extension (%1) sets the format.").arg(SaveSuffixes().join(", ")));
}

// --help, --help-all and --version end the process here. A QCoreApplication
// has no Qt option that means anything here, so --help-all has nothing to
// add to --help.
void PrintAskedText(const QCommandLineParser& parser, const QCoreApplication& app)
{
    if (parser.isSet("help") || parser.isSet("help-all"))
        PrintAndExit(parser.helpText());
    if (parser.isSet("version"))
        PrintAndExit(QString("%1 %2\n").arg(app.applicationName(), app.applicationVersion()));
}

// The positional arguments, as many as the form takes.
QStringList Files(const QCommandLineParser& parser, bool many)
{
    // For the two-file form the batch-only options are looked for before the files are counted, so
    // that "--tree ROOT a.png" is told about --tree and not about a missing OUTPUT. On return the
    // list holds exactly two names for that form and at least one for the batch, which
    // SingleFileOf and BatchOf rely on.
    const QStringList files = parser.positionalArguments();
    if (!many) {
        for (const char* option : {"format", "overwrite", "null", "tree"})
            if (parser.isSet(option))
                throw UsageError{QString("--%1 goes with --output-dir (see --help)").arg(option)};
        if (files.size() != 2)
            throw UsageError{"expected INPUT and OUTPUT (see --help)"};
    } else if (files.isEmpty()) {
        throw UsageError{"expected one INPUT or more, or - for a list on standard input (see --help)"};
    }
    return files;
}

// Empty when the option is absent, otherwise 1 or more; 0 does not mean "no limit" but is refused.
std::optional<int> Threads(const QCommandLineParser& parser)
{
    if (!parser.isSet("threads"))
        return std::nullopt;
    const int threads = WholeNumber(parser, "threads");
    if (threads < 1)
        throw UsageError{QString("--threads needs 1 or more, not %1").arg(threads)};
    return threads;
}

// The numbers of an option's comma-separated value; `name` names it in the message.
std::vector<double> Numbers(const QStringList& parts, const char* name, const QString& text)
{
    std::vector<double> numbers;
    // One part that fails refuses the whole option, and the message quotes all of its text. An
    // empty part, as in "1,,3", is not a number; "inf" and "nan" do parse as doubles, hence the
    // test for finite values, which spares the callers from comparing with NaN.
    for (const QString& part : parts) {
        bool ok = false;
        const double v = part.toDouble(&ok);
        if (!ok || !std::isfinite(v))
            throw UsageError{QString("--%1 needs numbers, not \"%2\"").arg(name, text)};
        numbers.push_back(v);
    }
    return numbers;
}

// For the gains of --notch and --line, which may be fractions. The band's own --gain is a whole
// number and has its check in RecipeOf.
void CheckGain(double gain, const char* name)
{
    if (!kGainRange.Contains(gain))
        throw UsageError{QString("--%1's gain %2 is outside %3 to %4")
                             .arg(name)
                             .arg(gain)
                             .arg(kGainRange.Lower())
                             .arg(kGainRange.Upper())};
}

// A profile of a band edge or a notch, "hard", "gaussian" or
// "butterworth[:N]": its place in that list (as BandEdge and NotchProfile
// count them) and N when given. Throws UsageError with `unknown` or, for an N
// outside kButterworthOrders, `badOrder`.
struct Profile {
    // 0, 1 or 2, cast by the callers straight to BandEdge or NotchProfile: a change of order in
    // either enum would pick another profile without any error.
    int kind;
    std::optional<int> order;
};

// "butterworth:4" gives kind 2 and order 4; "butterworth" gives kind 2 and no order, so the caller
// keeps the one it has. "hard:2" throws `unknown`, since only butterworth takes an order. Names
// are matched in lower case only.
Profile ProfileOf(const QString& text, const QString& unknown, const QString& badOrder)
{
    const QString name = text.section(':', 0, 0);
    const bool ordered = text.contains(':');
    Profile p{.kind = -1, .order = std::nullopt};
    if (name == "hard" && !ordered)
        p.kind = 0;
    else if (name == "gaussian" && !ordered)
        p.kind = 1;
    else if (name == "butterworth")
        p.kind = 2;
    else
        throw UsageError{unknown};
    // Only butterworth gets here with a colon. All that follows the first colon must be the
    // number, so "butterworth:" and "butterworth:2:3" both throw `badOrder`.
    if (ordered) {
        bool ok = false;
        p.order = text.section(':', 1).toInt(&ok);
        if (!ok || !kButterworthOrders.Contains(*p.order))
            throw UsageError{badOrder};
    }
    return p;
}

// --notch X,Y,R[,GAIN[,PROFILE]]
Notch NotchOf(const QString& text)
{
    const QStringList parts = text.split(',');
    // At least three parts are needed for the reads of n[0] to n[2] below.
    if (parts.size() < 3 || parts.size() > 5)
        throw UsageError{QString("--notch needs X,Y,R[,GAIN[,PROFILE]], not \"%1\"").arg(text)};
    // The first four parts at most are numbers, the fifth is the profile: "10,5,3,50,gaussian"
    // gives 10, 5, 3 and 50 here. A profile therefore needs a gain before it; "10,5,3,gaussian" is
    // refused because its fourth part is no number.
    const std::vector<double> n = Numbers(parts.mid(0, std::min<qsizetype>(parts.size(), 4)), "notch", text);
    Notch notch{.x = n[0], .y = n[1], .radius = n[2]};
    if (!(notch.radius > 0))
        throw UsageError{QString("--notch needs a radius above 0, not \"%1\"").arg(parts[2])};
    // Without GAIN the notch keeps the default of its type.
    if (n.size() > 3) {
        CheckGain(n[3], "notch");
        notch.gainPercent = n[3];
    }
    if (parts.size() == 5) {
        const Profile p = ProfileOf(
            parts[4], QString("--notch's profile is hard, gaussian or butterworth[:N], not \"%1\"").arg(parts[4]),
            QString("--notch's butterworth:N needs an order N from %1 to %2, not \"%3\"")
                .arg(kButterworthOrders.Lower())
                .arg(kButterworthOrders.Upper())
                .arg(parts[4]));
        notch.profile = static_cast<NotchProfile>(p.kind);
        // An order that was not given leaves the notch's own default in place.
        notch.order = p.order.value_or(notch.order);
    }
    return notch;
}

// --line h|v,FROM,TO,HALFWIDTH[,GAIN]
LineNotch LineOf(const QString& text)
{
    const QStringList parts = text.split(',');
    if (parts.size() < 4 || parts.size() > 5 || (parts[0] != "h" && parts[0] != "v"))
        throw UsageError{QString("--line needs h|v,FROM,TO,HALFWIDTH[,GAIN], not \"%1\"").arg(text)};
    // The axis letter is dropped first, so FROM is n[0] and a fourth number, when there is one, is
    // GAIN: "h,10,40,2,50" gives 10, 40, 2 and 50.
    const std::vector<double> n = Numbers(parts.mid(1), "line", text);
    LineNotch line{.axis = parts[0] == "h" ? LineAxis::Horizontal : LineAxis::Vertical,
                   .from = n[0],
                   .to = n[1],
                   .halfWidth = n[2]};
    // FROM equal to TO and a HALFWIDTH of 0 are both accepted; only negative or reversed values
    // are refused.
    if (line.from < 0 || line.to < line.from || line.halfWidth < 0)
        throw UsageError{QString("--line needs 0 <= FROM <= TO and HALFWIDTH from 0, not \"%1\"").arg(text)};
    if (n.size() > 3) {
        CheckGain(n[3], "line");
        line.gainPercent = n[3];
    }
    return line;
}

// The limits as given, unchecked against each other; the gain within its range.
Recipe RecipeOf(const QCommandLineParser& parser)
{
    Recipe r;
    // Loaded before any option is looked at, because each option below writes over what r holds. A
    // file that cannot be loaded counts as a usage error, so the command ends with status 2.
    if (parser.isSet("recipe"))
        if (const auto failure = LoadRecipeFile(parser.value("recipe"), r))
            throw UsageError{QString::fromStdString(*failure)};
    // A field is written only when its option was given; otherwise the value from the recipe file,
    // or the default, stands. The limits stay optional, so "not given" remains distinct from 0.
    if (parser.isSet("lower"))
        r.lowerLimit = WholeNumber(parser, "lower");
    if (parser.isSet("upper"))
        r.upperLimit = WholeNumber(parser, "upper");
    if (parser.isSet("gain")) {
        const int gain = WholeNumber(parser, "gain");
        if (!kGainRange.Contains(gain))
            throw UsageError{
                QString("--gain %1 is outside %2 to %3").arg(gain).arg(kGainRange.Lower()).arg(kGainRange.Upper())};
        r.gainPercent = gain;
    }
    // This and --square can only switch on: no option turns either setting off again when the
    // recipe file has it on.
    if (parser.isSet("reduce-artifact"))
        r.reduceArtifact = true;
    if (parser.isSet("square"))
        r.shape = BandShape::square;
    if (parser.isSet("edge")) {
        const QString edge = parser.value("edge");
        const Profile p =
            ProfileOf(edge, QString("--edge needs hard, gaussian or butterworth[:N], not \"%1\"").arg(edge),
                      QString("--edge butterworth:N needs an order N from %1 to %2, not \"%3\"")
                          .arg(kButterworthOrders.Lower())
                          .arg(kButterworthOrders.Upper())
                          .arg(edge.section(':', 1)));
        r.edge = static_cast<BandEdge>(p.kind);
        // "--edge butterworth" without N keeps the order r already holds, such as one from the
        // recipe file.
        r.butterworthOrder = p.order.value_or(r.butterworthOrder);
    }
    // Notches and lines are added after those already in r; unlike the single settings, they do
    // not replace them.
    for (const QString& text : parser.values("notch"))
        r.notches.push_back(NotchOf(text));
    for (const QString& text : parser.values("line"))
        r.lines.push_back(LineOf(text));
    // Asks the command line alone: a recipe that already detects notches does not make up for a
    // missing --detect-notches.
    if (parser.isSet("notch-threshold") && !parser.isSet("detect-notches"))
        throw UsageError{"--notch-threshold goes with --detect-notches"};
    if (parser.isSet("detect-notches")) {
        // --detect-notches by itself sets the default threshold, also over one that came from the
        // recipe file; --notch-threshold then replaces it.
        r.detectNotchesDb = Qel::Application::DetectSettings{}.thresholdDb;
        if (parser.isSet("notch-threshold")) {
            bool ok = false;
            r.detectNotchesDb = parser.value("notch-threshold").toDouble(&ok);
            if (!ok || !(*r.detectNotchesDb > 0) || !std::isfinite(*r.detectNotchesDb))
                throw UsageError{QString("--notch-threshold needs a number of dB above 0, not \"%1\"")
                                     .arg(parser.value("notch-threshold"))};
        }
    }
    if (parser.isSet("depth")) {
        // The position of the name in kDepthNames becomes the enum value, so the table and
        // OutputDepth must keep the same order. RefuseDepthFor goes the other way, from value to
        // name.
        const auto name = std::find(std::begin(kDepthNames), std::end(kDepthNames), parser.value("depth").toStdString());
        if (name == std::end(kDepthNames))
            throw UsageError{QString("--depth needs same, 8, 16 or float, not \"%1\"").arg(parser.value("depth"))};
        r.depth = static_cast<Qel::Image::OutputDepth>(name - std::begin(kDepthNames));
    }
    // Checked last, on the merged settings, because the two halves may come from different places:
    // a recipe with a soft edge and --square on the command line clash as much as two options do.
    // Without --edge the message names the recipe as the source.
    if (r.edge != BandEdge::hard && r.shape == BandShape::square)
        throw UsageError{QString("--edge %1 goes with the circle band: --square takes only --edge hard")
                             .arg(parser.isSet("edge") ? parser.value("edge") : QStringLiteral("of the recipe"))};
    return r;
}

// A --depth that the outputs' format cannot hold is refused before any file is read.
void RefuseDepthFor(const Recipe& r, const QByteArray& format)
{
    if (const auto refusal = Qel::Image::Variety::DepthRefusal(r.depth, format))
        throw UsageError{QString("--depth %1: %2").arg(kDepthNames[(int)r.depth], *refusal)};
}

// Each image clamps the limits into its own orders, so they are checked
// here against each other alone.
SpectrelBand::BatchSettings BatchOf(const QCommandLineParser& parser, const Recipe& r, const QStringList& files)
{
    using namespace Qel::Image::Variety;
    // A limit that was not given is passed over. These two checks serve the batch only; for a
    // single file the limits go on as given and are refused once the image's orders are known.
    for (auto [name, value] : {std::pair{"lower", r.lowerLimit}, std::pair{"upper", r.upperLimit}})
        if (value && *value < 0)
            throw UsageError{QString("--%1 %2 is below 0").arg(name).arg(*value)};
    // Both must be given to be compared; equal limits pass, as a band of one order.
    if (r.lowerLimit && r.upperLimit && *r.lowerLimit > *r.upperLimit)
        throw UsageError{QString("--lower %1 is above --upper %2").arg(*r.lowerLimit).arg(*r.upperLimit)};
    SpectrelBand::BatchSettings b;
    b.recipe = r;
    b.verbose = parser.isSet("verbose");
    b.overwrite = parser.isSet("overwrite");
    // An empty name can still arrive here, from "--output-dir=" or an unset shell variable,
    // although the option counts as set.
    b.outputDir = parser.value("output-dir");
    if (b.outputDir.isEmpty())
        throw UsageError{"--output-dir needs a folder"};
    const QStringList ownSuffixes = OwnSaveSuffixes();
    // Lower case, so that "--format PNG" names its outputs with the extension png. Without the
    // option the first of the own suffixes is taken, the one the help text gives as the default.
    b.extension = parser.isSet("format") ? parser.value("format").toLower() : ownSuffixes[0];
    // SaveFormatFor judges a file name, so the extension is put on a made-up one: "png" is asked
    // about as "x.png". An empty answer means that no format goes with it.
    if (SaveFormatFor("x." + b.extension).isEmpty())
        throw UsageError{
            QString("--format %1 is none of %2").arg(parser.value("format"), ListInWords(ownSuffixes, "and"))};
    RefuseDepthFor(r, SaveFormatFor("x." + b.extension));
    // Handed on as typed: a "-" is still in the list and is not expanded here.
    b.inputs = files;
    b.nullSeparated = parser.isSet("null");
    if (parser.isSet("tree")) {
        // treeRoot stays empty without --tree; when it is set it holds a name that is not empty.
        b.treeRoot = parser.value("tree");
        if (b.treeRoot->isEmpty())
            throw UsageError{"--tree needs a folder"};
    }
    return b;
}

SpectrelBand::SingleFileSettings SingleFileOf(const QCommandLineParser& parser, const Recipe& r,
                                              const QStringList& files)
{
    using namespace Qel::Image::Variety;
    // Both elements exist because Files has checked for exactly two.
    const SpectrelBand::SingleFileSettings single{
        .recipe = r, .verbose = parser.isSet("verbose"), .input = files[0], .output = files[1]};
    // The output's extension is the only source of its format, so a name without a known one is
    // refused before the input is opened.
    if (SaveFormatFor(single.output).isEmpty())
        throw UsageError{
            QString("cannot tell the format of \"%1\": use %2").arg(single.output, ListInWords(SaveSuffixes(), "or"))};
    RefuseDepthFor(r, SaveFormatFor(single.output));
    return single;
}

// Qt gives the arguments as text; a name that is not UTF-8 would come back
// to the system as other bytes, and so name another file. Refused as a file
// that cannot be read is (status 1).
void CheckArgumentsAreText(int argc, char** argv)
{
    // Starts at 1 because the program's own name is not used as a file. Every argument is checked,
    // options too, since --recipe, --tree and --output-dir also carry names.
    for (int i = 1; i < argc; ++i) {
        const QByteArray bytes(argv[i]);
        if (!SpectrelBand::NameSurvivesText(bytes))
            throw QelException{
                // The message shows the escaped bytes and not the text Qt made of them, so that
                // the user can tell which argument is meant.
                QString("the argument \"%1\" is not valid UTF-8; spectrel-band takes names in UTF-8 only")
                    .arg(QString::fromLatin1(SpectrelBand::EscapedBytes(bytes)))
                    .toStdString()};
    }
}

// Turns the command line into one filled form, or throws UsageError at the first thing that does
// not fit. Only a recipe file is read here; no image is opened.
Options ParseArguments(QCoreApplication& app)
{
    QCommandLineParser parser;
    DescribeOptions(parser);
    // parse reports an error back, where process would print it and end the program itself; this
    // way it gets the same prefix and status 2 as the other usage errors.
    if (!parser.parse(app.arguments()))
        throw UsageError{parser.errorText()};
    // Must come before Files, which would refuse "--help" on its own for its missing INPUT.
    PrintAskedText(parser, app);
    const bool many = parser.isSet("output-dir");
    const QStringList files = Files(parser, many);
    Options o;
    o.threads = Threads(parser);
    // Shared by both forms; what depends on the output's format, such as the depth, is checked in
    // BatchOf or SingleFileOf.
    const Recipe recipe = RecipeOf(parser);
    if (many)
        o.batch = BatchOf(parser, recipe, files);
    else
        o.single = SingleFileOf(parser, recipe, files);
    return o;
}

} // namespace

// The streams come first, since even the QCoreApplication may open descriptors that would land on
// 0 to 2, and the message filter precedes it so that its own warnings are dropped too. Everything
// that can throw by design runs inside the try block, whose handlers turn it into one line and a
// status.
int main(int argc, char** argv)
{
    SpectrelBand::FillClosedStandardStreams();
    SpectrelBand::QuietLibraryDiagnostics();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("spectrel-band");
    QCoreApplication::setApplicationVersion(SPECTREL_VERSION);
    try {
        SpectrelBand::Interrupts& interrupts = SpectrelBand::Interrupts::CatchSignals();
        // Looks at the raw argv before ParseArguments uses the converted text, in which a damaged
        // name could no longer be told from a real one.
        CheckArgumentsAreText(argc, argv);
        const Options options = ParseArguments(app);
        // Set before either form runs, so that the limit holds from the first parallel step.
        if (options.threads)
            Qel::Common::LimitParallelThreads(*options.threads);
        // Qt looks up its image plugins on first use and crashes when memory
        // runs out meanwhile; done here, it needs the least memory it can.
        QImageReader::supportedImageFormats();
        if (options.batch)
            return SpectrelBand::RunBatch(app, *options.batch, interrupts);
        // single is filled whenever batch is not, so the dereference holds.
        return SpectrelBand::RunSingleFile(app, *options.single, interrupts);
    } catch (const UsageError& e) {
        // Also reached from the run itself: a single file whose limits do not fit its image throws
        // UsageError after loading, and so ends with status 2 and not 1.
        PrintError(e.message);
        return kExitUsage;
    } catch (const QelException& e) {
        PrintError(QString::fromStdString(e.Message()));
        return kExitFailure;
    } catch (const std::bad_alloc&) {
        PrintError("not enough memory");
        return kExitFailure;
    }
}
