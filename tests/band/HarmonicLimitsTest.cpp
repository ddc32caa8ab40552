#include "band/HarmonicLimits.h"

#include <gtest/gtest.h>

using namespace Qel::Application;
using Qel::Common::Range;

namespace {

struct MaximumCase {
    int side;
    int maximum;
};

void PrintTo(const MaximumCase& c, std::ostream* os) { *os << "side " << c.side; }

class HarmonicMaximumBySide : public testing::TestWithParam<MaximumCase> {};

TEST_P(HarmonicMaximumBySide, MatchesTheTable)
{
    const MaximumCase c = GetParam();
    EXPECT_EQ(HarmonicMaximum({c.side, c.side}, false), c.maximum);
    EXPECT_EQ(HarmonicMaximum({c.side, 1}, false), c.maximum) << "the longer side decides";
    EXPECT_EQ(HarmonicMaximum({1, c.side}, false), c.maximum);
}

INSTANTIATE_TEST_SUITE_P(Table, HarmonicMaximumBySide,
                         testing::Values(MaximumCase{1, -1}, MaximumCase{2, 1}, MaximumCase{4, 2}, MaximumCase{8, 5},
                                         MaximumCase{16, 11}, MaximumCase{32, 22}, MaximumCase{64, 45},
                                         MaximumCase{128, 90}, MaximumCase{256, 181}, MaximumCase{512, 362}));

TEST(HarmonicMaximum, ReduceArtifactDoublesTheGrid)
{
    EXPECT_EQ(HarmonicMaximum({256, 256}, true), 362);
    EXPECT_EQ(HarmonicMaximum({512, 256}, false), 362);
    EXPECT_EQ(HarmonicMaximum({512, 256}, true), 724);
    EXPECT_EQ(HarmonicMaximum({1, 1}, true), 1);
}

struct LimitsCase {
    const char* name;
    int width, height;
    double lower, upper;
    Range x, y;
};

void PrintTo(const LimitsCase& c, std::ostream* os) { *os << c.name; }

class GetLimitsCases : public testing::TestWithParam<LimitsCase> {};

TEST_P(GetLimitsCases, ScalesTheShorterSide)
{
    const LimitsCase& c = GetParam();
    Range x(-9, -9), y(-9, -9);
    GetLimits(c.width, c.height, c.lower, c.upper, x, y);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetLimitsCases,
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
