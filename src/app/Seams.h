#pragma once

#include "imaging/Composition.h"
#include "imaging/IntensityImages.h"
#include "run/MemoryCheck.h"
#include "run/RunPass.h"

#include <QImage>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <string>

namespace Qel::Common {
class QelThread;
}

class QWidget;

namespace Qel::Application {

// The window's ways out to the user and the desktop: dialogs, the error box,
// the shell that opens the manual, the user's culture. Tests replace them.
struct Seams {
    // The file chosen in the open dialog for `filter` (Qt's filter list),
    // started in `folder` (empty: the dialog's own choice), or empty.
    std::function<QString(QWidget* parent, const QString& filter, const QString& folder)> openFileName;
    // The file chosen in the save dialog, which proposes `proposed` (a path),
    // or empty; writes back the chosen filter.
    std::function<QString(QWidget* parent, const QString& filters, const QString& proposed, QString* selectedFilter)>
        saveFileName;
    // The modal error box: `title` is the window's caption.
    std::function<void(QWidget* parent, const QString& title, const QString& text)> errorBox;
    // Opens a document with the desktop's application for it; false on failure.
    std::function<bool(const QUrl& url)> openUrl;
    // The user's culture name, such as "ja-JP" or "en-US".
    std::function<QString()> cultureName;
    // The folder that holds the manuals: the running program's own.
    std::function<QString()> executingPath;
    // The modal About dialog.
    std::function<void(QWidget* parent)> aboutVersion;
    // How a run is started and stopped on the worker, and how its result is
    // composed; tests make them fail.
    std::function<void(Qel::Common::QelThread& thread)> startWorker;
    std::function<void(Qel::Common::QelThread& thread)> stopWorker;
    Composer compose;
    // The memory the system can still give, checked before each run.
    MemoryProbe availableMemory;
    // The intensity images of a loaded image, nullopt when they cannot be made.
    std::function<std::optional<IntensityImages>(const QImage& source)> makeIntensity;
    // Writes a run's composed result into the shown bitmap and empties
    // `pending`; nullopt, or the message of a failure.
    std::function<Failure(std::optional<ComposedImage>& pending, QImage& processed)> apply;
};

// The real dialogs, message box, desktop services and system locale.
Seams DesktopSeams();

} // namespace Qel::Application
