// What the picture shows across a start, a load, a run and Reset with View
// items on, and where its caption goes on images of any shape.

#include "WindowFixture.h"

#include "view/Preview.h"

#include <QScrollBar>
#include <QSettings>
#include <QTimer>

using namespace SpectrelTest;

namespace {

// Drives the real window through its View items and compares the picture with a preview computed
// here. Turn and Restart set up the View state, ExpectedPreview repeats the calculation from the
// fields as they stand, and PreviewOfCurrentSettingsShown waits until the picture agrees with it.
// The fields must be set before that wait begins.
class DisplayStates : public WindowTest {
protected:
    // Triggering a checkable action flips it, so the state is compared first; asking for a state
    // the item already has does nothing.
    void Turn(const char* item, bool on)
    {
        if (Action(item)->isChecked() != on)
            Action(item)->trigger();
    }

    // A new window, as at the next start, with the View items `kept` on.
    void Restart(std::initializer_list<const char*> kept)
    {
        // The old window goes before the keys are written, so nothing it might store while closing
        // can land on top of them.
        window.reset();
        QSettings settings(Spectrel::settingsOrganization, Spectrel::settingsApplication);
        for (const char* key : kept)
            settings.setValue(QString::fromLatin1(key), true);
        // Writes the keys out before the new window is constructed.
        settings.sync();
        window = std::make_unique<Spectrel>(RecordingSeams(rec));
        window->show();
        window->activateWindow();
        // A failed ASSERT returns from this helper alone, and the calling test goes on.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    // The band operation on the reduced copy the picture's size asks for.
    QImage ExpectedPreview() const
    {
        // The preview depends on the picture's size as well as on the image: a 1200x900 source in
        // a 600x600 picture is shown at 600x450, and the reduction factor follows from those two
        // sizes.
        const QImage& source = window->SourceBitmap();
        const QSize shown = source.size().scaled(Picture()->size(), Qt::KeepAspectRatio);
        const auto reduced = Qel::View::MakePreviewSource(source, Qel::View::PreviewFactor(source.size(), shown));
        const Qel::Application::Recipe s{.lowerLimit = Field("numLowerLimit")->value(),
                                         .upperLimit = Field("numUpperLimit")->value(),
                                         .gainPercent = Field("numGain")->value(),
                                         .reduceArtifact = ReduceArtifact()->isChecked()};
        return *Qel::View::RunPreview(*reduced, s, nullptr);
    }

    // The null check matters because two null QImages compare equal: without it, an empty picture
    // would match a preview that does not exist yet.
    bool PreviewShown() const
    {
        return Picture()->Caption() == ViewController::previewCaption && !window->PreviewBitmap().isNull()
               && Picture()->Image() == window->PreviewBitmap();
    }

    // Waits until the picture shows the preview of the current settings.
    bool PreviewOfCurrentSettingsShown()
    {
        // Computed once, before the wait, so later changes of the fields are not followed. The
        // pixels are compared as well as the caption, since a preview of earlier settings carries
        // the same caption.
        const QImage expected = ExpectedPreview();
        return QTest::qWaitFor([&] { return PreviewShown() && SamePixels(Picture()->Image(), expected); }, kWaitMs);
    }
};

// ---- Actual Pixels kept from the last session

enum class LoadWay { commandLine, dialog };

class KeptActualPixels : public DisplayStates, public ::testing::WithParamInterface<LoadWay> { };

TEST_P(KeptActualPixels, ShowsTheFirstImageOnePixelPerPixel)
{
    // The item has to be on before any image is loaded, because the test is about the first image
    // of a session.
    Restart({"View/ActualPixels"});
    ASSERT_TRUE(Action("itmActualPixels")->isChecked());
    const QImage image = NoiseImage(1200, 900, 4);
    const QString path = Write(image, "kept.png");
    if (GetParam() == LoadWay::commandLine)
        window->LoadImageFileAtStart(path);
    else
        LoadThroughButton(path);
    ASSERT_TRUE(SamePixels(window->SourceBitmap(), image));
    PictureBox* picture = Picture();
    EXPECT_TRUE(picture->ActualPixels());
    EXPECT_EQ(picture->ImageRect().size(), image.size());
    const auto bars = picture->findChildren<QScrollBar*>();
    // The count is asserted first; with no bars found, the loop below would pass without checking
    // anything.
    ASSERT_EQ(bars.size(), 2);
    for (const QScrollBar* bar : bars)
        EXPECT_TRUE(bar->isVisible()) << "the image is larger than the picture both ways";

    // Turned off, the same image is fitted.
    Turn("itmActualPixels", false);
    // Fitting keeps the proportions: in a 600x600 picture the 1200x900 image would take 600x450.
    EXPECT_EQ(picture->ImageRect().size(), image.size().scaled(picture->size(), Qt::KeepAspectRatio));
}

INSTANTIATE_TEST_SUITE_P(Table, KeptActualPixels, ::testing::Values(LoadWay::commandLine, LoadWay::dialog),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names.
                             return std::string(info.param == LoadWay::commandLine ? "CommandLine" : "Dialog");
                         });

// ---- Live Preview through a run and Reset

TEST_F(DisplayStates, TheLivePreviewStaysUntilTheRunsResultReplacesIt)
{
    Turn("itmLivePreview", true);
    LoadThroughButton(Write(NoiseImage(1200, 900, 6), "photo.png"));
    Field("numGain")->setValue(300);
    ASSERT_TRUE(PreviewOfCurrentSettingsShown());
    // A QImage is a value, so this copy stays as it is when the picture is given another image.
    const QImage preview = Picture()->Image();

    struct Shown {
        QImage image;
        QString caption;
        bool running;
    };
    std::vector<Shown> shown;
    // Recording at the signal catches pictures that are shown only briefly, which a check after
    // the run would miss. The lambda holds references to locals, so the connection is cut before
    // they go out of scope.
    const auto connection = QObject::connect(Picture(), &PictureBox::ImageSet, [&] {
        shown.push_back({Picture()->Image(), Picture()->Caption(), window->IsRunning()});
    });
    QTest::mouseClick(Button("btnExec"), Qt::LeftButton);
    ASSERT_TRUE(window->IsRunning());
    EXPECT_EQ(Picture()->Caption(), ViewController::previewCaption);
    EXPECT_EQ(Picture()->Image(), preview);
    // The save button becoming enabled is taken as the sign that the result has arrived.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Button("btnSaveAsImageFile")->isEnabled(); }, kWaitMs));
    QObject::disconnect(connection);

    ASSERT_FALSE(shown.empty());
    // Leaves out the last entry, which must be the result. With three pictures recorded, 0 and 1
    // have to be the preview and 2 the result; with one, the loop does not run.
    for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
        EXPECT_EQ(shown[i].caption, ViewController::previewCaption) << "picture " << i << " of the run";
        EXPECT_EQ(shown[i].image, preview) << "picture " << i << " of the run";
    }
    EXPECT_TRUE(shown.back().caption.isEmpty());
    EXPECT_TRUE(SamePixels(shown.back().image, window->ProcessedBitmap())) << "the result replaces the preview";
    EXPECT_TRUE(SamePixels(Picture()->Image(), window->ProcessedBitmap()));
}

