// The band's soft edges: each profile against its formula, their values at
// the limits, the band operation with them, and what they do to a step edge.

#include "band/BandFactor.h"
#include "band/HarmonicLimits.h"
#include "imaging_signal/FourierTransform.h"

#include <gtest/gtest.h>

#include "NoiseChannel.h"
#include "ReferenceBand.h"

#include <algorithm>
#include <cmath>
#include <string>

using namespace Qel::Application;
using BandTest::ExpectMatchesReference;
using BandTest::ReferenceBand;
using Qel::Common::Range;
using Qel::Image::SimpleImage8;
using Qel::Image::Size;
using Qel::SignalProcess::FourierTransform;

namespace {

// The harmonic maximum of a source on its own grid, as a run takes it.
int Maximum(Size source, bool reduceArtifact)
{
    const Size grid{(int)FourierTransform::RoundUpToNearest2Pow(source.Width),
                    (int)FourierTransform::RoundUpToNearest2Pow(source.Height)};
    return HarmonicMaximum(source, grid, reduceArtifact);
}

// band(r) as the edges are defined: no high-pass for L = 0, no low-pass
// where lowPass is false.
double Formula(BandEdge edge, int n, double r, double L, double U, bool lowPass)
{
    double high = 1.0, low = 1.0;
    if (edge == BandEdge::gaussian) {
        if (L > 0)
            high = 1.0 - std::exp(-r * r / (2 * L * L));
        if (lowPass)
            low = std::exp(-r * r / (2 * U * U));
    } else {
        if (L > 0)
            high = 1.0 / (1.0 + std::pow(L / r, 2 * n));
        if (lowPass)
            low = 1.0 / (1.0 + std::pow(r / U, 2 * n));
    }
    return high * low;
}

// A band on a source, on the source's own grid (doubled with Reduce Artifact).
struct Band {
    Size source;
    double lower, upper; // as entered; upper < 0: the source's harmonic maximum
    bool reduceArtifact = false;
    BandEdge edge = BandEdge::gaussian;
    int order = 2;
    double gain = 300;

