#include "BusyWork.h"

#include "common/OffThread.h"
#include "common/QelThread.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDropEvent>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QObject>

namespace Qel::Application {

namespace {

class WaitCursor {
public:
    WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

// The platform holds back user input while the wait's event loop runs, but
// not the messages of a drag from another program: refuse those.
class DragRefusal final : public QObject {
public:
    DragRefusal() { QCoreApplication::instance()->installEventFilter(this); }
    ~DragRefusal() override { QCoreApplication::instance()->removeEventFilter(this); }

    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop: static_cast<QDropEvent*>(event)->ignore(); return true;
        default: return false;
        }
    }
};

} // namespace

void RunBusy(const std::function<void()>& work)
{
    const WaitCursor cursor;
    const DragRefusal refusal;
    const Qel::Common::QelThread::DeliveryHold hold;
    Qel::Common::RunOffThread(work, QEventLoop::ExcludeUserInputEvents);
}

} // namespace Qel::Application
