// The spectrum zoomed through the real window: Ctrl+wheel and Actual Pixels
// count orders, the part in view is shown in finer cells, and a click, the
// hint and a drag read the orders under the pointer at every zoom.

#include "WindowFixture.h"

#include "app/FilterDock.h"
#include "band/Notch.h"
#include "view/Spectrum.h"

#include <QCursor>
#include <QDockWidget>
#include <QToolTip>
#include <QWheelEvent>

#include <cmath>
#include <ostream>

namespace {

using namespace SpectrelTest;
using Qel::Application::FilterDock;
using Qel::Application::Notch;

// One wave of kx cycles across and ky down on a faint noise: a spike at
// orders (kx, ky) and its twin.
QImage Waved(int w, int h, int kx, int ky)
{
    const QImage noise = NoiseImage(w, h, 21);
    QImage image(w, h, QImage::Format_Grayscale8);
    for (int y = 0; y < h; ++y) {
        uchar* line = image.scanLine(y);
        const auto* grain = reinterpret_cast<const QRgb*>(noise.constScanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = (uchar)(qRed(grain[x]) / 4 + 96
                              + (int)std::lround(50 * std::cos(2 * M_PI * ((double)kx * x / w + (double)ky * y / h))));
    }
    return image;
}

// Off the middle of a cell of 4 x 4 orders: a click on the whole spectrum's
// cells places the notch up to 2 orders from it.
constexpr int kSpikeX = 301, kSpikeY = -117;

struct Zoom {
    const char* name;
    bool actualPixels; // View > Actual Pixels first
    int wheelSteps; // then Ctrl+wheel steps, in (+) or out (-)
    int shownBin; // orders a cell of the finest cells shown
};

void PrintTo(const Zoom& z, std::ostream* os) { *os << z.name; }

class ZoomedSpectrum : public WindowTest, public testing::WithParamInterface<Zoom> {
protected:
    QPoint ScreenOf(double kx, double ky) const
    {
        const auto view = window->CurrentSpectrum();
        const QRect shown = Picture()->ImageRect();
        const double M = view->transform.Width, N = view->transform.Height;
        return QPoint(shown.x() + (int)std::floor((kx + M / 2 + 0.5) * shown.width() / M),
                      shown.y() + (int)std::floor((ky + N / 2 + 0.5) * shown.height() / N));
    }
    void Wheel(QPoint at, int steps)
    {
        for (int i = 0; i < std::abs(steps); ++i) {
            QWheelEvent wheel(QPointF(at), Picture()->mapToGlobal(QPointF(at)), QPoint(),
                              QPoint(0, steps > 0 ? 120 : -120), Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase,
                              false);
            QCoreApplication::sendEvent(Picture(), &wheel);
        }
    }
};

TEST_P(ZoomedSpectrum, AClickTheHintAndADragReadTheOrdersUnderThePointer)
{
    const Zoom& z = GetParam();
    LoadThroughButton(Write(Waved(4096, 1024, kSpikeX, kSpikeY), "waved.png"));
    Action("itmFilterDock")->trigger();
    Action("itmSpectrum")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Picture()->Caption() == ViewController::spectrumCaption; }, kWaitMs));
    const auto view = window->CurrentSpectrum();
    ASSERT_EQ(view->bin, 4);

    // Zoomed about the spike (as near as a pixel of the fitted picture hits it).
    const QPoint spike = ScreenOf(kSpikeX, kSpikeY);
    QCursor::setPos(Picture()->mapToGlobal(spike));
    if (z.actualPixels) {
        Action("itmActualPixels")->trigger();
        EXPECT_EQ(Picture()->ImageRect().size(), QSize(4096, 1024)) << "one order a screen pixel";
    }
    Wheel(spike, z.wheelSteps);
    ASSERT_TRUE(Picture()->rect().contains(ScreenOf(kSpikeX + 12, kSpikeY + 6)));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto part = window->SpectrumPart();
            return z.shownBin == view->bin ? !part : part && part->bin == z.shownBin;
        },
        kWaitMs));

    const double pixel = view->transform.Width / (double)Picture()->ImageRect().width(); // orders a screen pixel
    if (pixel <= 1) {
        QTest::mouseMove(Picture(), ScreenOf(kSpikeX + 3, kSpikeY - 2));
        const QString expected = QStringLiteral("orders (x, y) = (%1, %2),").arg(kSpikeX + 3).arg(kSpikeY - 2);
        EXPECT_TRUE(QTest::qWaitFor([&] { return QToolTip::text().startsWith(expected); }, kWaitMs))
            << QToolTip::text().toStdString();
    }

    QTest::mouseClick(Picture(), Qt::LeftButton, {}, ScreenOf(kSpikeX + 3, kSpikeY - 2));
    auto* dock = window->findChild<FilterDock*>();
    ASSERT_EQ(dock->Notches().size(), 1u);
    const Notch placed = dock->Notches()[0];
    if (z.shownBin == 1) {
        EXPECT_EQ(placed.x, kSpikeX);
        EXPECT_EQ(placed.y, kSpikeY);
    } else {
        EXPECT_NEAR(placed.x, kSpikeX, z.shownBin / 2.0);
        EXPECT_NEAR(placed.y, kSpikeY, z.shownBin / 2.0);
        EXPECT_NE(placed.x, kSpikeX) << "on the middle of a cell of several orders";
    }

    const QPoint from = ScreenOf(placed.x, placed.y), to = ScreenOf(kSpikeX + 12, kSpikeY + 6);
    QTest::mousePress(Picture(), Qt::LeftButton, {}, from);
    QTest::mouseMove(Picture(), (from + to) / 2);
    QTest::mouseMove(Picture(), to);
    QTest::mouseRelease(Picture(), Qt::LeftButton, {}, to);
    ASSERT_EQ(dock->Notches().size(), 1u) << "a drag places no notch";
    EXPECT_NEAR(dock->Notches()[0].x, kSpikeX + 12, std::max(1.0, pixel));
    EXPECT_NEAR(dock->Notches()[0].y, kSpikeY + 6, std::max(1.0, pixel));
}

