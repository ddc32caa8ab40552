// The Filter dock through the real window: hidden at the first start, shown
// from the View menu and kept so, its recipe files opened into the panel's
// fields through their own handlers, saved from them, and locked in a run.

#include "WindowFixture.h"

#include "app/FilterDock.h"
#include "run/Recipe.h"
#include "view/Spectrum.h"

#include <QComboBox>
#include <QDockWidget>
#include <QLabel>
#include <QProcess>
#include <QSpinBox>
#include <QTableWidget>

#include <cmath>
#include <QMenu>
#include <QMenuBar>

namespace {

using namespace SpectrelTest;
using Qel::Application::BandShape;
using Qel::Application::Notch;
using Qel::Application::Recipe;

// Works the dock by its buttons, fields and lists, with the answers of the file dialogs set in
// `rec` before the click that asks for them. SaveRecipe and OpenRecipe carry settings in through
// real files, and Shown gathers the panel's fields into one value that can be compared before and
// after.
class FilterDockTest : public WindowTest {
protected:
    QDockWidget* Dock() const { return Find<QDockWidget>("dckFilter"); }
    QString SaveRecipe(const Recipe& recipe, const QString& name) const
    {
        const QString path = files.filePath(name);
        // EXPECT is used because ASSERT cannot stand in a function that returns a value. An empty
        // optional means the file was saved.
        EXPECT_EQ(Qel::Application::SaveRecipeFile(path, recipe), std::nullopt);
        return path;
    }
    // As a user reaches it: through the View menu.
    void ShowDock()
    {
        // The menu item toggles, so triggering it while the dock is visible would hide it.
        if (!Dock()->isVisible())
            Action("itmFilterDock")->trigger();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Dock()));
    }
    void OpenRecipe(const QString& path)
    {
        ShowDock();
        // The answer has to be in place before the click, which is when the dialog asks for it.
        rec.openAnswer = path;
        QTest::mouseClick(Button("btnOpenRecipe"), Qt::LeftButton);
    }
    // The maximum is included because Reduce Artifact changes it, so a comparison also notices a
    // range that was altered while the values stayed.
    struct Fields {
        double lower, upper, gain, maximum;
        bool reduceArtifact;
        bool operator==(const Fields&) const = default;
    };
    Fields Shown() const
    {
        return {Field("numLowerLimit")->value(), Field("numUpperLimit")->value(), Field("numGain")->value(),
                Field("numUpperLimit")->maximum(), ReduceArtifact()->isChecked()};
    }
};

TEST_F(FilterDockTest, IsHiddenAtFirstAndTheViewMenuShowsItAndKeepsItSo)
{
    EXPECT_FALSE(Dock()->isVisible());
    QAction* item = Action("itmFilterDock");
    EXPECT_TRUE(Find<QMenu>("itmView")->actions().contains(item));
    EXPECT_EQ(item->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_D));
    QTest::keyClick(window.get(), Qt::Key_D, Qt::ControlModifier);
    EXPECT_TRUE(Dock()->isVisible());

    // Destroyed in a step of its own: assigning the new window directly would construct it while
    // the old one still lived. Pointers taken from the old window, such as `item`, are not used
    // after this.
    window.reset();
    window = std::make_unique<Spectrel>(RecordingSeams(rec));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_TRUE(Dock()->isVisible()) << "kept between sessions";
}