TEST_F(DisplayStates, ResetShowsThePreviewOfTheSettingsAgain)
{
    Turn("itmLivePreview", true);
    const QImage image = NoiseImage(1200, 900, 7);
    LoadThroughButton(Write(image, "photo.png"));
    Field("numGain")->setValue(300);
    Field("numUpperLimit")->setValue(200);
    ASSERT_TRUE(PreviewOfCurrentSettingsShown());
    ASSERT_TRUE(RunToCompletion());
    ASSERT_TRUE(SamePixels(Picture()->Image(), window->ProcessedBitmap()));

    QTest::mouseClick(Button("btnReset"), Qt::LeftButton);
    // After Reset the processed bitmap holds the loaded image again; it is not empty.
    EXPECT_TRUE(SamePixels(window->ProcessedBitmap(), image));
    EXPECT_FALSE(Button("btnSaveAsImageFile")->isEnabled());
    // No field changes here, so Reset itself has to bring the preview back. The wait allows for it
    // arriving later.
    EXPECT_TRUE(PreviewOfCurrentSettingsShown()) << "without a change of a field";
    EXPECT_EQ(Field("numGain")->value(), 300.0);
}

// ---- the spectrum's caption around a load

// What the picture holds on every turn of the event loop while `act` runs.
struct PictureSamples {
    // The image's cacheKey, which tells two images apart without comparing their pixels on every
    // turn.
    struct Sample {
        qint64 image;
        QString caption;
    };
    std::vector<Sample> samples;

    // A timer of interval 0 fires whenever the event loop has dealt with its pending events, so
    // samples are taken only if `act` lets the loop turn. The timer is local and stops on return.
    void During(PictureBox* picture, const std::function<void()>& act)
    {
        QTimer timer;
        timer.setInterval(0);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            samples.push_back({picture->Image().cacheKey(), picture->Caption()});
        });
        timer.start();
        act();
    }
};

