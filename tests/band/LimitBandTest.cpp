/*
 * Checks the 8-bit band operation at two levels. Whole images go through LimitBand and are
 * compared with a plain reference, with the input itself at gain 100, with black at gain 0, or
 * with a second run that is handed a ready factor. Beneath that, BandSelection is asked about
 * single cells and about the run of columns it names for a row, so a wrong edge shows without a
 * transform. Some tests turn source orders into ranges with GetLimits first, others give the
 * ranges directly.
 */
#include "band/BandFactor.h"
#include "band/HarmonicLimits.h"
#include "band/LimitBand.h"
#include "imaging_signal/FourierTransform.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include "NoiseChannel.h"
#include "ReferenceBand.h"

#include <cmath>
#include <complex>
#include <vector>

using namespace Qel::Application;
using BandTest::ExpectMatchesReference;
using BandTest::ReferenceBand;
using Qel::Common::Range;
using Qel::Common::RangeD;
using Qel::Image::SimpleImage8;
using Qel::Image::Size;

namespace {

// The limits are orders counted on source, which GetLimits turns into one range for each axis;
// gain is in percent.
struct BandCase {
    const char* name;
    Size grid; // the intensity image's size
    Size source; // the image as loaded
    int lower, upper;
    double gain;
    bool reduceArtifact;
    bool circle;
};

void PrintTo(const BandCase& c, std::ostream* os) { *os << c.name; }

class FastBandMatchesPlainBand : public testing::TestWithParam<BandCase> { };

TEST_P(FastBandMatchesPlainBand, ForEveryShapeAndSize)
{
    const BandCase& c = GetParam();
    const SimpleImage8 input = NoiseChannel(c.grid, 7);
    BandSettings settings{c.gain, c.reduceArtifact, c.circle, c.source.Width, c.source.Height};
    Range xRange, yRange;
    GetLimits(c.source.Width, c.source.Height, c.lower, c.upper, xRange, yRange);

    const auto fast = LimitBand(xRange, yRange, input, settings, nullptr);
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(fast->PixelSize(), c.grid);
    ExpectMatchesReference(*fast, ReferenceBand(input, xRange, yRange, settings));
}

// Grids one or two cells wide have hardly a column beside the constant's, which puts the half
// spectrum and the mirroring to their hardest test. EmptyBand has its lower limit, 30, above its
// upper, 10, and the fast path and the reference must treat that alike.
INSTANTIATE_TEST_SUITE_P(
    Shapes, FastBandMatchesPlainBand,
    testing::Values(BandCase{"OneByN", {1, 16}, {1, 13}, 0, 5, 0, false, true},
                    BandCase{"NByOne", {32, 1}, {30, 1}, 1, 9, 0, false, true},
                    BandCase{"OneByNMirrored", {1, 8}, {1, 8}, 1, 4, 0, true, true},
                    BandCase{"TwoByN", {2, 16}, {2, 16}, 0, 3, 0, false, true},
                    BandCase{"TwoByNMirroredSquare", {2, 16}, {2, 16}, 0, 3, 250, true, false},
                    BandCase{"Square", {16, 16}, {16, 16}, 2, 6, 0, false, true},
                    BandCase{"SquareMirrored", {16, 16}, {9, 9}, 3, 11, 0, true, true},
                    BandCase{"Wide", {64, 16}, {60, 13}, 4, 20, 0, false, true},
                    BandCase{"WideMirrored", {64, 16}, {60, 13}, 4, 20, 500, true, true},
                    BandCase{"Tall", {8, 32}, {7, 30}, 1, 8, 0, false, true},
                    BandCase{"TallMirroredSquareShape", {8, 32}, {7, 30}, 1, 8, 0, true, false},
                    BandCase{"WideSquareShape", {64, 16}, {60, 13}, 3, 20, 40, false, false},
                    BandCase{"WholeBandWithConstant", {32, 32}, {32, 32}, 0, 45, 0, false, true},
                    BandCase{"GainHundredKeepsAll", {32, 16}, {32, 16}, 0, 22, 100, true, true},
                    BandCase{"NonSquareSourceOnSquareGrid", {32, 32}, {30, 26}, 2, 12, 0, false, true},
                    BandCase{"NByOneMirrored", {32, 1}, {30, 1}, 1, 9, 0, true, true},
                    BandCase{"LargerMirrored", {128, 64}, {120, 50}, 6, 90, 250, true, true},
                    BandCase{"LargerMirroredSquareShape", {64, 128}, {50, 120}, 5, 70, 30, true, false},
                    BandCase{"EmptyBand", {32, 16}, {32, 16}, 30, 10, 0, false, true}),
    [](const testing::TestParamInfo<BandCase>& info) { return std::string(info.param.name); });

TEST(LimitBand, GainHundredGivesTheImageBack)
{
    const SimpleImage8 input = NoiseChannel({32, 8}, 3);
    for (bool mirror : {false, true}) {
        BandSettings settings{100.0, mirror, true, 32, 8};
        // The ranges reach far past the highest orders of a 32 x 8 image, so the band leaves
        // nothing out. The bytes must be equal, not just near: rounding to whole levels has to
        // absorb the error of the arithmetic.
        const auto out = LimitBand({0, 100}, {0, 100}, input, settings, nullptr);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->Data(), input.Data()) << "mirror " << mirror;
    }
}

