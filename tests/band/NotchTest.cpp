/*
 * Checks the factor by which notches and lines multiply a spectrum's cells, computed in two ways:
 * cell by cell with NotchFactorAt, and at once with MakeNotchTable. The cell-by-cell factor is
 * first held against a formula written out here and distances worked out by hand; it then serves
 * as the reference for tables over whole grids, full or half. Further tests cover conjugate
 * symmetry, the tails a table may leave out, its size in bytes, smaller preview grids, and the
 * scaling and bounds of notches. Cells are named by signed orders and turned into table indices by
 * IndexOf.
 */
#include "band/Notch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Qel::Application;
using Qel::Image::Size;

namespace {

// The order matters to the Butterworth profile alone. The enabled flag keeps its default, and the
// tests rely on that being on.
Notch MakeNotch(double x, double y, double radius, NotchProfile profile, double gainPercent, int order = 2)
{
    Notch n;
    n.x = x;
    n.y = y;
    n.radius = radius;
    n.profile = profile;
    n.gainPercent = gainPercent;
    n.order = order;
    return n;
}

// The FFT index of order k along an axis of length n.
int IndexOf(int k, int n) { return ((k % n) + n) % n; }

struct ProfileCase {
    const char* name;
    Notch notch;
    Size grid;
    int kx, ky;
    double d; // the distance to the nearer centre, worked out by hand
};

// The profile gives a weight from 0 to 1, and the factor runs from 1 outside to the gain g where
// the weight is 1. On a Butterworth rim, d = R, the weight is 1 / (1 + 1) = 0.5 for any order, so
// gain 0 gives 0.5. A gain of 300 with weight 1 gives 1 - (1 - 3) = 3.
double Expected(const Notch& n, double d)
{
    const double g = n.gainPercent / 100.0, R = n.radius;
    double inside = 0.0;
    switch (n.profile) {
    case NotchProfile::Hard: inside = d <= R ? 1.0 : 0.0; break;
    case NotchProfile::Gaussian: inside = std::exp(-d * d / (2 * R * R)); break;
    case NotchProfile::Butterworth: inside = 1.0 / (1.0 + std::pow(d / R, 2 * n.order)); break;
    }
    return 1.0 - (1.0 - g) * inside;
}

void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

class NotchProfileTest : public testing::TestWithParam<ProfileCase> { };

TEST_P(NotchProfileTest, FactorFollowsTheFormulaAtTheCellAndInTheTable)
{
    const ProfileCase& c = GetParam();
    const double expected = Expected(c.notch, c.d);
    // Computed in double, hence the tight bar; the table stores floats and gets 1e-6.
    EXPECT_NEAR(NotchFactorAt(c.kx, c.ky, c.grid, {c.notch}, {}), expected, 1e-12);
    const NotchTable full = MakeNotchTable(c.grid, {c.notch}, {});
    ASSERT_EQ(full.columns, c.grid.Width);
    EXPECT_NEAR(full.At(IndexOf(c.kx, c.grid.Width), IndexOf(c.ky, c.grid.Height)), expected, 1e-6);
    // The conjugate cell has the same factor.
    EXPECT_NEAR(full.At(IndexOf(-c.kx, c.grid.Width), IndexOf(-c.ky, c.grid.Height)), expected, 1e-6);
}

const Size kGrid{64, 48};
// Cell (13, 9) is 3 columns and 4 rows from (10, 5), which makes the distance 5. The hard profile
// includes its rim, so radius 5 takes that cell and 4.9 does not. In GaussianAcrossTheEdge the
// centre at 31 and its twin at -31 are equally far from column -32, yet the expected factor holds
// the profile once: a notch acts through its nearer centre, not through the product of both.
INSTANTIATE_TEST_SUITE_P(
    Profiles, NotchProfileTest,
    testing::Values(
        ProfileCase{"HardInsideRim", MakeNotch(10, 5, 5, NotchProfile::Hard, 0), kGrid, 13, 9, 5.0},
        ProfileCase{"HardJustOutside", MakeNotch(10, 5, 4.9, NotchProfile::Hard, 0), kGrid, 13, 9, 5.0},
        ProfileCase{"HardAmplifiesAtTwin", MakeNotch(10, 5, 2, NotchProfile::Hard, 300), kGrid, -11, -5, 1.0},
        ProfileCase{"GaussianAtCentre", MakeNotch(10, 5, 3, NotchProfile::Gaussian, 0), kGrid, 10, 5, 0.0},
        ProfileCase{"GaussianAtFive", MakeNotch(10, 5, 3, NotchProfile::Gaussian, 0), kGrid, 13, 9, 5.0},
        ProfileCase{"GaussianNearTwin", MakeNotch(10, 5, 3, NotchProfile::Gaussian, 50), kGrid, -13, -9, 5.0},
        ProfileCase{"GaussianBetweenCells", MakeNotch(10.5, -4.5, 2, NotchProfile::Gaussian, 0), kGrid, 11, -4,
                    std::sqrt(0.5)},
        ProfileCase{"GaussianAmplifies", MakeNotch(-20, 7, 4, NotchProfile::Gaussian, 500), kGrid, -17, 11, 5.0},
        ProfileCase{"Butterworth1", MakeNotch(10, 5, 3, NotchProfile::Butterworth, 0, 1), kGrid, 13, 9, 5.0},
        ProfileCase{"Butterworth2AtRim", MakeNotch(10, 5, 5, NotchProfile::Butterworth, 0, 2), kGrid, 13, 9, 5.0},
        ProfileCase{"Butterworth10", MakeNotch(10, 5, 4, NotchProfile::Butterworth, 20, 10), kGrid, 13, 9, 5.0},
        ProfileCase{"Butterworth1FarAway", MakeNotch(3, 2, 2, NotchProfile::Butterworth, 0, 1), kGrid, 28, -20,
                    std::hypot(25.0, 22.0)},
        // Across the grid's edge: order 31 lies one column from order -32 (the Nyquist column).
        ProfileCase{"GaussianAcrossTheEdge", MakeNotch(31, 0.0, 2, NotchProfile::Gaussian, 0), kGrid, -32, 3,
                    std::hypot(1.0, 3.0)},
        ProfileCase{"GaussianAtNyquistCorner", MakeNotch(-32, -24, 2, NotchProfile::Gaussian, 0), kGrid, -32, -24,
                    0.0}),
    [](const testing::TestParamInfo<ProfileCase>& info) { return std::string(info.param.name); });

struct GridCase {
    const char* name;
    Size grid;
    double x, y; // a centre in orders
};

void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }

class NotchTwinTest : public testing::TestWithParam<GridCase> { };

// Both centres take the notch's gain, the table is its own conjugate's, and
// the twin sits at column M - x, row N - y (the band's mirror M - 1 - x is
// another cell).
TEST_P(NotchTwinTest, TwinIsTheTrueConjugateEverywhere)
{
    const GridCase& c = GetParam();
    const int M = c.grid.Width, N = c.grid.Height;
    // With whole-numbered centres a radius of 0.4 reaches no neighbour, so the notch changes
    // exactly its centre and the twin. That makes the count of changed cells below a sharp test.
    const Notch notch = MakeNotch(c.x, c.y, 0.4, NotchProfile::Hard, 25);
    const NotchTable table = MakeNotchTable(c.grid, {notch}, {});
    const int x = IndexOf((int)c.x, M), y = IndexOf((int)c.y, N);
    EXPECT_FLOAT_EQ(table.At(x, y), 0.25f);
    // The outer remainder is needed for index 0, whose conjugate is 0 itself: (16 - 0) % 16 is 0,
    // where plain 16 would be past the last column.
    EXPECT_FLOAT_EQ(table.At((M - x) % M, (N - y) % N), 0.25f);
    int changed = 0;
    for (int v = 0; v < N; ++v)
        for (int u = 0; u < M; ++u) {
            ASSERT_EQ(table.At(u, v), table.At((M - u) % M, (N - v) % N)) << u << ", " << v;
            changed += table.At(u, v) != 1.0f;
        }
    // The centre and its twin, one cell when they coincide.
    const bool selfTwin = x == (M - x) % M && y == (N - y) % N;
    EXPECT_EQ(changed, selfTwin ? 1 : 2);
    if (!selfTwin && (M - 1 - x) % M != (M - x) % M) {
        // For order 3 on 16 columns the twin is column 13; column 12, which mirroring by M - 1 - x
        // would give, must stay untouched.
        EXPECT_EQ(table.At(M - 1 - x, (N - y) % N), 1.0f);
    }
    // The half spectrum's table is the full one's first M/2 + 1 columns.
    const NotchTable half = MakeNotchTable(c.grid, {notch}, {}, true);
    // 9 columns for a width of 16 and 8 for 15: the Nyquist column exists for even widths and has
    // to be held.
    ASSERT_EQ(half.columns, M / 2 + 1);
    for (int v = 0; v < N; ++v)
        for (int u = 0; u <= M / 2; ++u)
            ASSERT_EQ(half.At(u, v), table.At(u, v));
}

