/*
 * Keeps descriptors 0 to 2 occupied and filters Qt's messages by severity; the filling pass also
 * remembers a closed standard output, which the query reports later.
 */
#include "Quiet.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace SpectrelBand {

namespace {

bool outputWasClosed = false;

void ToStandardError(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg || type == QtInfoMsg || type == QtWarningMsg)
        return;
    std::fprintf(stderr, "%s\n", qUtf8Printable(message));
}

} // namespace

void FillClosedStandardStreams()
{
    // Ascending order fills the lower descriptors first, so that open's lowest free number is fd.
    for (int fd = 0; fd <= 2; ++fd) {
        // EBADF alone means that the descriptor is not open.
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

void QuietLibraryDiagnostics() { qInstallMessageHandler(ToStandardError); }

} // namespace SpectrelBand