    BandSettings Settings() const { return {gain, reduceArtifact, true, source.Width, source.Height, edge, order}; }
    Size Grid() const
    {
        return {(int)FourierTransform::RoundUpToNearest2Pow(source.Width),
                (int)FourierTransform::RoundUpToNearest2Pow(source.Height)};
    }
    Size Spectrum() const { return SpectrumSize(Grid(), Settings()); }
    void Limits(Range& x, Range& y) const
    {
        GetLimits(source.Width, source.Height, lower, upper < 0 ? Maximum(source, reduceArtifact) : upper, x, y);
    }
    BandFactor Factor() const
    {
        Range x, y;
        Limits(x, y);
        return BandFactor(Spectrum(), x, y, Settings());
    }
    // The formula's share of group (x, y), its radius and range as the band compares them.
    double Expected(int x, int y) const
    {
        Range xr, yr;
        Limits(xr, yr);
        const BandSelection selection(Spectrum(), xr, yr, Settings());
        const Range limits = selection.MeasuredRange();
        return Formula(edge, order, selection.Radius(x, y), limits.Lower(), limits.Upper(), upper >= 0);
    }
};

struct ProfileCase {
    const char* name;
    Band band;
    int x, y; // the group
};

void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

class Profile : public testing::TestWithParam<ProfileCase> { };

TEST_P(Profile, GivesItsFormulasShareAndFactor)
{
    const ProfileCase& c = GetParam();
    const BandFactor factor = c.band.Factor();
    ASSERT_FALSE(factor.Hard());
    const double share = c.band.Expected(c.x, c.y);
    EXPECT_NEAR(factor.Share(c.x, c.y), share, 1e-12);
    const double gain = c.band.gain / 100.0;
    EXPECT_NEAR(factor.Factor(c.x, c.y), gain * share + (1.0 - share), 1e-12);
    double row[3];
    factor.Factors(c.x, 1, c.y, row);
    EXPECT_EQ(row[0], factor.Factor(c.x, c.y));
}

constexpr BandEdge kGauss = BandEdge::gaussian, kButter = BandEdge::butterworth;
const Size kSquare{256, 256};

INSTANTIATE_TEST_SUITE_P(Cells, Profile,
                         testing::Values(
                             // A square source: the radius is the plain distance in orders.
                             ProfileCase{"GaussCentre", {kSquare, 10, 40}, 0, 0},
                             ProfileCase{"GaussInside", {kSquare, 10, 40}, 14, 9},
                             ProfileCase{"GaussBeyondUpper", {kSquare, 10, 40}, 60, 33},
                             ProfileCase{"GaussNoHighPassAtCentre", {kSquare, 0, 40}, 0, 0},
                             ProfileCase{"GaussNoLowPassAtCorner", {kSquare, 10, -1}, 127, 127},
                             ProfileCase{"ButterCentre", {kSquare, 10, 40, false, kButter}, 0, 0},
                             ProfileCase{"ButterInside", {kSquare, 10, 40, false, kButter}, 14, 9},
                             ProfileCase{"ButterFirstOrder", {kSquare, 10, 40, false, kButter, 1}, 25, 3},
                             ProfileCase{"ButterTenthOrderNearUpper", {kSquare, 10, 40, false, kButter, 10}, 39, 5},
                             ProfileCase{"ButterTenthOrderNearLower", {kSquare, 10, 40, false, kButter, 10}, 9, 3},
                             ProfileCase{"ButterNoHighPassAtCentre", {kSquare, 0, 40, false, kButter, 3}, 0, 0},
                             ProfileCase{"ButterNoLowPassAtCorner", {kSquare, 10, -1, false, kButter, 4}, 127, 127},
                             // Wide on a wide grid: rows scaled by the aspect, measured in columns.
                             ProfileCase{"GaussWide", {{300, 200}, 5, 60}, 20, 10},
                             ProfileCase{"ButterWide", {{300, 200}, 5, 60, false, kButter, 3}, 4, 2},
                             // Tall: columns scaled, measured in rows.
                             ProfileCase{"GaussTall", {{50, 200}, 12, 120}, 3, 30},
                             ProfileCase{"ButterTall", {{50, 200}, 12, 120, false, kButter, 5}, 10, 7},
                             // Not square on a square grid: the limits scaled to the shorter side.
                             ProfileCase{"GaussNonSquareOnSquare", {{300, 260}, 20, 300}, 150, 40},
                             ProfileCase{"ButterNonSquareOnSquare", {{300, 260}, 20, 300, false, kButter, 2}, 17, 16},
                             // Reduce Artifact: the doubled grid's orders.
                             ProfileCase{"GaussReduced", {{60, 30}, 6, 50, true}, 10, 5},
                             ProfileCase{"ButterReduced", {{60, 30}, 6, 50, true, kButter, 6}, 45, 12}),
                         [](const testing::TestParamInfo<ProfileCase>& info) { return std::string(info.param.name); });

// On a square source the group (d, 0) lies at radius d.
TEST(SoftEdge, EachFactorIsHalfOrEToTheMinusHalfAtItsOwnLimit)
{
    for (int order = kButterworthOrders.Lower(); order <= kButterworthOrders.Upper(); ++order) {
        const Band lowPass{kSquare, 0, 40, false, kButter, order}, highPass{kSquare, 40, -1, false, kButter, order};
        EXPECT_DOUBLE_EQ(lowPass.Factor().Share(40, 0), 0.5) << order;
        EXPECT_DOUBLE_EQ(highPass.Factor().Share(40, 0), 0.5) << order;
    }
    EXPECT_NEAR((Band{kSquare, 0, 40}.Factor().Share(40, 0)), std::exp(-0.5), 1e-15);
    EXPECT_NEAR((Band{kSquare, 40, -1}.Factor().Share(40, 0)), 1.0 - std::exp(-0.5), 1e-15);
}

TEST(SoftEdge, LowerZeroHasNoHighPassAndTheMaximumNoLowPass)
{
    for (const BandEdge edge : {kGauss, kButter})
        for (const bool reduceArtifact : {false, true}) {
            const Band whole{{60, 30}, 0, -1, reduceArtifact, edge};
            const BandFactor factor = whole.Factor();
            const Size s = whole.Spectrum();
            for (int y = 0; y < s.Height / 2; ++y)
                for (int x = 0; x < s.Width / 2; ++x)
                    ASSERT_EQ(factor.Share(x, y), 1.0) << x << ", " << y;

            // So the whole band with a soft edge is the whole band with a hard one.
            const SimpleImage8 input = NoiseChannel(whole.Grid(), 11);
            Range xr, yr;
            whole.Limits(xr, yr);
            BandSettings hard = whole.Settings();
            hard.edge = BandEdge::hard;
            const auto soft = LimitBand(xr, yr, input, whole.Settings(), nullptr);
            const auto sharp = LimitBand(xr, yr, input, hard, nullptr);
            ASSERT_TRUE(soft && sharp);
            EXPECT_EQ(soft->Data(), sharp->Data());

            // A lower limit above 0 removes order 0 from the band; an upper
            // limit below the maximum takes from the corner.
            EXPECT_EQ((Band{{60, 30}, 1, -1, reduceArtifact, edge}.Factor().Share(0, 0)), 0.0);
            const int maximum = Maximum({60, 30}, reduceArtifact);
            EXPECT_LT((Band{{60, 30}, 0, maximum - 1.0, reduceArtifact, edge}.Factor().Share(s.Width / 2 - 1,
                                                                                             s.Height / 2 - 1)),
                      1.0);
        }
}

TEST(SoftEdge, TheSquareShapeKeepsTheHardEdge)
{
    BandSettings settings = Band{kSquare, 10, 40}.Settings();
    settings.circle = false;
    const BandFactor factor({256, 256}, {10, 40}, {10, 40}, settings);
    EXPECT_TRUE(factor.Hard());
    EXPECT_EQ(factor.Share(20, 20), 1.0);
    EXPECT_EQ(factor.Share(5, 20), 0.0);
}

struct OperationCase {
    const char* name;
    Band band;
};

void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.name; }