// Its access keys and its shortcut are taken by nothing else in the window.
TEST_F(FilterDockTest, ClashesWithNoAccessKeyOrShortcut)
{
    QList<QChar> keys;
    QList<QKeySequence> shortcuts;
    // Gives the letter after the first ampersand in lower case: "Save &As" gives 'a'. Text with no
    // ampersand, or with one at its end, gives a null QChar, which the checks below skip.
    auto keyOf = [](const QString& text) {
        const qsizetype at = text.indexOf('&');
        return at >= 0 && at + 1 < text.size() ? text[at + 1].toLower() : QChar();
    };
    // The search goes through the whole window, so the dock's own widgets are in the list too.
    // That is why a key that clashes with nothing is counted once and not zero times.
    for (QAbstractButton* b : window->findChildren<QAbstractButton*>())
        keys << keyOf(b->text());
    for (QLabel* l : window->findChildren<QLabel*>())
        keys << keyOf(l->text());
    // Takes only the menus that sit directly in the menu bar, since the keys of a submenu do not
    // compete with those of the window.
    for (QMenu* m : window->findChildren<QMenu*>())
        if (m->parent() == window->menuBar())
            keys << keyOf(m->title());
    // Actions without a shortcut are left out, as they would add empty sequences to the list.
    for (QAction* a : window->findChildren<QAction*>())
        if (!a->shortcut().isEmpty())
            shortcuts << a->shortcut();
    for (QAbstractButton* b : Dock()->findChildren<QAbstractButton*>()) {
        if (!keyOf(b->text()).isNull()) {
            EXPECT_EQ(keys.count(keyOf(b->text())), 1) << qPrintable(b->text());
        }
    }
    for (QLabel* l : Dock()->findChildren<QLabel*>()) {
        if (!keyOf(l->text()).isNull()) {
            EXPECT_EQ(keys.count(keyOf(l->text())), 1) << qPrintable(l->text());
        }
    }
    // The one entry is the dock's own item; a second would make the shortcut ambiguous and Qt
    // would trigger neither action.
    EXPECT_EQ(shortcuts.count(Action("itmFilterDock")->shortcut()), 1);
}