// On an even axis order -8 of 16 is its own conjugate column, but in NyquistColumn the twin still
// lies in another row, 9 instead of 3. In NyquistCorner both axes fold onto themselves and one
// cell is left. Odd sizes have no Nyquist order, so 15 columns end at -7 and 7.
INSTANTIATE_TEST_SUITE_P(Grids, NotchTwinTest,
                         testing::Values(GridCase{"Inside", {16, 12}, 3, -2}, GridCase{"OddInside", {15, 11}, 3, 4},
                                         GridCase{"LastColumn", {16, 12}, 7, 1},
                                         GridCase{"NyquistColumn", {16, 12}, -8, 3},
                                         GridCase{"NyquistRow", {16, 12}, 2, -6},
                                         GridCase{"NyquistCorner", {16, 12}, -8, -6},
                                         GridCase{"OddEdges", {15, 11}, -7, 5}, GridCase{"OnAxis", {16, 12}, 0, 4},
                                         GridCase{"OneRow", {16, 1}, 5, 0}),
                         [](const testing::TestParamInfo<GridCase>& info) { return std::string(info.param.name); });

// The table made at once equals the cell-by-cell factor for a mix of notches
// of every profile, wide tails and lines among them, but for the tails left
// out: each changes a factor by less than kNotchTail, times the others'
// factors (at most 2 here), on top of the float's rounding.
TEST(NotchTableTest, EqualsTheFactorOfEachCell)
{
    const Size grid{40, 30};
    const std::vector<Notch> notches = {
        MakeNotch(7.3, -4.6, 2.5, NotchProfile::Gaussian, 0), MakeNotch(-12, 9, 3, NotchProfile::Butterworth, 40, 1),
        MakeNotch(18, 14, 1.5, NotchProfile::Hard, 200), MakeNotch(5, 5, 6, NotchProfile::Butterworth, 0, 4)};
    // Switched on, this hard notch of gain 0 would blank a disc of radius 10. The table is given
    // it and the cell-by-cell factor is not, so they agree only if a disabled notch is ignored.
    Notch off = MakeNotch(1, 1, 10, NotchProfile::Hard, 0);
    off.enabled = false;
    std::vector<Notch> all = notches;
    all.push_back(off);
    const std::vector<LineNotch> lines = {{LineAxis::Vertical, 6, 12, 1, 0, true}};
    const NotchTable table = MakeNotchTable(grid, all, lines);
    for (int ky = -15; ky < 15; ++ky)
        for (int kx = -20; kx < 20; ++kx)
            ASSERT_NEAR(table.At(IndexOf(kx, 40), IndexOf(ky, 30)), NotchFactorAt(kx, ky, grid, notches, lines),
                        2.0 * (double)notches.size() * kNotchTail + 4e-7)
                << kx << ", " << ky;
    // With nothing enabled there is no table to hold, and Empty tells so.
    EXPECT_TRUE(MakeNotchTable(grid, {off}, {}).Empty());
}

