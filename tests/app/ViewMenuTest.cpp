// The View menu: its items, their shortcuts and kept states, and what each
// shows, while runs, Save and Reset stay as they are.

#include "WindowFixture.h"

#include "view/Preview.h"
#include "view/Spectrum.h"

#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QToolTip>

// Drives the real window through the actions of its View menu and checks the picture's image,
// caption, scale and offset against pixels worked out apart from the window. One group of tests
// runs over a table of menu items; the rest load noise images and turn items on and off. Previews
// and spectra arrive after the event loop has run, so those tests wait for them, while toggles are
// checked at once. The expected preview is computed from the test's own image, which must then be
// the one the window has loaded. Qt's shortcut function is declared by hand for the test that
// sends a repeating key.
bool qt_sendShortcutOverrideEvent(QObject* o, ulong timestamp, int k, Qt::KeyboardModifiers mods, const QString& text,
                                  bool autorep, ushort count);

using namespace SpectrelTest;

namespace {

// One row of the item table. The name is the action's object name and also the suffix of the test
// case, so it must be unique and hold only letters, digits or underscores.
struct ViewItem {
    const char* name;
    const char* text;
    QKeySequence shortcut;
};

const ViewItem kItems[] = {
    {"itmLivePreview", "Live &Preview", QKeySequence(Qt::CTRL | Qt::Key_P)},
    {"itmSpectrum", "&Spectrum", QKeySequence(Qt::CTRL | Qt::Key_T)},
    {"itmShowOriginal", "Show &Original", QKeySequence(Qt::CTRL | Qt::Key_B)},
    {"itmShowRemoved", "Show &Removed", QKeySequence(Qt::CTRL | Qt::Key_R)},
    {"itmActualPixels", "&Actual Pixels", QKeySequence(Qt::CTRL | Qt::Key_1)},
};

class ViewMenuItem : public WindowTest, public ::testing::WithParamInterface<ViewItem> { };

TEST_P(ViewMenuItem, IsCheckableOffAtFirstStartWithItsShortcut)
{
    const ViewItem& item = GetParam();
    auto* menu = Find<QMenu>("itmView");
    ASSERT_NE(menu, nullptr);
    QAction* action = Action(item.name);
    ASSERT_NE(action, nullptr);
    EXPECT_TRUE(menu->actions().contains(action));
    EXPECT_EQ(action->text(), item.text);
    EXPECT_EQ(action->shortcut(), item.shortcut);
    EXPECT_TRUE(action->isCheckable());
    // States are kept between sessions, so this holds only when the settings the window reads have
    // no item left on.
    EXPECT_FALSE(action->isChecked());
    EXPECT_TRUE(action->isEnabled());
}

// With the focus in a field, as it mostly is, the shortcut toggles the item
// and the state is kept for the next start.
TEST_P(ViewMenuItem, ShortcutTogglesItAndTheStateIsKept)
{
    const ViewItem& item = GetParam();
    QAction* action = Action(item.name);
    Field("numGain")->setFocus();
    // Each shortcut in the table is a single chord, so its first key combination is the whole of
    // it.
    const QKeyCombination key = item.shortcut[0];
    QTest::keyClick(Field("numGain"), key.key(), key.keyboardModifiers());
    EXPECT_TRUE(action->isChecked());
    // The gain field has the focus and must not take the key as input of its own.
    EXPECT_EQ(Field("numGain")->value(), 0.0);

    // The first window is destroyed before the second is built, so the checked state can only come
    // from what was stored outside the window.
    window.reset();
    window = std::make_unique<Spectrel>(RecordingSeams(rec));
    EXPECT_TRUE(window->findChild<QAction*>(item.name)->isChecked()) << "kept between sessions";
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // The second toggle goes to the window itself, with no field focused by the test, and shows
    // that a restored item still obeys its shortcut.
    QTest::keyClick(window.get(), key.key(), key.keyboardModifiers());
    EXPECT_FALSE(window->findChild<QAction*>(item.name)->isChecked());
}

INSTANTIATE_TEST_SUITE_P(Table, ViewMenuItem, ::testing::ValuesIn(kItems),
                         [](const auto& info) { return std::string(info.param.name); });

// No View shortcut is an access key (Alt+letter) or another item's shortcut.
TEST_F(WindowTest, ViewShortcutsClashWithNothing)
{
    // The list takes in the shortcuts of actions whose names start with "itm", the View items
    // among them. A count of 1 is therefore the item itself; 2 would mean that another action
    // shares its keys.
    QList<QKeySequence> others;
    for (QAction* a : window->findChildren<QAction*>())
        if (!a->shortcut().isEmpty() && !QString(a->objectName()).startsWith("itm") == false)
            others << a->shortcut();
    for (const ViewItem& item : kItems) {
        EXPECT_EQ(others.count(item.shortcut), 1) << item.name;
        EXPECT_FALSE(item.shortcut[0].keyboardModifiers() & Qt::AltModifier) << item.name;
    }
}

// A loaded photograph-like image, big enough to be reduced for the preview.
class Views : public WindowTest {
protected:
    // The image is written to disk but not loaded, so that a test can turn items on before the
    // load or swap in an image of its own.
    void SetUp() override
    {
        WindowTest::SetUp();
        // A fatal failure in the base set-up returns only from that function, so it has to be
        // checked here before going on.
        if (HasFatalFailure())
            return;
        loaded = NoiseImage(1200, 900, 5);
        path = Write(loaded, "loaded.png");
    }

