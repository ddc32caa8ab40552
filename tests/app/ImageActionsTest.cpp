// Reset and Save around a completed run.

#include "WindowFixture.h"

#include "Described.h"
#include "EncodedImage.h"

#include <QColorSpace>
#include <QFileInfo>

using namespace SpectrelTest;

namespace {

// Checks what Reset and Save do once an image has been loaded and a run has finished. The set-up
// brings the window into that state, and the tests then press buttons and compare pixels between
// the picture shown, the window's source and processed bitmaps and the files written. A save test
// puts the dialog's answer into rec before it clicks, because the click runs the whole save and
// reads that answer on the way. Files go into the test's own folder, which already holds
// loaded.png when a test begins.
class AfterRun : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        // An ASSERT in the base set-up returns from that function alone, so without this check the
        // lines below would go on with a window that may not exist.
        if (HasFatalFailure())
            return;
        loaded = NoiseImage(48, 40, 30);
        LoadThroughButton(Write(loaded, "loaded.png"));
        ASSERT_TRUE(SamePixels(Picture()->Image(), loaded));
        ASSERT_TRUE(RunToCompletion());
        ASSERT_TRUE(rec.errors.empty());
        // If the run left the pixels as they were, the tests could not tell the result from the
        // loaded image, so such a run stops the test here.
        ASSERT_FALSE(SamePixels(Picture()->Image(), loaded)) << "the run changed nothing";
    }

    QImage loaded;
};

TEST_F(AfterRun, ShowsTheResultAndEnablesSave)
{
    EXPECT_TRUE(SamePixels(Picture()->Image(), window->ProcessedBitmap()));
    EXPECT_TRUE(SamePixels(window->SourceBitmap(), loaded)) << "a run never changes the loaded image";
    EXPECT_TRUE(Button("btnSaveAsImageFile")->isEnabled());
    EXPECT_TRUE(Button("btnReset")->isEnabled());
    EXPECT_EQ(Button("btnExec")->text(), "&Exec.");
}

TEST_F(AfterRun, ResetShowsTheLoadedImageAndDisablesSave)
{
    QTest::mouseClick(Button("btnReset"), Qt::LeftButton);
    EXPECT_TRUE(SamePixels(Picture()->Image(), loaded));
    EXPECT_TRUE(SamePixels(window->ProcessedBitmap(), loaded));
    EXPECT_FALSE(Button("btnSaveAsImageFile")->isEnabled());
    EXPECT_TRUE(Button("btnExec")->isEnabled());

    // A second press in a row must find nothing left to undo and give the same state.
    QTest::mouseClick(Button("btnReset"), Qt::LeftButton);
    EXPECT_TRUE(SamePixels(Picture()->Image(), loaded));
    EXPECT_FALSE(Button("btnSaveAsImageFile")->isEnabled());
}

TEST_F(AfterRun, SecondRunWithTheSameSettingsGivesTheSamePicture)
{
    // copy() makes a deep copy, so the first result stays as it was even if the second run writes
    // into the same buffer.
    const QImage first = window->ProcessedBitmap().copy();
    ASSERT_TRUE(RunToCompletion());
    EXPECT_TRUE(SamePixels(window->ProcessedBitmap(), first));
}

// One save, where the chosen name and the filter decide the file. With "result" and "BMP (*.bmp)"
// it is result.bmp, while "kept.png" with the same filter stays kept.png, since an extension in
// the name wins.
struct SaveCase {
    const char* name;
    const char* chosen; // relative to the test's folder
    const char* filter; // the filter the dialog reports
    const char* written; // the file expected, relative to the folder
};

class SaveAs : public AfterRun, public ::testing::WithParamInterface<SaveCase> { };

TEST_P(SaveAs, WritesTheShownResult)
{
    const SaveCase& c = GetParam();
    rec.saveAnswer = files.filePath(QString::fromLatin1(c.chosen));
    rec.saveSelectedFilter = QString::fromLatin1(c.filter);
    QTest::mouseClick(Button("btnSaveAsImageFile"), Qt::LeftButton);

    ASSERT_EQ(rec.saveFilters.size(), 1);
    EXPECT_EQ(rec.saveFilters[0],
              "PNG (*.png);;JPEG (*.jpg *.jpeg);;BMP (*.bmp);;TIFF (*.tif *.tiff);;FITS (*.fits *.fit *.fts)");
    EXPECT_TRUE(rec.errors.empty());
    const QString written = files.filePath(QString::fromLatin1(c.written));
    const QImage saved = QImage(written);
    ASSERT_FALSE(saved.isNull()) << written.toStdString();
    // An exact comparison holds because the table's formats, PNG, BMP and TIFF, lose no pixels; a
    // JPEG row would need a tolerance.
    EXPECT_TRUE(SamePixels(saved, window->ProcessedBitmap()));
    EXPECT_TRUE(Button("btnSaveAsImageFile")->isEnabled()) << "saving changes nothing in the window";
}