class SoftBand : public testing::TestWithParam<OperationCase> { };

// Every position takes its group's factor, the twin of the mirror included.
TEST_P(SoftBand, MatchesThePlainBandWithTheFormulasFactors)
{
    const Band& band = GetParam().band;
    const SimpleImage8 input = NoiseChannel(band.Grid(), 5);
    Range xr, yr;
    band.Limits(xr, yr);
    const auto fast = LimitBand(xr, yr, input, band.Settings(), nullptr);
    ASSERT_TRUE(fast);
    const double gain = band.gain / 100.0;
    ExpectMatchesReference(*fast, ReferenceBand(input, xr, yr, band.Settings(), [&](int x, int y) {
        const double share = band.Expected(x, y);
        return gain * share + (1.0 - share);
    }));
}

INSTANTIATE_TEST_SUITE_P(Shapes, SoftBand,
                         testing::Values(OperationCase{"GaussSquare", {{16, 16}, 2, 6, false, kGauss, 2, 0}},
                                         OperationCase{"GaussWideReduced", {{60, 13}, 4, 20, true, kGauss, 2, 500}},
                                         OperationCase{"GaussTallLowPass", {{7, 30}, 3, -1, false, kGauss, 2, 0}},
                                         OperationCase{"ButterSquareReduced", {{9, 9}, 3, 11, true, kButter, 2, 0}},
                                         OperationCase{"ButterWide", {{120, 50}, 6, 90, false, kButter, 7, 250}},
                                         OperationCase{"ButterHighPassOnly", {{50, 120}, 0, 20, true, kButter, 1, 30}},
                                         OperationCase{"ButterTwoByN", {{2, 16}, 0, 3, false, kButter, 3, 0}}),
                         [](const testing::TestParamInfo<OperationCase>& info) {
                             return std::string(info.param.name);
                         });

struct StepCase {
    const char* name;
    BandEdge edge;
    int order;
    double least, most; // the overshoot, in percent of the step
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class StepEdge : public testing::TestWithParam<StepCase> { };

// A low-pass (the band from order 16 up, removed) of a vertical step from 64
// to 192: how far the result rises above the step's top or falls below its
// foot, in percent of the step.
TEST_P(StepEdge, OvershootsAsItsEdgeSays)
{
    const StepCase& c = GetParam();
    for (const bool reduceArtifact : {false, true}) {
        const Band band{{256, 64}, 16, -1, reduceArtifact, c.edge, c.order, 0};
        SimpleImage8 step(band.Grid());
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 256; ++x)
                step.At(x, y) = x < 128 ? 64 : 192;
        Range xr, yr;
        band.Limits(xr, yr);
        const auto out = LimitBand(xr, yr, step, band.Settings(), nullptr);
        ASSERT_TRUE(out);
        const auto [low, high] = std::minmax_element(out->Data().begin(), out->Data().end());
        const double overshoot = 100.0 * std::max(*high - 192, 64 - *low) / 128.0;
        RecordProperty(reduceArtifact ? "overshoot_reduced" : "overshoot", std::to_string(overshoot));
        EXPECT_GE(overshoot, c.least) << "reduce artifact " << reduceArtifact;
        EXPECT_LE(overshoot, c.most) << "reduce artifact " << reduceArtifact;
    }
}

INSTANTIATE_TEST_SUITE_P(Edges, StepEdge,
                         testing::Values(StepCase{"Hard", BandEdge::hard, 2, 7.0, 11.0},
                                         StepCase{"Gaussian", kGauss, 2, 0.0, 1.0},
                                         StepCase{"ButterworthSecondOrder", kButter, 2, 1.5, 5.0}),
                         [](const testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

} // namespace