INSTANTIATE_TEST_SUITE_P(Table, ZoomedSpectrum,
                         testing::Values(Zoom{"ActualPixels", true, 0, 1}, Zoom{"ActualPixelsWheeledIn", true, 3, 1},
                                         Zoom{"ActualPixelsWheeledOut", true, -2, 2},
                                         Zoom{"WheeledInFromFitted", false, 10, 1}),
                         [](const testing::TestParamInfo<Zoom>& info) { return std::string(info.param.name); });

// The zoom belongs to the spectrum: the picture keeps its own scale, and
// the wheel without Ctrl pans the zoomed spectrum as it pans Actual Pixels.
TEST_F(WindowTest, OnlyTheSpectrumZoomsAndThePlainWheelPansIt)
{
    LoadThroughButton(Write(NoiseImage(600, 400, 4), "noise.png"));
    const QRect fitted = Picture()->ImageRect();
    const QPoint middle = fitted.center();
    auto wheel = [&](Qt::KeyboardModifiers modifiers, int delta) {
        QWheelEvent event(QPointF(middle), Picture()->mapToGlobal(QPointF(middle)), QPoint(), QPoint(0, delta),
                          Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(Picture(), &event);
    };
    wheel(Qt::ControlModifier, 240);
    EXPECT_EQ(Picture()->ImageRect(), fitted) << "the picture does not zoom";

    Action("itmSpectrum")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Picture()->Caption() == ViewController::spectrumCaption; }, kWaitMs));
    const QRect spectrum = Picture()->ImageRect();
    wheel(Qt::ControlModifier, 480);
    const QRect zoomed = Picture()->ImageRect();
    EXPECT_NEAR(zoomed.width(), 4 * spectrum.width(), 4) << "two steps double it";
    EXPECT_LE(((middle - zoomed.topLeft()) - 4 * (middle - spectrum.topLeft())).manhattanLength(), 4)
        << "about the pointer";
    ASSERT_GT(zoomed.height(), Picture()->height());
    wheel(Qt::NoModifier, -120);
    EXPECT_EQ(Picture()->ImageRect().size(), zoomed.size());
    EXPECT_EQ(Picture()->ImageRect().topLeft(), zoomed.topLeft() - QPoint(0, 60)) << "panned, as Actual Pixels is";

    Action("itmSpectrum")->trigger();
    EXPECT_EQ(Picture()->ImageRect(), fitted) << "the picture comes back at its own scale";
}

} // namespace