// A recipe to open, followed by the values the fields must then show. The recipe may leave
// settings out, so the two can differ.
struct OpenCase {
    const char* name;
    Recipe recipe;
    double lower, upper, gain;
    bool reduceArtifact;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// bytes of the struct.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenedRecipe : public FilterDockTest, public testing::WithParamInterface<OpenCase> { };

// As if the user had typed and clicked: Reduce Artifact doubles the maximum
// first, the limits are held within the orders and kept in order.
TEST_P(OpenedRecipe, SetsTheFieldsThroughTheirHandlers)
{
    const OpenCase& c = GetParam();
    LoadThroughButton(Write(NoiseImage(256, 256, 3), "square.png"));
    // 181 is the whole part of the distance from the centre of a 256x256 square to its corner,
    // sqrt(128² + 128²) = 181.02.
    ASSERT_EQ(Field("numUpperLimit")->maximum(), 181);
    // Starts from 60 to 80, so the recipes have to cross the current limits: an upper limit of 30
    // lies below the present lower one, and a lower limit of 90 lies above the present upper one.
    Field("numLowerLimit")->setValue(60);
    Field("numUpperLimit")->setValue(80);
    OpenRecipe(SaveRecipe(c.recipe, "recipe.json"));
    EXPECT_TRUE(rec.errors.empty()) << qPrintable(rec.errors.front().text);
    // With Reduce Artifact the maximum doubles from 181 to 362.
    EXPECT_EQ(Shown(), (Fields{c.lower, c.upper, c.gain, c.reduceArtifact ? 362.0 : 181.0, c.reduceArtifact}));
}

// In ReduceArtifactFirst the upper limit 300 fits only because the maximum is already 362. In
// AboveTheMaximum 900 is held to 181, and the gain left out becomes 0. In LimitsAbsent the limits
// return to 20 and the maximum instead of keeping 60 and 80.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenedRecipe,
    testing::Values(OpenCase{"Within", {.lowerLimit = 5, .upperLimit = 30, .gainPercent = 250}, 5, 30, 250, false},
                    OpenCase{"ReduceArtifactFirst",
                             {.lowerLimit = 40, .upperLimit = 300, .gainPercent = 100, .reduceArtifact = true},
                             40,
                             300,
                             100,
                             true},
                    OpenCase{"AboveTheMaximum", {.lowerLimit = 90, .upperLimit = 900}, 90, 181, 0, false},
                    OpenCase{"LimitsAbsent", {.gainPercent = 500}, 20, 181, 500, false}),
    [](const testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

// A file that is no recipe, and a recipe of the square the window does not
// offer: one error box each, and the fields stay as they were.
TEST_F(FilterDockTest, ARecipeItCannotTakeIsRefusedAndChangesNothing)
{
    LoadThroughButton(Write(NoiseImage(256, 256, 4), "square.png"));
    Field("numGain")->setValue(120);
    const Fields before = Shown();
    // The JSON ends before the version's value, so it cannot be parsed.
    WriteFile(files.filePath("damaged.json"), "{\"format\": \"spectrel-recipe\", \"version\": ");
    const QString square = SaveRecipe({.gainPercent = 300, .shape = BandShape::square}, "square.json");
    for (const QString& path : {files.filePath("damaged.json"), square}) {
        // Cleared on each pass, so that the count of one belongs to this file alone.
        rec.errors.clear();
        OpenRecipe(path);
        ASSERT_EQ(rec.errors.size(), 1u) << qPrintable(path);
        EXPECT_TRUE(rec.errors.front().text.contains(QFileInfo(path).fileName()))
            << qPrintable(rec.errors.front().text);
        EXPECT_EQ(Shown(), before);
    }
}

TEST_F(FilterDockTest, SavesTheFieldsAsTheyStandAndLocksDuringARun)
{
    LoadThroughButton(Write(NoiseImage(256, 256, 5), "square.png"));
    QTest::mouseClick(ReduceArtifact(), Qt::LeftButton);
    Field("numLowerLimit")->setValue(12);
    Field("numUpperLimit")->setValue(140);
    Field("numGain")->setValue(300);
    ShowDock();
    // The answer has no extension, yet the file is read back as saved.json: the suffix is added on
    // the way.
    rec.saveAnswer = files.filePath("saved");
    QTest::mouseClick(Button("btnSaveRecipe"), Qt::LeftButton);
    Recipe saved;
    ASSERT_EQ(Qel::Application::LoadRecipeFile(files.filePath("saved.json"), saved), std::nullopt);
    // The whole recipe is compared, so what is not named here, such as the notches and the depth,
    // must have been saved with its default.
    EXPECT_EQ(saved, (Recipe{.lowerLimit = 12, .upperLimit = 140, .gainPercent = 300, .reduceArtifact = true}));

    // The run has to be still going while the locks are checked, hence an image far larger than
    // the first.
    LoadThroughButton(Write(NoiseImage(3000, 3000, 6), "large.png"));
    QTest::mouseClick(Button("btnExec"), Qt::LeftButton);
    ASSERT_TRUE(window->IsRunning());
    EXPECT_FALSE(Button("btnOpenRecipe")->isEnabled());
    EXPECT_FALSE(Button("btnSaveRecipe")->isEnabled());
    // The same button is clicked again during the run, and the window must become idle before the
    // unlocked state is checked.
    QTest::mouseClick(Button("btnExec"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->IsRunning(); }, kWaitMs));
    EXPECT_TRUE(Button("btnOpenRecipe")->isEnabled());
}

// The depth is the recipe's: saved and opened with it, locked during a run.
TEST_F(FilterDockTest, TheDepthGoesWithTheRecipeAndIsLockedDuringARun)
{
    using Qel::Image::OutputDepth;
    LoadThroughButton(Write(NoiseImage(256, 256, 5), "square.png"));
    ShowDock();
    EXPECT_EQ(Find<QLabel>("lblSource")->text(), "Source: 8 bits a channel");
    auto* depth = Find<QComboBox>("cmbDepth");
    ASSERT_EQ(depth->currentText(), "Same as the source");
    // The list is worked by keyboard as a user would, one entry for each press, so the order of
    // its entries matters here.
    depth->setFocus();
    QTest::keyClick(depth, Qt::Key_Down); // 8 bits
    QTest::keyClick(depth, Qt::Key_Down); // 16 bits
    ASSERT_EQ(depth->currentText(), "16 bits");
    rec.saveAnswer = files.filePath("sixteen.json");
    QTest::mouseClick(Button("btnSaveRecipe"), Qt::LeftButton);
    Recipe saved;
    ASSERT_EQ(Qel::Application::LoadRecipeFile(rec.saveAnswer, saved), std::nullopt);
    EXPECT_EQ(saved.depth, OutputDepth::sixteen);

    // Each depth differs from the one shown just before, starting from 16 bits, so a recipe whose
    // depth was ignored would fail on every pass.
    for (const OutputDepth d : {OutputDepth::floating, OutputDepth::eight, OutputDepth::same, OutputDepth::sixteen}) {
        OpenRecipe(SaveRecipe({.depth = d}, "depth.json"));
        EXPECT_TRUE(rec.errors.empty());
        // The entry's data holds the enum's number, so the check does not depend on the wording or
        // the order of the list.
        EXPECT_EQ(depth->currentData().toInt(), static_cast<int>(d)) << Qel::Application::kDepthNames[(int)d];
    }

    LoadThroughButton(Write(NoiseImage(3000, 3000, 6), "large.png"));
    QTest::mouseClick(Button("btnExec"), Qt::LeftButton);
    ASSERT_TRUE(window->IsRunning());
    EXPECT_FALSE(depth->isEnabled());
    QTest::mouseClick(Button("btnExec"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->IsRunning(); }, kWaitMs));
    EXPECT_TRUE(depth->isEnabled());
}

