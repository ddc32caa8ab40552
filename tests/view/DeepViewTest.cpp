// The spectrum and the preview of a source deeper than 8 bits: made of its
// own values on the screen's scale, not of its 8-bit picture.

#include "band/BandFactor.h"
#include "band/HarmonicLimits.h"
#include "common/Cells.h"
#include "imaging/Composition.h"
#include "imaging/IntensityImages.h"
#include "imaging_signal/DeepImage.h"
#include "run/Recipe.h"
#include "view/Preview.h"
#include "view/ScreenLevels.h"
#include "view/Spectrum.h"
#include "view/SpectrumDetail.h"

#include "Photographs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <cmath>
#include <memory>
#include <numbers>
#include <ostream>
#include <string>

using namespace Qel::View;
using Qel::Cells;
using Qel::Image::DeepImage;
using Qel::Image::SampleDepth;
using Qel::Image::SimpleImage;
using Qel::Image::Size;

namespace {

// A deeper image of w x h whose colour planes hold `level(c, x, y)` on the
// screen's scale: 16 bits as level * 257, floating point with the display
// range low..high.
template <typename Level>
DeepImage DeepOfLevels(int w, int h, int planes, SampleDepth depth, float low, float high, Level level)
{
    DeepImage deep;
    deep.depth = depth;
    deep.size = {w, h};
    deep.displayLow = depth == SampleDepth::sixteen ? 0.0f : low;
    deep.displayHigh = depth == SampleDepth::sixteen ? 65535.0f : high;
    const double unit = depth == SampleDepth::sixteen ? 257.0 : ((double)high - low) / 255.0;
    const double base = depth == SampleDepth::sixteen ? 0.0 : low;
    for (int c = 0; c < planes; ++c) {
        SimpleImage<float>& plane = deep.planes.emplace_back(Size{w, h});
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                plane.At(x, y) = (float)(base + unit * level(c, x, y));
    }
    return deep;
}

struct FaintCase {
    const char* name;
    SampleDepth depth;
    int planes;
    float low, high; // the display range of a floating-point image
    bool reduceArtifact;
};

void PrintTo(const FaintCase& c, std::ostream* os) { *os << c.name; }

class FaintWave : public ::testing::TestWithParam<FaintCase> { };

// A vertical-stripe wave of a third of a grey level, 8 cycles across, on an
// even ground of level 128 (symmetric about the mirror, so that with Reduce
// Artifact it stands at 16 orders). Its 8-bit picture is the even ground
// alone; the spectrum of the values shows the wave as a spike at its orders
// and twin, of its strength, in the whole and in a zoomed part.
TEST_P(FaintWave, ShowsAsASpikeOfItsStrength)
{
    const FaintCase& c = GetParam();
    const int w = 64, h = 32;
    const DeepImage deep = DeepOfLevels(w, h, c.planes, c.depth, c.low, c.high, [](int, int x, int) {
        return 128.0 + std::cos(2 * std::numbers::pi * 8 * (x + 0.5) / w) / 3.0;
    });
    const QImage picture = Qel::Image::EightBitPicture(deep);
    ASSERT_FALSE(picture.isNull());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            ASSERT_EQ(qGreen(picture.pixel(x, y)), 128) << "the 8-bit picture holds no wave";

    const int order = c.reduceArtifact ? 16 : 8;
    const std::optional<SpectrumView> view = MakeSpectrum(deep, c.reduceArtifact, 1024, nullptr);
    ASSERT_TRUE(view);
    ASSERT_EQ(view->bin, 1);
    const int cx = view->transform.Width / 2, cy = view->transform.Height / 2;
    const int cw = view->magnitude.width();
    for (const int sign : {1, -1}) {
        EXPECT_EQ(view->magnitude.pixelColor(cx + sign * order, cy).value(), 255);
        EXPECT_NEAR(view->amplitude[(std::size_t)cy * cw + cx + sign * order], 1.0 / 3.0, 0.01);
    }
    int others = 0;
    for (int y = 0; y < view->magnitude.height(); ++y)
        for (int x = 0; x < cw; ++x)
            if (y != cy || (x != cx && std::abs(x - cx) != order))
                others = std::max(others, view->magnitude.pixelColor(x, y).value());
    EXPECT_LT(others, 64) << "nothing else stands out";

    // What the 8-bit picture's spectrum shows: no spike.
    const std::optional<SpectrumView> eight =
        MakeSpectrum(*Qel::Application::MakeIntensityImages(picture), c.reduceArtifact, 1024, nullptr);
    ASSERT_TRUE(eight);
    EXPECT_LT(eight->amplitude[(std::size_t)cy * cw + cx + order], 0.01);

    // Zoomed in on a binned whole, the part shows the spike at its order.
    const std::optional<SpectrumView> binned = MakeSpectrum(deep, c.reduceArtifact, 8, nullptr);
    ASSERT_TRUE(binned && binned->bin > 1);
    const std::optional<FineSpectrum> fine = MakeFineSpectrum(deep, *binned, nullptr);
    ASSERT_TRUE(fine);
    const SpectrumView part = SpectrumPart(*fine, 1, QRect(0, 0, view->transform.Width, view->transform.Height));
    EXPECT_NEAR(part.amplitude[(std::size_t)cy * cw + cx + order], 1.0 / 3.0, 0.01);
    EXPECT_EQ(part.magnitude.pixelColor(cx + order, cy).value(), 255);
}

INSTANTIATE_TEST_SUITE_P(Table, FaintWave,
                         ::testing::Values(FaintCase{"grey16", SampleDepth::sixteen, 1, 0, 0, false},
                                           FaintCase{"colour16_reduced", SampleDepth::sixteen, 3, 0, 0, true},
                                           FaintCase{"floatUnit", SampleDepth::floating, 1, 0.0f, 1.0f, false},
                                           FaintCase{"floatOffset_reduced", SampleDepth::floating, 3, 5000.0f, 7550.0f,
                                                     true},
                                           FaintCase{"floatOffset", SampleDepth::floating, 1, -1.28f, 1.27f, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the screen's levels, row by row

struct RowsCase {
    const char* name;
    int w, h;
    SampleDepth depth;
    bool blanks; // a block of NaN, infinities and a huge value; the last plane all NaN
    bool reordered; // the columns asked for in the cosine transform's order
};

void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }

// A colour image of levels round mid-grey, with the blanks of `c`.
DeepImage RowsImage(const RowsCase& c)
{
    DeepImage deep = DeepOfLevels(c.w, c.h, 3, c.depth, -3.5f, 1e4f, [](int plane, int x, int y) {
        return 128.0 + 60.0 * std::sin(0.31 * x + 0.77 * y + plane) + 0.37 * std::cos(1.3 * x * y);
    });
    if (!c.blanks)
        return deep;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (int y = c.h / 3; y < 2 * c.h / 3; ++y)
        for (int x = c.w / 4; x < c.w / 2; ++x)
            deep.planes[0].At(x, y) = nan;
    deep.planes[1].At(0, 0) = inf;
    deep.planes[1].At(c.w - 1, c.h - 1) = -inf;
    deep.planes[1].At(c.w / 2, 1) = nan;
    deep.planes[1].At(1, c.h / 2) = 3e38f;
    for (float& v : deep.planes[2].Data())
        v = nan;
    return deep;
}

class ScreenRowsOf : public ::testing::TestWithParam<RowsCase> { };

// Each row read straight from a plane is, bit for bit, the row of
// MakeDeepIntensityImage's grid on the screen's scale (centre sampling,
// samples that are not finite at the channel's mean on the grid, 0 for a
// plane of none), in the order of the columns asked for.
TEST_P(ScreenRowsOf, AreTheIntensityImagesLevels)
{
    const RowsCase& c = GetParam();
    const DeepImage deep = RowsImage(c);
    const ScreenLine line(deep);
    const Size grid = Qel::Application::IntensityGrid(deep.size);
    std::vector<int> columns;
    for (int x = 0; c.reordered && x < grid.Width; ++x)
        columns.push_back(x < (grid.Width + 1) / 2 ? 2 * x : 2 * (grid.Width - 1 - x) + 1);
    for (int plane = 0; plane < 3; ++plane) {
        const std::optional<SimpleImage<float>> image = Qel::Application::MakeDeepIntensityImage(deep, plane);
        ASSERT_TRUE(image);
        // SpanOf's word on the plane's blanks spares ScreenRows its own look.
        const ScreenSpan span = SpanOf(deep);
        ASSERT_EQ(span.blanks, std::vector<bool>(3, c.blanks));
        const ScreenRows rows(deep, plane, columns, span.blanks[Cells(plane)]);
        ASSERT_TRUE(rows.Valid());
        ASSERT_EQ(rows.PixelSize(), grid);
        std::vector<float> got(Cells(grid.Width));
        for (int y = 0; y < grid.Height; ++y) {
            rows.Row(y, got.data());
            for (int i = 0; i < grid.Width; ++i) {
                const int x = c.reordered ? columns[Cells(i)] : i;
                const float want = (float)std::clamp(line(image->At(x, y)), -kLevelReach, kLevelReach);
                ASSERT_EQ(std::memcmp(&got[Cells(i)], &want, sizeof want), 0)
                    << "plane " << plane << " at grid (" << x << ", " << y << "): " << got[Cells(i)] << " for " << want;
            }
        }
    }
    EXPECT_FALSE(ScreenRows(deep, 3, columns).Valid()) << "no fourth colour plane";
    double peak = 255.0;
    for (int plane = 0; plane < 3; ++plane)
        for (const float v : deep.planes[Cells(plane)].Data())
            if (std::isfinite(v))
                peak = std::max(peak, std::abs(line(v)));
    EXPECT_EQ(SpanOf(deep).peak, std::min(peak, kLevelReach));
    for (int plane = 0; plane < 3; ++plane) {
        const ScreenRows looked(deep, plane, columns), told(deep, plane, columns, c.blanks);
        std::vector<float> a(Cells(grid.Width)), b(Cells(grid.Width));
        for (int y = 0; y < grid.Height; ++y) {
            looked.Row(y, a.data());
            told.Row(y, b.data());
            ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0)
                << "plane " << plane << " row " << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ScreenRowsOf,
                         ::testing::Values(RowsCase{"odd16", 37, 23, SampleDepth::sixteen, false, false},
                                           RowsCase{"oddFloatBlanks", 37, 23, SampleDepth::floating, true, false},
                                           RowsCase{"oddFloatBlanksReordered", 37, 23, SampleDepth::floating, true,
                                                    true},
                                           RowsCase{"even16BlanksReordered", 64, 16, SampleDepth::sixteen, true, true},
                                           RowsCase{"wideFloat", 130, 5, SampleDepth::floating, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class BlankSpectrum : public ::testing::TestWithParam<bool> { };

// The spectrum and the zoom's fine spectrum of an image with blanks, odd in
// size, are those of its intensity grid itself (blanks at their channel's
// mean there) taken as an image: the grid as MakeDeepIntensityImage makes it.
TEST_P(BlankSpectrum, IsThatOfTheIntensityGrid)
{
    const bool reduceArtifact = GetParam();
    const DeepImage deep = RowsImage({"", 45, 27, SampleDepth::floating, true, false});
    DeepImage onGrid = deep;
    onGrid.size = Qel::Application::IntensityGrid(deep.size);
    onGrid.planes.clear();
    for (int plane = 0; plane < 3; ++plane)
        onGrid.planes.push_back(*Qel::Application::MakeDeepIntensityImage(deep, plane));
    for (const int maxSide : {1024, 16}) {
        const std::optional<SpectrumView> a = MakeSpectrum(deep, reduceArtifact, maxSide, nullptr);
        const std::optional<SpectrumView> b = MakeSpectrum(onGrid, reduceArtifact, maxSide, nullptr);
        ASSERT_TRUE(a && b);
        // A sample of 3e38 is held within reach: every cell's strength stays a number.
        EXPECT_TRUE(
            std::all_of(a->amplitude.begin(), a->amplitude.end(), [](float v) { return std::isfinite(v) && v >= 0; }));
        EXPECT_EQ(a->bin, b->bin);
        EXPECT_EQ(a->magnitude, b->magnitude);
        EXPECT_EQ(a->amplitude, b->amplitude);
        if (a->bin > 1) {
            const std::optional<FineSpectrum> fa = MakeFineSpectrum(deep, *a, nullptr);
            const std::optional<FineSpectrum> fb = MakeFineSpectrum(onGrid, *b, nullptr);
            ASSERT_TRUE(fa && fb);
            EXPECT_EQ(fa->level, fb->level);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BlankSpectrum, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "reduced" : "plain"); });

// ---- the preview

struct PreviewCase {
    const char* name;
    SampleDepth depth;
    bool colour;
    double lower, upper, gain;
    bool reduceArtifact;
    int factor;
};

// The full run of `recipe` on `deep` (its channels' float band and
// composition), shown as the picture shows it.
QImage RunShown(const DeepImage& deep, const Qel::Application::Recipe& recipe)
{
    const int w = deep.size.Width, h = deep.size.Height;
    const Qel::Application::BandSettings band = Qel::Application::BandSettingsOf(recipe, w, h);
    Qel::Common::Range x, y;
    Qel::Application::GetLimits(w, h, *recipe.lowerLimit, *recipe.upperLimit, x, y);
    std::optional<DeepImage> result;
    EXPECT_EQ(Qel::Application::BeginDeepResult(deep, result), std::nullopt);
    for (int c = 0; c < deep.ColourPlanes(); ++c) {
        std::optional<SimpleImage<float>> image = Qel::Application::MakeDeepIntensityImage(deep, c);
        const std::optional<SimpleImage<float>> out =
            Qel::Application::LimitBand(x, y, std::move(*image), band, nullptr);
        EXPECT_EQ(Qel::Application::ComposeDeepChannel(*out, c, deep, *result), std::nullopt);
    }
    return Qel::Image::EightBitPicture(*result);
}

double MeanAbsolute(const QImage& a, const QImage& b, double* psnr)
{
    const QImage ca = a.convertToFormat(QImage::Format_RGB32), cb = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0.0, squares = 0.0;
    long long n = 0;
    for (int y = 0; y < ca.height(); ++y)
        for (int x = 0; x < ca.width(); ++x)
            for (int k = 0; k < 3; ++k, ++n) {
                const double d = (double)ca.constScanLine(y)[4 * x + k] - cb.constScanLine(y)[4 * x + k];
                sum += std::abs(d);
                squares += d * d;
            }
    *psnr = squares > 0 ? 10.0 * std::log10(255.0 * 255.0 * (double)n / squares) : 99.0;
    return sum / (double)n;
}

void PrintTo(const PreviewCase& c, std::ostream* os) { *os << c.name << " by " << c.factor; }

// The preview reduced by `factor` against the run's result within the
// faithfulness bounds, both reduced once more so that a box's edge counts
// little.
void ExpectFaithful(const QImage& run, const QImage& preview, int factor)
{
    double psnr = 0.0;
    const double meanAbsolute = MeanAbsolute(BoxReduce(run, 2 * factor), BoxReduce(preview, 2), &psnr);
    testing::Test::RecordProperty("mean_abs_shown", std::to_string(meanAbsolute));
    testing::Test::RecordProperty("psnr_shown", std::to_string(psnr));
    EXPECT_LE(meanAbsolute, 2.0);
    EXPECT_GE(psnr, 35.0);
}

// A 640 x 480 photograph at a third of its contrast round mid-grey, as a
// deeper image with a display range round 0 (so that value 0 is level 128),
// plus `grain` of a level (a wave) in each sample.
DeepImage DeepPhotograph(bool colour, SampleDepth depth, double grain)
{
    const QImage photo = ViewTest::Photograph(640, 480, true);
    return DeepOfLevels(photo.width(), photo.height(), colour ? 3 : 1, depth, -1.28f, 1.27f,
                        [&](int plane, int x, int y) {
                            const QRgb p = photo.pixel(x, y);
                            const int v = !colour ? qGray(p) : plane == 0 ? qRed(p) : plane == 1 ? qGreen(p) : qBlue(p);
                            return 128.0 + (v - 128) / 3.0 + grain * std::sin(0.9 * x + 1.3 * y);
                        });
}

// The recipe of a band from `lower` to `upper` (the maximum when negative)
// at `gain` %, its orders doubled with Reduce Artifact as the dock doubles them.
Qel::Application::Recipe BandRecipe(const DeepImage& deep, double lower, double upper, double gain, bool reduceArtifact)
{
    const int maximum = Qel::Application::HarmonicMaximum({deep.size.Width, deep.size.Height},
                                                          Qel::Application::IntensityGrid(deep.size), reduceArtifact);
    const double scale = reduceArtifact ? 2.0 : 1.0;
    return {.lowerLimit = lower * scale,
            .upperLimit = upper < 0 ? maximum : upper * scale,
            .gainPercent = gain,
            .reduceArtifact = reduceArtifact};
}

class DeepPreview : public ::testing::TestWithParam<PreviewCase> { };

// A photograph at a third of its contrast round mid-grey, 16-bit or
// floating point with a display range round 0 (so that value 0 is level
// 128), with a fraction of a level of its own in each sample. The preview
// of a band from order 0, at gains that remove, halve and triple the mean
// brightness, agrees with the run's result as the picture shows it: the
// same at factor 1, within the faithfulness bounds above.
TEST_P(DeepPreview, AgreesWithTheRunsResultAsShown)
{
    const PreviewCase& c = GetParam();
    const auto deep = std::make_shared<const DeepImage>(DeepPhotograph(c.colour, c.depth, 0.37));
    const int w = deep->size.Width, h = deep->size.Height;
    const QImage picture = Qel::Image::EightBitPicture(*deep);
    const Qel::Application::Recipe recipe = BandRecipe(*deep, c.lower, c.upper, c.gain, c.reduceArtifact);

    const std::optional<PreviewSource> source = MakePreviewSource(picture, c.factor, deep);
    ASSERT_TRUE(source);
    const std::optional<QImage> preview = RunPreview(*source, recipe, nullptr);
    ASSERT_TRUE(preview);
    ASSERT_EQ(preview->size(), QSize((w + c.factor - 1) / c.factor, (h + c.factor - 1) / c.factor));
    ASSERT_EQ(preview->format(), picture.format());
    const QImage run = RunShown(*deep, recipe);
    if (c.factor == 1) {
        EXPECT_EQ(*preview, run) << "at factor 1 the preview is the run";
        return;
    }
    ExpectFaithful(run, *preview, c.factor);
}

std::vector<PreviewCase> PreviewCases()
{
    std::vector<PreviewCase> cases;
    const struct {
        const char* name;
        double lower, upper, gain;
    } bands[] = {{"highpass", 0, 8, 0},     {"lowHalved", 0, 8, 50}, {"lowTripled", 0, 8, 300},
                 {"wideHalved", 0, 60, 50}, {"middle", 20, 120, 0},  {"lowpass", 20, -1, 0}};
    for (const auto& band : bands)
        for (const SampleDepth depth : {SampleDepth::floating, SampleDepth::sixteen})
            for (const bool reduceArtifact : {false, true})
                for (const int factor : {1, 2, 4, 8}) {
                    const bool colour = factor != 4;
                    if (depth == SampleDepth::sixteen && (band.lower > 0 || factor == 8))
                        continue; // its display has no offset: a few cases suffice
                    cases.push_back(
                        {band.name, depth, colour, band.lower, band.upper, band.gain, reduceArtifact, factor});
                }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, DeepPreview, ::testing::ValuesIn(PreviewCases()), [](const auto& info) {
    const PreviewCase& c = info.param;
    return std::string(c.name) + (c.depth == SampleDepth::sixteen ? "_16" : "_float") + (c.colour ? "_colour" : "_grey")
           + (c.reduceArtifact ? "_reduced" : "") + "_by" + std::to_string(c.factor);
});

struct BlankPreviewCase {
    const char* name;
    bool colour; // the block blank in the green plane alone, another in all three
    double lower, upper, gain;
    bool reduceArtifact;
    int factor;
};

void PrintTo(const BlankPreviewCase& c, std::ostream* os) { *os << c.name << " by " << c.factor; }

class BlankPreview : public ::testing::TestWithParam<BlankPreviewCase> { };

// A floating-point photograph with blocks of NaN, their edges off the boxes'
// edges. The reduced preview shows a box of blanks as the run's result shows
// them at full size, byte for byte, and a box partly blank as its blanks and
// the rest mixed, near the box-reduced result; the picture as a whole stays
// within the faithfulness bounds.
TEST_P(BlankPreview, ShowsBlanksAsTheRunsResult)
{
    const BlankPreviewCase& c = GetParam();
    DeepImage deepSource = DeepPhotograph(c.colour, SampleDepth::floating, 0.0);
    const int w = deepSource.size.Width, h = deepSource.size.Height;
    struct Block {
        int x0, y0, x1, y1, plane; // plane -1: every plane
    };
    const std::vector<Block> blocks = {{101, 83, 301, 243, -1}, {413, 301, 597, 455, c.colour ? 1 : -1}};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Block& b : blocks)
        for (int plane = 0; plane < deepSource.ColourPlanes(); ++plane)
            if (b.plane < 0 || b.plane == plane)
                for (int y = b.y0; y < b.y1; ++y)
                    for (int x = b.x0; x < b.x1; ++x)
                        deepSource.planes[Cells(plane)].At(x, y) = nan;
    const auto deep = std::make_shared<const DeepImage>(deepSource);
    const QImage picture = Qel::Image::EightBitPicture(*deep);
    const Qel::Application::Recipe recipe = BandRecipe(*deep, c.lower, c.upper, c.gain, c.reduceArtifact);
    const std::optional<PreviewSource> source = MakePreviewSource(picture, c.factor, deep);
    ASSERT_TRUE(source);
    const std::optional<QImage> preview = RunPreview(*source, recipe, nullptr);
    ASSERT_TRUE(preview);
    const QImage run = RunShown(*deep, recipe);
    const QImage reducedRun = BoxReduce(run, c.factor);
    ASSERT_EQ(preview->size(), reducedRun.size());
    const int f = c.factor, bytes = c.colour ? 4 : 1;
    int whole = 0, partial = 0;
    double partialDifference = 0.0;
    for (int ry = 0; ry < preview->height(); ++ry)
        for (int rx = 0; rx < preview->width(); ++rx)
            for (int k = 0; k < (c.colour ? 3 : 1); ++k) {
                const int plane = c.colour ? 2 - k : 0; // bytes blue, green, red
                int blank = 0, count = 0;
                for (int y = ry * f; y < std::min(h, ry * f + f); ++y)
                    for (int x = rx * f; x < std::min(w, rx * f + f); ++x, ++count)
                        blank += !std::isfinite(deep->planes[Cells(plane)].At(x, y));
                const int shown = preview->constScanLine(ry)[bytes * rx + k];
                if (blank == count) {
                    ++whole;
                    ASSERT_EQ(shown, run.constScanLine(ry * f)[bytes * rx * f + k])
                        << "box (" << rx << ", " << ry << ") byte " << k;
                } else if (blank > 0) {
                    ++partial;
                    partialDifference += std::abs(shown - reducedRun.constScanLine(ry)[bytes * rx + k]);
                }
            }
    ASSERT_GT(whole, 0);
    ASSERT_GT(partial, 0);
    RecordProperty("mean_abs_partly_blank", std::to_string(partialDifference / partial));
    EXPECT_LE(partialDifference / partial, 4.0) << "boxes partly blank, mean absolute difference";
    ExpectFaithful(run, *preview, c.factor);
}

std::vector<BlankPreviewCase> BlankPreviewCases()
{
    std::vector<BlankPreviewCase> cases;
    const struct {
        const char* name;
        double lower, upper, gain;
    } bands[] = {{"lowHalved", 0, 8, 50}, {"middle", 20, 120, 0}};
    for (const auto& band : bands)
        for (const bool colour : {false, true})
            for (const int factor : {2, 4, 8})
                cases.push_back({band.name, colour, band.lower, band.upper, band.gain, factor == 4, factor});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, BlankPreview, ::testing::ValuesIn(BlankPreviewCases()), [](const auto& info) {
    const BlankPreviewCase& c = info.param;
    return std::string(c.name) + (c.colour ? "_colour" : "_grey") + (c.reduceArtifact ? "_reduced" : "") + "_by"
           + std::to_string(c.factor);
});

} // namespace
