// The window program's command line: what it opens, prints and refuses, read
// before any display is needed.

#include "app/CommandLine.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using Qel::Application::CommandLine;
using Qel::Application::ParseCommandLine;
using Action = CommandLine::Action;

namespace {

struct ParseCase {
    const char* name;
    QStringList arguments;
    Action action;
    QString file; // OpenWindow: the file loaded at start; Refuse: the argument the error names
};

// GoogleTest finds this overload by the argument's type and prints the case's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class CommandLineParse : public ::testing::TestWithParam<ParseCase> { };

TEST_P(CommandLineParse, AsksForWhatTheArgumentsSay)
{
    const ParseCase& c = GetParam();
    const CommandLine line = ParseCommandLine(c.arguments);
    // The checks below depend on the action, so a wrong one ends the test here, with the parser's
    // error text as the message.
    ASSERT_EQ(line.action, c.action) << qPrintable(line.error);
    if (c.action == Action::OpenWindow) {
        EXPECT_EQ(line.file, c.file);
    }
    // A refusal has to be a single line that starts with the program's name and quotes the
    // argument at fault. PrintHelp and PrintVersion have nothing beyond the action to check.
    if (c.action == Action::Refuse) {
        EXPECT_TRUE(line.error.startsWith("spectrel: ")) << qPrintable(line.error);
        EXPECT_TRUE(line.error.contains(c.file)) << qPrintable(line.error);
        EXPECT_FALSE(line.error.contains('\n')) << qPrintable(line.error);
    }
}

// Several rows pin the order of reading: "a.png --help" prints help, yet "--bogus --help" is
// refused for the option that comes first, and after "--" even "--help" is a file. In the Qt row
// "offscreen" and "x.png" are values of the options before them, so the file is "a.png".
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineParse,
    ::testing::Values(
        ParseCase{"Nothing", {}, Action::OpenWindow, ""},
        ParseCase{"OneFile", {"coffee.jpg"}, Action::OpenWindow, "coffee.jpg"},
        ParseCase{"FurtherFilesAreIgnored", {"a.png", "b.png"}, Action::OpenWindow, "a.png"},
        ParseCase{"DashNamedFileAfterDoubleDash", {"--", "--odd-name.png"}, Action::OpenWindow, "--odd-name.png"},
        ParseCase{"HelpAfterDoubleDashIsAFile", {"--", "--help"}, Action::OpenWindow, "--help"},
        ParseCase{"LoneDashIsAFile", {"-"}, Action::OpenWindow, "-"},
        ParseCase{"QtOptionsAreLeftToQt",
                  {"-platform", "offscreen", "-style=fusion", "--reverse", "-qwindowtitle", "x.png", "a.png"},
                  Action::OpenWindow,
                  "a.png"},
        ParseCase{"HelpLong", {"--help"}, Action::PrintHelp, ""}, ParseCase{"HelpShort", {"-h"}, Action::PrintHelp, ""},
        ParseCase{"HelpAfterAFile", {"a.png", "--help"}, Action::PrintHelp, ""},
        ParseCase{"VersionLong", {"--version"}, Action::PrintVersion, ""},
        ParseCase{"VersionShort", {"-v"}, Action::PrintVersion, ""},
        ParseCase{"UnknownLong", {"a.png", "--bogus"}, Action::Refuse, "--bogus"},
        ParseCase{"UnknownShort", {"-x"}, Action::Refuse, "-x"},
        ParseCase{"UnknownBeforeHelp", {"--bogus", "--help"}, Action::Refuse, "--bogus"},
        ParseCase{"HelpWithAValue", {"--help=all"}, Action::Refuse, "--help=all"},
        // Qt reads no value after "=" for -platform: it would be lost.
        ParseCase{"QtOptionWithAnInlineValueQtIgnores", {"--platform=offscreen"}, Action::Refuse, "--platform"},
        ParseCase{"QtOptionWithoutItsValue", {"a.png", "-platform"}, Action::Refuse, "-platform"}),
    [](const auto& info) { return std::string(info.param.name); });

// The built program, with no display of any kind in its environment.
struct ProcessCase {
    const char* name;
    QStringList arguments;
    int exitCode;
    QString output; // standard output, whole
    QString error; // standard error, whole
};

void PrintTo(const ProcessCase& c, std::ostream* os) { *os << c.name; }

class CommandLineWithoutDisplay : public ::testing::TestWithParam<ProcessCase> { };

TEST_P(CommandLineWithoutDisplay, PrintsOrRefusesAndExits)
{
    const ProcessCase& c = GetParam();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A QT_QPA_PLATFORM inherited from the test run, such as offscreen, would let the program
    // start a GUI without a display and hide that it needs one.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(name);
    QProcess p;
    p.setProcessEnvironment(environment);
    p.start(SPECTREL_BIN_DIR "/spectrel", c.arguments);
    // False after 60 seconds, and also when the program could not be started at all.
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString output = QString::fromUtf8(p.readAllStandardOutput());
    const QString error = QString::fromUtf8(p.readAllStandardError());
    // Checked before the exit code, which means nothing after a crash.
    ASSERT_EQ(p.exitStatus(), QProcess::NormalExit) << qPrintable(error);
    EXPECT_EQ(p.exitCode(), c.exitCode) << qPrintable(error);
    // Both streams are compared whole, so text sent to the wrong one fails the test, as does an
    // extra warning.
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(error, c.error);
}

// The help row takes its text from the same function the program's parser header offers, so a
// change of wording needs no edit here. The refusal exits with 2 and leaves standard output empty.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineWithoutDisplay,
    ::testing::Values(ProcessCase{"Help", {"--help"}, 0, Qel::Application::HelpText(), ""},
                      ProcessCase{"Version", {"--version"}, 0, "spectrel " SPECTREL_VERSION "\n", ""},
                      ProcessCase{
                          "UnknownOption", {"--bogus"}, 2, "", "spectrel: unknown option --bogus (see --help)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineHelp, NamesEveryOptionAndTheFile)
{
    const QString help = Qel::Application::HelpText();
    EXPECT_TRUE(help.startsWith("Usage: spectrel [options] [FILE]\n")) << qPrintable(help);
    // The line break and spaces around "--" and "FILE" make them match as entries of their own: a
    // bare "--" would already be found inside "--help", and "FILE" in the usage line.
    for (const char* text : {"-h, --help", "-v, --version", "\n  --  ", "\n  FILE  "})
        EXPECT_TRUE(help.contains(QLatin1String(text))) << text;
}

} // namespace