TEST_F(DisplayStates, TheComputingCaptionIsNeverOverTheImageALoadReplaces)
{
    Turn("itmSpectrum", true);
    // Clicked without a turn of the event loop in between, so that the first
    // image's spectrum cannot have arrived when the second is read.
    rec.openAnswer = Write(NoiseImage(800, 600, 1), "first.png");
    Button("btnLoadImageFile")->click();
    ASSERT_EQ(Picture()->Caption(), ViewController::spectrumPendingCaption);
    const qint64 first = Picture()->Image().cacheKey();

    const QImage second = NoiseImage(3000, 2000, 2);
    rec.openAnswer = Write(second, "second.bmp", "BMP");
    PictureSamples seen;
    seen.During(Picture(), [&] { Button("btnLoadImageFile")->click(); });
    // Without a sample the loop below would check nothing and still pass.
    ASSERT_FALSE(seen.samples.empty()) << "the event loop turned while the file was read";
    // Only the pair is ruled out: the first image may appear under another caption, and the
    // pending caption may appear over the second image.
    for (const auto& s : seen.samples)
        EXPECT_FALSE(s.image == first && s.caption == ViewController::spectrumPendingCaption)
            << "the first image shown as waiting for its spectrum while the second is read";

    ASSERT_TRUE(SamePixels(window->SourceBitmap(), second));
    EXPECT_TRUE(SamePixels(Picture()->Image(), second));
    EXPECT_EQ(Picture()->Caption(), ViewController::spectrumPendingCaption);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Picture()->Caption() == ViewController::spectrumCaption; }, kWaitMs));
}

TEST_F(DisplayStates, AFailedLoadLeavesTheComputingCaptionOverTheImageItWaitsFor)
{
    Turn("itmSpectrum", true);
    const QImage image = NoiseImage(800, 600, 1);
    rec.openAnswer = Write(image, "first.png");
    Button("btnLoadImageFile")->click();
    // Nothing was written at this path, so the load fails and leaves one error.
    rec.openAnswer = files.filePath("missing.png");
    Button("btnLoadImageFile")->click();
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_TRUE(SamePixels(Picture()->Image(), image));
    EXPECT_EQ(Picture()->Caption(), ViewController::spectrumPendingCaption);
    // The final caption can come only if the failed load left the first image's spectrum
    // calculation alive.
    EXPECT_TRUE(QTest::qWaitFor([&] { return Picture()->Caption() == ViewController::spectrumCaption; }, kWaitMs));
}

// ---- captions on strips

class CaptionOnStrip : public DisplayStates, public ::testing::WithParamInterface<QSize> { };

// A 20000x100 image fitted to a width of 800 is 4 pixels high, so the caption cannot fit inside it
// and has to overlap it while staying within the widget.
TEST_P(CaptionOnStrip, TheCaptionLiesOnThePictureWholeAndInsideTheWidget)
{
    const QSize size = GetParam();
    LoadThroughButton(Write(NoiseImage(size.width(), size.height(), 5), "strip.png"));
    Turn("itmShowOriginal", true);
    PictureBox* picture = Picture();
    ASSERT_EQ(picture->Caption(), ViewController::originalCaption);
    const QRect image = picture->ImageRect();
    const QRect caption = picture->CaptionRect();
    const QSize text = picture->fontMetrics().boundingRect(ViewController::originalCaption).size();
    // Checks the test's own premise: on a strip thicker than the text, the checks below would not
    // reach the case meant here.
    ASSERT_LT(std::min(image.width(), image.height()), text.height()) << "the strip is thinner than the caption";
    EXPECT_TRUE(picture->rect().contains(caption));
    EXPECT_GE(caption.width(), text.width());
    EXPECT_GE(caption.height(), text.height());
    EXPECT_TRUE(caption.intersects(image))
        << "caption at " << caption.x() << "," << caption.y() << " " << caption.width() << "x" << caption.height()
        << ", image at " << image.x() << "," << image.y() << " " << image.width() << "x" << image.height();
    // At the strip's start along its length, as in an image's corner.
    if (size.width() > size.height())
        EXPECT_EQ(caption.left(), image.left() + 6);
    else
        EXPECT_EQ(caption.top(), image.top() + 6);
}

// Both shapes have the ratio 200 to 1, one along each axis, so both branches of the last check are
// taken.
INSTANTIATE_TEST_SUITE_P(Table, CaptionOnStrip, ::testing::Values(QSize(20000, 100), QSize(100, 20000)),
                         [](const auto& info) { return info.param.width() > info.param.height() ? "Wide" : "Tall"; });

} // namespace
