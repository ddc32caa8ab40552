/*
 * Fills each slot of the table through which the window reaches dialogs, the desktop, its worker
 * and the imaging steps; nothing runs until the window calls a slot.
 */
#include "Seams.h"

#include "common/General.h"
#include "common/QelException.h"
#include "common/QelThread.h"
#include "common/ui/AboutVersion.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QLocale>
#include <QMessageBox>

namespace Qel::Application {

Seams DesktopSeams()
{
    Seams s;
    s.openFileName = [](QWidget* parent, const QString& filter, const QString& folder) {
        return QFileDialog::getOpenFileName(parent, QString(), folder, filter);
    };
    s.saveFileName = [](QWidget* parent, const QString& filters, const QString& proposed, QString* selectedFilter) {
        // Qt also reads a non-empty selectedFilter before opening, to preselect that entry; a
        // cancelled dialog gives an empty string, which callers take as no choice.
        return QFileDialog::getSaveFileName(parent, QString(), proposed, filters, selectedFilter);
    };
    s.errorBox = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
        box.setDefaultButton(QMessageBox::Ok);
        box.exec();
    };
    s.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    // Qt joins language and territory with an underscore, so "ja_JP" becomes "ja-JP"; the window
    // compares the whole string to pick the manual.
    s.cultureName = [] { return QLocale::system().name().replace('_', '-'); };
    s.executingPath = []() -> QString {
        try {
            return QString::fromStdString(Qel::Common::General::GetExecutingPath());
        } catch (const Qel::Common::QelException&) {
            return {}; // View Help then names the manual as missing
        }
    };
    s.aboutVersion = [](QWidget* parent) { Qel::Common::AboutVersion(parent); };
    // A QelException thrown here reaches StartRun, which shows it before the run button has
    // changed to Stop.
    s.startWorker = [](Qel::Common::QelThread& thread) { thread.Start(); };
    s.stopWorker = [](Qel::Common::QelThread& thread) { thread.Stop(); };
    s.compose = ComposeProcessedImage;
    s.availableMemory = AvailableMemory;
    s.makeIntensity = MakeIntensityImages;
    s.apply = ApplyProcessedImage;
    return s;
}

} // namespace Qel::Application
