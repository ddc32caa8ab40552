// A load or a save shows the wait cursor and keeps the window painting.

#include "WindowFixture.h"

#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QPaintEvent>

#include <optional>

using namespace SpectrelTest;

namespace {

std::optional<Qt::CursorShape> OverrideShape()
{
    const QCursor* cursor = QGuiApplication::overrideCursor();
    return cursor ? std::optional(cursor->shape()) : std::nullopt;
}

// Counts the picture's paints while the watched action shows the wait cursor.
class PaintCounter : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watching && OverrideShape() == Qt::WaitCursor)
            ++paints;
        return false;
    }
    bool watching = false;
    int paints = 0;
};

struct BusyCase {
    const char* name;
    bool save; // else a load
    bool fails; // a damaged file, or a folder that does not exist
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class Busy : public WindowTest, public ::testing::WithParamInterface<BusyCase> {
protected:
    void AdjustSeams(Seams& seams) override
    {
        seams.errorBox = [this](QWidget*, const QString&, const QString& text) {
            rec.errors.push_back({nullptr, {}, text});
            cursorAtError = OverrideShape();
        };
    }

    // Presses `button` while a probe, queued before, looks at the window from
    // inside whatever event loop runs until the press has been handled.
    void PressWatched(QPushButton* button)
    {
        PaintCounter counter;
        Picture()->installEventFilter(&counter);
        bool pressing = true;
        QMetaObject::invokeMethod(
            window.get(),
            [&] {
                if (!pressing)
                    return;
                probeRan = true;
                cursorDuring = OverrideShape();
                // A file dragged over the picture meanwhile is refused.
                QMimeData data;
                data.setUrls({QUrl::fromLocalFile(other)});
                QDragEnterEvent enter(Picture()->rect().center(), Qt::CopyAction, &data, Qt::LeftButton, {});
                QCoreApplication::sendEvent(Picture(), &enter);
                dragAccepted = enter.isAccepted();
                QDropEvent drop(Picture()->rect().center(), Qt::CopyAction, &data, Qt::LeftButton, {});
                QCoreApplication::sendEvent(Picture(), &drop);
            },
            Qt::QueuedConnection);
        // A repaint asked for before the press. A mouse press would repaint
        // the window at once; click() emits the same signals without it.
        Picture()->update();
        counter.watching = true;
        button->click();
        counter.watching = false;
        pressing = false;
        paintsDuring = counter.paints;
        Picture()->removeEventFilter(&counter);
    }

    QString other; // a file dropped while busy
    bool probeRan = false;
    bool dragAccepted = true;
    int paintsDuring = 0;
    std::optional<Qt::CursorShape> cursorDuring, cursorAtError;
};

TEST_P(Busy, ShowsTheWaitCursorAndPaintsUntilDoneThenRestoresIt)
{
    const BusyCase& c = GetParam();
    const QImage image = NoiseImage(800, 600, 7);
    const QString path = Write(image, "photo.png");
    other = Write(NoiseImage(20, 10, 8), "other.png");
    if (c.save) {
        LoadThroughButton(path);
        ASSERT_TRUE(RunToCompletion());
        rec.saveAnswer = c.fails ? files.filePath("missing/result.png") : files.filePath("result.png");
        rec.saveSelectedFilter = "PNG (*.png)";
    } else if (c.fails) {
        QFile file(path);
        ASSERT_TRUE(file.resize(file.size() / 2));
        rec.openAnswer = path;
    } else {
        rec.openAnswer = path;
    }
    ASSERT_TRUE(rec.errors.empty());
    ASSERT_FALSE(OverrideShape().has_value());

    PressWatched(Button(c.save ? "btnSaveAsImageFile" : "btnLoadImageFile"));

    EXPECT_TRUE(probeRan) << "the window handled no event while it worked";
    EXPECT_EQ(cursorDuring, std::optional(Qt::WaitCursor));
    EXPECT_GE(paintsDuring, 1) << "the picture was not painted while the window worked";
    EXPECT_FALSE(dragAccepted);
    EXPECT_FALSE(OverrideShape().has_value()) << "the cursor was not restored";
    ASSERT_EQ(rec.errors.size(), c.fails ? 1u : 0u);
    if (c.fails) {
        EXPECT_FALSE(cursorAtError.has_value()) << "the error box showed the wait cursor";
    }
    if (c.save) {
        EXPECT_EQ(QFileInfo::exists(rec.saveAnswer), !c.fails);
        EXPECT_TRUE(SamePixels(window->SourceBitmap(), image));
    } else {
        EXPECT_EQ(window->SourceBitmap().isNull(), c.fails) << "only the pressed load took place";
        if (!c.fails) {
            EXPECT_TRUE(SamePixels(window->SourceBitmap(), image)) << "only the pressed load took place";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Busy,
                         ::testing::Values(BusyCase{"Load", false, false}, BusyCase{"DamagedLoad", false, true},
                                           BusyCase{"Save", true, false}, BusyCase{"FailedSave", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
