/*
 * Works out by hand the bytes a run over 8-bit channels should need and compares them with the
 * estimate, then tests the refusal that rests on that estimate. The expected sums join the
 * transform's own size functions to fixed costs per pixel. The refusal gets the available memory
 * from a callable, so the tests can hand it an amount, or none; the last test asks the system
 * itself.
 */
#include "run/MemoryCheck.h"

#include "imaging_signal/FourierTransform.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Qel::Application;
using Qel::Image::SimpleImage8;
using Qel::Image::Size;
using Qel::SignalProcess::HalfSpectrum;

namespace {

// The three channels share one buffer: a 4096 x 4096 grid costs the test 16 MiB instead of 48,
// while the need must still count three results.
RunParameters Colour(Size grid, Size source, bool reduceArtifact)
{
    RunParameters p;
    p.band = {0, reduceArtifact, true, source.Width, source.Height};
    p.images.r = std::make_shared<SimpleImage8>(grid);
    p.images.g = p.images.r;
    p.images.b = p.images.r;
    return p;
}

// The channels' results live through the run; the transform buffer with its
// scratch and plans goes before the composed result and its bitmap come.
struct NeedCase {
    const char* name;
    Size grid, source;
    bool reduceArtifact;
};

class Need : public testing::TestWithParam<NeedCase> { };

TEST_P(Need, IsTheLargerPhaseBesidesTheChannelResults)
{
    const NeedCase c = GetParam();
    const Size transform = c.reduceArtifact ? Size{2 * c.grid.Width, 2 * c.grid.Height} : c.grid;
    const std::uint64_t results = 3ull * c.grid.Width * c.grid.Height;
    const std::uint64_t transforming =
        HalfSpectrum::BytesFor(transform) + Qel::SignalProcess::FourierTransform::WorkingBytes(transform);
    // Composing goes by the source's pixels, not the grid's: 7 x 4000 x 3000 is 84,000,000 bytes
    // even on the 64 x 64 grid, whose three results take only 12,288.
    const std::uint64_t composing = 7ull * c.source.Width * c.source.Height;
    EXPECT_EQ(RunMemoryNeed(Colour(c.grid, c.source, c.reduceArtifact)), results + std::max(transforming, composing));
}

INSTANTIATE_TEST_SUITE_P(Runs, Need,
                         testing::Values(NeedCase{"Plain", {4096, 4096}, {4000, 3000}, false},
                                         NeedCase{"Mirrored", {4096, 4096}, {4000, 3000}, true},
                                         NeedCase{"ComposingLarger", {64, 64}, {4000, 3000}, false}),
                         [](const testing::TestParamInfo<NeedCase>& info) { return std::string(info.param.name); });

// A soft edge's factors are made once for the run and held through its transforms.
TEST(MemoryCheck, ASoftEdgeAddsItsTableOfFactors)
{
    for (const bool reduceArtifact : {false, true}) {
        RunParameters soft = Colour({4096, 4096}, {4000, 3000}, reduceArtifact);
        soft.band.edge = BandEdge::gaussian;
        const std::uint64_t hard = RunMemoryNeed(Colour({4096, 4096}, {4000, 3000}, reduceArtifact));
        // One factor of 4 bytes for each pair of orders, half the transform's side each way: 4096
        // x 4096 for the mirrored 8192 transform (64 MiB), 2048 x 2048 for the plain one (16 MiB).
        const std::uint64_t groups = reduceArtifact ? 4096ull * 4096 : 2048ull * 2048;
        EXPECT_EQ(RunMemoryNeed(soft), hard + 4 * groups) << reduceArtifact;
        soft.band.circle = false; // the Square shape keeps the hard edge
        EXPECT_EQ(RunMemoryNeed(soft), hard) << reduceArtifact;
    }
}

TEST(MemoryCheck, NeedCoversTheTransformsScratchAndPlans)
{
    for (const Size s : {Size{512, 512}, Size{8192, 8192}}) {
        const std::uint64_t working = Qel::SignalProcess::FourierTransform::WorkingBytes(s);
        EXPECT_GE(working, 8ull << 20) << "FFTW's first planning may take 8 MiB when memory is short";
        EXPECT_LT(working, HalfSpectrum::BytesFor(s) / 8 + (16ull << 20)) << "small beside the buffer itself";
    }
    EXPECT_LT(RunMemoryNeed(Colour({4096, 4096}, {4000, 3000}, true)), 1ull << 30)
        << "a mirrored 4000 x 3000 run fits in 1 GiB";
}

TEST(MemoryCheck, RefusesWithTheSizesWhenTooLittleIsAvailable)
{
    const RunParameters p = Colour({4096, 4096}, {4000, 3000}, true);
    const auto refused = CheckRunMemory(p, [] { return std::optional<std::uint64_t>(200ull << 20); });
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("Not enough memory"), std::string::npos);
    EXPECT_NE(refused->find("200 MiB is available"), std::string::npos) << *refused;
    // Half a MiB is added before the shift, so the figure is rounded to the nearest MiB, not cut.
    // This run's need stays below 1 GiB, as the test above holds; the text looked for here is in
    // MiB.
    const std::string need = std::to_string((RunMemoryNeed(p) + (1u << 19)) >> 20) + " MiB";
    EXPECT_NE(refused->find("needs " + need), std::string::npos) << *refused;

    EXPECT_EQ(CheckRunMemory(p, [] { return std::optional<std::uint64_t>(8ull << 30); }), std::nullopt);
    EXPECT_EQ(CheckRunMemory(p, [] { return std::optional<std::uint64_t>(); }), std::nullopt) << "unknown: not refused";
}

TEST(MemoryCheck, TheSystemReportsSomeMemory)
{
    // The amount differs from one machine to the next, so only its presence and a value above zero
    // can be checked.
    const auto available = AvailableMemory();
    ASSERT_TRUE(available);
    EXPECT_GT(*available, 0u);
}

} // namespace