    // A trigger flips the item, so it is sent only when the state differs. Triggering also emits
    // the signal a menu click would, which setChecked alone does not.
    void Turn(const char* item, bool on)
    {
        if (Action(item)->isChecked() != on)
            Action(item)->trigger();
    }

    // Waits until the picture shows the preview of the current settings at `gain`.
    bool PreviewShownFor(double gain)
    {
        // Computed once, before the wait, so the limits and the artifact box must already be set
        // when this is called. Only the gain comes from the argument.
        const QImage expected = ExpectedPreview(gain);
        return QTest::qWaitFor(
            [&] {
                // The caption alone could belong to a preview of older settings, so the pixels
                // must match as well.
                return Picture()->Caption() == ViewController::previewCaption && !window->PreviewBitmap().isNull()
                       && Picture()->Image() == window->PreviewBitmap() && SamePixels(Picture()->Image(), expected);
            },
            kWaitMs);
    }

    // What the preview of `gain` must be: the band operation on the reduced copy.
    QImage ExpectedPreview(double gain)
    {
        // The size the whole image has when fitted into the picture box; the reduction factor
        // follows from it.
        const QSize shown = loaded.size().scaled(Picture()->size(), Qt::KeepAspectRatio);
        const auto source =
            Qel::View::MakePreviewSource(window->SourceBitmap(), Qel::View::PreviewFactor(loaded.size(), shown));
        const Qel::Application::Recipe s{.lowerLimit = Field("numLowerLimit")->value(),
                                         .upperLimit = Field("numUpperLimit")->value(),
                                         .gainPercent = gain,
                                         .reduceArtifact = ReduceArtifact()->isChecked()};
        return *Qel::View::RunPreview(*source, s, nullptr);
    }

