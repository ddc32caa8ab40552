#include "CommandLine.h"
#include "Spectrel.h"

#include <QApplication>
#include <QFile>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>

using Qel::Application::CommandLine;

namespace {

// --help and --version; a text that cannot be written is a failure.
int Print(const QString& text)
{
    errno = 0;
    const bool written = std::fputs(qUtf8Printable(text), stdout) >= 0 && std::fflush(stdout) == 0;
    if (!written)
        std::fprintf(stderr, "spectrel: cannot write to standard output: %s\n",
                     errno ? std::strerror(errno) : "it is closed");
    return written ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Read before QApplication, which needs a display: --help and --version
    // must work without one.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QFile::decodeName(argv[i]);
    const CommandLine line = Qel::Application::ParseCommandLine(arguments);
    switch (line.action) {
    case CommandLine::Action::PrintHelp: return Print(Qel::Application::HelpText());
    case CommandLine::Action::PrintVersion: return Print(Qel::Application::VersionText());
    case CommandLine::Action::Refuse: std::fprintf(stderr, "%s\n", qUtf8Printable(line.error)); return 2;
    case CommandLine::Action::OpenWindow: break;
    }

    // Qt reads its own options up to "--" only: a file after it named like
    // one of them stays a file.
    int qtArgc = 1;
    while (qtArgc < argc && std::strcmp(argv[qtArgc], "--") != 0)
        ++qtArgc;
    QApplication app(qtArgc, argv);
    QApplication::setApplicationName("Spectrel");
    QApplication::setApplicationVersion(SPECTREL_VERSION);
    Qel::Application::Spectrel window;
    QApplication::setWindowIcon(window.windowIcon());
    window.show();
    // "spectrel FILE", as the desktop's "Open with" calls it.
    if (!line.file.isEmpty())
        QTimer::singleShot(0, &window, [&window, file = line.file] { window.LoadImageFileAtStart(file); });
    app.exec();
    return 0;
}
