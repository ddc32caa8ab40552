/*
 * Tests the largest harmonic limit a user may need and the conversion of a harmonic band into one
 * range per axis. The maximum is compared with a table, with a closed formula for square grids,
 * and with what BandSelection really selects on the grid that GridOf derives from the source. A
 * last check of the maximum sends noise channels through LimitBand and expects nothing to remain.
 * GetLimits, which the coverage checks depend on, has its own table of rounding cases.
 */
#include "band/HarmonicLimits.h"
#include "band/LimitBand.h"

#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "NoiseChannel.h"

using namespace Qel::Application;
using Qel::Common::Range;
using Qel::Image::Size;

namespace {

// The side serves as both source and grid, so the values stay powers of two.
struct MaximumCase {
    int side;
    int maximum;
};

void PrintTo(const MaximumCase& c, std::ostream* os) { *os << "side " << c.side; }

class HarmonicMaximumBySide : public testing::TestWithParam<MaximumCase> { };

TEST_P(HarmonicMaximumBySide, MatchesTheTable)
{
    const MaximumCase c = GetParam();
    EXPECT_EQ(HarmonicMaximum({c.side, c.side}, {c.side, c.side}, false), c.maximum);
    EXPECT_EQ(HarmonicMaximum({c.side, 1}, {c.side, 1}, false), c.maximum) << "the longer side decides";
    EXPECT_EQ(HarmonicMaximum({1, c.side}, {1, c.side}, false), c.maximum);
}

INSTANTIATE_TEST_SUITE_P(Table, HarmonicMaximumBySide,
                         testing::Values(MaximumCase{1, -1}, MaximumCase{2, 1}, MaximumCase{4, 2}, MaximumCase{8, 5},
                                         MaximumCase{16, 11}, MaximumCase{32, 22}, MaximumCase{64, 45},
                                         MaximumCase{128, 90}, MaximumCase{256, 181}, MaximumCase{512, 362}));

TEST(HarmonicMaximum, ReduceArtifactDoublesTheGrid)
{
    // Doubling turns 256 into 512, whose table value is 362. For a 300x200 source the 512x256 grid
    // decides, not the source: 362, or 724 once doubled to 1024.
    EXPECT_EQ(HarmonicMaximum({256, 256}, {256, 256}, true), 362);
    EXPECT_EQ(HarmonicMaximum({300, 200}, {512, 256}, false), 362);
    EXPECT_EQ(HarmonicMaximum({300, 200}, {512, 256}, true), 724);
    EXPECT_EQ(HarmonicMaximum({1, 1}, {1, 1}, true), 1);
}

// The maximum of a square grid of side m, written from its definition.
int SquareGridFormula(long long m)
{
    // The halving is an integer division. Side 8 gives 4 * 1.414 - 1 = 4.66, rounded up to 5; side
    // 1 gives 0 - 1 = -1, as in the table.
    const double v = std::sqrt(2.0) * (double)(m / 2) - 1.0;
    return (int)std::ceil(v);
}

// Rounds each side up to a power of two by itself: 300x200 becomes 512x256, while 256 stays. Both
// sides must be positive.
Size GridOf(Size source)
{
    return {(int)std::bit_ceil((unsigned)source.Width), (int)std::bit_ceil((unsigned)source.Height)};
}

// Whether the band 0..upper on this source selects every mirror group of the
// transform, in the given shape.
bool BandHoldsEveryGroup(Size source, bool mirror, int upper, bool circle)
{
    Size t = GridOf(source);
    if (mirror)
        t = {2 * t.Width, 2 * t.Height};
    Range x, y;
    // The limits follow the proportions of the source, whereas the groups checked below belong to
    // the grid, whose proportions can differ.
    GetLimits(source.Width, source.Height, 0, upper, x, y);
    const BandSelection selection(t, x, y, BandSettings{0, mirror, circle, source.Width, source.Height});
    // Half of each side is enough, as a group stands for its mirrored positions too. A transform
    // side of 1 has no groups, and the answer is then true for any `upper`.
    for (int gy = 0; gy < t.Height / 2; ++gy)
        for (int gx = 0; gx < t.Width / 2; ++gx)
            if (!selection.Selected(gx, gy))
                return false;
    return true;
}

struct CoverCase {
    int width, height;
    bool squareGridSuffices; // the square-grid value already reaches every position
};

void PrintTo(const CoverCase& c, std::ostream* os) { *os << c.width << "x" << c.height; }

class MaximumReachesEveryPosition : public testing::TestWithParam<CoverCase> { };

TEST_P(MaximumReachesEveryPosition, AndIsTheSmallestThatDoes)
{
    const CoverCase c = GetParam();
    const Size source{c.width, c.height};
    for (bool mirror : {false, true}) {
        SCOPED_TRACE(mirror ? "with Reduce Artifact" : "without Reduce Artifact");
        Size t = GridOf(source);
        if (mirror)
            t = {2 * t.Width, 2 * t.Height};
        const int squareGrid = SquareGridFormula(std::max(t.Width, t.Height));
        const int maximum = HarmonicMaximum(source, GridOf(source), mirror);
        for (bool circle : {true, false})
            EXPECT_TRUE(BandHoldsEveryGroup(source, mirror, maximum, circle)) << (circle ? "Circle" : "Square");
        if (c.squareGridSuffices) {
            EXPECT_EQ(maximum, squareGrid);
        } else {
            EXPECT_GT(maximum, squareGrid);
            // One less must already miss a group, which shows that the maximum is not merely large
            // enough.
            EXPECT_FALSE(BandHoldsEveryGroup(source, mirror, maximum - 1, true)) << "smallest that reaches";
        }
    }
}

// The square-grid value suffices when the source is no flatter than its grid. 300x200 has ratio
// 0.67 against 0.5 for 512x256; 451x300 has 0.67 against 1 for 512x512, so its shorter axis falls
// short and needs a higher limit.
INSTANTIATE_TEST_SUITE_P(
    Sizes, MaximumReachesEveryPosition,
    testing::Values(CoverCase{256, 256, true}, CoverCase{300, 300, true}, CoverCase{300, 200, true},
                    CoverCase{200, 300, true}, CoverCase{1920, 1080, false}, CoverCase{1080, 1920, false},
                    CoverCase{451, 300, false}, CoverCase{300, 260, false}, CoverCase{4000, 3000, false},
                    CoverCase{512, 384, false}, CoverCase{1, 64, true}, CoverCase{64, 1, true}, CoverCase{3, 1, true},
                    CoverCase{1000, 40, false}, CoverCase{40, 1000, false}, CoverCase{1024, 64, true}),
    [](const auto& info) { return std::to_string(info.param.width) + "x" + std::to_string(info.param.height); });

// The whole chain on real transforms: gain 0 over 0..maximum leaves nothing.
TEST(HarmonicMaximum, BandUpToItRemovesEveryCoefficient)
{
    // All three sources are flatter than their square grids, so they need more than the
    // square-grid value.
    for (Size source : {Size{451, 300}, Size{300, 260}, Size{120, 68}}) {
        for (bool mirror : {false, true}) {
            const Size grid = GridOf(source);
            const Qel::Image::SimpleImage8 channel = NoiseChannel(grid, 5);
            Range x, y;
            GetLimits(source.Width, source.Height, 0, HarmonicMaximum(source, grid, mirror), x, y);
            const auto out =
                LimitBand(x, y, channel, BandSettings{0, mirror, true, source.Width, source.Height}, nullptr);
            ASSERT_TRUE(out);
            // Pixels are unsigned, so a largest value of 0 means all are 0. The band starts at 0
            // and so takes the mean brightness away too.
            int largest = 0;
            for (auto v : out->Data())
                largest = std::max<int>(largest, v);
            EXPECT_EQ(largest, 0) << source.Width << "x" << source.Height << (mirror ? " mirrored" : "");
        }
    }
}

struct LimitsCase {
    const char* name;
    int width, height;
    double lower, upper;
    Range x, y;
};

void PrintTo(const LimitsCase& c, std::ostream* os) { *os << c.name; }

class GetLimitsCases : public testing::TestWithParam<LimitsCase> { };

TEST_P(GetLimitsCases, ScalesTheShorterSide)
{
    const LimitsCase& c = GetParam();
    // No case expects -9, so a range that GetLimits left unwritten would show.
    Range x(-9, -9), y(-9, -9);
    GetLimits(c.width, c.height, c.lower, c.upper, x, y);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
}

INSTANTIATE_TEST_SUITE_P(Cases, GetLimitsCases,
                         testing::Values(LimitsCase{"WideHalvesGoToEven", 200, 100, 1, 5, {1, 5}, {0, 2}},
                                         LimitsCase{"WideHalvesUp", 200, 100, 3, 7, {3, 7}, {2, 4}},
                                         LimitsCase{"WideElevenRoundsInDoubles", 200, 100, 1, 11, {1, 11}, {0, 5}},
                                         LimitsCase{"Tall", 100, 200, 1, 5, {0, 2}, {1, 5}},
                                         LimitsCase{"SquareAsEntered", 64, 64, 3, 9, {3, 9}, {3, 9}},
                                         LimitsCase{"ZerosStayZero", 300, 7, 0, 0, {0, 0}, {0, 0}},
                                         LimitsCase{"ZeroLowerOnScaledAxis", 100, 300, 0, 30, {0, 10}, {0, 30}},
                                         LimitsCase{"FractionsTruncate", 64, 64, 12.7, 20.9, {12, 20}, {12, 20}}),
                         [](const testing::TestParamInfo<LimitsCase>& info) { return std::string(info.param.name); });

} // namespace
