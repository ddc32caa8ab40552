#pragma once

#include <QString>
#include <QStringList>

namespace Qel::Application {

// What the window program's command line asks for.
struct CommandLine {
    enum class Action { OpenWindow, PrintHelp, PrintVersion, Refuse };
    Action action = Action::OpenWindow;
    QString file; // OpenWindow: the image to load at start, empty for none
    QString error; // Refuse: one line that names the faulty argument
};

// Reads the arguments after the program's name: -h/--help, -v/--version, Qt's
// own options (left to QApplication), "--" that ends the options, and FILE;
// any further file is ignored. Needs no QCoreApplication.
CommandLine ParseCommandLine(const QStringList& arguments);

// The text --help and --version print, ending in a newline.
QString HelpText();
QString VersionText();

} // namespace Qel::Application
