// The run of a source deeper than 8 bits: its pass's phases and result, the
// blanks in it, the 8-bit form's refusal of it, its memory need and its
// preparation from a recipe.

#include "run/MemoryCheck.h"
#include "run/PrepareRun.h"
#include "run/RunPass.h"

#include "band/HarmonicLimits.h"
#include "imaging/DeepFromEightBit.h"
#include "imaging_signal/FourierTransform.h"

#include <gtest/gtest.h>

#include "../band/ReferenceBand.h"
#include "NoiseChannel.h"
#include "NoiseImage.h"
#include "PumpUntil.h"
#include "RunWorker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>

using namespace Qel::Application;
using Qel::Image::DeepImage;
using Qel::Image::SampleDepth;
using Qel::Image::SimpleImage;
using Qel::Image::Size;
using Qel::SignalProcess::FourierTransform;
using RunTest::DeepWorker;
using RunTest::Phases;
using RunTest::Worker;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Colour planes of whole 16-bit levels, or of floating-point values far
// outside 0..1 and 0..255; an alpha plane of either's range.
DeepImage Source(Size size, int colourPlanes, bool alpha, SampleDepth depth, unsigned seed = 1)
{
    DeepImage deep;
    deep.depth = depth;
    deep.size = size;
    deep.hasAlpha = alpha;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> wide(-1500.0, 7000.0), unit(0.0, 1.0);
    for (int p = 0; p < colourPlanes + (alpha ? 1 : 0); ++p) {
        SimpleImage<float>& plane = deep.planes.emplace_back(size);
        const bool isAlpha = p == colourPlanes;
        for (float& v : plane.Data())
            v = depth == SampleDepth::sixteen ? (float)(rng() % 65536) : isAlpha ? (float)unit(rng) : (float)wide(rng);
    }
    Qel::Image::SetDisplayRange(deep);
    return deep;
}

RunParameters DeepParameters(std::shared_ptr<const DeepImage> source, double lower, double upper, double gain,
                             bool reduceArtifact)
{
    RunParameters p;
    p.lowerLimit = lower;
    p.upperLimit = upper;
    p.band = {gain, reduceArtifact, true, source->size.Width, source->size.Height};
    p.deep = std::move(source);
    return p;
}

const DeepImage& RunToTheEnd(DeepWorker& worker, const RunParameters& p)
{
    worker.Start(p);
    EXPECT_TRUE(PumpUntil([&] { return worker.completions == 1 || worker.errorCallbacks > 0; }));
    EXPECT_EQ(worker.errors, std::vector<std::string>{});
    EXPECT_FALSE(worker.Composed().eight);
    static const DeepImage none;
    return worker.Composed().deep ? *worker.Composed().deep : none;
}

bool SameFloats(const SimpleImage<float>& a, const SimpleImage<float>& b)
{
    return a.PixelSize() == b.PixelSize()
           && std::memcmp(a.Data().data(), b.Data().data(), a.Data().size() * sizeof(float)) == 0;
}

struct KeepCase {
    const char* name;
    SampleDepth depth;
    int colourPlanes;
    bool alpha;
    Size size;
    bool reduceArtifact;
};

void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

class DeepPass : public testing::TestWithParam<KeepCase> { };

