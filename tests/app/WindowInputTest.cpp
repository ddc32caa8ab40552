// What the window reads from the user and hands back: the spectrum's hover
// hint, typed values, the focus at the first show, the file dialogs' folders.

#include "WindowFixture.h"

#include "view/Spectrum.h"

#include <QLineEdit>
#include <QRegularExpression>
#include <QToolTip>

#include <cmath>

using namespace SpectrelTest;

namespace {

// Triggers the item only when its state differs, because triggering a checkable action toggles it:
// an item already on would otherwise be switched off.
void Turn(QAction* item, bool on)
{
    if (item->isChecked() != on)
        item->trigger();
}

// ---- the spectrum's hover hint

struct HoverCase {
    int width, height;
    bool reduceArtifact;
};

std::ostream& operator<<(std::ostream& out, const HoverCase& c)
{
    return out << c.width << "x" << c.height << (c.reduceArtifact ? " reduce artifact" : "");
}

class HoverHint : public WindowTest, public ::testing::WithParamInterface<HoverCase> {
protected:
    // The orders and radius the hint shows over cell `cell` of the picture.
    struct Hint {
        // The radius of -1 is no valid reading, so a hint that failed to parse also fails the
        // caller's comparison with a limit.
        int x = 0, y = 0;
        double radius = -1;
    };
    // Moves the mouse over the cell and parses the tooltip that results. A failed match is a
    // non-fatal expectation, so the default Hint is returned and the caller carries on.
    Hint HintAt(QPoint cell)
    {
        PictureBox* picture = Picture();
        // Cell i starts at i * shown / cells, rounded up to a whole pixel. With 128 cells shown
        // over 300 pixels, cell 65 starts at 152.3 and cell 66 at 154.7, so pixel 153 is taken. At
        // less than one pixel a cell, rounding up could land in a later cell.
        const QRect shown = picture->ImageRect();
        const QSize cells = picture->Image().size();
        // The first widget pixel inside the cell: the picture is at least one pixel a cell.
        const QPoint at(shown.x() + (int)std::ceil(cell.x() * (double)shown.width() / cells.width()),
                        shown.y() + (int)std::ceil(cell.y() * (double)shown.height() / cells.height()));
        QTest::mouseMove(picture, at);
        // The pattern is anchored at the start only, so the tooltip may go on after the radius.
        // Orders may be negative, the radius may not.
        const QRegularExpressionMatch m =
            QRegularExpression(R"(^orders \(x, y\) = \((-?\d+), (-?\d+)\), radius ([0-9.]+))").match(QToolTip::text());
        EXPECT_TRUE(m.hasMatch()) << QToolTip::text().toStdString();
        if (!m.hasMatch())
            return {};
        return {m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toDouble()};
    }
};

// A pixel counts as band when its channels differ at all, so the scan below relies on the spectrum
// itself being drawn in pure grey.
bool Marked(QRgb pixel) { return qRed(pixel) != qGreen(pixel) || qGreen(pixel) != qBlue(pixel); }

// The ring's edges, found where the band is drawn along both axes from order
// 0, read Lower and Upper within one cell of that axis.
TEST_P(HoverHint, ReadsTheLimitsAtTheDrawnEdgesOfTheBand)
{
    const HoverCase& c = GetParam();
    window->resize(1350, 1150); // a cell a pixel or more
    LoadThroughButton(Write(NoiseImage(c.width, c.height), "hover.png"));
    if (c.reduceArtifact)
        QTest::mouseClick(ReduceArtifact(), Qt::LeftButton);
    Turn(Action("itmSpectrum"), true);
    const double lower = 21, upper = 97;
    Field("numLowerLimit")->setValue(lower);
    Field("numUpperLimit")->setValue(upper);
    // A spin box clamps what it is given to its range. This makes sure that 97 was really taken
    // before it serves as the expected outer radius.
    ASSERT_EQ(Field("numUpperLimit")->value(), upper);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->CurrentSpectrum() != nullptr; }, kWaitMs));
    const auto view = window->CurrentSpectrum();
    ASSERT_EQ(view->reduceArtifact, c.reduceArtifact);
    const QImage picture = Picture()->Image();
    ASSERT_EQ(picture.size(), view->magnitude.size());
    // HintAt needs at least one widget pixel for each cell, in both directions.
    ASSERT_GE(Picture()->ImageRect().width(), picture.width());
    ASSERT_GE(Picture()->ImageRect().height(), picture.height());

    // The cell of order 0: half the transform, divided by the positions that share a cell. A
    // transform 256 wide with a bin of 2 gives 256 / 2 / 2 = 64.
    const QPoint centre(view->transform.Width / 2 / view->bin, view->transform.Height / 2 / view->bin);
    const double longSide = std::max(c.width, c.height);
    struct Axis {
        QPoint step;
        double cell; // one cell in orders of the longer side
    };
    // Radii are in orders of the longer side, so a cell along the shorter side spans more of them.
    // For 200x150 a cell is bin orders across, but bin * 200 / 150, about 1.33 * bin, down.
    for (const Axis& axis :
         {Axis{{1, 0}, view->bin * longSide / c.width}, Axis{{0, 1}, view->bin * longSide / c.height}}) {
        SCOPED_TRACE(axis.step.x() ? "across" : "down");
        QPoint at = centre + axis.step;
        while (picture.rect().contains(at) && !Marked(picture.pixel(at)))
            at += axis.step;
        ASSERT_TRUE(picture.rect().contains(at)) << "no band drawn";
        const QPoint inner = at;
        // Stops on the last marked cell, looking one ahead. The assertion below then tells the
        // band's own edge from a scan that merely ran out of picture.
        while (picture.rect().contains(at + axis.step) && Marked(picture.pixel(at + axis.step)))
            at += axis.step;
        const QPoint outer = at;
        ASSERT_TRUE(picture.rect().contains(outer + axis.step)) << "the band reaches the picture's side";

        for (const auto& [cell, limit] : {std::pair{inner, lower}, std::pair{outer, upper}}) {
            const Hint hint = HintAt(cell);
            // Moving along one axis from the centre must leave the other axis at order 0.
            EXPECT_EQ(axis.step.x() ? hint.y : hint.x, 0);
            EXPECT_NEAR(hint.radius, limit, axis.cell + 0.05) << "orders (" << hint.x << ", " << hint.y << ")";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, HoverHint,
    ::testing::Values(HoverCase{200, 150, false}, HoverCase{200, 150, true}, HoverCase{150, 200, false},
                      HoverCase{150, 200, true}, HoverCase{256, 256, false}, HoverCase{250, 60, false},
                      HoverCase{250, 60, true}, HoverCase{60, 250, true}, HoverCase{1000, 600, true}),
    [](const auto& info) {
        // The suffix keeps the names unique, since sizes such as 200x150 appear both with and
        // without the option.
        const HoverCase& c = info.param;
        return std::to_string(c.width) + "x" + std::to_string(c.height) + (c.reduceArtifact ? "ReduceArtifact" : "");
    });

// ---- typed values

struct TypedCase {
    const char* field;
    const char* typed;
    const char* view; // the View item whose picture follows the typed value
};

std::ostream& operator<<(std::ostream& out, const TypedCase& c)
{
    return out << c.field << " " << c.typed << " " << c.view;
}

class TypedText : public WindowTest, public ::testing::WithParamInterface<TypedCase> { };

// The picture follows typed text after a pause, as the value would show once
// committed, while the field keeps its value and "1" of "100" never pulls
// Lower down by the ordering rule.
TEST_P(TypedText, ShowsAfterAPauseWithoutBeingCommitted)
{
    const TypedCase& c = GetParam();
    const bool preview = QString::fromLatin1(c.view) == "itmLivePreview";
    Turn(Action(c.view), true);
    LoadThroughButton(Write(NoiseImage(256, 192), "typed.png"));
    QDoubleSpinBox* lower = Field("numLowerLimit");
    QDoubleSpinBox* field = Field(c.field);
    // Lower stands at 20, above 1, so a premature commit of the "1" of "100" to the upper limit
    // would be visible here.
    lower->setValue(20);
    auto shownSettles = [&] {
        // A preview is shown once it is delivered for the settings asked last.
        if (preview)
            EXPECT_TRUE(
                QTest::qWaitFor([&] { return Picture()->Caption() == ViewController::previewCaption; }, kWaitMs));
        else
            EXPECT_TRUE(QTest::qWaitFor([&] { return window->CurrentSpectrum() != nullptr; }, kWaitMs));
    };
    shownSettles();
    // Read after Lower was set, so for the case that types into Lower this is 20.
    const double committed = field->value();
    const double target = QString::fromLatin1(c.typed).toDouble();
    // Equal values would leave the picture unchanged, and the wait for a difference below would
    // time out.
    ASSERT_NE(committed, target);
    const QImage before = Picture()->Image().copy();

    // What the picture shows once the typed value is committed.
    field->setValue(target);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !SamePixels(Picture()->Image(), before); }, kWaitMs));
    const QImage expected = Picture()->Image().copy();
    // Back to the old value and the old picture, so that a later match with the expected one can
    // only come from the typing.
    field->setValue(committed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return SamePixels(Picture()->Image(), before); }, kWaitMs));
    shownSettles();

    // Selecting everything makes the first key replace the old text instead of adding to it.
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, QString::fromLatin1(c.typed));
    EXPECT_EQ(field->text(), QString::fromLatin1(c.typed));
    EXPECT_TRUE(QTest::qWaitFor([&] { return SamePixels(Picture()->Image(), expected); }, kWaitMs))
        << "the typed value is not shown";
    EXPECT_EQ(field->value(), committed) << "shown, not committed";
    EXPECT_EQ(lower->value(), field == lower ? committed : 20.0);
    EXPECT_EQ(field->text(), QString::fromLatin1(c.typed));

    // Return commits the text. The picture is compared without a wait, as it must already show
    // this value.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(field->value(), target);
    EXPECT_EQ(lower->value(), field == lower ? target : 20.0);
    EXPECT_TRUE(SamePixels(Picture()->Image(), expected));
}