    QImage loaded;
    QString path;
};

TEST_F(Views, LivePreviewShowsTheBandOnAReducedCopyAndLeavesTheResultAlone)
{
    Turn("itmLivePreview", true);
    LoadThroughButton(path);
    Field("numGain")->setValue(300);
    ASSERT_TRUE(PreviewShownFor(300));
    EXPECT_LT(window->PreviewBitmap().width(), loaded.width());
    EXPECT_TRUE(SamePixels(window->PreviewBitmap(), ExpectedPreview(300)));
    // The reduced copy is drawn at the size the full image would have, so the picture does not
    // shrink when a preview replaces it.
    EXPECT_EQ(Picture()->ImageRect().size(), loaded.size().scaled(Picture()->size(), Qt::KeepAspectRatio));
    EXPECT_TRUE(SamePixels(window->ProcessedBitmap(), loaded)) << "a preview is no result";
    EXPECT_FALSE(Button("btnSaveAsImageFile")->isEnabled());
    EXPECT_FALSE(window->IsRunning());
}

TEST_F(Views, AStalePreviewIsNeverShown)
{
    Turn("itmLivePreview", true);
    LoadThroughButton(path);
    // The preview made by the load is waited for first, so that it is not recorded below as a
    // stale one.
    ASSERT_TRUE(PreviewShownFor(0));
    std::vector<QImage> previews;
    QObject::connect(Picture(), &PictureBox::ImageSet, [&] {
        if (Picture()->Caption() == ViewController::previewCaption)
            previews.push_back(Picture()->Image());
    });
    Field("numGain")->setValue(100); // two changes before the window runs again
    Field("numGain")->setValue(300);
    ASSERT_TRUE(PreviewShownFor(300));
    // Handled after whatever the preview's worker posted before it.
    bool reached = false;
    QMetaObject::invokeMethod(
        window.get(), [&] { reached = true; }, Qt::QueuedConnection);
    // Without this wait a late preview for gain 100 could arrive after the loop below and go
    // unnoticed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return reached; }, kWaitMs));
    const QImage latest = ExpectedPreview(300);
    // An empty list would let the loop pass without checking anything.
    ASSERT_FALSE(previews.empty());
    for (const QImage& shown : previews)
        EXPECT_TRUE(SamePixels(shown, latest)) << "an older preview was shown";
}

// Exec., Save and Reset with View items on give what they give with all off.
struct Combination {
    const char* name;
    bool preview, spectrum, original, actual;
};

class EveryView : public Views, public ::testing::WithParamInterface<Combination> { };

TEST_P(EveryView, ExecSaveAndResetBehaveAsWithout)
{
    const Combination& c = GetParam();
    loaded = NoiseImage(160, 120, 9);
    path = Write(loaded, "small.png");
    Turn("itmLivePreview", c.preview);
    Turn("itmSpectrum", c.spectrum);
    Turn("itmShowOriginal", c.original);
    Turn("itmActualPixels", c.actual);
    LoadThroughButton(path);
    Field("numGain")->setValue(250);
    Field("numLowerLimit")->setValue(5);
    Field("numUpperLimit")->setValue(40);
    ASSERT_TRUE(RunToCompletion());
    // With a factor of 1 the source is not reduced, so the preview code yields the full-size
    // result that Exec must match. The image is first converted to the window's own pixel format.
    const auto full = Qel::View::MakePreviewSource(loaded.convertToFormat(window->SourceBitmap().format()), 1);
    const QImage expected =
        *Qel::View::RunPreview(*full, {.lowerLimit = 5, .upperLimit = 40, .gainPercent = 250}, nullptr);
    EXPECT_TRUE(SamePixels(window->ProcessedBitmap(), expected));
    EXPECT_TRUE(Button("btnSaveAsImageFile")->isEnabled());

    // The answer to the save dialog is set before the click that asks for it. PNG is lossless, so
    // the file can be compared pixel by pixel.
    rec.saveAnswer = files.filePath("saved.png");
    rec.saveSelectedFilter = "PNG (*.png)";
    QTest::mouseClick(Button("btnSaveAsImageFile"), Qt::LeftButton);
    EXPECT_TRUE(SamePixels(QImage(rec.saveAnswer), expected));

    QTest::mouseClick(Button("btnReset"), Qt::LeftButton);
    EXPECT_TRUE(SamePixels(window->ProcessedBitmap(), loaded));
    EXPECT_FALSE(Button("btnSaveAsImageFile")->isEnabled());
    EXPECT_TRUE(rec.errors.empty());
    // The other views put something else in the picture. Actual Pixels is not excluded, because it
    // changes the scale and not the image.
    if (!c.spectrum && !c.original && !c.preview) {
        EXPECT_TRUE(SamePixels(Picture()->Image(), loaded));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EveryView,
                         ::testing::Values(Combination{"none", false, false, false, false},
                                           Combination{"preview", true, false, false, false},
                                           Combination{"spectrum", false, true, false, false},
                                           Combination{"original", false, false, true, false},
                                           Combination{"actual", false, false, false, true},
                                           Combination{"all", true, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Views, ShowOriginalShowsTheLoadedImageAlsoWhileItsKeyIsHeld)
{
    loaded = NoiseImage(160, 120, 3);
    LoadThroughButton(Write(loaded, "small.png"));
    ASSERT_TRUE(RunToCompletion());
    // A deep copy, so that the comparisons below do not depend on the window's own bitmap.
    const QImage result = window->ProcessedBitmap().copy();
    Turn("itmShowOriginal", true);
    EXPECT_TRUE(SamePixels(Picture()->Image(), loaded));
    EXPECT_EQ(Picture()->Caption(), ViewController::originalCaption);
    EXPECT_TRUE(SamePixels(window->ProcessedBitmap(), result));
    Turn("itmShowOriginal", false);
    EXPECT_TRUE(SamePixels(Picture()->Image(), result));

    // Held: the press shows the original, the key repeats, the release ends it.
    QWidget* focus = Field("numGain");
    focus->setFocus();
    QTest::keyPress(focus, Qt::Key_B, Qt::ControlModifier);
    EXPECT_TRUE(SamePixels(Picture()->Image(), loaded));
    // QTest's key press is never marked as a repeat, so one is made by hand: first the shortcut
    // step, then the key event. Taken for a new press, it would switch the item off and bring the
    // result back too early.
    qt_sendShortcutOverrideEvent(focus, 0, Qt::Key_B, Qt::ControlModifier, "b", true, 1);
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_B, Qt::ControlModifier, "b", true);
    QCoreApplication::sendEvent(focus, &repeat);
    EXPECT_TRUE(SamePixels(Picture()->Image(), loaded));
    // After a repeat the release must switch the item off, whereas the single click in the
    // shortcut test leaves it on.
    QTest::keyRelease(focus, Qt::Key_B, Qt::ControlModifier);
    EXPECT_FALSE(Action("itmShowOriginal")->isChecked());
    EXPECT_TRUE(SamePixels(Picture()->Image(), result));
}

TEST_F(Views, SpectrumShowsTheBandAndTellsTheOrdersUnderThePointer)
{
    Turn("itmSpectrum", true);
    LoadThroughButton(path);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->CurrentSpectrum() != nullptr; }, kWaitMs));
    EXPECT_EQ(Picture()->Caption(), ViewController::spectrumCaption);
    const auto view = window->CurrentSpectrum();
    // The loaded image is 1200 x 900, and 2048 and 1024 are the first powers of two that hold its
    // sides. With the artifact box ticked, both are doubled below.
    EXPECT_EQ(view->transform, (Qel::Image::Size{2048, 1024}));
    EXPECT_EQ(Picture()->Image().size(), view->magnitude.size());
    const QImage before = Picture()->Image().copy();
    Field("numLowerLimit")->setValue(100);
    // Checked without a wait: the band is redrawn while the limit is being set.
    EXPECT_NE(Picture()->Image(), before) << "the band follows the limits";

