/*
 * Reads the program's arguments in one pass from left to right and reduces them to a single
 * CommandLine value; the help and version texts are kept beside it. Each argument is tested in
 * turn as a file name, as the end marker, as one of Qt's options in the tables and as a request of
 * the program's own, and what matches none of these is refused. Qt's options are only stepped
 * over. The first request or refusal ends the pass.
 */
#include "CommandLine.h"

namespace Qel::Application {

namespace {

// Qt's own options, which QApplication takes out of the arguments itself: the
// documented ones of QGuiApplication and QApplication, and X11's.
const QStringList kQtOptionsWithValue = {"platform",        "platformpluginpath", "platformtheme", "plugin",
                                         "qwindowgeometry", "qwindowicon",        "qwindowtitle",  "session",
                                         "style",           "stylesheet"};
const QStringList kX11OptionsWithValue = {"display", "geometry", "icon", "title", "name", "visual"};
// The ones Qt also takes as -option=VALUE.
const QStringList kQtOptionsWithInlineValue = {"style", "stylesheet", "qmljsdebugger"};
const QStringList kQtFlags = {"reverse", "widgetcount", "nograb", "dograb", "testability"};

CommandLine Refuse(const QString& message) { return {CommandLine::Action::Refuse, {}, "spectrel: " + message}; }

} // namespace

CommandLine ParseCommandLine(const QStringList& arguments)
{
    CommandLine line;
    bool optionsEnded = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // "-" alone names a file, as it does for most commands.
        if (optionsEnded || !argument.startsWith('-') || argument == "-") {
            // The first name stays: a.png b.png gives a.png.
            if (line.file.isEmpty())
                line.file = argument;
            continue;
        }
        if (argument == "--") {
            // From here on the test above takes everything, so a second "--" counts as a file
            // name.
            optionsEnded = true;
            continue;
        }
        // Qt takes -platform and --platform alike.
        const QString option = argument.mid(argument.startsWith("--") ? 2 : 1);
        if (kQtFlags.contains(option))
            continue;
        if (kQtOptionsWithValue.contains(option) || kX11OptionsWithValue.contains(option)) {
            // The next word is taken as the value unread, even if it begins with a dash. When the
            // option comes last, i reaches size() and there is no word to take.
            if (++i == arguments.size())
                return Refuse(QString("%1 needs a value (see --help)").arg(argument));
            continue;
        }
        // Only the part before the first '=' is looked up, so style=fusion matches as style. A
        // bare -style was handled above, with its value in the next word.
        if (kQtOptionsWithInlineValue.contains(option.section('=', 0, 0)) && option.contains('='))
            continue;
        // The first request wins, as the program stops at it.
        if (option == "h" || option == "help" || option == "help-all")
            return {CommandLine::Action::PrintHelp, {}, {}};
        if (option == "v" || option == "version")
            return {CommandLine::Action::PrintVersion, {}, {}};
        return Refuse(QString("unknown option %1 (see --help)").arg(argument));
    }
    // No request or refusal came up, so the action is still the default, OpenWindow.
    return line;
}

QString HelpText()
{
    return "Usage: spectrel [options] [FILE]\n"
           "Opens the Spectrel window, which limits the spatial-frequency band of an\n"
           "image: it removes, keeps or amplifies a band of harmonic orders.\n"
           "\n"
           "Options:\n"
           "  -h, --help     Print this help and exit.\n"
           "  -v, --version  Print the version and exit.\n"
           "  --             End the options: what follows is FILE, even if it begins\n"
           "                 with a dash.\n"
           "\n"
           "Arguments:\n"
           "  FILE           Image to load at start (JPEG, PNG, GIF, TIFF, BMP or FITS);\n"
           "                 any further file is ignored.\n"
           "\n"
           "Qt's own options, such as -platform NAME, -style NAME or -reverse, are\n"
           "passed to Qt.\n";
}

QString VersionText() { return QString("spectrel %1\n").arg(SPECTREL_VERSION); }

} // namespace Qel::Application
