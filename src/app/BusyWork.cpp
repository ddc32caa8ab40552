#include "BusyWork.h"

#include "common/QelThread.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDropEvent>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QObject>

#include <exception>
#include <system_error>
#include <thread>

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

// Ends the wait once the work's thread says it is done.
class Finish final : public QObject {
public:
    explicit Finish(QEventLoop& loop) : loop_(loop) { }

    static QEvent::Type Type()
    {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    bool Done() const { return done_; }

    bool event(QEvent* event) override
    {
        if (event->type() != Type())
            return QObject::event(event);
        done_ = true;
        loop_.quit();
        return true;
    }

private:
    QEventLoop& loop_;
    bool done_ = false;
};

} // namespace

void RunBusy(const std::function<void()>& work)
{
    const WaitCursor cursor;
    const DragRefusal refusal;
    const Qel::Common::QelThread::DeliveryHold hold;
    QEventLoop loop;
    Finish finish(loop);
    std::exception_ptr failure;
    std::thread worker;
    try {
        worker = std::thread([&] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            // Low priority: the paints already asked for come before the end.
            QCoreApplication::postEvent(&finish, new QEvent(Finish::Type()), Qt::LowEventPriority);
        });
    } catch (const std::system_error&) {
        work(); // no thread to be had: the window then waits as it would without one
        return;
    }
    while (!finish.Done())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace Qel::Application