// The edge chosen in the dock is the run's: the window's result equals the
// command's for the recipe the window saves, and differs from the hard band's.
TEST_F(FilterDockTest, TheEdgeChosenIsTheRunsAndTheCommandGivesTheSameForItsRecipe)
{
    const QString input = Write(NoiseImage(200, 150, 7), "in.png");
    LoadThroughButton(input);
    Field("numLowerLimit")->setValue(3);
    Field("numUpperLimit")->setValue(40);
    Field("numGain")->setValue(200);
    ASSERT_TRUE(RunToCompletion());
    // The result with the edge the window starts with, kept as the baseline the Butterworth result
    // must differ from.
    const QImage hard = window->ProcessedBitmap();

    ShowDock();
    auto* edge = Find<QComboBox>("cmbEdge");
    auto* order = Find<QSpinBox>("numOrder");
    EXPECT_FALSE(order->isEnabled()) << "the order belongs to Butterworth";
    edge->setFocus();
    QTest::keyClick(edge, Qt::Key_Down); // Gaussian
    QTest::keyClick(edge, Qt::Key_Down); // Butterworth
    ASSERT_EQ(edge->currentText(), "Butterworth");
    EXPECT_TRUE(order->isEnabled());
    order->setValue(4);
    ASSERT_TRUE(RunToCompletion());
    const QImage soft = window->ProcessedBitmap();
    EXPECT_FALSE(SamePixels(soft, hard));

    rec.saveAnswer = files.filePath("butterworth.json");
    QTest::mouseClick(Button("btnSaveRecipe"), Qt::LeftButton);
    // The command gets the saved recipe and the same input file, so equal pixels show that the
    // recipe carries what the window ran, edge and order included.
    QProcess band;
    band.start(SPECTREL_BIN_DIR "/spectrel-band", {"--recipe", rec.saveAnswer, input, files.filePath("command.png")});
    ASSERT_TRUE(band.waitForFinished(kWaitMs));
    ASSERT_EQ(band.exitCode(), 0) << band.readAllStandardError().constData();
    // PNG is lossless, so reading the command's output back allows an exact comparison.
    EXPECT_TRUE(SamePixels(QImage(files.filePath("command.png")), soft));

    QTest::mouseClick(Button("btnExec"), Qt::LeftButton);
    ASSERT_TRUE(window->IsRunning());
    EXPECT_FALSE(edge->isEnabled());
    EXPECT_FALSE(order->isEnabled());
    QTest::mouseClick(Button("btnExec"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->IsRunning(); }, kWaitMs));
}

// ---- notches

// A picture with a diagonal wave of 40 cycles across and 24 down on noise.
QImage Waved(int w, int h)
{
    QImage image = NoiseImage(w, h, 8).convertToFormat(QImage::Format_Grayscale8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Halving the noise and adding 64 gives 64 to 191, and the wave adds at most 50 either
            // way. The sum stays within 14 to 241, so no value is clipped and the wave stays a
            // pure cosine apart from rounding.
            const int v = qGray(image.pixel(x, y)) / 2 + 64
                          + (int)std::lround(50 * std::cos(2 * M_PI * (40.0 * x / w + 24.0 * y / h)));
            image.setPixel(x, y, qRgb(v, v, v));
        }
    return image;
}

