// The window's View menu under load: time from a change of Gain to the
// preview shown, from a load to the spectrum shown, the longest the event
// loop is held while previews are recomputed as fast as keys repeat, and the
// preview again with a soft edge and 20 notches. Built and run by
// view_bench.sh.
//
// usage: view_bench [--deep] PHOTO   (--deep: PHOTO must load as an image deeper than 8 bits)

#include "app/FilterDock.h"
#include "app/Spectrel.h"
#include "band/LimitBand.h"
#include "band/Notch.h"

#include <QAction>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImageReader>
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
    const bool deep = argc > 2 && QByteArray(argv[1]) == "--deep";
    if (argc != (deep ? 3 : 2)) {
        std::fprintf(stderr, "usage: view_bench [--deep] PHOTO\n");
        return 2;
    }
    const QString photo = QString::fromLocal8Bit(argv[argc - 1]);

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
    if (deep && !window.SourceDeep()) {
        std::fprintf(stderr, "view_bench: %s loaded at 8 bits\n", argv[argc - 1]);
        return 1;
    }
    spectrum->setChecked(false);

    // Preview: each change of Gain to its preview shown, the worst of 10.
    preview->setChecked(true);
    if (!WaitFor([&] { return !window.PreviewBitmap().isNull(); }))
        return 1;
    auto worstPreview = [&]() -> qint64 {
        qint64 worst = 0;
        for (int i = 1; i <= 10; ++i) {
            const QImage before = window.PreviewBitmap();
            t.restart();
            gain->setValue(i * 40);
            if (!WaitFor([&] { return !window.PreviewBitmap().isNull() && !(window.PreviewBitmap() == before); }))
                return -1;
            worst = std::max(worst, t.elapsed());
        }
        return worst;
    };
    const qint64 previewMs = worstPreview();
    if (previewMs < 0)
        return 1;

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

    // The same with a Gaussian edge and 20 Butterworth notches spread over
    // the spectrum, most of them beyond the reduced grid's orders.
    auto* dock = window.findChild<Qel::Application::FilterDock*>();
    const QSize size = QImageReader(photo).size();
    std::vector<Qel::Application::Notch> notches;
    for (int i = 0; i < 20; ++i)
        notches.push_back({.x = (150.0 + 85 * i) * size.width() / 4000,
                           .y = (i % 2 ? -1.0 : 1.0) * (40 + 70 * i) * size.height() / 3000,
                           .radius = 3.0 + i % 5,
                           .profile = Qel::Application::NotchProfile::Butterworth});
    dock->SetEdge(Qel::Application::BandEdge::gaussian, 2);
    dock->SetNotches(notches);
    Pump(500);
    const qint64 notchedMs = worstPreview();
    if (notchedMs < 0)
        return 1;

    std::printf(
        "preview: %lld ms\nspectrum: %lld ms\nblocked: %lld ms\npreview, gaussian edge and 20 notches: %lld ms\n",
        (long long)previewMs, (long long)spectrumMs, (long long)blockedMs, (long long)notchedMs);
    return 0;
}
