#include "run/MemoryCheck.h"

#include "imaging_signal/FourierTransform.h"

#include <gtest/gtest.h>

using namespace Qel::Application;
using Qel::Image::SimpleImage8;
using Qel::Image::Size;

namespace {

RunParameters Colour(Size grid, Size source, bool reduceArtifact)
{
    RunParameters p;
    p.band = {0, reduceArtifact, true, source.Width, source.Height};
    p.images.r = std::make_shared<SimpleImage8>(grid);
    p.images.g = p.images.r;
    p.images.b = p.images.r;
    return p;
}

TEST(MemoryCheck, NeedCountsTheTransformBufferOfTheTransformSize)
{
    const RunParameters plain = Colour({4096, 4096}, {4000, 3000}, false);
    const RunParameters mirrored = Colour({4096, 4096}, {4000, 3000}, true);
    const std::uint64_t rest = 3ull * 4096 * 4096 + 7ull * 4000 * 3000;
    EXPECT_EQ(RunMemoryNeed(plain), Qel::SignalProcess::HalfSpectrum::BytesFor({4096, 4096}) + rest);
    EXPECT_EQ(RunMemoryNeed(mirrored), Qel::SignalProcess::HalfSpectrum::BytesFor({8192, 8192}) + rest);
    EXPECT_LT(RunMemoryNeed(mirrored), 1ull << 30) << "a mirrored 4000 x 3000 run fits in 1 GiB";
}

TEST(MemoryCheck, RefusesWithTheSizesWhenTooLittleIsAvailable)
{
    const RunParameters p = Colour({4096, 4096}, {4000, 3000}, true);
    const auto refused = CheckRunMemory(p, [] { return std::optional<std::uint64_t>(200ull << 20); });
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("Not enough memory"), std::string::npos);
    EXPECT_NE(refused->find("200 MiB is available"), std::string::npos) << *refused;
    const std::string need = std::to_string((RunMemoryNeed(p) + (1u << 19)) >> 20) + " MiB";
    EXPECT_NE(refused->find("needs " + need), std::string::npos) << *refused;

    EXPECT_FALSE(CheckRunMemory(p, [] { return std::optional<std::uint64_t>(8ull << 30); }));
    EXPECT_FALSE(CheckRunMemory(p, [] { return std::optional<std::uint64_t>(); })) << "unknown: not refused";
}

TEST(MemoryCheck, TheSystemReportsSomeMemory)
{
    const auto available = AvailableMemory();
    ASSERT_TRUE(available);
    EXPECT_GT(*available, 0u);
}

} // namespace
