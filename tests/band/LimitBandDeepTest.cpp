// The band operation on samples deeper than 8 bits: against the plain
// reference in double, unrounded and unclipped; the image given back by the
// whole band at gain 100; and the factors shared with the 8-bit operation.

#include "band/BandFactor.h"
#include "band/HarmonicLimits.h"
#include "band/LimitBand.h"
#include "imaging_signal/FourierTransform.h"

#include <gtest/gtest.h>

#include "NoiseChannel.h"
#include "ReferenceBand.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

using namespace Qel::Application;
using BandTest::ExpectNearReference;
using BandTest::ReferenceBand;
using Qel::Common::Range;
using Qel::Image::SimpleImage;
using Qel::Image::SimpleImage8;
using Qel::Image::Size;
using Qel::SignalProcess::FourierTransform;

namespace {

// Picks the range DeepChannel draws from and also the bar a result is held to: a fixed distance
// for whole 16-bit levels, a share of the values' size for floating ones, whose rounding error
// grows with them.
enum class Samples { sixteen, floating };

// Whole levels of 0..65535, or values with fractions far outside 0..1 and
// 0..255, negative ones among them.
SimpleImage<float> DeepChannel(Size size, Samples samples, unsigned seed)
{
    SimpleImage<float> channel(size);
    // The fixed seed makes a failure repeatable. A whole level up to 65535 fits a float's 24 bits
    // exactly, so the sixteen-bit input brings no rounding of its own.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> wide(-1500.0, 7000.0);
    for (float& v : channel.Data())
        v = samples == Samples::sixteen ? (float)(rng() % 65536) : (float)wide(rng);
    return channel;
}

// The limits lower and upper are orders of the source's size, not the grid's. The gain is in
// percent: 0 removes the band, 100 would leave it, 250 makes it two and a half times as strong.
// Cases are filled by position, so the order of the fields matters to the table below.
struct DeepCase {
    const char* name;
    Samples samples;
    Size grid, source;
    int lower, upper;
    double gain;
    bool reduceArtifact;
    bool circle = true;
};

void PrintTo(const DeepCase& c, std::ostream* os) { *os << c.name; }

class DeepBand : public testing::TestWithParam<DeepCase> { };

// Well within the bar of a level of 65535: a rounding to whole levels would
// miss by up to half a level, a clip at 0 or 255 by far more.
TEST_P(DeepBand, MatchesThePlainBandInDoubleUnroundedAndUnclipped)
{
    const DeepCase& c = GetParam();
    const SimpleImage<float> input = DeepChannel(c.grid, c.samples, 11);
    const BandSettings settings{c.gain, c.reduceArtifact, c.circle, c.source.Width, c.source.Height};
    Range xRange, yRange;
    GetLimits(c.source.Width, c.source.Height, c.lower, c.upper, xRange, yRange);

    const auto fast = LimitBand(xRange, yRange, input, settings, nullptr);
    ASSERT_TRUE(fast.has_value());
    ASSERT_EQ(fast->PixelSize(), c.grid);
    const std::vector<double> reference = ReferenceBand(input, xRange, yRange, settings);
    // Both ends are looked at because a band that starts at order 0 takes the mean away and leaves
    // values on both sides of zero, where the lowest may be the farthest out.
    const double peak = std::max(std::abs(*std::min_element(reference.begin(), reference.end())),
                                 std::abs(*std::max_element(reference.begin(), reference.end())));
    // Floats just below 65536 lie 1/256, about 0.004, apart, so 0.05 leaves room for a dozen such
    // steps. For floating samples the bar follows the peak: a peak of 7000 allows 0.007.
    ExpectNearReference(*fast, reference, c.samples == Samples::sixteen ? 0.05 : 1e-6 * peak);
}

// Except in SixteenLowsRemoved the source is smaller than the grid, such as 500 x 250 on 512 x
// 256, so limits counted on the wrong size would show. A lower limit of 0 takes the constant into
// the band.
INSTANTIATE_TEST_SUITE_P(
    Bands, DeepBand,
    testing::Values(DeepCase{"Sixteen20To200", Samples::sixteen, {512, 256}, {500, 250}, 20, 200, 0, false},
                    DeepCase{"Sixteen20To200Mirrored", Samples::sixteen, {512, 256}, {500, 250}, 20, 200, 0, true},
                    DeepCase{"SixteenAmplifiedSquare", Samples::sixteen, {64, 32}, {60, 30}, 3, 20, 250, true, false},
                    DeepCase{"SixteenLowsRemoved", Samples::sixteen, {128, 64}, {128, 64}, 0, 10, 0, false},
                    DeepCase{"FloatLowsRemoved", Samples::floating, {128, 64}, {120, 64}, 0, 10, 0, false},
                    DeepCase{"FloatWeakenedMirrored", Samples::floating, {64, 128}, {50, 120}, 5, 70, 40, true},
                    DeepCase{"FloatOneByN", Samples::floating, {1, 16}, {1, 13}, 0, 5, 0, false},
                    DeepCase{"FloatAmplifiedSquare", Samples::floating, {32, 32}, {30, 26}, 2, 12, 500, false, false}),
    [](const testing::TestParamInfo<DeepCase>& info) { return std::string(info.param.name); });

struct KeepCase {
    const char* name;
    Samples samples;
    Size grid;
    bool reduceArtifact;
    bool circle;
};

void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

class WholeBandAtGainHundred : public testing::TestWithParam<KeepCase> { };

TEST_P(WholeBandAtGainHundred, GivesTheImageBack)
{
    const KeepCase& c = GetParam();
    const SimpleImage<float> input = DeepChannel(c.grid, c.samples, 5);
    const BandSettings settings{100.0, c.reduceArtifact, c.circle, c.grid.Width, c.grid.Height};
    // Asked with the same Reduce Artifact flag as the settings, so that the band runs up to the
    // top order of the transform in use. A maximum set too low would go unnoticed here, since at
    // gain 100 the orders outside the band are kept as well.
    const int maximum = HarmonicMaximum(c.grid, c.grid, c.reduceArtifact);
    Range xRange, yRange;
    GetLimits(c.grid.Width, c.grid.Height, 0, maximum, xRange, yRange);
    const auto out = LimitBand(xRange, yRange, input, settings, nullptr);
    ASSERT_TRUE(out.has_value());
    // Misses are counted and checked once, so a broken transform gives one failure and not one for
    // each of up to 2048 samples.
    int misses = 0;
    for (std::size_t i = 0; i < input.Data().size(); ++i) {
        const double in = input.Data()[i], got = out->Data()[i];
        // Relative to the sample itself, not to a peak: an input of -3 may move by 0.000003.
        const double allowed = c.samples == Samples::sixteen ? 1.0 : 1e-6 * std::abs(in);
        misses += std::abs(got - in) <= allowed ? 0 : 1;
    }
    EXPECT_EQ(misses, 0);
}

INSTANTIATE_TEST_SUITE_P(Images, WholeBandAtGainHundred,
                         testing::Values(KeepCase{"Sixteen", Samples::sixteen, {64, 32}, false, true},
                                         KeepCase{"SixteenMirroredSquare", Samples::sixteen, {32, 64}, true, false},
                                         KeepCase{"Float", Samples::floating, {64, 32}, false, true},
                                         KeepCase{"FloatMirrored", Samples::floating, {16, 16}, true, true}),
                         [](const testing::TestParamInfo<KeepCase>& info) { return std::string(info.param.name); });

// The float path takes the 8-bit path's factors: soft edges, notches, lines
// and the factor and workspace a run shares between its channels. On the
// bytes of an 8-bit channel, its values rounded are the 8-bit result (a
// value within float's reach of a half may round either way).
TEST(DeepBand, TakesTheFactorsOfTheEightBitBand)
{
    const Size grid{64, 32};
    for (const bool mirror : {false, true}) {
        BandSettings settings{.gainPercent = 30,
                              .reduceArtifact = mirror,
                              .sourceWidth = 60,
                              .sourceHeight = 30,
                              .edge = BandEdge::butterworth};
        settings.notches = {{.x = 7, .y = -3, .radius = 2}, {.x = -12, .y = 5, .radius = 1.5, .gainPercent = 250}};
        settings.lines = {{.axis = LineAxis::Vertical, .from = 10, .to = 30, .halfWidth = 1, .gainPercent = 20}};
        Range xRange, yRange;
        GetLimits(60, 30, 4, 25, xRange, yRange);
        // Built once for each mirror setting, after the notches and lines are in the settings it
        // is given. The workspace beside it lives over both seeds, so values left behind by the
        // first channel would show as misses in the second.
        const BandFactor factor(SpectrumSize(grid, settings), xRange, yRange, settings, true);
        Qel::SignalProcess::HalfSpectrum workspace;
        for (const unsigned seed : {1u, 2u}) {
            const SimpleImage8 bytes = NoiseChannel(grid, seed);
            SimpleImage<float> deep(grid);
            std::copy(bytes.Data().begin(), bytes.Data().end(), deep.Data().begin());
            const auto eight = LimitBand(xRange, yRange, bytes, settings, nullptr);
            const auto deeper = LimitBand(xRange, yRange, deep, settings, nullptr, nullptr, &workspace, &factor);
            ASSERT_TRUE(eight && deeper);
            int misses = 0;
            for (std::size_t i = 0; i < bytes.Data().size(); ++i) {
                const double v = deeper->Data()[i];
                const int rounded = FourierTransform::ToByte(v);
                // For v = 12.4996 this is 12.4996 - 12 - 0.5 = -0.0004, near a half; 12.3 is not.
                // The clamp denies the allowance to values outside 0..255: -3.5 gives 0 + 4 - 0.5
                // = 3.5, and the two bytes must then be equal.
                const bool nearHalf = std::abs(std::clamp(v, 0.0, 255.0) - std::floor(v) - 0.5) < 1e-3;
                if (rounded != eight->Data()[i] && !(nearHalf && std::abs(rounded - eight->Data()[i]) <= 1))
                    ++misses;
            }
            EXPECT_EQ(misses, 0) << "mirror " << mirror << ", seed " << seed;
        }
    }
}

} // namespace