INSTANTIATE_TEST_SUITE_P(Fields, TypedText,
                         ::testing::Values(TypedCase{"numGain", "50", "itmLivePreview"},
                                           TypedCase{"numUpperLimit", "100", "itmLivePreview"},
                                           TypedCase{"numLowerLimit", "5", "itmLivePreview"},
                                           TypedCase{"numUpperLimit", "100", "itmSpectrum"}),
                         [](const auto& info) {
                             // Skips the three-letter prefixes, giving names such as
                             // "Gain50LivePreview". The view is part of the name because the upper
                             // limit is typed as 100 in two cases.
                             return std::string(info.param.field + 3) + info.param.typed + (info.param.view + 3);
                         });

// ---- focus

TEST_F(WindowTest, FocusStartsOnExitAndTheFirstTabGoesToLoad)
{
    // Qt reports a focus widget only while a window of the application is active, which SetUp has
    // waited for.
    EXPECT_EQ(QApplication::focusWidget(), Button("btnExit"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Button("btnLoadImageFile"));
}

// ---- the file dialogs' folders

class FileDialogs : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        ASSERT_TRUE(QDir(files.path()).mkpath("photos"));
        ASSERT_TRUE(QDir(files.path()).mkpath("results"));
        photo = WriteImage(NoiseImage(64, 48), files.filePath("photos/coffee.jpg"), "JPEG");
    }

    // A window as at the next start, with the same dialogs.
    void Restart()
    {
        // The old window is destroyed before the next is built, as at a real exit. The settings
        // are not cleared, unlike in SetUp, and the recorder goes on, so its indices count dialogs
        // across both windows.
        window.reset();
        window = std::make_unique<Spectrel>(RecordingSeams(rec));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // An empty answer stands for a cancelled dialog.
    void Save(const QString& answer)
    {
        rec.saveAnswer = answer;
        QTest::mouseClick(Button("btnSaveAsImageFile"), Qt::LeftButton);
    }

    QString photo;
};

