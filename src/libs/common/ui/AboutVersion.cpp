/*
 * Fills a message box with the application icon, name and build-time version strings, then blocks
 * in exec until the user closes it.
 */
#include "AboutVersion.h"

#include <QApplication>
#include <QMessageBox>

namespace Qel::Common {

int AboutVersion(QWidget* parent)
{
    // On the stack even when it has a parent: exec returns only after closing, and the box is
    // destroyed before its parent.
    QMessageBox box(parent);
    box.setObjectName("AboutVersion");
    box.setWindowTitle(QStringLiteral("About Spectrel"));
    box.setIconPixmap(QApplication::windowIcon().pixmap(32, 32));
    box.setText(QStringLiteral("<b>Spectrel</b>"));
    // Both versions come from the build (CMakeLists.txt).
    box.setInformativeText(QStringLiteral("Limits the spatial-frequency band of an image.\n\n"
                                          "Version " SPECTREL_VERSION
                                          "\nInformational version " SPECTREL_INFORMATIONAL_VERSION));
    box.setStandardButtons(QMessageBox::Ok);
    return box.exec();
}

} // namespace Qel::Common
