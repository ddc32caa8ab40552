/*
 * Checks, in parameterised GoogleTest suites, that ranges count both their ends as inside and that
 * a map between two integer ranges picks the middle of each source cell. A case struct travels
 * from the instantiation's table through GetParam into the test body, which builds fresh objects,
 * so cases share no state. IntToIntMap takes the target range X first and the source range F
 * second, and ThickFToX turns an index of F into one of X. Exact values, bounds and order, the
 * round trip and the refusal of empty ranges are tested separately.
 */
#include "libs/common/IntToIntMap.h"
#include "libs/common/QelException.h"
#include "libs/common/Range.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

using Qel::Common::IntToIntMap;
using Qel::Common::QelException;
using Qel::Common::Range;
using Qel::Common::RangeD;

namespace {

struct ContainsCase {
    int lower, upper, value;
    bool expected;
};

// GoogleTest finds this overload through the namespace of its argument and uses it to show the
// parameter in messages.
void PrintTo(const ContainsCase& c, std::ostream* os)
{
    *os << c.lower << " to " << c.upper << (c.expected ? " holds " : " lacks ") << c.value;
}

class RangeContainsTest : public testing::TestWithParam<ContainsCase> { };

TEST_P(RangeContainsTest, HoldsBothEnds)
{
    const auto& c = GetParam();
    const Range r(c.lower, c.upper);
    // The bounds must come back as given even when reversed: 5 to 4 stays an empty range and is
    // not swapped.
    EXPECT_EQ(r.Lower(), c.lower);
    EXPECT_EQ(r.Upper(), c.upper);
    EXPECT_EQ(r.Contains(c.value), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RangeContainsTest,
                         testing::Values(ContainsCase{0, 10, 0, true}, ContainsCase{0, 10, 10, true},
                                         ContainsCase{0, 10, 5, true}, ContainsCase{0, 10, -1, false},
                                         ContainsCase{0, 10, 11, false}, ContainsCase{7, 7, 7, true},
                                         ContainsCase{7, 7, 8, false}, ContainsCase{5, 4, 5, false},
                                         ContainsCase{INT_MIN, INT_MAX, INT_MIN, true},
                                         ContainsCase{INT_MIN, INT_MAX, INT_MAX, true}));

struct ContainsDCase {
    double lower, upper, value;
    bool expected;
};

// Default stream precision rounds the neighbouring doubles: the case just above 20 prints as "0 to
// 20 lacks 20".
void PrintTo(const ContainsDCase& c, std::ostream* os)
{
    *os << c.lower << " to " << c.upper << (c.expected ? " holds " : " lacks ") << c.value;
}

class RangeDContainsTest : public testing::TestWithParam<ContainsDCase> { };

TEST_P(RangeDContainsTest, HoldsBothEnds)
{
    const auto& c = GetParam();
    const RangeD r(c.lower, c.upper);
    EXPECT_EQ(r.Lower(), c.lower);
    EXPECT_EQ(r.Upper(), c.upper);
    EXPECT_EQ(r.Contains(c.value), c.expected);
}

// The nextafter values are the closest doubles outside the bounds, so any tolerance in Contains
// fails here. NaN compares false with everything, so a test written as "not below and not above"
// would wrongly accept it.
INSTANTIATE_TEST_SUITE_P(Cases, RangeDContainsTest,
                         testing::Values(ContainsDCase{0.0, 20.0, 0.0, true}, ContainsDCase{0.0, 20.0, 20.0, true},
                                         ContainsDCase{0.0, 20.0, 12.5, true},
                                         ContainsDCase{0.0, 20.0, std::nextafter(0.0, -1.0), false},
                                         ContainsDCase{0.0, 20.0, std::nextafter(20.0, 21.0), false},
                                         ContainsDCase{3.0, 3.0, 3.0, true},
                                         ContainsDCase{0.0, 20.0, std::numeric_limits<double>::quiet_NaN(), false}));

// Values worked out by hand from x = X.lower + ((2 (f - F.lower) + 1) nX) / (2 nF).
struct MapValueCase {
    // The tables fill these from plain braces, so Range must stay implicitly constructible from
    // two ints.
    Range x, f;
    int index, expected;
};

void PrintTo(const Range& r, std::ostream* os) { *os << r.Lower() << " to " << r.Upper(); }

void PrintTo(const MapValueCase& c, std::ostream* os)
{
    *os << "X ";
    PrintTo(c.x, os);
    *os << " F ";
    PrintTo(c.f, os);
    *os << " f " << c.index << " -> " << c.expected;
}

class IntToIntMapValueTest : public testing::TestWithParam<MapValueCase> { };

TEST_P(IntToIntMapValueTest, SamplesCellCentres)
{
    const auto& c = GetParam();
    EXPECT_EQ(IntToIntMap(c.x, c.f).ThickFToX(c.index), c.expected);
}

// In the last case k = 2 and nX = 2^30, so the product is 5 * 2^30 = 5368709120; divided by 6 and
// rounded down it gives 894784853.
INSTANTIATE_TEST_SUITE_P(Cases, IntToIntMapValueTest,
                         testing::Values(
                             // Shrink 4 -> 2: two F indices per X index.
                             MapValueCase{{0, 1}, {0, 3}, 0, 0}, MapValueCase{{0, 1}, {0, 3}, 1, 0},
                             MapValueCase{{0, 1}, {0, 3}, 2, 1}, MapValueCase{{0, 1}, {0, 3}, 3, 1},
                             // Grow 2 -> 4: the centre of each F cell.
                             MapValueCase{{0, 3}, {0, 1}, 0, 1}, MapValueCase{{0, 3}, {0, 1}, 1, 3},
                             // Grow 2 -> 3.
                             MapValueCase{{0, 2}, {0, 1}, 0, 0}, MapValueCase{{0, 2}, {0, 1}, 1, 2},
                             // Single F index: the middle of X; offsets on both sides.
                             MapValueCase{{10, 12}, {-5, -5}, -5, 11}, MapValueCase{{100, 103}, {20, 23}, 22, 102},
                             // (2k + 1) nX exceeds 32 bits.
                             MapValueCase{{0, (1 << 30) - 1}, {0, 2}, 2, 894784853}));

struct MapSizeCase {
    int xLower, nX, fLower, nF;
};

std::string SizeName(const testing::TestParamInfo<MapSizeCase>& info)
{
    const auto& c = info.param;
    // Test names may hold only letters, digits and underscores, so a minus sign becomes "m". The
    // long long parameter lets INT_MIN be negated without overflow, giving m2147483648.
    auto num = [](long long v) { return v < 0 ? "m" + std::to_string(-v) : std::to_string(v); };
    return "x" + num(c.xLower) + "n" + std::to_string(c.nX) + "_f" + num(c.fLower) + "n" + std::to_string(c.nF);
}

// Both ends are inclusive, hence the minus one. The sum is taken in long long because INT_MAX - 99
// + 100 passes INT_MAX before the subtraction brings it back.
Range RangeOf(int lower, int count) { return Range(lower, (int)((long long)lower + count - 1)); }

class IntToIntMapInsideTest : public testing::TestWithParam<MapSizeCase> { };

TEST_P(IntToIntMapInsideTest, EveryIndexLandsInsideXInOrder)
{
    const auto& c = GetParam();
    const Range x = RangeOf(c.xLower, c.nX);
    const Range f = RangeOf(c.fLower, c.nF);
    const IntToIntMap map(x, f);
    // The lowest int lets any first value pass the order check, including INT_MIN itself when X
    // starts there.
    int previous = INT_MIN;
    // One suite case has F ending at INT_MAX; an int counter would overflow on the last increment
    // instead of ending the loop.
    for (long long i = f.Lower(); i <= f.Upper(); ++i) {
        const int v = map.ThickFToX((int)i);
        // ASSERT rather than EXPECT stops at the first bad index, where a broken map could
        // otherwise print up to a million failures.
        ASSERT_TRUE(x.Contains(v)) << "f = " << i << " gave " << v;
        ASSERT_GE(v, previous) << "f = " << i;
        previous = v;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, IntToIntMapInsideTest,
                         testing::Values(MapSizeCase{0, 1, 0, 1}, MapSizeCase{0, 1, 0, 16384},
                                         MapSizeCase{0, 16384, 0, 1}, MapSizeCase{0, 3, 0, 16384},
                                         MapSizeCase{-7, 1000, 12, 4096}, MapSizeCase{5, 4096, -3, 1000},
                                         MapSizeCase{0, 1 << 30, 0, 3}, MapSizeCase{0, 3, 0, 1 << 20},
                                         MapSizeCase{INT_MAX - 99, 100, INT_MIN, 1000},
                                         MapSizeCase{INT_MIN, 1000, INT_MAX - 9999, 10000}),
                         SizeName);

// Extraction maps each grid index to a source index, composition maps each
// source index to a grid index: going there and back must give every source
// index back, or pixels of the result would be lost or duplicated.
struct RoundTripCase {
    int small, big, lower;
};

std::vector<RoundTripCase> RoundTripCases()
{
    std::vector<RoundTripCase> cases;
    // Pairs with big below small are skipped, since fewer big indices cannot give every small
    // index back. Odd sizes get an offset of 3, even ones 0.
    for (int small : {1, 2, 3, 5, 7, 100, 1023, 1025, 10000})
        for (int big = 1; big <= 16384; big *= 2)
            if (big >= small)
                cases.push_back({small, big, small % 2 ? 3 : 0});
    return cases;
}

class IntToIntMapRoundTripTest : public testing::TestWithParam<RoundTripCase> { };

TEST_P(IntToIntMapRoundTripTest, SmallToBigAndBackIsIdentity)
{
    const auto& c = GetParam();
    const Range small = RangeOf(c.lower, c.small);
    // The negated offset puts the two ranges on opposite sides of zero, so mixing up their lower
    // bounds shows. For 3 to 4, small is 3..5 and big is -3..0: index 4 goes to -1 and returns to
    // 4.
    const Range big = RangeOf(-c.lower, c.big);
    const IntToIntMap there(big, small); // index of small -> index of big
    const IntToIntMap back(small, big); // index of big -> index of small
    for (int i = small.Lower(); i <= small.Upper(); ++i)
        ASSERT_EQ(back.ThickFToX(there.ThickFToX(i)), i) << "index " << i;
}

INSTANTIATE_TEST_SUITE_P(Sizes, IntToIntMapRoundTripTest, testing::ValuesIn(RoundTripCases()),
                         [](const testing::TestParamInfo<RoundTripCase>& info) {
                             // The offset can stay out of the name because it follows from small,
                             // so each pair is already unique, as GoogleTest requires.
                             return std::to_string(info.param.small) + "_to_" + std::to_string(info.param.big);
                         });

struct EmptyCase {
    Range x, f;
};

void PrintTo(const EmptyCase& c, std::ostream* os)
{
    *os << "X ";
    PrintTo(c.x, os);
    *os << " F ";
    PrintTo(c.f, os);
}

class IntToIntMapEmptyTest : public testing::TestWithParam<EmptyCase> { };

TEST_P(IntToIntMapEmptyTest, Throws)
{
    const auto& c = GetParam();
    // No index is mapped, so the exception must come from the constructor. For INT_MAX to INT_MIN,
    // a count taken in wrapping 32-bit arithmetic would come out as 2 and hide that the range is
    // empty.
    EXPECT_THROW(IntToIntMap(c.x, c.f), QelException);
}

INSTANTIATE_TEST_SUITE_P(Cases, IntToIntMapEmptyTest,
                         testing::Values(EmptyCase{{5, 4}, {0, 9}}, EmptyCase{{0, 9}, {5, 4}},
                                         EmptyCase{{1, 0}, {1, 0}}, EmptyCase{{INT_MAX, INT_MIN}, {0, 0}}));

} // namespace
