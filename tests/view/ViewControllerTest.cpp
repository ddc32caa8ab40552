// What the view controller answers the window, driven without one: the
// picture for each state of the load, the recipe, the run and the View items.

#include "Photographs.h"
#include "PumpUntil.h"
#include "QtPrinters.h"

#include "band/HarmonicLimits.h"
#include "imaging/IntensityImages.h"
#include "imaging_signal/DeepImage.h"
#include "view/Preview.h"
#include "view/Spectrum.h"
#include "view/ViewController.h"

#include <QObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace Qel::View;
using namespace ViewTest;
using Qel::Application::BandSettingsOf;
using Qel::Application::Recipe;

namespace {

constexpr QSize kPicture(160, 120); // a quarter of the source's sides: its previews are made at half

// Recipes that differ in gain alone share a band, so they change the preview but not the tint of
// the spectrum.
Recipe Band(double gain, bool reduceArtifact = false, double lower = 2, double upper = 30)
{
    return {.lowerLimit = lower, .upperLimit = upper, .gainPercent = gain, .reduceArtifact = reduceArtifact};
}

// Runs the event loop until an event posted now has been handled.
bool HandleWhatIsQueued()
{
    bool reached = false;
    // A queued call goes behind the events already posted to this thread, so once it has run,
    // those have been handled. Tests use this to show that nothing more arrives.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { reached = true; }, Qt::QueuedConnection);
    return PumpUntil([&] { return reached; });
}

// Plays the window's part: it holds the source and the result, tells the controller of loads and
// runs, and records each change it reports. Expected pictures are made by calling the same preview
// and spectrum functions directly in the test's thread.
class ViewControllerTest : public ::testing::Test {
protected:
    // A load with its intensity images, as the window tells it.
    void LoadWithIntensity(const QImage& image)
    {
        source = image;
        // Equal to the source until a test changes it, so tests that must tell the two apart put
        // another picture here.
        result = image.copy();
        views.Load(source);
        views.SetIntensity(*Qel::Application::MakeIntensityImages(source));
    }

    QImage ExpectedPreview(const Recipe& recipe) const
    {
        // The source scaled to fit the picture area gives the factor, just as a request with a
        // scale of 1 has to find it.
        const int factor = PreviewFactor(source.size(), source.size().scaled(kPicture, Qt::KeepAspectRatio));
        return *RunPreview(*MakePreviewSource(source, factor), recipe, nullptr);
    }

    QImage ExpectedSpectrum(const SpectrumView& view, const Recipe& recipe) const
    {
        Qel::Common::Range x, y;
        // Both limits are read without a check, so the recipe passed in must have them set.
        Qel::Application::GetLimits(source.width(), source.height(), *recipe.lowerLimit, *recipe.upperLimit, x, y);
        return SpectrumPicture(view, BandCoverage(view.transform, view.bin, x, y,
                                                  BandSettingsOf(recipe, source.width(), source.height())));
    }

    // Requests the preview of `recipe` and waits until it has arrived.
    bool PreviewArrives(const Recipe& recipe)
    {
        views.SetRecipe(recipe);
        // The recipe is told first, because the request is for the recipe the controller holds at
        // that moment.
        views.RequestPreview(kPicture, 1.0);
        const QImage expected = ExpectedPreview(recipe);
        // Compares pixels, so an older preview of another recipe does not end the wait. A preview
        // already held that looks the same does, so use a recipe whose picture differs.
        return PumpUntil([&] { return views.Preview() == expected; });
    }

    ShownPicture Now()
    {
        std::optional<ShownPicture> shown = views.Shown(result);
        // Records a failure and goes on with an empty picture, since a helper that returns a value
        // cannot stop the test with a fatal assertion.
        EXPECT_TRUE(shown.has_value());
        return shown.value_or(ShownPicture{});
    }

