#include "Quiet.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace SpectrelBand {

namespace {

bool outputWasClosed = false;

Q_LOGGING_CATEGORY(lcTiff, "spectrel.imageio.tiff")

void ToStandardError(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg || type == QtInfoMsg || type == QtWarningMsg)
        return;
    std::fprintf(stderr, "%s\n", qUtf8Printable(message));
}

// libtiff's own handlers print "Module: Warning, ..." straight to file
// descriptor 2; Qt's TIFF plugin leaves them in place.
using TiffHandler = void (*)(const char* module, const char* format, va_list arguments);
using SetTiffHandler = TiffHandler (*)(TiffHandler);

void TiffMessage(const char* module, const char* format, va_list arguments)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    qCWarning(lcTiff, "%s: %s", module ? module : "libtiff", text);
}

void RouteTiffMessages()
{
    // Loaded here, before Qt's TIFF plugin, so that the plugin uses this
    // same copy; kept loaded for the life of the process.
    void* tiff = dlopen("libtiff.so.6", RTLD_NOW | RTLD_GLOBAL);
    if (!tiff)
        return;
    for (const char* name : {"TIFFSetWarningHandler", "TIFFSetErrorHandler"})
        if (auto set = reinterpret_cast<SetTiffHandler>(dlsym(tiff, name)))
            set(TiffMessage);
}

} // namespace

void FillClosedStandardStreams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (fd == STDOUT_FILENO)
            outputWasClosed = true;
        // The lowest free descriptor is this one.
        const int opened = open("/dev/null", O_RDWR);
        if (opened != fd && opened >= 0)
            close(opened);
    }
}

bool StandardOutputWasClosed() { return outputWasClosed; }

void QuietLibraryDiagnostics()
{
    qInstallMessageHandler(ToStandardError);
    RouteTiffMessages();
}

} // namespace SpectrelBand