INSTANTIATE_TEST_SUITE_P(Table, SaveAs,
                         ::testing::Values(SaveCase{"NoExtensionTakesTheFilters", "result", "PNG (*.png)",
                                                    "result.png"},
                                           SaveCase{"NoExtensionBmp", "result", "BMP (*.bmp)", "result.bmp"},
                                           SaveCase{"ExtensionKept", "kept.png", "BMP (*.bmp)", "kept.png"},
                                           SaveCase{"Tiff", "result.tif", "TIFF (*.tif *.tiff)", "result.tif"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AfterRun, CancelledSaveWritesNothing)
{
    // An empty answer stands for a cancelled dialog.
    rec.saveAnswer.clear();
    QTest::mouseClick(Button("btnSaveAsImageFile"), Qt::LeftButton);
    EXPECT_EQ(rec.saveFilters.size(), 1);
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_EQ(QDir(files.path()).entryList(QDir::Files), QStringList{"loaded.png"});
}

TEST_F(AfterRun, SaveIntoAMissingFolderShowsTheError)
{
    const QString target = files.filePath("missing/result.png");
    rec.saveAnswer = target;
    rec.saveSelectedFilter = "PNG (*.png)";
    QTest::mouseClick(Button("btnSaveAsImageFile"), Qt::LeftButton);

    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].title, "Spectrel");
    EXPECT_TRUE(rec.errors[0].text.contains(QDir::toNativeSeparators(target))) << rec.errors[0].text.toStdString();
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_TRUE(Button("btnSaveAsImageFile")->isEnabled());
}

TEST_F(AfterRun, LoadingAnotherImageKeepsSaveAndSaveWritesItAsRead)
{
    const QImage next = NoiseImage(30, 50, 31);
    LoadThroughButton(Write(next, "next.png"));
    // Save is already enabled by the earlier run and loading leaves it so, which lets the new
    // image be saved without a run of its own.
    EXPECT_TRUE(Button("btnSaveAsImageFile")->isEnabled());
    EXPECT_TRUE(SamePixels(Picture()->Image(), next));

    rec.saveAnswer = files.filePath("again");
    rec.saveSelectedFilter = "PNG (*.png)";
    QTest::mouseClick(Button("btnSaveAsImageFile"), Qt::LeftButton);
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_TRUE(SamePixels(QImage(files.filePath("again.png")), next));
}

TEST_F(AfterRun, SaveKeepsWhatTheLoadedFileSaysAboutItself)
{
    QImage profiled = NoiseImage(48, 40, 32);
    profiled.setColorSpace(QColorSpace(QColorSpace::AdobeRgb));
    const QString described = files.filePath("described.jpg");
    {
        // The file closes at the end of this block, so its bytes are on disk before the window
        // reads them.
        QFile file(described);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(Described(Encoded(profiled, "jpeg")));
    }
    LoadThroughButton(described);
    ASSERT_EQ(window->SourceBitmap().size(), QSize(40, 48)) << "turned by its orientation";
    // With the file gone, the save can take the description only from what was kept at loading.
    QFile::remove(described);
    ASSERT_TRUE(RunToCompletion());

    rec.saveAnswer = files.filePath("result.jpg");
    rec.saveSelectedFilter = "JPEG (*.jpg *.jpeg)";
    QTest::mouseClick(Button("btnSaveAsImageFile"), Qt::LeftButton);
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_EQ(DescriptionInFile(files.filePath("result.jpg")), GivenDescription(true));
    EXPECT_EQ(QImage(files.filePath("result.jpg")).colorSpace(), QColorSpace(QColorSpace::AdobeRgb));

    LoadThroughButton(Write(NoiseImage(30, 50, 31), "plain.png"));
    rec.saveAnswer = files.filePath("plain-result.jpg");
    QTest::mouseClick(Button("btnSaveAsImageFile"), Qt::LeftButton);
    EXPECT_EQ(DescriptionInFile(files.filePath("plain-result.jpg")), SeenDescription{})
        << "the description belongs to the file it came from";
}

} // namespace
