#include "Spectrel.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("Spectrel");
    QApplication::setApplicationVersion(SPECTREL_VERSION);
    Qel::Application::Spectrel window;
    QApplication::setWindowIcon(window.windowIcon());
    window.show();
    // "spectrel FILE", as the desktop's "Open with" calls it; any further
    // argument is ignored.
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() > 1)
        QTimer::singleShot(0, &window, [&window, file = arguments.at(1)] { window.LoadImageFileAtStart(file); });
    app.exec();
    return 0;
}
