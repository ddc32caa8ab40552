// The window as first shown: states, places, texts, menu, tooltips, tab
// order, and what a change of size does.

#include "WindowFixture.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QRadioButton>
#include <QScreen>
#include <QSplitter>
#include <QStyle>

#include <cstdlib>

using namespace SpectrelTest;

namespace {

// Pins down how the window looks and behaves once it is shown, with tables of expected values for
// the panel's controls, the menu items and the tooltips, and single tests for state, tab order and
// size. A table row becomes a test with its own fixture, which looks the control up by object
// name, so renaming an object breaks its row. TextOf reads buttons and labels and returns an empty
// string for other widgets, which is why the spin boxes and the progress bar have "" as their
// text. The tab order test also loads an image and finishes a run, because both enable more
// controls.
QString TextOf(const QWidget* w)
{
    if (const auto* b = qobject_cast<const QAbstractButton*>(w))
        return b->text();
    if (const auto* l = qobject_cast<const QLabel*>(w))
        return l->text();
    return {};
}

TEST_F(WindowTest, FirstShowStateIsIdleWithoutImage)
{
    EXPECT_EQ(window->windowTitle(), "Spectrel");
    EXPECT_EQ(window->objectName(), "Spectrel");
    EXPECT_NE(window->ExecThread(), nullptr) << "the worker is made on first show";

    EXPECT_TRUE(Button("btnLoadImageFile")->isEnabled());
    EXPECT_TRUE(Button("btnExit")->isEnabled());
    EXPECT_FALSE(Button("btnReset")->isEnabled());
    EXPECT_FALSE(Button("btnExec")->isEnabled());
    EXPECT_FALSE(Button("btnSaveAsImageFile")->isEnabled());
    EXPECT_EQ(Button("btnExec")->text(), "&Exec.");

    auto* progress = Find<QProgressBar>("prgProgress");
    EXPECT_FALSE(progress->isVisible());
    EXPECT_EQ(progress->maximum(), 1000000);
    EXPECT_EQ(progress->value(), 0);
    auto* circle = Find<QRadioButton>("rdoCircle");
    EXPECT_FALSE(circle->isVisible());
    EXPECT_TRUE(circle->isChecked());
    EXPECT_FALSE(Find<QRadioButton>("rdoSquare")->isVisible());

    // These wide ranges hold until the first image is loaded, which sets a maximum from its size.
    EXPECT_EQ(Field("numLowerLimit")->value(), 20);
    EXPECT_EQ(Field("numLowerLimit")->maximum(), 100000);
    EXPECT_EQ(Field("numUpperLimit")->value(), 10000);
    EXPECT_EQ(Field("numUpperLimit")->maximum(), 100000);
    EXPECT_EQ(Field("numGain")->value(), 0);
    EXPECT_EQ(Field("numGain")->maximum(), 500);
    for (const char* name : {"numLowerLimit", "numUpperLimit", "numGain"}) {
        EXPECT_EQ(Field(name)->minimum(), 0) << name;
        EXPECT_EQ(Field(name)->decimals(), 0) << name;
    }
    EXPECT_FALSE(ReduceArtifact()->isChecked());
    EXPECT_TRUE(Picture()->Image().isNull());
    EXPECT_TRUE(Picture()->ImageRect().isEmpty());
    EXPECT_TRUE(rec.errors.empty());
}

// Every control of the left panel at its place with its text; a size of 0
// marks an auto-sized control, whose size follows its text.
struct Place {
    const char* name;
    QRect geometry;
    const char* text;
};

class ControlPlace : public WindowTest, public ::testing::WithParamInterface<Place> { };

TEST_P(ControlPlace, StandsInTheLeftPanelAtItsPlace)
{
    const Place& p = GetParam();
    auto* w = Find<QWidget>(p.name);
    ASSERT_NE(w, nullptr);
    // Positions are relative to the parent, so the coordinates in the table mean something only
    // while the control sits directly in Panel1.
    EXPECT_EQ(w->parentWidget()->objectName(), "Panel1");
    // An auto-sized control is checked by its top left corner alone, as its size depends on font
    // and style. For lblGain, {30, 142, 0, 0} asks for the position (30, 142).
    if (p.geometry.width() > 0)
        EXPECT_EQ(w->geometry(), p.geometry);
    else
        EXPECT_EQ(w->pos(), p.geometry.topLeft());
    EXPECT_EQ(TextOf(w), QString::fromUtf8(p.text));
}

// The names double as test names, so they must be unique and made of letters, digits or
// underscores. The 15 rows match the count of direct children tested below, so a new control needs
// a row here and a higher count there.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlPlace,
    ::testing::Values(
        Place{"btnLoadImageFile", {20, 20, 120, 23}, "&Load Image File..."},
        Place{"btnReset", {150, 20, 70, 23}, "&Reset"}, Place{"rdoCircle", {30, 60, 0, 0}, "&Circle"},
        Place{"rdoSquare", {100, 60, 0, 0}, "&Square"}, Place{"lblLowerLimit", {30, 92, 0, 0}, "L&ower Limit:"},
        Place{"numLowerLimit", {130, 90, 60, 19}, ""}, Place{"lblUpperLimit", {30, 112, 0, 0}, "&Upper Lmit:"},
        Place{"numUpperLimit", {130, 110, 60, 19}, ""}, Place{"lblGain", {30, 142, 0, 0}, "&Gain[%]:"},
        Place{"numGain", {130, 140, 60, 19}, ""}, Place{"chkReduceArtifact", {30, 180, 0, 0}, "Reduce &Artifact"},
        Place{"btnExec", {110, 210, 90, 23}, "&Exec."}, Place{"prgProgress", {20, 240, 200, 15}, ""},
        Place{"btnSaveAsImageFile", {20, 280, 120, 23}, "&Save as Image File..."},
        Place{"btnExit", {120, 490, 100, 23}, "E&xit"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, PanelControlsNeitherOverlapNorClipTheirTexts)
{
    auto* panel = Find<QWidget>("Panel1");
    ASSERT_NE(panel, nullptr);
    // Direct children only: a spin box has a line edit inside it, which would otherwise be counted
    // and compared in the wrong coordinates. Hidden controls are found as well.
    const QList<QWidget*> controls = panel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    EXPECT_EQ(controls.size(), 15);
    for (qsizetype i = 0; i < controls.size(); ++i) {
        EXPECT_TRUE(panel->rect().contains(controls[i]->geometry())) << controls[i]->objectName().toStdString();
        // Starting at i + 1 compares each pair once and never a control with itself; 15 controls
        // give 105 pairs.
        for (qsizetype j = i + 1; j < controls.size(); ++j)
            EXPECT_FALSE(controls[i]->geometry().intersects(controls[j]->geometry()))
                << controls[i]->objectName().toStdString() << " and " << controls[j]->objectName().toStdString();
    }
    const int margin = window->style()->pixelMetric(QStyle::PM_ButtonMargin);
    for (auto* button : panel->findChildren<QPushButton*>()) {
        // The ampersand marks the access key and is not drawn, so it must not count towards the
        // width: "&Exec." is measured as "Exec.".
        const QString shown = QString(button->text()).remove('&');
        EXPECT_LE(button->fontMetrics().horizontalAdvance(shown) + margin, button->width())
            << button->objectName().toStdString();
    }
}

struct MenuItem {
    const char* menu;
    int index;
    const char* name;
    const char* text;
    QKeySequence shortcut;
};

class MenuEntry : public WindowTest, public ::testing::WithParamInterface<MenuItem> { };

TEST_P(MenuEntry, HasItsTextPlaceAndShortcut)
{
    const MenuItem& m = GetParam();
    auto* menu = Find<QMenu>(m.menu);
    ASSERT_NE(menu, nullptr);
    const QList<QAction*> items = menu->actions();
    // This must be fatal, since a shorter list could make items[m.index] read past the end. A
    // separator is an action too, so the 2 also rules out an extra divider line.
    ASSERT_EQ(items.size(), 2);
    QAction* item = items[m.index];
    EXPECT_EQ(item->objectName(), m.name);
    EXPECT_EQ(item->text(), m.text);
    EXPECT_EQ(item->shortcut(), m.shortcut);
    EXPECT_TRUE(item->isEnabled());
    EXPECT_FALSE(item->isSeparator());
}

INSTANTIATE_TEST_SUITE_P(
    Table, MenuEntry,
    ::testing::Values(MenuItem{"itmFile", 0, "itmLoadImageFile", "&Load Image File...", {}},
                      MenuItem{"itmFile", 1, "itmExit", "E&xit", QKeySequence(Qt::ALT | Qt::Key_F4)},
                      MenuItem{"itmHelp", 0, "itmViewHelp", "&View Help...", QKeySequence(Qt::CTRL | Qt::Key_F1)},
                      MenuItem{"itmHelp", 1, "itmAboutVersion", "&About Version Information...", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, MenuBarHoldsFileViewAndHelp)
{
    auto* bar = Find<QMenuBar>("mnuMainMenu");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(window->menuBar(), bar);
    const QList<QAction*> top = bar->actions();
    ASSERT_EQ(top.size(), 3);
    EXPECT_EQ(top[0]->menu(), Find<QMenu>("itmFile"));
    EXPECT_EQ(top[0]->text(), "&File");
    EXPECT_EQ(top[1]->menu(), Find<QMenu>("itmView"));
    EXPECT_EQ(top[1]->text(), "&View");
    EXPECT_EQ(top[2]->menu(), Find<QMenu>("itmHelp"));
    EXPECT_EQ(top[2]->text(), "&Help");
}

struct Tip {
    const char* name;
    const char* text;
};

class Tooltip : public WindowTest, public ::testing::WithParamInterface<Tip> { };

TEST_P(Tooltip, IsShownAsWritten) { EXPECT_EQ(Find<QWidget>(GetParam().name)->toolTip(), GetParam().text); }

// The tips for gain and limits sit on the labels: lblGain has one, and numGain, the field beside
// it, has none.
INSTANTIATE_TEST_SUITE_P(Table, Tooltip,
                         ::testing::Values(Tip{"picImage", "Drag & Drop the image file"},
                                           Tip{"btnExec", "Limit the band"}, Tip{"btnReset", "Return to loaded state"},
                                           Tip{"lblGain", "Specify spectrum's gain"},
                                           Tip{"lblUpperLimit", "Specify harmonic order's range"},
                                           Tip{"lblLowerLimit", "Specify harmonic order's range"},
                                           Tip{"btnLoadImageFile", ""}, Tip{"numGain", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The names that Tab visits from the Exit button until it comes back to it.
QStringList TabCycle(Spectrel& window, QWidget* start)
{
    start->setFocus(Qt::TabFocusReason);
    QStringList visited;
    // The bound of 20 ends the walk if Tab never returns to the start, for instance when the focus
    // is stuck; the longest order expected below has 9 names. With no focus at all the list stays
    // empty.
    for (int i = 0; i < 20 && window.focusWidget(); ++i) {
        QWidget* now = window.focusWidget();
        // The start is the first name recorded, so it ends the walk only when met again, and it is
        // not listed twice.
        if (!visited.isEmpty() && now == start)
            break;
        visited << now->objectName();
        QTest::keyClick(now, Qt::Key_Tab);
    }
    return visited;
}

TEST_F(WindowTest, TabVisitsTheEnabledControlsInTheirOrder)
{
    QPushButton* exit = Button("btnExit");
    // Tab skips disabled controls, so the list is shorter than the panel: Reset and Exec. join it
    // once an image is loaded, and Save once a run is complete.
    EXPECT_EQ(TabCycle(*window, exit), QStringList({"btnExit", "btnLoadImageFile", "numLowerLimit", "numUpperLimit",
                                                    "numGain", "chkReduceArtifact"}));

    LoadThroughButton(Write(NoiseImage(16, 16, 1), "a.png"));
    EXPECT_EQ(TabCycle(*window, exit), QStringList({"btnExit", "btnLoadImageFile", "btnReset", "numLowerLimit",
                                                    "numUpperLimit", "numGain", "chkReduceArtifact", "btnExec"}));

    ASSERT_TRUE(RunToCompletion());
    EXPECT_EQ(TabCycle(*window, exit),
              QStringList({"btnExit", "btnLoadImageFile", "btnReset", "numLowerLimit", "numUpperLimit", "numGain",
                           "chkReduceArtifact", "btnExec", "btnSaveAsImageFile"}));
}

TEST_F(WindowTest, ClientAreaStartsAt784By561AndCannotShrinkBelowIt)
{
    EXPECT_EQ(window->size(), QSize(784, 561));
    EXPECT_EQ(window->minimumSize(), QSize(784, 561));
    // A size below the minimum is raised to it, so asking for 400 by 300 leaves the window as it
    // was.
    window->resize(400, 300);
    EXPECT_EQ(window->size(), QSize(784, 561));

    // The picture takes what the fixed panel, the sunken border and the
    // splitter handle leave.
    EXPECT_EQ(Find<QWidget>("Panel1")->width(), 250);
    // 784 less 2 pixels of border on both sides, the panel's 250 and a handle of 4 leaves 526.
    EXPECT_EQ(Picture()->width(), 784 - 2 * 2 - 250 - 4);
    auto* split = Find<QSplitter>("splMain");
    EXPECT_EQ(window->centralWidget(), split);
    // QRect counts its bottom edge as the last row inside, so a splitter that reaches the end of
    // 561 rows has its bottom at 560.
    EXPECT_EQ(split->geometry().bottom(), 560);
    EXPECT_EQ(Picture()->height(), split->height() - 2 * 2);
}

TEST_F(WindowTest, OpensCentredOnItsScreen)
{
    ASSERT_NE(window->screen(), nullptr);
    const QRect area = window->screen()->availableGeometry();
    // Centring can be judged only if the frame is smaller than the free area of the screen; the
    // frame includes the title bar and borders, unlike size().
    ASSERT_GT(area.width(), window->frameGeometry().width()) << "the screen leaves no room to centre in";
    ASSERT_GT(area.height(), window->frameGeometry().height()) << "the screen leaves no room to centre in";
    const QPoint offset = window->frameGeometry().center() - area.center();
    EXPECT_LE(std::abs(offset.x()), 1) << "frame at " << window->frameGeometry().x();
    EXPECT_LE(std::abs(offset.y()), 1) << "frame at " << window->frameGeometry().y();
}

TEST_F(WindowTest, EnlargingGrowsOnlyThePicture)
{
    LoadThroughButton(Write(NoiseImage(40, 20, 2), "wide.png"));
    auto* panel = Find<QWidget>("Panel1");
    QPushButton* exit = Button("btnExit");
    const QSize picture = Picture()->size();

    window->resize(1200, 900);
    // 1200 - 784 is 416 and 900 - 561 is 339: the whole gain in both directions goes to the
    // picture. The wait gives the layout time to settle after the resize.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Picture()->width() == picture.width() + 416; }, kWaitMs));
    EXPECT_EQ(Picture()->height(), picture.height() + 339);
    EXPECT_EQ(panel->width(), 250);
    EXPECT_EQ(exit->geometry(), QRect(120, 490, 100, 23));
    EXPECT_EQ(Field("numGain")->geometry(), QRect(130, 140, 60, 19));

    // The image is shown whole, as large as fits, centred.
    const QRect shown = Picture()->ImageRect();
    EXPECT_EQ(shown.width(), Picture()->width());
    // The image is 40 by 20, twice as wide as high, and here the width is what limits it: 526 +
    // 416 gives 942 wide and so 471 high.
    EXPECT_EQ(shown.height(), Picture()->width() / 2);
    EXPECT_NEAR(shown.center().y(), Picture()->rect().center().y(), 1);
}

TEST_F(WindowTest, SplitterHandleCannotBeDragged)
{
    auto* split = Find<QSplitter>("splMain");
    // Handle 0 of a QSplitter is never shown; handle 1 is the one between the panel and the
    // picture.
    QWidget* handle = split->handle(1);
    const QPoint grip = handle->rect().center();
    QTest::mousePress(handle, Qt::LeftButton, {}, grip);
    // Were the drag accepted, 120 pixels to the right would change the panel's 250.
    QTest::mouseMove(handle, grip + QPoint(120, 0));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, grip + QPoint(120, 0));
    EXPECT_EQ(Find<QWidget>("Panel1")->width(), 250);
    EXPECT_EQ(split->sizes().value(0), 250);
}

} // namespace