// The whole band at gain 100 keeps every value: 16-bit ones within a level,
// floating-point ones within 1e-6 of themselves; blanks stay blank, alpha
// stays as it was, and the phases are those of an 8-bit pass.
TEST_P(DeepPass, KeepsEveryValueWithTheWholeBandAtGainHundred)
{
    const KeepCase& c = GetParam();
    auto source = std::make_shared<DeepImage>(Source(c.size, c.colourPlanes, c.alpha, c.depth));
    source->planes[0].At(1, 2) = kNaN;
    source->planes[c.colourPlanes - 1].At(c.size.Width - 1, 0) = kNaN;
    const Size grid = IntensityGrid(c.size);
    const int maximum = HarmonicMaximum(c.size, grid, c.reduceArtifact);
    DeepWorker worker;
    const DeepImage& result = RunToTheEnd(worker, DeepParameters(source, 0, maximum, 100, c.reduceArtifact));
    ASSERT_EQ(result.planes.size(), source->planes.size());
    EXPECT_EQ(result.depth, c.depth);
    EXPECT_EQ(result.size, c.size);

    const Size transform = c.reduceArtifact ? Size{2 * grid.Width, 2 * grid.Height} : grid;
    std::vector<std::string> expected;
    for (int p = 0; p < c.colourPlanes; ++p) {
        if (c.colourPlanes > 1)
            expected.push_back(std::string("channel ") + "rgb"[p]);
        expected.insert(expected.end(), {"forward", "counts", "inverse", "counts"});
    }
    expected.push_back("done");
    EXPECT_EQ(Phases(worker.log, FourierTransform::GetProgressGoalCount(transform)), expected);

    for (int p = 0; p < c.colourPlanes; ++p) {
        int misses = 0;
        for (std::size_t i = 0; i < result.planes[p].Data().size(); ++i) {
            const float in = source->planes[p].Data()[i], out = result.planes[p].Data()[i];
            if (std::isnan(in))
                misses += std::isnan(out) ? 0 : 1;
            else
                misses += std::abs(out - in) <= (c.depth == SampleDepth::sixteen ? 1.0 : 1e-6 * std::abs(in)) ? 0 : 1;
        }
        EXPECT_EQ(misses, 0) << "plane " << p;
    }
    if (c.alpha) {
        EXPECT_TRUE(SameFloats(result.planes.back(), source->planes.back()));
    }
}

