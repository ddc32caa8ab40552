// Loading through the open dialog, the File menu and a drop on the picture.

#include "WindowFixture.h"

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>

#include <string>
#include <vector>

using namespace SpectrelTest;

namespace {

// Checks the ways an image gets into the window: the Load button, the File menu and a drop on the
// picture. The first two share their tests, which put the dialog's answer into rec and then start
// the command. Drops are made of Qt events sent straight to the picture, first the enter, which
// tells whether the drag is wanted, and then the drop, which loads. The outcome is read from the
// picture, the buttons, the limits and the errors recorded; a load that fails or is cancelled must
// leave the earlier image in place.
const char* const kOpenFilter =
    "JPEG (*.jpg);;PNG (*.png);;GIF (*.gif);;TIFF (*.tif);;BMP (*.bmp);;FITS (*.fits *.fit *.fts)";

enum class OpenWay { button, menu };

class OpenCommand : public WindowTest, public ::testing::WithParamInterface<OpenWay> {
protected:
    void Open(const QString& path)
    {
        // Set before the command starts, because the dialog is answered while the click or trigger
        // is still running.
        rec.openAnswer = path;
        if (GetParam() == OpenWay::button)
            QTest::mouseClick(Button("btnLoadImageFile"), Qt::LeftButton);
        else
            Action("itmLoadImageFile")->trigger();
    }
};

TEST_P(OpenCommand, LoadsTheChosenFileAndEnablesResetAndExec)
{
    const QImage image = NoiseImage(256, 256, 3);
    Open(Write(image, "photo.png"));

    EXPECT_EQ(rec.openFilters, QStringList{kOpenFilter});
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_TRUE(SamePixels(Picture()->Image(), image));
    EXPECT_TRUE(SamePixels(window->SourceBitmap(), image));
    EXPECT_TRUE(Button("btnReset")->isEnabled());
    EXPECT_TRUE(Button("btnExec")->isEnabled());
    EXPECT_FALSE(Button("btnSaveAsImageFile")->isEnabled());
    EXPECT_EQ(Field("numLowerLimit")->value(), 20);
    // The starting 10000 is cut to the maximum of a 256 pixel square, 181; the 20 of the lower
    // limit already fits.
    EXPECT_EQ(Field("numUpperLimit")->value(), 181);
}

TEST_P(OpenCommand, CancelChangesNothing)
{
    // A null string stands for a cancelled dialog.
    Open(QString());

    EXPECT_EQ(rec.openFilters.size(), 1);
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_TRUE(Picture()->Image().isNull());
    EXPECT_FALSE(Button("btnReset")->isEnabled());
    EXPECT_FALSE(Button("btnExec")->isEnabled());
    EXPECT_EQ(Field("numUpperLimit")->value(), 10000);
    EXPECT_EQ(Field("numUpperLimit")->maximum(), 100000);
}

TEST_P(OpenCommand, UnreadableFileShowsTheErrorAndKeepsTheEarlierImage)
{
    const QImage first = NoiseImage(64, 32, 4);
    Open(Write(first, "first.png"));
    ASSERT_TRUE(rec.errors.empty());
    // A value below the maximum of 45 tells a kept limit from one that was reset to the maximum.
    Field("numUpperLimit")->setValue(30);

    const QString broken = files.filePath("broken.png");
    {
        QFile f(broken);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("this is no picture");
    }
    Open(broken);

    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].title, "Spectrel");
    EXPECT_EQ(rec.errors[0].parent, window.get());
    EXPECT_TRUE(rec.errors[0].text.contains(QDir::toNativeSeparators(broken))) << rec.errors[0].text.toStdString();
    EXPECT_TRUE(SamePixels(Picture()->Image(), first));
    EXPECT_TRUE(SamePixels(window->SourceBitmap(), first));
    EXPECT_TRUE(Button("btnExec")->isEnabled());
    // The maximum of the kept image (64 wide: 45) is applied again; the
    // user's limit stays.
    EXPECT_EQ(Field("numUpperLimit")->maximum(), 45);
    EXPECT_EQ(Field("numUpperLimit")->value(), 30);
}

INSTANTIATE_TEST_SUITE_P(Ways, OpenCommand, ::testing::Values(OpenWay::button, OpenWay::menu),
                         [](const auto& info) { return info.param == OpenWay::button ? "Button" : "Menu"; });

