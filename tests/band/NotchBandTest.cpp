// Notches and lines in the band operation: the fast path's result against the
// plain reference whose every cell takes the notches' factor, beside the band
// or alone, with and without Reduce Artifact; and a periodic wave removed.

#include "band/HarmonicLimits.h"
#include "band/LimitBand.h"

#include <gtest/gtest.h>

#include "NoiseChannel.h"
#include "ReferenceBand.h"

#include <cmath>
#include <numbers>
#include <string>

using namespace Qel::Application;
using BandTest::ExpectMatchesReference;
using BandTest::ReferenceBand;
using Qel::Common::Range;
using Qel::Image::SimpleImage8;
using Qel::Image::Size;

namespace {

struct Case {
    const char* name;
    Size grid;
    double gainPercent; // of the band, 100: no band
    bool reduceArtifact;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NotchesInTheBand : public testing::TestWithParam<Case> { };

TEST_P(NotchesInTheBand, GiveWhatEveryCellTakingTheirFactorGives)
{
    const Case& c = GetParam();
    BandSettings s{.gainPercent = c.gainPercent,
                   .reduceArtifact = c.reduceArtifact,
                   .sourceWidth = c.grid.Width,
                   .sourceHeight = c.grid.Height};
    s.notches = {{.x = 7, .y = -3, .radius = 2},
                 {.x = -12, .y = 5, .radius = 1.5, .profile = NotchProfile::Hard, .gainPercent = 250},
                 {.x = 20.5, .y = 11, .radius = 3, .profile = NotchProfile::Butterworth, .order = 3},
                 {.x = 2, .y = 2, .radius = 9, .enabled = false}};
    s.lines = {{.axis = LineAxis::Vertical, .from = 10, .to = 30, .halfWidth = 1, .gainPercent = 20}};
    const SimpleImage8 input = NoiseChannel(c.grid, 17);
    Range x, y;
    GetLimits(c.grid.Width, c.grid.Height, 5, 20, x, y);
    const Size transform = SpectrumSize(c.grid, s);
    const auto fast = LimitBand(x, y, input, s, nullptr);
    ASSERT_TRUE(fast.has_value());
    // Order k at column k mod M: the factor of column kx is that of order kx or kx - M.
    const auto cell = [&](int kx, int ky) {
        const int ox = kx <= transform.Width / 2 ? kx : kx - transform.Width;
        const int oy = ky <= transform.Height / 2 ? ky : ky - transform.Height;
        return NotchFactorAt(ox, oy, transform, s.notches, s.lines);
    };
    // The tables leave out each profile's tail below kNotchTail: on this
    // noise, whose high orders are as strong as its low ones, a value moves
    // by up to 5e-4 for it.
    ExpectMatchesReference(*fast, ReferenceBand(input, x, y, s, {}, cell), 2e-3);
}

INSTANTIATE_TEST_SUITE_P(Cases, NotchesInTheBand,
                         testing::Values(Case{"Alone", {64, 64}, 100, false}, Case{"WithTheBand", {64, 32}, 300, false},
                                         Case{"WithReduceArtifact", {32, 64}, 0, true},
                                         Case{"AloneWithReduceArtifact", {64, 64}, 100, true}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A wave of 12 cycles across and 5 down is the spike at (12, 5) and its twin:
// a notch there takes it out and leaves the flat grey it rode on.
TEST(NotchesInTheBand, TakeAPeriodicWaveOut)
{
    const Size size{64, 64};
    SimpleImage8 wave(size);
    for (int y = 0; y < size.Height; ++y)
        for (int x = 0; x < size.Width; ++x)
            wave.At(x, y) = static_cast<std::uint8_t>(std::lround(
                128 + 60 * std::cos(2 * std::numbers::pi * (12.0 * x / size.Width + 5.0 * y / size.Height))));
    BandSettings s{.gainPercent = 100, .sourceWidth = size.Width, .sourceHeight = size.Height};
    s.notches = {{.x = 12, .y = 5, .radius = 1.5}};
    Range x, y;
    GetLimits(size.Width, size.Height, 0, 45, x, y);
    const auto out = LimitBand(x, y, wave, s, nullptr);
    ASSERT_TRUE(out.has_value());
    int farthest = 0;
    for (std::uint8_t v : out->Data())
        farthest = std::max(farthest, std::abs(int(v) - 128));
    EXPECT_LE(farthest, 1) << "the wave is still there";
    s.notches[0].enabled = false;
    EXPECT_EQ(LimitBand(x, y, wave, s, nullptr)->Data(), wave.Data()) << "a notch switched off does nothing";
}

} // namespace