TEST_F(FileDialogs, OpenStartsInTheFolderLastOpenedFromAcrossStarts)
{
    LoadThroughButton(photo);
    EXPECT_EQ(rec.openFolders.value(0), QString()) << "the dialog's own choice at the first start";
    rec.openAnswer.clear(); // cancelled: the folder stays
    QTest::mouseClick(Button("btnLoadImageFile"), Qt::LeftButton);
    EXPECT_EQ(rec.openFolders.value(1), files.filePath("photos"));

    Restart();
    // This file lies directly in the test's folder. The dialog that opens it still starts in
    // "photos"; only the next one starts in the new folder.
    LoadThroughButton(Write(NoiseImage(32, 32), "top.png"));
    EXPECT_EQ(rec.openFolders.value(2), files.filePath("photos"));
    LoadThroughButton(photo);
    EXPECT_EQ(rec.openFolders.value(3), files.path());
}

TEST_F(FileDialogs, SaveProposesTheLoadedNameInTheFolderLastSavedToAndChangesNothingElse)
{
    LoadThroughButton(photo);
    ASSERT_TRUE(RunToCompletion());
    const QImage shown = Picture()->Image().copy();
    const QString title = window->windowTitle();

    // The proposal is recorded before the answer is given, so the first one cannot know of
    // "results" yet.
    Save(files.filePath("results/first.png"));
    EXPECT_EQ(rec.saveProposals.value(0), files.filePath("photos/coffee-band.png")) << "beside the loaded file";
    EXPECT_TRUE(QFileInfo::exists(files.filePath("results/first.png")));
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_TRUE(SamePixels(Picture()->Image(), shown));
    EXPECT_EQ(window->windowTitle(), title);
    EXPECT_TRUE(Button("btnSaveAsImageFile")->isEnabled());

    Save(QString()); // cancelled: the folder stays
    // The folder comes from the last save, but the name still from the loaded "coffee.jpg", not
    // from "first.png".
    EXPECT_EQ(rec.saveProposals.value(1), files.filePath("results/coffee-band.png"));

    Restart();
    // The new window has to load and run again before Save is enabled; a click on a disabled
    // button would show no dialog.
    LoadThroughButton(photo);
    ASSERT_TRUE(RunToCompletion());
    Save(QString());
    EXPECT_EQ(rec.saveProposals.value(2), files.filePath("results/coffee-band.png")) << "kept across starts";

    // With the remembered folder gone, the proposal falls back to the folder of the loaded file.
    ASSERT_TRUE(QDir(files.filePath("results")).removeRecursively());
    Save(QString());
    EXPECT_EQ(rec.saveProposals.value(3), files.filePath("photos/coffee-band.png")) << "a folder since removed";
}

} // namespace