TEST_F(FilterDockTest, DetectFindsTheWavesSpikeAndTheRunTakesItOut)
{
    const QImage waved = Waved(256, 256);
    LoadThroughButton(Write(waved, "waved.png"));
    ShowDock();
    Field("numGain")->setValue(100); // no band: the notches alone
    QTest::mouseClick(Button("btnDetect"), Qt::LeftButton);
    // The spectrum of a real image is symmetric about its centre, so the wave peaks at (40, 24)
    // and at (-40, -24). One notch is expected for the pair.
    const std::vector<Notch> notches = window->findChild<Qel::Application::FilterDock*>()->Notches();
    ASSERT_EQ(notches.size(), 1u) << qPrintable(Find<QLabel>("lblNotchNote")->text());
    EXPECT_NEAR(notches[0].x, 40, 0.5);
    EXPECT_NEAR(notches[0].y, 24, 0.5);
    EXPECT_EQ(notches[0].gainPercent, 0);
    ASSERT_TRUE(RunToCompletion());
    EXPECT_FALSE(SamePixels(window->ProcessedBitmap(), waved));

    // Removed again, the run keeps the picture as it was.
    Find<QTableWidget>("tblNotches")->setCurrentCell(0, 1);
    // Removal acts on the current row, which is why a cell of row 0 is made current first.
    QTest::mouseClick(Button("btnRemoveNotch"), Qt::LeftButton);
    EXPECT_EQ(Find<QTableWidget>("tblNotches")->rowCount(), 0);
    ASSERT_TRUE(RunToCompletion());
    // With a gain of 100 and an empty list nothing is filtered, and the run must return the input
    // pixel for pixel.
    EXPECT_TRUE(SamePixels(window->ProcessedBitmap(), waved));
}

// Kept through Reduce Artifact (twice the orders) and another image (off
// where its orders end, said under the list); locked during a run.
TEST_F(FilterDockTest, NotchesFollowTheGridAndAreLockedDuringARun)
{
    LoadThroughButton(Write(NoiseImage(256, 256, 9), "large.png"));
    OpenRecipe(
        SaveRecipe({.notches = {{.x = 100, .y = -20, .radius = 3}, {.x = 10, .y = 5, .radius = 2}}}, "notches.json"));
    // The dock belongs to the window and stays valid while other images are loaded.
    auto* dock = window->findChild<Qel::Application::FilterDock*>();
    ASSERT_EQ(dock->Notches().size(), 2u);
    QTest::mouseClick(ReduceArtifact(), Qt::LeftButton);
    EXPECT_EQ(dock->Notches()[0], (Notch{.x = 200, .y = -40, .radius = 6}));
    QTest::mouseClick(ReduceArtifact(), Qt::LeftButton);
    // Compared exactly: doubling and halving must bring back the same numbers, or each toggle
    // would shift the notches a little.
    EXPECT_EQ(dock->Notches()[0], (Notch{.x = 100, .y = -20, .radius = 3}));

    // A 64-wide grid has orders up to 32 from its centre, so the notch at 100 falls outside while
    // the one at (10, 5) stays within.
    LoadThroughButton(Write(NoiseImage(64, 64, 10), "small.png"));
    EXPECT_FALSE(dock->Notches()[0].enabled) << "order 100 lies beyond a 64-wide grid";
    EXPECT_TRUE(dock->Notches()[1].enabled);
    EXPECT_TRUE(Find<QLabel>("lblNotchNote")->text().contains("switched off"));

    rec.saveAnswer = files.filePath("kept.json");
    QTest::mouseClick(Button("btnSaveRecipe"), Qt::LeftButton);
    Recipe saved;
    ASSERT_EQ(Qel::Application::LoadRecipeFile(rec.saveAnswer, saved), std::nullopt);
    // The notch switched off is still in the list and is saved in that state, so opening another
    // image loses nothing.
    EXPECT_EQ(saved.notches, dock->Notches());

    LoadThroughButton(Write(NoiseImage(3000, 3000, 11), "huge.png"));
    QTest::mouseClick(Button("btnExec"), Qt::LeftButton);
    ASSERT_TRUE(window->IsRunning());
    // Buttons that would change the list are locked along with the list itself.
    for (const char* name : {"btnNewNotch", "btnDetect"})
        EXPECT_FALSE(Button(name)->isEnabled()) << name;
    EXPECT_FALSE(Find<QTableWidget>("tblNotches")->isEnabled());
    QTest::mouseClick(Button("btnExec"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->IsRunning(); }, kWaitMs));
}