// A run that takes its source's planes gives the result a shared source
// gives, value for value (blanks and alpha too), and leaves the source's
// planes empty: the result is written where they were.
TEST_P(DeepPass, ATakenSourceGivesTheSharedSourcesResultInItsOwnPlanes)
{
    const KeepCase& c = GetParam();
    auto shared = std::make_shared<DeepImage>(Source(c.size, c.colourPlanes, c.alpha, c.depth, 2));
    shared->planes[0].At(1, 2) = kNaN;
    auto taken = std::make_shared<DeepImage>(*shared);
    std::vector<const float*> places;
    for (const auto& plane : taken->planes)
        places.push_back(plane.Data().data());

    DeepWorker sharedWorker, takingWorker;
    const DeepImage& expected = RunToTheEnd(sharedWorker, DeepParameters(shared, 3, 20, 0, c.reduceArtifact));
    RunParameters p = DeepParameters(taken, 3, 20, 0, c.reduceArtifact);
    p.takenDeep = taken;
    const DeepImage& result = RunToTheEnd(takingWorker, p);
    ASSERT_EQ(result.planes.size(), expected.planes.size());
    for (std::size_t i = 0; i < result.planes.size(); ++i) {
        EXPECT_TRUE(SameFloats(result.planes[i], expected.planes[i])) << "plane " << i;
        EXPECT_EQ(result.planes[i].Data().data(), places[i]) << "plane " << i;
        EXPECT_TRUE(taken->planes[i].Data().empty()) << "plane " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, DeepPass,
    testing::Values(KeepCase{"GreySixteen", SampleDepth::sixteen, 1, false, {60, 40}, false},
                    KeepCase{"ColourSixteenMirrored", SampleDepth::sixteen, 3, false, {33, 17}, true},
                    KeepCase{"ColourWithAlphaSixteen", SampleDepth::sixteen, 3, true, {64, 32}, false},
                    KeepCase{"GreyWithAlphaFloat", SampleDepth::floating, 1, true, {50, 31}, true},
                    KeepCase{"ColourFloat", SampleDepth::floating, 3, false, {40, 64}, false}),
    [](const testing::TestParamInfo<KeepCase>& info) { return std::string(info.param.name); });

// A real band on a 16-bit colour image whose sides are powers of two (its
// grid is the image itself): each plane within a level of the plain band in
// double, and well within it, for a rounding would miss by half a level.
TEST(DeepPass, ARealBandIsThePlainBandInDoubleOnEachPlane)
{
    const Size size{512, 256};
    const auto source = std::make_shared<const DeepImage>(Source(size, 3, false, SampleDepth::sixteen, 4));
    for (const bool mirror : {false, true}) {
        DeepWorker worker;
        const RunParameters p = DeepParameters(source, 20, 200, 0, mirror);
        const DeepImage& result = RunToTheEnd(worker, p);
        ASSERT_EQ(result.planes.size(), 3u);
        Qel::Common::Range x, y;
        GetLimits(size.Width, size.Height, 20, 200, x, y);
        for (int c = 0; c < 3; ++c)
            BandTest::ExpectNearReference(result.planes[c], BandTest::ReferenceBand(source->planes[c], x, y, p.band),
                                          0.05);
    }
}

// A blank takes the mean of its channel in the transform and nothing else:
// its neighbours come out as those of the image with the mean in its place.
TEST(DeepPass, BlanksDoNotSpoilTheirNeighbours)
{
    const Size size{64, 32};
    DeepImage withBlanks = Source(size, 1, false, SampleDepth::floating, 8);
    const std::vector<std::pair<int, int>> blanks = {{0, 0}, {10, 5}, {11, 5}, {63, 31}};
    for (auto [x, y] : blanks)
        withBlanks.planes[0].At(x, y) = kNaN;
    double sum = 0.0;
    for (float v : withBlanks.planes[0].Data())
        sum += std::isnan(v) ? 0.0 : v;
    DeepImage filled = withBlanks;
    for (auto [x, y] : blanks)
        filled.planes[0].At(x, y) = (float)(sum / (size.Width * size.Height - (int)blanks.size()));

    DeepWorker blank, mean;
    const DeepImage& a = RunToTheEnd(blank, DeepParameters(std::make_shared<DeepImage>(withBlanks), 3, 20, 0, true));
    const DeepImage& b = RunToTheEnd(mean, DeepParameters(std::make_shared<DeepImage>(filled), 3, 20, 0, true));
    ASSERT_FALSE(a.planes.empty());
    ASSERT_FALSE(b.planes.empty());
    int misses = 0, blankOut = 0;
    for (int y = 0; y < size.Height; ++y)
        for (int x = 0; x < size.Width; ++x) {
            const float va = a.planes[0].At(x, y), vb = b.planes[0].At(x, y);
            if (std::isnan(withBlanks.planes[0].At(x, y)))
                blankOut += std::isnan(va) ? 1 : 0;
            else
                misses += std::isfinite(va) && std::abs(va - vb) <= 1e-5 * std::max(1.0f, std::abs(vb)) ? 0 : 1;
        }
    EXPECT_EQ(blankOut, (int)blanks.size()) << "each blank is blank again";
    EXPECT_EQ(misses, 0);
}

TEST(DeepPass, TheEightBitFormRefusesADeepSource)
{
    Worker worker;
    worker.Start(
        DeepParameters(std::make_shared<DeepImage>(Source({16, 16}, 1, false, SampleDepth::sixteen)), 0, 5, 0, false));
    ASSERT_TRUE(PumpUntil([&] { return worker.errorCallbacks == 1; }));
    ASSERT_EQ(worker.errors.size(), 1u);
    EXPECT_NE(worker.errors[0].find("deeper than 8 bits"), std::string::npos) << worker.errors[0];
    EXPECT_EQ(worker.completions, 0);
    EXPECT_FALSE(worker.Composed());
}

// The deep form takes an 8-bit source as the 8-bit form does, and leaves no
// deep result of an earlier pass beside it.
TEST(DeepPass, AnEightBitSourceComposesAsInTheEightBitForm)
{
    RunParameters p;
    p.lowerLimit = 2;
    p.upperLimit = 10;
    p.band = {0.0, true, true, 40, 30};
    p.images.r = std::make_shared<const Qel::Image::SimpleImage8>(NoiseChannel({64, 32}, 1));
    p.images.g = std::make_shared<const Qel::Image::SimpleImage8>(NoiseChannel({64, 32}, 2));
    p.images.b = std::make_shared<const Qel::Image::SimpleImage8>(NoiseChannel({64, 32}, 3));
    Worker eight;
    eight.Start(p);
    ASSERT_TRUE(PumpUntil([&] { return eight.completions == 1; }));
    DeepWorker both;
    both.Composed().deep = Source({4, 4}, 1, false, SampleDepth::sixteen);
    both.Start(p);
    ASSERT_TRUE(PumpUntil([&] { return both.completions == 1; }));
    EXPECT_EQ(both.log, eight.log);
    ASSERT_TRUE(eight.Composed() && both.Composed().eight);
    EXPECT_TRUE(both.Composed().eight->pixels == eight.Composed()->pixels);
    EXPECT_FALSE(both.Composed().deep);
}

TEST(DeepPass, AStopEndsThePassAndTheNextRunsNormally)
{
    DeepWorker worker;
    const auto big = std::make_shared<const DeepImage>(Source({1000, 1000}, 3, false, SampleDepth::sixteen));
    bool stopped = false;
    std::size_t logAtStop = 0;
    worker.onCount = [&] {
        if (!stopped) {
            worker.Thread().Stop();
            stopped = true;
            logAtStop = worker.log.size();
        }
    };
    worker.Start(DeepParameters(big, 0, 100, 0, true));
    ASSERT_TRUE(PumpUntil([&] { return stopped; }));
    worker.onCount = nullptr;
    const DeepImage& result = RunToTheEnd(
        worker, DeepParameters(std::make_shared<const DeepImage>(Source({32, 32}, 3, false, SampleDepth::floating)), 0,
                               10, 0, false));
    ASSERT_GT(worker.log.size(), logAtStop);
    EXPECT_EQ(worker.log[logAtStop], "channel r") << "nothing of the stopped pass after the stop";
    EXPECT_EQ(std::count(worker.log.begin(), worker.log.end(), "done"), 1);
    EXPECT_EQ(result.size, (Size{32, 32}));
}

// ------------------------------------------------ memory

// A source of that shape, its planes left empty: the need reads its size and planes only.
RunParameters Shape(Size size, int planes, bool alpha, bool reduceArtifact)
{
    auto deep = std::make_shared<DeepImage>();
    deep->size = size;
    deep->hasAlpha = alpha;
    deep->planes.resize((std::size_t)planes);
    RunParameters p;
    p.band = {0, reduceArtifact, true, size.Width, size.Height};
    p.deep = std::move(deep);
    return p;
}

// Beside the result's planes, one channel's float grid with the transform's
// needs; a plane more for alpha.
TEST(DeepMemory, CountsEveryPlaneOfTheResultAndOneChannelsFloatGrid)
{
    for (const bool reduceArtifact : {false, true}) {
        const Size grid{4096, 4096};
        const Size transform = reduceArtifact ? Size{8192, 8192} : grid;
        const std::uint64_t image = 4000ull * 3000;
        const std::uint64_t transforming = 4ull * 4096 * 4096 + Qel::SignalProcess::HalfSpectrum::BytesFor(transform)
                                           + FourierTransform::WorkingBytes(transform);
        const std::uint64_t colour = RunMemoryNeed(Shape({4000, 3000}, 3, false, reduceArtifact));
        EXPECT_EQ(colour, 3 * 4 * image + transforming) << reduceArtifact;
        EXPECT_EQ(RunMemoryNeed(Shape({4000, 3000}, 4, true, reduceArtifact)), colour + 4 * image) << reduceArtifact;
        // A taken source's planes hold the result.
        RunParameters taking = Shape({4000, 3000}, 4, true, reduceArtifact);
        taking.takenDeep = std::const_pointer_cast<DeepImage>(taking.deep);
        EXPECT_EQ(RunMemoryNeed(taking), transforming) << reduceArtifact;
    }
}

// 12000 x 9000 RGB: the 8-bit run fits in 4 GiB, the 16-bit one, with its
// float grid and result, does not, and says so with both sizes.
TEST(DeepMemory, RefusesADeepImageThatCannotFitWhereItsEightBitFormFits)
{
    const auto fourGiB = [] { return std::optional<std::uint64_t>(4ull << 30); };
    RunParameters eight;
    eight.band = {0, false, true, 12000, 9000};
    eight.images.r = std::make_shared<const Qel::Image::SimpleImage8>(Size{16384, 16384}, Qel::Image::uninitialised);
    eight.images.g = eight.images.b = eight.images.r;
    EXPECT_EQ(CheckRunMemory(eight, fourGiB), std::nullopt);

    const RunParameters deep = Shape({12000, 9000}, 3, false, false);
    const auto refused = CheckRunMemory(deep, fourGiB);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("Not enough memory for this run: it needs "), std::string::npos) << *refused;
    EXPECT_NE(refused->find("4.0 GiB is available"), std::string::npos) << *refused;
    EXPECT_EQ(CheckRunMemory(deep, [] { return std::optional<std::uint64_t>(8ull << 30); }), std::nullopt);
}

