// The window's View menu under load: time from a change of Gain to the
// preview shown, from a load to the spectrum shown, and the longest the
// event loop is held while previews are recomputed as fast as keys repeat.
// Built and run by view_bench.sh.

#include "app/Spectrel.h"

#include <QAction>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

using Qel::Application::Spectrel;

namespace {

bool WaitFor(const std::function<bool()>& done, int ms = 120000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        // Sleeps between looks: a spinning wait would take a core from the
        // work it waits for.
        QEventLoop pause;
        QTimer::singleShot(1, &pause, &QEventLoop::quit);
        pause.exec();
    }
    return true;
}

void Pump(int ms)
{
    WaitFor([] { return false; }, ms);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: view_bench PHOTO\n");
        return 2;
    }
    const QString photo = QString::fromLocal8Bit(argv[1]);

    Spectrel window;
    window.show();
    Pump(100);
    auto* preview = window.findChild<QAction*>("itmLivePreview");
    auto* spectrum = window.findChild<QAction*>("itmSpectrum");
    auto* gain = window.findChild<QDoubleSpinBox*>("numGain");

    // Spectrum: from the end of the load (the image is in memory) to the spectrum shown.
    spectrum->setChecked(true);
    window.LoadImageFileAtStart(photo);
    QElapsedTimer t;
    t.start();
    if (!WaitFor([&] { return window.CurrentSpectrum() != nullptr; }))
        return 1;
    const qint64 spectrumMs = t.elapsed();
    spectrum->setChecked(false);

    // Preview: each change of Gain to its preview shown.
    preview->setChecked(true);
    if (!WaitFor([&] { return !window.PreviewBitmap().isNull(); }))
        return 1;
    qint64 previewMs = 0;
    for (int i = 1; i <= 10; ++i) {
        const QImage before = window.PreviewBitmap();
        t.restart();
        gain->setValue(i * 40);
        if (!WaitFor([&] { return !window.PreviewBitmap().isNull() && !(window.PreviewBitmap() == before); }))
            return 1;
        previewMs = std::max(previewMs, t.elapsed());
    }

    // Blocked: arrow keys at a key repeat's 30 a second for 3 s, with a 1 ms
    // timer measuring the longest gap between its ticks.
    gain->setFocus();
    qint64 blockedMs = 0;
    QElapsedTimer gap;
    gap.start();
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { blockedMs = std::max(blockedMs, gap.restart()); });
    tick.start(1);
    QTimer keys;
    int presses = 0;
    QObject::connect(&keys, &QTimer::timeout, [&] {
        const Qt::Key key = presses++ % 40 < 20 ? Qt::Key_Up : Qt::Key_Down;
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, {}, presses % 20 != 0);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        QCoreApplication::sendEvent(gain, &press);
        QCoreApplication::sendEvent(gain, &release);
    });
    keys.start(33);
    Pump(3000);
    keys.stop();
    tick.stop();

    std::printf("preview: %lld ms\nspectrum: %lld ms\nblocked: %lld ms\n", (long long)previewMs, (long long)spectrumMs,
                (long long)blockedMs);
    return 0;
}
