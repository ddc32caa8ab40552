#include "Spectrel.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("Spectrel");
    QApplication::setApplicationVersion(SPECTREL_VERSION);
    Qel::Application::Spectrel window;
    QApplication::setWindowIcon(window.windowIcon());
    window.show();
    app.exec();
    return 0;
}