// Drops on the picture, as the desktop delivers them: an enter, then the drop.
class Drop : public WindowTest {
protected:
    // Whether the picture took the drag.
    bool Enter(const QMimeData& data)
    {
        QDragEnterEvent enter(Picture()->rect().center(), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(Picture(), &enter);
        // sendEvent delivers directly and returns when the picture has handled the event, so its
        // answer can be read at once.
        return enter.isAccepted();
    }

    void DropUrls(const QList<QUrl>& urls)
    {
        // The events hold a pointer to this data and do not own it, so it has to live until the
        // drop is delivered.
        QMimeData data;
        data.setUrls(urls);
        EXPECT_TRUE(Enter(data));
        QDropEvent drop(QPointF(Picture()->rect().center()), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                        Qt::NoModifier);
        QCoreApplication::sendEvent(Picture(), &drop);
    }

    void DropPaths(const QStringList& paths)
    {
        QList<QUrl> urls;
        for (const QString& p : paths)
            urls << QUrl::fromLocalFile(p);
        DropUrls(urls);
    }
};

TEST_F(Drop, LoadsOnlyTheFirstPath)
{
    const QImage first = NoiseImage(32, 32, 5);
    DropPaths(
        {Write(first, "first.png"), Write(NoiseImage(8, 8, 6), "second.png"), Write(NoiseImage(4, 4, 7), "third.png")});

    EXPECT_TRUE(rec.errors.empty());
    EXPECT_TRUE(SamePixels(Picture()->Image(), first));
    EXPECT_TRUE(Button("btnExec")->isEnabled());
    // 22 belongs to the 32 pixel square; the 8 and 4 pixel ones would give smaller maxima, so this
    // too shows which file was read.
    EXPECT_EQ(Field("numUpperLimit")->maximum(), 22);
    EXPECT_TRUE(rec.openFilters.isEmpty()) << "a drop opens no dialog";
}

TEST_F(Drop, FolderAndMissingPathAreIgnored)
{
    const QImage kept = NoiseImage(16, 16, 8);
    DropPaths({Write(kept, "kept.png")});
    ASSERT_TRUE(SamePixels(Picture()->Image(), kept));

    // A folder first wins over a readable file after it.
    ASSERT_TRUE(QDir(files.path()).mkdir("folder.png"));
    // DropUrls expects the enter to be accepted even here: an address counts as a local file by
    // its form, and whether it can be loaded is decided at the drop. A folder or a missing path is
    // then passed over with no error.
    DropPaths({files.filePath("folder.png"), Write(NoiseImage(8, 8, 9), "other.png")});
    DropPaths({files.filePath("gone.png")});

    EXPECT_TRUE(rec.errors.empty());
    EXPECT_TRUE(SamePixels(Picture()->Image(), kept));
}

TEST_F(Drop, ExtensionIsNotLookedAt)
{
    const QImage image = NoiseImage(20, 10, 10);
    // PNG data under a .dat name: the content has to decide the format, since the name gives no
    // help.
    DropPaths({Write(image, "picture.dat", "PNG")});

    EXPECT_TRUE(rec.errors.empty());
    EXPECT_TRUE(SamePixels(Picture()->Image(), image));
}

TEST_F(Drop, UnreadableFileShowsTheError)
{
    const QString text = files.filePath("notes.jpg");
    {
        QFile f(text);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("plain words");
    }
    DropPaths({text});

    // Unlike a missing path, a file that exists but cannot be decoded is reported.
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_TRUE(rec.errors[0].text.contains(QDir::toNativeSeparators(text)));
    EXPECT_TRUE(Picture()->Image().isNull());
    EXPECT_FALSE(Button("btnExec")->isEnabled());
}

// What a drag offers, as addresses; "local" stands for a readable image in
// the test's folder.
struct DragCase {
    const char* name;
    std::vector<const char*> urls;
    bool taken;
};

class DragOffer : public Drop, public ::testing::WithParamInterface<DragCase> { };

TEST_P(DragOffer, IsTakenOnlyWithALocalFile)
{
    const QImage image = NoiseImage(12, 10, 11);
    const QString local = Write(image, "local.png");
    QList<QUrl> urls;
    // Going through std::string compares the characters; == on two const char* would compare
    // addresses.
    for (const char* u : GetParam().urls)
        urls << (std::string(u) == "local" ? QUrl::fromLocalFile(local) : QUrl(QString::fromLatin1(u)));
    QMimeData data;
    data.setUrls(urls);
    EXPECT_EQ(Enter(data), GetParam().taken);

    // A drop the enter took loads the first local file.
    if (GetParam().taken) {
        QDropEvent drop(QPointF(Picture()->rect().center()), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(Picture(), &drop);
        EXPECT_TRUE(SamePixels(Picture()->Image(), image));
    }
    EXPECT_TRUE(rec.errors.empty());
}

// One local file anywhere in the list is enough: the last row begins with a web link and is still
// taken, and the drop has to skip the link and load the file.
INSTANTIATE_TEST_SUITE_P(
    Table, DragOffer,
    ::testing::Values(DragCase{"LocalFile", {"local"}, true},
                      DragCase{"WebLink", {"https://example.org/picture.png"}, false},
                      DragCase{"WebLinks", {"https://example.org/a.png", "ftp://example.org/b.png"}, false},
                      DragCase{"MailAddress", {"mailto:someone@example.org"}, false}, DragCase{"NoAddress", {}, false},
                      DragCase{"WebLinkThenLocalFile", {"https://example.org/a.png", "local"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Drop, DragWithoutFilesIsRefused)
{
    QMimeData words;
    words.setText("no files here");
    EXPECT_FALSE(Enter(words));
}

} // namespace