// A click near the spike on the spectrum places a notch on it; Ctrl+Z takes
// it back, Ctrl+Shift+Z does it again, Delete in the list removes it.
TEST_F(FilterDockTest, AClickOnTheSpectrumPlacesANotchThatUndoTakesBack)
{
    LoadThroughButton(Write(Waved(256, 256), "waved.png"));
    ShowDock();
    Action("itmSpectrum")->trigger();
    // Two waits in turn: first the spectrum has to exist, then the picture has to show it, because
    // the position of the click is worked out from the image displayed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->CurrentSpectrum() != nullptr; }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Picture()->Caption() == ViewController::spectrumCaption; }, kWaitMs));
    const auto view = window->CurrentSpectrum();
    // Three orders off the spike at (40, 24), in the picture's cells.
    const QPointF cell((40 + 3 + view->transform.Width / 2 + 0.5) / view->bin,
                       (24 - 2 + view->transform.Height / 2 + 0.5) / view->bin);
    // Scales from cells of the image to pixels of the widget: cell 100 of a 200-wide image shown
    // 400 wide from x = 10 lies at 10 + 100 * 400 / 200 = 210.
    const QRect shown = Picture()->ImageRect();
    const QPoint at(shown.x() + (int)(cell.x() * shown.width() / Picture()->Image().width()),
                    shown.y() + (int)(cell.y() * shown.height() / Picture()->Image().height()));
    QTest::mouseClick(Picture(), Qt::LeftButton, {}, at);
    auto* dock = window->findChild<Qel::Application::FilterDock*>();
    ASSERT_EQ(dock->Notches().size(), 1u);
    // One bin is the tolerance, so the notch has to move onto the spike: with a bin of 1, one left
    // at the clicked 43 would fail.
    EXPECT_NEAR(dock->Notches()[0].x, 40, view->bin);
    EXPECT_NEAR(dock->Notches()[0].y, 24, view->bin);

    Field("numGain")->setFocus();
    QTest::keyClick(window.get(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier); // nothing to redo yet
    EXPECT_EQ(dock->Notches().size(), 1u);
    // A second step in the history, so that the undos below can be told apart.
    QTest::mouseClick(Button("btnNewNotch"), Qt::LeftButton);
    ASSERT_EQ(dock->Notches().size(), 2u);
    // An editable field with the focus keeps Ctrl+Z for its own text, so the focus moves to the
    // picture first.
    Picture()->setFocus();
    // The count goes from 2 to 1 to 0, one step for each press. The single redo then restores the
    // older step, the clicked notch, and not the one from the button.
    QTest::keyClick(window.get(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(dock->Notches().size(), 1u);
    QTest::keyClick(window.get(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(dock->Notches().size(), 0u);
    QTest::keyClick(window.get(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(dock->Notches().size(), 1u);
    EXPECT_NEAR(dock->Notches()[0].x, 40, view->bin);

    auto* list = Find<QTableWidget>("tblNotches");
    list->setFocus();
    // Delete acts on the current row, so a cell has to be current and the list has to hold the
    // focus.
    list->setCurrentCell(0, 1);
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_EQ(dock->Notches().size(), 0u);
}

// A press on a notch's middle drags it, on its rim sizes it; each drag is
// one step that Ctrl+Z takes back.
TEST_F(FilterDockTest, DraggingANotchMovesItAndItsRimSizesIt)
{
    LoadThroughButton(Write(NoiseImage(128, 128, 12), "noise.png"));
    ShowDock();
    auto* dock = window->findChild<Qel::Application::FilterDock*>();
    // Put in directly, to give the drags a known position and the undos an exact state to return
    // to.
    dock->SetNotches({{.x = 20, .y = 10, .radius = 6}});
    Action("itmSpectrum")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Picture()->Caption() == ViewController::spectrumCaption; }, kWaitMs));
    const auto view = window->CurrentSpectrum();
    const QRect shown = Picture()->ImageRect();
    // Turns an order into a widget position. Order 0 lies at the middle of the grid, and 0.5 aims
    // at the centre of a cell. With a width of 128 and a bin of 1, order 20 gives u = 20 + 64 +
    // 0.5 = 84.5; if 128 cells are shown 512 pixels wide, that is 338 pixels from the left edge of
    // the image.
    auto screenOf = [&](double kx, double ky) {
        const double u = (kx + view->transform.Width / 2 + 0.5) / view->bin;
        const double v = (ky + view->transform.Height / 2 + 0.5) / view->bin;
        return QPoint(shown.x() + (int)std::lround(u * shown.width() / Picture()->Image().width()),
                      shown.y() + (int)std::lround(v * shown.height() / Picture()->Image().height()));
    };
    // With a bin of 1 and 128 cells over 512 pixels this is 0.25, so the tolerance of two pixels
    // used below is half an order.
    const double pixel = (double)view->bin * Picture()->Image().width() / shown.width(); // orders per screen pixel
    // Moves in two parts, so a drag sends more than one move event; the history must still count
    // it as one step.
    auto drag = [&](QPoint from, QPoint to) {
        QTest::mousePress(Picture(), Qt::LeftButton, {}, from);
        QTest::mouseMove(Picture(), (from + to) / 2);
        QTest::mouseMove(Picture(), to);
        QTest::mouseRelease(Picture(), Qt::LeftButton, {}, to);
    };
    // Pressed on the centre, so the notch moves and its radius stays exactly 6.
    drag(screenOf(20, 10), screenOf(30, -5));
    ASSERT_EQ(dock->Notches().size(), 1u) << "a drag places no notch";
    EXPECT_NEAR(dock->Notches()[0].x, 30, 2 * pixel);
    EXPECT_NEAR(dock->Notches()[0].y, -5, 2 * pixel);
    EXPECT_EQ(dock->Notches()[0].radius, 6);

    // The notch is now at (30, -5) and its twin, mirrored through the centre, at (-30, 5). The rim
    // lies at -36; pulling it to -41 makes the distance from the twin's centre 11.
    drag(screenOf(-30 - 6, 5), screenOf(-30 - 11, 5)); // the twin's rim, outwards
    EXPECT_NEAR(dock->Notches()[0].radius, 11, 2 * pixel);
    EXPECT_NEAR(dock->Notches()[0].x, 30, 2 * pixel) << "the rim leaves the centre";

    // Undone in reverse order: the first press takes back the radius, the second the move, and the
    // start is restored exactly rather than nearly.
    QTest::keyClick(window.get(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(dock->Notches()[0].radius, 6);
    QTest::keyClick(window.get(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(dock->Notches()[0], (Notch{.x = 20, .y = 10, .radius = 6}));
}

// The recipe's line notches are listed and edited as the notches are, in
// the same history of Ctrl+Z and Ctrl+Shift+Z, which Reduce Artifact scales
// with them; saved, they run in the command as they ran in the window; beyond
// another image's orders they are switched off.
TEST_F(FilterDockTest, LineNotchesAreListedEditedUndoneKeptSavedAndRun)
{
    using Qel::Application::LineAxis;
    using Qel::Application::LineNotch;
    using Lines = std::vector<LineNotch>;
    const QString input = Write(Waved(256, 256), "waved.png");
    LoadThroughButton(input);
    const LineNotch scan{.axis = LineAxis::Vertical, .from = 8, .to = 100, .halfWidth = 1};
    const LineNotch far{.axis = LineAxis::Horizontal, .from = 40, .to = 60};
    OpenRecipe(SaveRecipe({.gainPercent = 100, .lines = {scan, far}}, "lines.json"));
    auto* dock = window->findChild<Qel::Application::FilterDock*>();
    ASSERT_EQ(dock->Lines(), (Lines{scan, far}));
    auto* list = Find<QTableWidget>("tblLines");
    ASSERT_EQ(list->rowCount(), 2);
    EXPECT_EQ(list->item(0, 1)->text(), "v");

    // Typed as a user types them: an axis, and a range from its high end.
    list->item(0, 1)->setText("h");
    // Each cell typed is a step of its own: 8 to 100 becomes 90 to 100, and entering 20 as the end
    // leaves it below the start, so the two are swapped to 20 to 90.
    list->item(0, 2)->setText("90");
    list->item(0, 3)->setText("20");
    const LineNotch typed{.axis = LineAxis::Horizontal, .from = 20, .to = 90, .halfWidth = 1};
    EXPECT_EQ(dock->Lines(), (Lines{typed, far}));

    // By keyboard: Alt+Y reaches the list, Delete removes the line selected.
    QTest::keyClick(window.get(), Qt::Key_Y, Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), list);
    list->setCurrentCell(1, 2);
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_EQ(dock->Lines(), (Lines{typed}));

    Picture()->setFocus();
    QTest::keyClick(window.get(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(dock->Lines(), (Lines{typed, far}));
    // Three undos for the three cells typed: end, start and axis, in that order.
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(window.get(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(dock->Lines(), (Lines{scan, far}));
    // One redo brings back the axis alone, so the line is horizontal but has its first range, 8 to
    // 100.
    QTest::keyClick(window.get(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    const LineNotch turned{.axis = LineAxis::Horizontal, .from = 8, .to = 100, .halfWidth = 1};
    EXPECT_EQ(dock->Lines(), (Lines{turned, far}));

    // New Line: horizontal scan lines from order 16 to the end of their axis.
    QTest::mouseClick(Button("btnNewLine"), Qt::LeftButton);
    // The end of the axis is 128, half the 256 pixels of the image.
    EXPECT_EQ(dock->Lines().back(), (LineNotch{.axis = LineAxis::Vertical, .from = 16, .to = 128}));
    QTest::mouseClick(ReduceArtifact(), Qt::LeftButton);
    EXPECT_EQ(dock->Lines()[0], ScaledLine(turned, 2));
    Picture()->setFocus();
    // Takes back the new line, which was added before the orders doubled. The earlier state must
    // come back already doubled; unscaled, it would mark the wrong orders in the larger grid.
    QTest::keyClick(window.get(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(dock->Lines(), (Lines{ScaledLine(turned, 2), ScaledLine(far, 2)})) << "the history in twice the orders";
    QTest::mouseClick(ReduceArtifact(), Qt::LeftButton);
    // Halving has to give the first numbers back exactly, as with the notches.
    EXPECT_EQ(dock->Lines(), (Lines{turned, far}));

    rec.saveAnswer = files.filePath("saved.json");
    QTest::mouseClick(Button("btnSaveRecipe"), Qt::LeftButton);
    Qel::Application::Recipe saved;
    ASSERT_EQ(Qel::Application::LoadRecipeFile(rec.saveAnswer, saved), std::nullopt);
    EXPECT_EQ(saved.lines, (Lines{turned, far}));
    ASSERT_TRUE(RunToCompletion());
    const QImage result = window->ProcessedBitmap();
    // The gain of 100 leaves the band as it is, so the difference comes from the lines alone.
    EXPECT_FALSE(SamePixels(result, QImage(input))) << "the lines take their orders out";
    QProcess band;
    band.start(SPECTREL_BIN_DIR "/spectrel-band", {"--recipe", rec.saveAnswer, input, files.filePath("command.png")});
    ASSERT_TRUE(band.waitForFinished(kWaitMs));
    ASSERT_EQ(band.exitCode(), 0) << band.readAllStandardError().constData();
    EXPECT_TRUE(SamePixels(QImage(files.filePath("command.png")), result));

    // Orders now end at 32. The first line starts at 8 and stays on although its end at 100 lies
    // beyond; the second starts at 40 and has nothing left inside.
    LoadThroughButton(Write(NoiseImage(64, 64, 13), "small.png"));
    EXPECT_TRUE(dock->Lines()[0].enabled);
    EXPECT_FALSE(dock->Lines()[1].enabled) << "order 40 lies beyond a 64-wide grid";
    EXPECT_TRUE(Find<QLabel>("lblNotchNote")->text().contains("1 line outside"))
        << qPrintable(Find<QLabel>("lblNotchNote")->text());
}

// Runs the same window with a reported memory too small for Detect, while loading an image still
// works.
class FilterDockShortOfMemory : public FilterDockTest {
protected:
    void AdjustSeams(Seams& seams) override
    {
        // 16 << 10 is 16384, less than the 65536 pixels of the picture used below.
        seams.availableMemory = [] { return std::optional<std::uint64_t>(16 << 10); };
    }
};

// Detect is refused with the error box before it takes what it cannot have.
TEST_F(FilterDockShortOfMemory, DetectIsRefusedWithTheReason)
{
    LoadThroughButton(Write(Waved(256, 256), "waved.png"));
    ShowDock();
    QTest::mouseClick(Button("btnDetect"), Qt::LeftButton);
    // Exactly one error, so the refusal is reported once and the load before it reported nothing.
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_TRUE(rec.errors.front().text.contains("spectrum's spikes")) << qPrintable(rec.errors.front().text);
    // A refused Detect leaves the list as it was, with no partial result in it.
    EXPECT_EQ(Find<QTableWidget>("tblNotches")->rowCount(), 0);
}

} // namespace