// ------------------------------------------------ preparation

TEST(DeepPrepare, TakesTheLimitsOfAnImageOfItsSizeAndSharesTheSource)
{
    for (const int planes : {1, 3}) {
        const auto source = std::make_shared<const DeepImage>(Source({60, 40}, planes, false, SampleDepth::sixteen));
        const PreparedRun run = PrepareRun(source, {.upperLimit = 300}, LimitPolicy::clamp);
        ASSERT_TRUE(run.parameters);
        EXPECT_EQ(run.harmonicMaximum, 57) << "as of the 8-bit image of 60 x 40";
        EXPECT_EQ(run.parameters->lowerLimit, 20);
        EXPECT_EQ(run.parameters->upperLimit, 57);
        EXPECT_EQ(run.changes.size(), 1u);
        EXPECT_EQ(run.grid, (Size{64, 64}));
        EXPECT_EQ(run.mono, planes == 1);
        EXPECT_EQ(run.parameters->deep, source);
        EXPECT_FALSE(run.parameters->images.mono || run.parameters->images.r);
        EXPECT_EQ(run.parameters->band.sourceWidth, 60);
    }
    EXPECT_THROW((void)PrepareRun(std::make_shared<const DeepImage>(), {}, LimitPolicy::clamp),
                 Qel::Common::QelException);
}