// One notch on a grid wider than its reach, its centre near the grid's edge so
// that its disc wraps: every cell of the table is within kNotchTail of the
// formula (the tail left out), on top of the float's rounding, and the cells
// whose factor the tail would change by more are all held.
struct TailCase {
    const char* name;
    Notch notch;
};

void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

class NotchTailTest : public testing::TestWithParam<TailCase> { };

TEST_P(NotchTailTest, TableLeavesOutOnlyTheTailBelowTheBound)
{
    const Notch& notch = GetParam().notch;
    // Several centres lie within a few orders of the edges at 128 and 96, so their discs continue
    // on the opposite side.
    const Size grid{256, 192};
    for (const bool half : {false, true}) {
        const NotchTable table = MakeNotchTable(grid, {notch}, {}, half);
        const int columns = half ? grid.Width / 2 + 1 : grid.Width;
        int held = 0;
        for (int y = 0; y < grid.Height; ++y)
            for (int x = 0; x < columns; ++x) {
                // Turns an index back into a signed order: column 200 of 256 is order -56. Column
                // 128 stays 128, which on this grid is the same cell as -128.
                const int kx = x <= grid.Width / 2 ? x : x - grid.Width;
                const int ky = y <= grid.Height / 2 ? y : y - grid.Height;
                const double exact = NotchFactorAt(kx, ky, grid, {notch}, {});
                const double got = table.At(x, y);
                // The second term scales with the factor because a float's rounding does: at a
                // factor of 5 it allows 5e-7.
                ASSERT_NEAR(got, exact, kNotchTail + 1e-7 * std::abs(exact)) << x << ", " << y << (half ? " half" : "");
                // A cell the table does not hold reads as exactly 1, so this counts cells that
                // differ from it. The bound below then fails for a table that spreads small tails
                // over the grid, even if its values are accurate.
                held += got != 1.0f;
            }
        EXPECT_LT(held, columns * grid.Height / 2) << "the table holds the notch's neighbourhood, not the grid";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, NotchTailTest,
    testing::Values(TailCase{"Gaussian", MakeNotch(120.5, 20, 4, NotchProfile::Gaussian, 0)},
                    TailCase{"GaussianAmplifies", MakeNotch(-126, -90, 3, NotchProfile::Gaussian, 500)},
                    TailCase{"Butterworth2", MakeNotch(125, 93, 3, NotchProfile::Butterworth, 0, 2)},
                    TailCase{"Butterworth2Half", MakeNotch(-60, 94, 2, NotchProfile::Butterworth, 50, 2)},
                    TailCase{"Butterworth4Amplifies", MakeNotch(7, -3, 5, NotchProfile::Butterworth, 300, 4)},
                    TailCase{"Hard", MakeNotch(127.5, 0, 6, NotchProfile::Hard, 0)}),
    [](const testing::TestParamInfo<TailCase>& info) { return std::string(info.param.name); });

// The run's memory check counts what the table holds, which for a photograph's
// notches is a small part of the half spectrum.
TEST(NotchTableTest, HoldsTheRowsTheNotchesReachAndSaysSoInBytes)
{
    const Size grid{4096, 4096};
    std::vector<Notch> notches;
    // The centres run from (150, 40) to (1765, -1370), with alternating rows above and below zero
    // and radii from 3 to 7, so they stay within the orders of the grid and are spread over many
    // rows.
    for (int i = 0; i < 20; ++i)
        notches.push_back(
            MakeNotch(150 + 85 * i, (i % 2 ? -1 : 1) * (40 + 70 * i), 3 + i % 5, NotchProfile::Butterworth, 0));
    const std::vector<LineNotch> lines = {{LineAxis::Vertical, 300, 1400, 2, 0, true}};
    const NotchTable table = MakeNotchTable(grid, notches, lines, true);
    // The three arrays of the table, counted by what they contain. NotchTableBytes has to reach
    // the same number from the notches alone, so a change to the table's layout must be made there
    // too.
    const std::uint64_t held = table.values.size() * sizeof(float) + table.runs.size() * sizeof(NotchTable::Run)
                               + table.tileRuns.size() * sizeof(std::size_t);
    EXPECT_EQ(NotchTableBytes(grid, notches, lines, true), held);
    // 2049 columns by 4096 rows of 4 bytes are about 33.6 million bytes, so the table has to stay
    // below 3.36 million. The cast comes first so that the product is formed in 64 bits.
    const std::uint64_t dense = (std::uint64_t)(grid.Width / 2 + 1) * grid.Height * sizeof(float);
    EXPECT_LT(held, dense / 10);
    EXPECT_EQ(NotchTableBytes(grid, {}, {}, true), 0u);
}

// A preview's grid holds the lowest orders of the run's transform: its cells
// take the factors of those orders there, distances taken round the run's
// transform, so that a notch beyond the grid's orders never folds into it.
TEST(NotchTableTest, ASmallerGridHoldsTheLowestOrdersOfTheRunsTransform)
{
    const Size run{64, 48}, grid{16, 12};
    // The first two centres lie within the small grid's orders. The last two lie outside and would
    // land on cells (4, 2) and (0, 0) if their orders were folded by 16 and 12.
    const std::vector<Notch> notches = {
        MakeNotch(5, 3, 1.5, NotchProfile::Gaussian, 0), MakeNotch(7.5, -5, 2, NotchProfile::Butterworth, 30, 2),
        MakeNotch(20, 2, 1, NotchProfile::Hard, 0), MakeNotch(-16, -12, 2, NotchProfile::Gaussian, 0)};
    const std::vector<LineNotch> lines = {{LineAxis::Horizontal, 4, 30, 0, 50, true}};
    for (const bool half : {false, true}) {
        const NotchTable table = MakeNotchTable(grid, notches, lines, half, run);
        for (int y = 0; y < grid.Height; ++y)
            for (int x = 0; x < (half ? grid.Width / 2 + 1 : grid.Width); ++x) {
                // Column 8 of 16 is read as order 8, not -8. On a grid measured round itself the
                // two are one cell, but round a run of 64 they are different ones: for the notch
                // at (7.5, -5), cell (8, -5) is 0.5 away and (-8, -5) is 10 from the nearer
                // centre.
                const int kx = x <= grid.Width / 2 ? x : x - grid.Width;
                const int ky = y <= grid.Height / 2 ? y : y - grid.Height;
                ASSERT_NEAR(table.At(x, y), NotchFactorAt(kx, ky, run, notches, lines), 2 * kNotchTail)
                    << kx << ", " << ky << (half ? " half" : "");
            }
    }
    // Round the grid itself, order 20 would be order 4, and -16 order 0.
    EXPECT_FLOAT_EQ(MakeNotchTable(grid, {notches[2]}, {}, false, run).At(4, 2), 1.0f);
    // Without the run's size the distances go round the 16 columns, so the same notch at order 20
    // does reach column 4 and removes it.
    EXPECT_FLOAT_EQ(MakeNotchTable(grid, {notches[2]}, {}).At(4, 2), 0.0f);
}

struct LineCase {
    const char* name;
    LineNotch line;
    int kx, ky;
    bool on;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineNotchTest : public testing::TestWithParam<LineCase> { };

// The notch list is left empty, so the factor comes from the line alone: its gain where it covers
// the cell, exactly 1 elsewhere.
TEST_P(LineNotchTest, CoversItsAxisOverItsRange)
{
    const LineCase& c = GetParam();
    const Size grid{32, 24};
    const double expected = c.on ? c.line.gainPercent / 100.0 : 1.0;
    EXPECT_DOUBLE_EQ(NotchFactorAt(c.kx, c.ky, grid, {}, {c.line}), expected);
    EXPECT_FLOAT_EQ(MakeNotchTable(grid, {}, {c.line}).At(IndexOf(c.kx, 32), IndexOf(c.ky, 24)), (float)expected);
}

// The fields are axis, from, to, half width, gain and enabled. This line covers orders 5 to 9 of
// either sign along the horizontal axis and one row to each side: (9, 1) and (-7, -1) are on it,
// (7, 2) and (10, 0) are not. The constant is spared unless from is 0, as in kFromCentre.
const LineNotch kH{LineAxis::Horizontal, 5, 9, 1, 0, true};
const LineNotch kV{LineAxis::Vertical, 3, 11, 0, 50, true};
const LineNotch kFromCentre{LineAxis::Vertical, 0, 4, 0, 0, true};
INSTANTIATE_TEST_SUITE_P(Lines, LineNotchTest,
                         testing::Values(LineCase{"HFrom", kH, 5, 0, true}, LineCase{"HTo", kH, 9, 1, true},
                                         LineCase{"HNegative", kH, -7, -1, true},
                                         LineCase{"HBelowFrom", kH, 4, 0, false}, LineCase{"HCentre", kH, 0, 0, false},
                                         LineCase{"HPastTo", kH, 10, 0, false}, LineCase{"HAcross", kH, 7, 2, false},
                                         LineCase{"HOtherAxis", kH, 0, 7, false}, LineCase{"VOn", kV, 0, 3, true},
                                         LineCase{"VNegative", kV, 0, -11, true}, LineCase{"VAcross", kV, 1, 5, false},
                                         LineCase{"VCentre", kV, 0, 0, false},
                                         LineCase{"FromZeroHoldsTheCentre", kFromCentre, 0, 0, true},
                                         LineCase{"FromZeroOther", kFromCentre, 0, -4, true}),
                         [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(NotchGridTest, ReduceArtifactScalesOrdersAndOutsideGridIsTold)
{
    // Scaling moves the centre and widens the radius by the same factor, so the notch keeps its
    // shape relative to the larger grid; gain and order are not lengths and stay as they are.
    const Notch n = MakeNotch(10.5, -3, 2, NotchProfile::Butterworth, 30, 3);
    const Notch doubled = ScaledNotch(n, 2.0);
    EXPECT_EQ(doubled.x, 21.0);
    EXPECT_EQ(doubled.y, -6.0);
    EXPECT_EQ(doubled.radius, 4.0);
    EXPECT_EQ(doubled.gainPercent, 30.0);
    EXPECT_EQ(doubled.order, 3);
    // Exact equality is fair here because doubling and halving change just the exponent of a
    // binary number.
    EXPECT_EQ(ScaledNotch(doubled, 0.5).x, n.x);
    const LineNotch line = ScaledLine(kH, 2.0);
    EXPECT_EQ(line.from, 10.0);
    EXPECT_EQ(line.to, 18.0);
    EXPECT_EQ(line.halfWidth, 2.0);

    // An even axis of 16 holds orders -8 to 7 and an odd one of 15 holds -7 to 7. A centre between
    // cells is judged by its nearest order: 7.4 counts as 7 and is inside, 7.6 counts as 8 and is
    // outside, and -8.6 falls past -8.
    const Size even{16, 12}, odd{15, 11};
    struct {
        Size grid;
        double x, y;
        bool outside;
    } cases[] = {{even, 7, 5, false},   {even, -8, -6, false}, {even, 8, 0, true},  {even, 0, 6, true},
                 {even, 7.4, 0, false}, {even, 7.6, 0, true},  {odd, 7, -5, false}, {odd, -7, 5, false},
                 {odd, 0, -6, true},    {even, -8.6, 0, true}};
    for (const auto& c : cases)
        EXPECT_EQ(OutsideGrid(MakeNotch(c.x, c.y, 1, NotchProfile::Hard, 0), c.grid), c.outside)
            << c.grid.Width << "x" << c.grid.Height << " at " << c.x << ", " << c.y;
    // A line is judged by where it begins, not by its end at 20. It covers both signs, so a start
    // at 8 still meets the column of order -8, while a notch centred at 8 is told as outside. The
    // vertical line is measured against the height: 7 is past 6.
    EXPECT_FALSE(OutsideGrid(LineNotch{LineAxis::Horizontal, 8, 20, 0, 0, true}, even));
    EXPECT_TRUE(OutsideGrid(LineNotch{LineAxis::Horizontal, 9, 20, 0, 0, true}, even));
    EXPECT_TRUE(OutsideGrid(LineNotch{LineAxis::Vertical, 7, 20, 0, 0, true}, even));
}

} // namespace