    const QRect shown = Picture()->ImageRect();
    // Order 0 lies in the middle, so a quarter of the width to the right is about order 512 of
    // 2048 across.
    QTest::mouseMove(Picture(), shown.center() + QPoint(shown.width() / 4, 0));
    EXPECT_TRUE(QTest::qWaitFor([] { return QToolTip::text().startsWith("orders (x, y) = ("); }, kWaitMs))
        << QToolTip::text().toStdString();

    QTest::mouseClick(ReduceArtifact(), Qt::LeftButton);
    // The wait asks only for some spectrum, so it relies on the old one no longer being returned
    // after the click.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->CurrentSpectrum() != nullptr; }, kWaitMs));
    EXPECT_EQ(window->CurrentSpectrum()->transform, (Qel::Image::Size{4096, 2048}));
    EXPECT_TRUE(SamePixels(window->ProcessedBitmap(), loaded));
}

TEST_F(Views, ActualPixelsPansAndKeepsThePointUnderThePointer)
{
    LoadThroughButton(path);
    PictureBox* picture = Picture();
    const QRect fitted = picture->ImageRect();
    const QPoint anchor = fitted.center() + QPoint(40, 20);
    // Triggering the action carries no position, so the real cursor is moved to where the zoom
    // must hold still.
    QCursor::setPos(picture->mapToGlobal(anchor));
    // The image point under the pointer: 300 pixels into a picture fitted to 600 wide is image
    // column 300 * 1200 / 600 = 600.
    const QPointF before((anchor.x() - fitted.x()) * 1200.0 / fitted.width(),
                         (anchor.y() - fitted.y()) * 900.0 / fitted.height());
    Turn("itmActualPixels", true);
    const QRect actual = picture->ImageRect();
    EXPECT_EQ(actual.size(), loaded.size());
    // At one image pixel per screen pixel, the distance from the image's edge to the pointer is
    // the image column itself. The margin allows for rounding.
    EXPECT_NEAR(anchor.x() - actual.x(), before.x(), 1.5);
    EXPECT_NEAR(anchor.y() - actual.y(), before.y(), 1.5);
    const auto bars = picture->findChildren<QScrollBar*>();
    ASSERT_EQ(bars.size(), 2);
    for (QScrollBar* bar : bars)
        EXPECT_TRUE(bar->isVisible());

    const QPoint start = picture->Offset();
    QTest::mousePress(picture, Qt::LeftButton, {}, anchor);
    // The left button is listed as held, which makes this move a drag and not a hover.
    QMouseEvent move(QEvent::MouseMove, QPointF(anchor - QPoint(30, 10)),
                     picture->mapToGlobal(QPointF(anchor - QPoint(30, 10))), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(picture, &move);
    QTest::mouseRelease(picture, Qt::LeftButton, {}, anchor - QPoint(30, 10));
    EXPECT_EQ(picture->Offset(), start - QPoint(30, 10));

    QWheelEvent wheel(QPointF(anchor), picture->mapToGlobal(QPointF(anchor)), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(picture, &wheel);
    // One wheel step down pans 60 pixels, which add to the 10 of the drag; the horizontal offset
    // keeps its 30.
    EXPECT_EQ(picture->Offset(), start - QPoint(30, 70));

    // A drop still loads.
    const QImage other = NoiseImage(50, 40, 8);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(Write(other, "other.png"))});
    QDragEnterEvent enter(picture->rect().center(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(picture, &enter);
    QDropEvent drop(QPointF(picture->rect().center()), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(picture, &drop);
    EXPECT_TRUE(SamePixels(window->SourceBitmap(), other));
    // Actual Pixels stays on through the load, so the small image is shown at 50 x 40 and not
    // enlarged.
    EXPECT_EQ(picture->ImageRect().size(), other.size());

    Turn("itmActualPixels", false);
    // Fitting also enlarges: in a box of 500 x 500 the 50 x 40 image would take 500 x 400.
    EXPECT_EQ(picture->ImageRect().size(), other.size().scaled(picture->size(), Qt::KeepAspectRatio));
}

// Images that leave a margin beside or above the fitted picture.
class CaptionPlace : public Views, public ::testing::WithParamInterface<QSize> { };

TEST_P(CaptionPlace, TheCaptionSitsOnThePicture)
{
    LoadThroughButton(Write(NoiseImage(GetParam().width(), GetParam().height(), 3), "shape.png"));
    Turn("itmShowOriginal", true);
    PictureBox* picture = Picture();
    ASSERT_EQ(picture->Caption(), ViewController::originalCaption);
    // A caption placed from the box's corner would fall in the margin: above the picture for 800 x
    // 100, beside it for 200 x 800.
    EXPECT_TRUE(picture->ImageRect().contains(picture->CaptionRect()))
        << "caption at " << picture->CaptionRect().x() << "," << picture->CaptionRect().y();
}

INSTANTIATE_TEST_SUITE_P(Table, CaptionPlace, ::testing::Values(QSize(800, 100), QSize(200, 800)),
                         [](const auto& info) { return info.param.width() > info.param.height() ? "Wide" : "Tall"; });

TEST_F(Views, TheCornerBetweenTheScrollBarsHidesTheImage)
{
    // Plain black, so that any image pixel showing through the corner differs from the window
    // colour.
    QImage large(1500, 1500, QImage::Format_RGB32);
    large.fill(Qt::black);
    LoadThroughButton(Write(large, "large.png"));
    Turn("itmActualPixels", true);
    const auto bars = Picture()->findChildren<QScrollBar*>();
    ASSERT_EQ(bars.size(), 2);
    // The bars are told apart by orientation, so the order in which they are found does not
    // matter.
    const QScrollBar* vertical = bars[0]->orientation() == Qt::Vertical ? bars[0] : bars[1];
    const QScrollBar* horizontal = bars[0] == vertical ? bars[1] : bars[0];
    ASSERT_TRUE(vertical->isVisible() && horizontal->isVisible());
    const QImage shown = Picture()->grab().toImage();
    // The column of the vertical bar and the row of the horizontal one meet in the square that
    // neither bar covers.
    const QPoint corner(vertical->geometry().center().x(), horizontal->geometry().center().y());
    // The grabbed image is in device pixels, so the point is scaled: at a ratio of 2, (380, 280)
    // is read at (760, 560).
    EXPECT_EQ(QColor(shown.pixel(corner * shown.devicePixelRatio())), Picture()->palette().window().color());
}

} // namespace