TEST(DeepPrepare, RefusesARunThatWouldNotFitInTheMemory)
{
    try {
        (void)PrepareRun(std::make_shared<const DeepImage>(Source({60, 40}, 3, true, SampleDepth::floating)), {},
                         LimitPolicy::clamp, [] { return std::optional<std::uint64_t>(1024); });
        FAIL() << "the run was prepared";
    } catch (const Qel::Common::QelException& e) {
        EXPECT_NE(e.Message().find("Not enough memory"), std::string::npos) << e.Message();
    }
}

// A wave of 12 cycles across and 5 down on noise: the deep image made of it
// shows the spikes its 8-bit image shows, at either depth.
TEST(DeepPrepare, DetectsTheSpikesItsEightBitPictureShows)
{
    QImage image = NoiseImage(128, 96, 3);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const int wave = (int)std::lround(
                90 * std::cos(2 * std::numbers::pi * (12.0 * x / image.width() + 5.0 * y / image.height())));
            const QRgb p = image.pixel(x, y);
            image.setPixel(x, y,
                           qRgb(std::clamp(qRed(p) / 4 + 128 + wave, 0, 255),
                                std::clamp(qGreen(p) / 4 + 100 + wave, 0, 255),
                                std::clamp(qBlue(p) / 4 + 110 + wave, 0, 255)));
        }
    const auto images = MakeIntensityImages(image);
    ASSERT_TRUE(images);
    const std::vector<Notch> eight = DetectedNotches(*images, 12);
    ASSERT_FALSE(eight.empty());
    // The 8-bit mean of the channels is rounded, the deeper one is not: the
    // same spikes, placed within a small part of an order.
    for (const SampleDepth depth : {SampleDepth::sixteen, SampleDepth::floating}) {
        const std::vector<Notch> deep = DetectedNotches(DeepFromEightBit(image, depth), 12);
        ASSERT_EQ(deep.size(), eight.size());
        for (std::size_t i = 0; i < deep.size(); ++i) {
            EXPECT_NEAR(deep[i].x, eight[i].x, 0.1);
            EXPECT_NEAR(deep[i].y, eight[i].y, 0.1);
        }
    }
}

// A wave of a third of a grey level on an even ground vanishes in the 8-bit
// picture's rounding; the deeper image's own values keep it.
TEST(DeepPrepare, DetectsAPatternFainterThanOneGreyLevel)
{
    DeepImage source;
    source.size = {128, 128};
    SimpleImage<float> plane(source.size);
    std::mt19937 random(5);
    std::normal_distribution<double> noise(0.0, 10.0);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            plane.At(x, y) =
                (float)std::round(116 * 257 + noise(random)
                                  + 257.0 / 3.0 * std::cos(2 * std::numbers::pi * (40.0 * x + 24.0 * y) / 128.0));
    source.planes.push_back(std::move(plane));
    Qel::Image::SetDisplayRange(source);
    const std::vector<Notch> found = DetectedNotches(source, 12);
    const bool atTheWave = std::any_of(found.begin(), found.end(), [](const Notch& n) {
        return (std::abs(n.x - 40) < 1 && std::abs(n.y - 24) < 1) || (std::abs(n.x + 40) < 1 && std::abs(n.y + 24) < 1);
    });
    EXPECT_TRUE(atTheWave) << found.size() << " notches";
}

} // namespace