TEST(LimitBand, GainZeroOverTheWholeBandGivesBlack)
{
    const SimpleImage8 input = NoiseChannel({16, 16}, 5);
    BandSettings settings{0.0, false, false, 16, 16};
    // The square shape matters: cell (7, 7) has radius 9.9, so a circle up to 7 would leave the
    // corners in. The ranges start at 0 to take the constant too; without it the result would be a
    // flat grey at the image's mean.
    const auto out = LimitBand({0, 7}, {0, 7}, input, settings, nullptr);
    ASSERT_TRUE(out);
    for (auto v : out->Data())
        ASSERT_EQ(v, 0);
}

struct SelectionCase {
    const char* name;
    Size spectrum;
    Size source;
    Range xRange, yRange;
    bool circle;
    int x, y;
    bool selected;
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class BandSelectionCases : public testing::TestWithParam<SelectionCase> { };

TEST_P(BandSelectionCases, SelectsAsTheShapeSays)
{
    const SelectionCase& c = GetParam();
    BandSettings settings{0, false, c.circle, c.source.Width, c.source.Height};
    EXPECT_EQ(BandSelection(c.spectrum, c.xRange, c.yRange, settings).Selected(c.x, c.y), c.selected);
}

// On the 300 x 200 source, row 2 counts as 2 * 300 / 200 = 3 horizontal orders, so cell (4, 2) has
// radius sqrt(16 + 9) = 5 and lies in the range 5 to 5: both ends belong to a range. The square
// shape asks both axes at once: (0, 50) fails because column 0 is below 20, although row 50 lies
// within 20..100.
INSTANTIATE_TEST_SUITE_P(
    Cases, BandSelectionCases,
    testing::Values(
        // 300 x 200 source on a 512 x 256 grid: radius in horizontal orders.
        SelectionCase{"WideRadiusFiveExactly", {512, 256}, {300, 200}, {5, 5}, {0, 0}, true, 4, 2, true},
        SelectionCase{"WideRowTwoIsThree", {512, 256}, {300, 200}, {3, 3}, {0, 0}, true, 0, 2, true},
        SelectionCase{"WideRowTwoIsNotTwo", {512, 256}, {300, 200}, {2, 2}, {0, 0}, true, 0, 2, false},
        // 9 x 9 on 16 x 16: column 7 converts to just below 7.
        SelectionCase{"NineRowSeven", {16, 16}, {9, 9}, {7, 7}, {7, 7}, true, 0, 7, true},
        SelectionCase{"NineColumnSeven", {16, 16}, {9, 9}, {7, 7}, {7, 7}, true, 7, 0, false},
        SelectionCase{"ConstantNeedsZero", {16, 16}, {16, 16}, {1, 5}, {1, 5}, true, 0, 0, false},
        SelectionCase{"ConstantWithZero", {16, 16}, {16, 16}, {0, 5}, {0, 5}, true, 0, 0, true},
        SelectionCase{"SquareAxisNotSelected", {256, 256}, {256, 256}, {20, 100}, {20, 100}, false, 0, 50, false},
        SelectionCase{"SquareInside", {256, 256}, {256, 256}, {20, 100}, {20, 100}, false, 30, 30, true},
        SelectionCase{"SquareConstant", {16, 16}, {16, 16}, {0, 3}, {0, 3}, false, 0, 0, true}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

struct RunCase {
    const char* name;
    Size spectrum;
    Size source;
    Range xRange, yRange;
    bool circle;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RowRunCases : public testing::TestWithParam<RunCase> { };

TEST_P(RowRunCases, HoldsExactlyTheSelectedColumnsOfEachRow)
{
    const RunCase& c = GetParam();
    const BandSelection selection(c.spectrum, c.xRange, c.yRange,
                                  BandSettings{0, false, c.circle, c.source.Width, c.source.Height});
    // Within this quarter of the spectrum the radius grows with the column, so a row's selected
    // columns form one unbroken run and two numbers can hold it. The run includes first and stops
    // before last; a row with nothing selected needs a pair that no column satisfies, such as two
    // equal numbers.
    for (int y = 0; y < c.spectrum.Height / 2; ++y) {
        const auto [first, last] = selection.RowRun(y);
        for (int x = 0; x < c.spectrum.Width / 2; ++x)
            ASSERT_EQ(x >= first && x < last, selection.Selected(x, y)) << x << "," << y;
    }
}

// BeyondTheCorner starts at 100, but the farthest cell tested on its grid, (31, 31), has a radius
// of about 44, so its rows must come out empty. SquareShapeEmptyRows reverses just the vertical
// range, 70 to 60, and leaves the horizontal one valid.
INSTANTIATE_TEST_SUITE_P(
    Cases, RowRunCases,
    testing::Values(RunCase{"Wide", {512, 256}, {300, 200}, {5, 60}, {3, 40}, true},
                    RunCase{"WideDisc", {512, 256}, {300, 200}, {0, 60}, {0, 40}, true},
                    RunCase{"Tall", {64, 256}, {50, 200}, {3, 30}, {12, 120}, true},
                    RunCase{"NineOnSixteen", {16, 16}, {9, 9}, {7, 7}, {7, 7}, true},
                    RunCase{"NonSquareOnSquare", {512, 512}, {300, 260}, {20, 300}, {17, 260}, true},
                    RunCase{"Empty", {64, 64}, {64, 64}, {30, 10}, {30, 10}, true},
                    RunCase{"BeyondTheCorner", {64, 64}, {64, 64}, {100, 200}, {100, 200}, true},
                    RunCase{"SquareShape", {256, 128}, {256, 100}, {20, 100}, {10, 50}, false},
                    RunCase{"SquareShapeEmptyRows", {256, 128}, {256, 100}, {20, 100}, {70, 60}, false},
                    RunCase{"TwoWide", {2, 16}, {2, 16}, {0, 3}, {0, 3}, true}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

TEST(LimitBand, ChannelsSharingOneSelectionGetWhatEachWouldGetAlone)
{
    for (bool mirror : {false, true}) {
        const Size grid{64, 32};
        BandSettings settings{40.0, mirror, true, 60, 30};
        Range xRange, yRange;
        GetLimits(60, 30, 5, 40, xRange, yRange);
        // The factor depends on the spectrum's size and the settings but not on the pixels, which
        // is why channels can share it. It is made anew for each mirror setting because
        // SpectrumSize is given that setting too.
        const BandFactor factor(SpectrumSize(grid, settings), xRange, yRange, settings);
        // Kept over three seeds so that the second and third channels meet what an earlier one
        // left in it; the results must still equal those of a call without a workspace, byte for
        // byte.
        Qel::SignalProcess::HalfSpectrum workspace;
        for (unsigned seed : {1u, 2u, 3u}) {
            const SimpleImage8 channel = NoiseChannel(grid, seed);
            const auto alone = LimitBand(xRange, yRange, channel, settings, nullptr);
            const auto shared = LimitBand(xRange, yRange, channel, settings, nullptr, nullptr, &workspace, &factor);
            ASSERT_TRUE(alone && shared);
            EXPECT_EQ(shared->Data(), alone->Data()) << "mirror " << mirror << ", seed " << seed;
        }
    }
}

TEST(LimitBand, ASelectionOfAnotherSizeIsNotUsed)
{
    const SimpleImage8 channel = NoiseChannel({32, 32}, 4);
    BandSettings settings{0.0, false, true, 32, 32};
    // Made for a 64 x 64 spectrum while the channel is 32 x 32, and with a much wider band than
    // the calls ask for. If it were applied all the same, gain 0 from order 0 up would take out
    // the constant as well, and the result would differ plainly from removing 2 to 9.
    const BandFactor other({64, 64}, {0, 40}, {0, 40}, settings);
    const auto alone = LimitBand({2, 9}, {2, 9}, channel, settings, nullptr);
    const auto given = LimitBand({2, 9}, {2, 9}, channel, settings, nullptr, nullptr, nullptr, &other);
    ASSERT_TRUE(alone && given);
    EXPECT_EQ(given->Data(), alone->Data());
}

} // namespace