    QImage source = Photograph(640, 480, false);
    QImage result; // what the picture shows with every View item off
    // Set by hand in the tests; the controller sees it through its first callback.
    bool running = false;
    bool askedWhileRunning = false; // the controller asked whether a run is on while one was
    std::vector<ShownPicture> answers; // the answer on every change the controller reported
    QObject sync;
    // Declared last, so the members its callbacks use are built before it and destroyed after it.
    // The second callback reads the answer without a check and therefore counts on a picture being
    // loaded whenever a change is reported.
    ViewController views{&sync,
                         [this] {
                             // Stays true once set. It shows that a preview came in during a run
                             // even though the controller then reports no change.
                             askedWhileRunning = askedWhileRunning || running;
                             return running;
                         },
                         [this] { answers.push_back(*views.Shown(result)); }};
};

// ---- nothing loaded

TEST_F(ViewControllerTest, NothingLoadedLeavesThePictureAsItIsWhateverTheItems)
{
    views.SetRecipe(Band(300));
    for (const ViewItems items :
         {ViewItems{}, ViewItems{.livePreview = true}, ViewItems{.spectrum = true}, ViewItems{.showOriginal = true}}) {
        // With no load, the items and both requests must have no effect, and a spectrum that was
        // asked for does not count as pending.
        views.SetItems(items);
        views.RequestPreview(kPicture, 1.0);
        views.RequestSpectrum();
        EXPECT_FALSE(views.Shown(result).has_value());
        EXPECT_FALSE(views.SpectrumPending());
    }
    // Lets anything posted by the requests come through before the check that no change was
    // reported.
    ASSERT_TRUE(HandleWhatIsQueued());
    EXPECT_TRUE(answers.empty());
}

// ---- the preview

TEST_F(ViewControllerTest, APreviewArrivesForTheRecipeAndIsLaidOutAtTheSourcesSize)
{
    LoadWithIntensity(source);
    views.SetItems({.livePreview = true});
    views.SetRecipe(Band(300));
    EXPECT_EQ(Now().image, result) << "until a preview arrives";
    EXPECT_TRUE(Now().caption.isEmpty());

    ASSERT_TRUE(PreviewArrives(Band(300)));
    // Exactly one report: telling the items and the recipe causes none, only the arrival does.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].image, ExpectedPreview(Band(300))) << "shown as it arrives";
    const ShownPicture shown = Now();
    EXPECT_EQ(shown.image, ExpectedPreview(Band(300)));
    EXPECT_EQ(shown.image.size(), source.size() / 2);
    // The image is 320 x 240 but is to be laid out as 640 x 480, so the picture keeps its size
    // when the preview takes over.
    EXPECT_EQ(shown.logicalSize, source.size());
    EXPECT_EQ(shown.caption, ViewController::previewCaption);
    EXPECT_FALSE(shown.hoverText);
}

TEST_F(ViewControllerTest, AStalePreviewIsNeverShownAfterANewerRequest)
{
    LoadWithIntensity(source);
    views.SetItems({.livePreview = true});
    ASSERT_TRUE(PreviewArrives(Band(0)));
    const QImage first = Now().image;
    answers.clear();

    // Two requests before the event loop runs again.
    views.SetRecipe(Band(100));
    // No event is handled between this request and the one made by the helper below, so the first
    // is still undelivered when the second replaces it.
    views.RequestPreview(kPicture, 1.0);
    EXPECT_EQ(Now().image, first) << "the preview shown stays until the next arrives";
    ASSERT_TRUE(PreviewArrives(Band(500)));
    // Gives a late first preview the chance to show up, since the wait above ends as soon as the
    // newer one is there.
    ASSERT_TRUE(HandleWhatIsQueued());
    const QImage stale = ExpectedPreview(Band(100));
    // If both gains gave the same picture, the loop below could not tell a stale answer from a
    // good one.
    ASSERT_NE(stale, ExpectedPreview(Band(500)));
    for (std::size_t i = 0; i < answers.size(); ++i)
        EXPECT_NE(answers[i].image, stale) << "answer " << i;
    EXPECT_EQ(answers.back().image, ExpectedPreview(Band(500)));
}

TEST_F(ViewControllerTest, ARunKeepsThePreviewShownUntilItsResult)
{
    LoadWithIntensity(source);
    views.SetItems({.livePreview = true});
    ASSERT_TRUE(PreviewArrives(Band(300)));
    const QImage preview = Now().image;

    running = true;
    // A run's start is told in two ways, by this call and by the answer of the callback, and
    // neither may take the preview away.
    views.RunStarted();
    EXPECT_EQ(Now().image, preview);
    EXPECT_EQ(Now().caption, ViewController::previewCaption);

    // The run ends with its result: the preview gives way to it.
    running = false;
    result = Photograph(640, 480, true);
    // Drops the preview held, so the new result shows even though the live preview item is still
    // on.
    views.CancelPreview();
    const ShownPicture shown = Now();
    EXPECT_EQ(shown.image, result);
    EXPECT_TRUE(shown.caption.isEmpty());
    // An invalid size means that no separate layout size is given; only a preview has one.
    EXPECT_FALSE(shown.logicalSize.isValid());
    EXPECT_TRUE(views.Preview().isNull());
}

TEST_F(ViewControllerTest, APreviewThatArrivesDuringARunIsNotShown)
{
    LoadWithIntensity(source);
    views.SetItems({.livePreview = true});
    ASSERT_TRUE(PreviewArrives(Band(0)));
    const QImage before = Now().image;
    answers.clear();

    views.SetRecipe(Band(500));
    views.RequestPreview(kPicture, 1.0);
    // Set before the event loop runs again, so the preview asked for just above can only be
    // delivered while a run is on.
    running = true; // a run started while the preview was made
    // Ends on either outcome: the controller asks about the run, or it wrongly reports a change,
    // which the check for no answers then catches.
    ASSERT_TRUE(PumpUntil([&] { return askedWhileRunning || !answers.empty(); })) << "the preview arrived";
    ASSERT_TRUE(HandleWhatIsQueued());
    EXPECT_TRUE(answers.empty());
    // The preview from before the run stays, with its caption; the newcomer does not replace it.
    EXPECT_EQ(Now().image, before);
    EXPECT_EQ(Now().caption, ViewController::previewCaption);
}

// ---- the spectrum

TEST_F(ViewControllerTest, TheSpectrumIsPendingUntilItArrivesExceptWhileAFileIsRead)
{
    result = source.copy();
    // Only the picture is loaded here, without intensity images, so the spectrum stays pending for
    // as long as the test needs.
    views.Load(source);
    views.SetRecipe(Band(300));
    views.SetItems({.spectrum = true});
    EXPECT_TRUE(views.SpectrumPending());
    EXPECT_EQ(Now().image, result);
    EXPECT_EQ(Now().caption, ViewController::spectrumPendingCaption);
    EXPECT_FALSE(Now().hoverText);

    // Reading a file hides the pending caption but does not end the wait: it is back as soon as
    // reading stops.
    views.SetReadingFile(true);
    EXPECT_EQ(Now().image, result);
    EXPECT_TRUE(Now().caption.isEmpty()) << "the image shown waits for no spectrum while another is read";
    views.SetReadingFile(false);
    EXPECT_EQ(Now().caption, ViewController::spectrumPendingCaption);

    // This request must not block the later one, made once the intensity images are there.
    views.RequestSpectrum(); // without intensity images there is nothing to make it from
    views.SetIntensity(*Qel::Application::MakeIntensityImages(source));
    views.RequestSpectrum();
    ASSERT_TRUE(PumpUntil([&] { return views.CurrentSpectrum() != nullptr; }));
    ASSERT_FALSE(answers.empty());
    const auto view = views.CurrentSpectrum();
    EXPECT_FALSE(views.SpectrumPending());
    EXPECT_FALSE(view->reduceArtifact);
    const ShownPicture shown = Now();
    EXPECT_EQ(shown.caption, ViewController::spectrumCaption);
    EXPECT_EQ(shown.image, ExpectedSpectrum(*view, Band(300)));
    ASSERT_TRUE(shown.hoverText);
    // The middle of the picture, where order 0 lies, so the hover text cannot be empty.
    const QPointF centre(view->magnitude.width() / 2.0, view->magnitude.height() / 2.0);
    EXPECT_EQ(shown.hoverText(centre),
              DescribeOrders(*view, centre, BandSettingsOf(Band(300), source.width(), source.height())));
    EXPECT_FALSE(shown.hoverText(centre).isEmpty());

    // New limits draw their band on the same spectrum at once.
    views.SetRecipe(Band(300, false, 0, 8));
    // Makes sure that the two bands look different, without which the next check would pass on an
    // old tint.
    ASSERT_NE(ExpectedSpectrum(*view, Band(300, false, 0, 8)), shown.image);
    EXPECT_EQ(Now().image, ExpectedSpectrum(*view, Band(300, false, 0, 8)));
}

TEST_F(ViewControllerTest, EachReduceArtifactStateHasItsSpectrumAndKeepsIt)
{
    LoadWithIntensity(source);
    views.SetItems({.spectrum = true});
    views.SetRecipe(Band(300));
    views.RequestSpectrum();
    ASSERT_TRUE(PumpUntil([&] { return views.CurrentSpectrum() != nullptr; }));
    const auto without = views.CurrentSpectrum();

    views.SetRecipe(Band(300, true));
    // The spectrum held was made without the mirror extension and does not serve this recipe, so
    // there is none until another is made.
    EXPECT_EQ(views.CurrentSpectrum(), nullptr);
    EXPECT_EQ(Now().caption, ViewController::spectrumPendingCaption);
    views.RequestSpectrum();
    ASSERT_TRUE(PumpUntil([&] { return views.CurrentSpectrum() != nullptr; }));
    const auto with = views.CurrentSpectrum();
    EXPECT_TRUE(with->reduceArtifact);
    // The mirror extension doubles each side of the transform.
    EXPECT_EQ(with->transform.Width, 2 * without->transform.Width);
    EXPECT_EQ(Now().image, ExpectedSpectrum(*with, Band(300, true)));

    views.SetRecipe(Band(300));
    // Compares the pointers and not the pixels: the very same spectrum comes back, with no new
    // request.
    EXPECT_EQ(views.CurrentSpectrum(), without) << "made once per load";
    EXPECT_EQ(Now().caption, ViewController::spectrumCaption);

    // A new load forgets both.
    result = Photograph(320, 240, true);
    // The new source has no intensity images yet, so after the load the spectrum is pending again
    // and the picture is the result.
    views.Load(result);
    EXPECT_EQ(views.CurrentSpectrum(), nullptr);
    EXPECT_EQ(Now().image, result);
    EXPECT_EQ(Now().caption, ViewController::spectrumPendingCaption);
}

TEST_F(ViewControllerTest, ASpectrumMadeWhileReduceArtifactChangedIsFollowedByTheOneNowAsked)
{
    LoadWithIntensity(source);
    views.SetItems({.spectrum = true});
    views.SetRecipe(Band(300));
    views.RequestSpectrum();
    // The change comes before the event loop can deliver the first spectrum. The wait below passes
    // only if the controller itself asks for the second, since the test makes no further request.
    views.SetRecipe(Band(300, true)); // told, not asked for again
    ASSERT_TRUE(PumpUntil([&] { return views.CurrentSpectrum() != nullptr; }));
    EXPECT_TRUE(views.CurrentSpectrum()->reduceArtifact);
    EXPECT_EQ(Now().caption, ViewController::spectrumCaption);
    views.SetRecipe(Band(300));
    EXPECT_NE(views.CurrentSpectrum(), nullptr) << "the first one is kept too";
}

// ---- which picture the View items choose

enum class Picture : std::uint8_t { result, preview, original, spectrum };

// One choice of View items and the picture that must win, given that both the preview and the
// spectrum are at hand.
struct ItemsCase {
    const char* name;
    ViewItems items;
    Picture shown;
};

// GoogleTest finds this through the argument's namespace and prints the case by its name instead
// of by its bytes.
void PrintTo(const ItemsCase& c, std::ostream* os) { *os << c.name; }

// Adds only the parameter interface, because the fixture already derives from the test class and a
// second such base would be ambiguous.
class ItemsChoose : public ViewControllerTest, public ::testing::WithParamInterface<ItemsCase> { };

TEST_P(ItemsChoose, ThePicture)
{
    LoadWithIntensity(source);
    // Both pictures are made before the items under test are set, so the outcome depends on the
    // items alone and not on what has arrived.
    views.SetItems({.livePreview = true, .spectrum = true});
    views.RequestSpectrum();
    ASSERT_TRUE(PreviewArrives(Band(300)));
    ASSERT_TRUE(PumpUntil([&] { return views.CurrentSpectrum() != nullptr; }));

    views.SetItems(GetParam().items);
    const ShownPicture shown = Now();
    switch (GetParam().shown) {
    case Picture::result:
        EXPECT_EQ(shown.image, result);
        EXPECT_TRUE(shown.caption.isEmpty());
        break;
    case Picture::preview:
        EXPECT_EQ(shown.image, ExpectedPreview(Band(300)));
        EXPECT_EQ(shown.caption, ViewController::previewCaption);
        break;
    case Picture::original:
        EXPECT_EQ(shown.image, source);
        EXPECT_EQ(shown.caption, ViewController::originalCaption);
        break;
    case Picture::spectrum:
        EXPECT_EQ(shown.image, ExpectedSpectrum(*views.CurrentSpectrum(), Band(300)));
        EXPECT_EQ(shown.caption, ViewController::spectrumCaption);
        break;
    }
    // Hover text goes with the spectrum and a layout size with the preview; each must be absent
    // from the other pictures.
    EXPECT_EQ(static_cast<bool>(shown.hoverText), GetParam().shown == Picture::spectrum);
    EXPECT_EQ(shown.logicalSize.isValid(), GetParam().shown == Picture::preview);
}

// The cases fix the order: the spectrum goes over the original, the original over the preview, and
// the preview over the result.
INSTANTIATE_TEST_SUITE_P(
    Table, ItemsChoose,
    ::testing::Values(ItemsCase{"None", {}, Picture::result},
                      ItemsCase{"LivePreview", {.livePreview = true}, Picture::preview},
                      ItemsCase{"ShowOriginal", {.showOriginal = true}, Picture::original},
                      ItemsCase{"OriginalOverPreview", {.livePreview = true, .showOriginal = true}, Picture::original},
                      ItemsCase{"Spectrum", {.spectrum = true}, Picture::spectrum},
                      ItemsCase{"SpectrumOverPreview", {.livePreview = true, .spectrum = true}, Picture::spectrum},
                      ItemsCase{"SpectrumOverOriginal", {.spectrum = true, .showOriginal = true}, Picture::spectrum}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what the filter takes out

// before - after + 128 in each channel, clipped, computed pixel by pixel.
QImage Difference(const QImage& before, const QImage& after)
{
    QImage d(before.size(), QImage::Format_RGB32);
    for (int y = 0; y < before.height(); ++y)
        for (int x = 0; x < before.width(); ++x) {
            const QColor b = before.pixelColor(x, y), a = after.pixelColor(x, y);
            auto c = [](int from, int to) { return std::clamp(from - to + 128, 0, 255); };
            d.setPixel(x, y, qRgb(c(b.red(), a.red()), c(b.green(), a.green()), c(b.blue(), a.blue())));
        }
    return d;
}

TEST_F(ViewControllerTest, ShowRemovedShowsWhatTheResultOrThePreviewTookOut)
{
    LoadWithIntensity(source);
    // A 32-bit format takes the colours set below as they are, whatever format the source has.
    result = source.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x)
            result.setPixel(x, y, qRgb(255, 0, x)); // clips both ways
    views.SetItems({.showRemoved = true});
    ShownPicture shown = Now();
    EXPECT_EQ(shown.caption, ViewController::removedCaption);
    EXPECT_EQ(shown.image, Difference(source, result));

    views.SetItems({.livePreview = true});
    ASSERT_TRUE(PreviewArrives(Band(300)));
    views.SetItems({.livePreview = true, .showRemoved = true});
    shown = Now();
    const int factor = PreviewFactor(source.size(), source.size().scaled(kPicture, Qt::KeepAspectRatio));
    // The preview has to be compared with the source reduced by the same factor; the full source
    // would have another size.
    const QImage before = factor == 1 ? source : MakePreviewSource(source, factor)->reduced;
    EXPECT_EQ(shown.caption, ViewController::removedCaption);
    EXPECT_EQ(shown.image, Difference(before, ExpectedPreview(Band(300))));
    // The difference from a preview is as small as the preview itself, so it too is laid out at
    // the source's size.
    EXPECT_EQ(shown.logicalSize, source.size());
    views.SetItems({.livePreview = true, .showOriginal = true, .showRemoved = true});
    EXPECT_EQ(Now().caption, ViewController::originalCaption) << "the original goes over it";
}

} // namespace

namespace {

// A 16-bit source with a wave of a third of a grey level on it, loaded with
// its 8-bit picture: the spectrum shows the wave, the preview is of the values.
TEST_F(ViewControllerTest, ADeeperSourcesSpectrumAndPreviewAreOfItsValues)
{
    auto deep = std::make_shared<Qel::Image::DeepImage>();
    deep->size = {640, 480};
    // The reference stays valid because no further plane is added, which could move the planes in
    // memory.
    Qel::Image::SimpleImage<float>& plane = deep->planes.emplace_back(deep->size);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            plane.At(x, y) =
                (float)(257.0 * (128.0 + std::cos(2 * M_PI * 40 * (x + 0.5) / 640) / 3.0) + 2570.0 * (y >= 240));
    source = Qel::Image::EightBitPicture(*deep);
    result = source.copy();
    // The deep values are passed along with their 8-bit picture; the intensity images that follow
    // are made from the 8-bit picture alone.
    views.Load(source, deep);
    views.SetIntensity(*Qel::Application::MakeIntensityImages(source));
    const Recipe recipe = Band(0, false, 0, 30);
    views.SetRecipe(recipe);
    views.SetItems({.livePreview = true, .spectrum = true});
    views.RequestSpectrum();
    ASSERT_TRUE(PumpUntil([&] { return views.CurrentSpectrum() != nullptr; }));
    const SpectrumView& view = *views.CurrentSpectrum();
    // The lines below count cells as orders, which holds only when a cell is a single order.
    ASSERT_EQ(view.bin, 1);
    // 40 cycles across 640 pixels on a grid of 1024: order 40 (its leak beside it).
    const int cx = view.transform.Width / 2, cy = view.transform.Height / 2;
    EXPECT_GT(view.magnitude.pixelColor(cx + 40, cy).value(), 200);
    // The strength is in grey levels of the 8-bit scale. The wave has a third of one, and the
    // bound of 0.2 leaves room for what leaks into the cells beside it.
    EXPECT_GT(view.amplitude[(std::size_t)cy * view.magnitude.width() + cx + 40], 0.2);

    views.RequestPreview(kPicture, 1.0);
    const int factor = PreviewFactor(source.size(), source.size().scaled(kPicture, Qt::KeepAspectRatio));
    const QImage expected = *RunPreview(*MakePreviewSource(source, factor, deep), recipe, nullptr);
    // Shows that the deep values make a visible difference to the preview, so the wait below
    // cannot succeed with one made from the 8-bit picture.
    ASSERT_NE(expected, *RunPreview(*MakePreviewSource(source, factor), recipe, nullptr));
    EXPECT_TRUE(PumpUntil([&] { return views.Preview() == expected; }));
}

} // namespace
