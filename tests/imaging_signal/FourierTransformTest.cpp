#include "common/QelThread.h"
#include "imaging_signal/FourierTransform.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QTimer>

#include <gtest/gtest.h>

#include "NoiseChannel.h"
#include "PumpUntil.h"
#include "Sanitizers.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <numbers>
#include <random>
#include <thread>

using Qel::Common::QelThread;
using Qel::Image::SimpleImage8;
using Qel::Image::SimpleImageC;
using Qel::Image::Size;
using Qel::SignalProcess::FilterSteps;
using Qel::SignalProcess::FourierTransform;
using Qel::SignalProcess::HalfSpectrum;
using Complex = std::complex<double>;

namespace {

SimpleImageC RandomComplex(Size size, unsigned seed)
{
    SimpleImageC image(size);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> v(-1.0, 1.0);
    for (auto& c : image.Data())
        c = Complex(v(rng), v(rng));
    return image;
}

// The definition, term by term.
SimpleImageC NaiveDft(const SimpleImageC& in)
{
    const int M = in.PixelSize().Width, N = in.PixelSize().Height;
    SimpleImageC out(in.PixelSize());
    for (int ky = 0; ky < N; ++ky)
        for (int kx = 0; kx < M; ++kx) {
            Complex sum = 0;
            for (int y = 0; y < N; ++y)
                for (int x = 0; x < M; ++x)
                    sum += in.At(x, y)
                           * std::polar(1.0, -2 * std::numbers::pi * ((double)kx * x / M + (double)ky * y / N));
            out.At(kx, ky) = sum;
        }
    return out;
}

class TransformSizes : public testing::TestWithParam<Size> { };

TEST_P(TransformSizes, ComplexTransformIsTheDftAndThePairGivesTheInputBack)
{
    const SimpleImageC input = RandomComplex(GetParam(), 5);
    FourierTransform ft(nullptr);
    const auto spectrum = ft.Fft2D(input);
    ASSERT_TRUE(spectrum);
    const SimpleImageC expected = NaiveDft(input);
    for (std::size_t i = 0; i < expected.Data().size(); ++i)
        ASSERT_LT(std::abs(spectrum->Data()[i] - expected.Data()[i]), 1e-9) << i;
    const auto back = ft.IFft2D(*spectrum);
    ASSERT_TRUE(back);
    for (std::size_t i = 0; i < input.Data().size(); ++i)
        ASSERT_LT(std::abs(back->Data()[i] - input.Data()[i]), 1e-12) << i;
}

TEST_P(TransformSizes, RealTransformGivesTheHalfOfTheComplexSpectrum)
{
    const Size size = GetParam();
    const SimpleImage8 image = NoiseChannel(size, 9);
    FourierTransform ft(nullptr);
    const auto full = ft.Fft2D(FourierTransform::ByteToComplex(image));
    HalfSpectrum half = FourierTransform::ByteToReal(image);
    ASSERT_TRUE(ft.Fft2D(half));
    for (int y = 0; y < size.Height; ++y)
        for (int x = 0; x < half.SpectrumWidth(); ++x)
            ASSERT_LT(std::abs(half.SpectrumRow(y)[x] - full->At(x, y)), 1e-8) << x << "," << y;
    ASSERT_TRUE(ft.IFft2D(half));
    EXPECT_EQ(FourierTransform::RealToByte(half).Data(), image.Data());
}

INSTANTIATE_TEST_SUITE_P(Shapes, TransformSizes,
                         testing::Values(Size{1, 1}, Size{1, 8}, Size{8, 1}, Size{2, 4}, Size{16, 16}, Size{32, 8},
                                         Size{8, 32}, Size{12, 10}, Size{5, 3}),
                         [](const testing::TestParamInfo<Size>& info) {
                             return std::to_string(info.param.Width) + "x" + std::to_string(info.param.Height);
                         });

TEST(FourierTransform, RoundUpToNearest2Pow)
{
    const std::pair<int, std::uint32_t> cases[] = {{-5, 1},
                                                   {0, 1},
                                                   {1, 1},
                                                   {2, 2},
                                                   {3, 4},
                                                   {5, 8},
                                                   {200, 256},
                                                   {256, 256},
                                                   {257, 512},
                                                   {4000, 4096},
                                                   {(1 << 30) + 1, 1u << 31}};
    for (auto [n, p] : cases)
        EXPECT_EQ(FourierTransform::RoundUpToNearest2Pow(n), p) << n;
}

TEST(FourierTransform, ConversionsRoundHalvesAwayAndClamp)
{
    SimpleImageC c({6, 1});
    const double values[] = {-3.0, 0.5, 1.49, 2.5, 254.6, 300.0};
    for (int i = 0; i < 6; ++i)
        c.At(i, 0) = Complex(values[i], 99.0);
    const std::vector<std::uint8_t> expected = {0, 1, 1, 3, 255, 255};
    EXPECT_EQ(FourierTransform::ComplexToByte(c).Data(), expected);

    SimpleImage8 b({3, 1});
    b.Data() = {0, 7, 255};
    const SimpleImageC back = FourierTransform::ByteToComplex(b);
    EXPECT_EQ(back.At(1, 0), Complex(7.0, 0.0));
    EXPECT_EQ(FourierTransform::ComplexToByte(back).Data(), b.Data());
}

struct RoundCase {
    double value;
    int expected;
};

void PrintTo(const RoundCase& c, std::ostream* os) { *os << std::setprecision(17) << c.value; }

class ByteRounding : public testing::TestWithParam<RoundCase> { };

TEST_P(ByteRounding, HalvesGoAwayFromZeroAndEndsClamp)
{
    EXPECT_EQ(FourierTransform::ToByte(GetParam().value), GetParam().expected);
}

const RoundCase kRoundCases[] = {RoundCase{0.5, 1},
                                 RoundCase{1.5, 2},
                                 RoundCase{2.5, 3},
                                 RoundCase{254.5, 255},
                                 RoundCase{255.5, 255},
                                 RoundCase{-0.5, 0},
                                 RoundCase{-1.5, 0},
                                 RoundCase{0.49999999999999994, 0},
                                 RoundCase{0.5000000000000001, 1},
                                 RoundCase{1.4999999999999998, 1},
                                 RoundCase{1.5000000000000002, 2},
                                 RoundCase{254.49999999999997, 254},
                                 RoundCase{254.50000000000003, 255},
                                 RoundCase{-0.0, 0},
                                 RoundCase{4.9406564584124654e-324, 0},
                                 RoundCase{-0.49999999999999994, 0},
                                 RoundCase{255.0, 255},
                                 RoundCase{254.99999999999997, 255},
                                 RoundCase{256.0, 255},
                                 RoundCase{1e300, 255},
                                 RoundCase{-1e300, 0},
                                 RoundCase{std::numeric_limits<double>::infinity(), 255},
                                 RoundCase{-std::numeric_limits<double>::infinity(), 0},
                                 RoundCase{std::numeric_limits<double>::quiet_NaN(), 0}};

INSTANTIATE_TEST_SUITE_P(Values, ByteRounding, testing::ValuesIn(kRoundCases));

TEST(FourierTransform, RowConversionsAgreeWithToByteOnEveryValue)
{
    // The table's values, then values next to each half and each end, 8 at a
    // time and in a tail, scaled as the rows of an inverse are.
    std::vector<double> values;
    for (const RoundCase& c : kRoundCases)
        values.push_back(c.value);
    for (int k = -2; k <= 257; ++k)
        for (double d : {-1e-9, 0.0, 1e-9})
            values.push_back(k + 0.5 + d);
    const double scale = 1.0 / 64.0;
    std::vector<double> scaled;
    for (double v : values)
        scaled.push_back(v / scale);
    for (int n : {(int)scaled.size(), 7, 1}) {
        std::vector<std::uint8_t> bytes((std::size_t)n);
        FourierTransform::ScaledToBytes(scaled.data(), scale, bytes.data(), n);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(bytes[(std::size_t)i], FourierTransform::ToByte(values[(std::size_t)i]))
                << values[(std::size_t)i];
    }

    std::vector<std::uint8_t> all(256 + 5);
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = (std::uint8_t)(i * 37 + 11);
    std::vector<double> reals(all.size());
    FourierTransform::BytesToReals(all.data(), reals.data(), (int)all.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(reals[i], (double)all[i]) << i;
}

TEST(FourierTransform, MirrorQuadrupleExtensionAndExtraction)
{
    SimpleImage8 image({3, 2});
    image.Data() = {1, 2, 3, 4, 5, 6};
    const SimpleImageC e = FourierTransform::ExtendByMirrorQuadrupleB(image);
    ASSERT_EQ(e.PixelSize(), (Size{6, 4}));
    const int expected[4][6] = {{1, 2, 3, 3, 2, 1}, {4, 5, 6, 6, 5, 4}, {4, 5, 6, 6, 5, 4}, {1, 2, 3, 3, 2, 1}};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(e.At(x, y).real(), expected[y][x]) << x << "," << y;
    EXPECT_EQ(FourierTransform::ExtractFromMirrorQuadrupleB(e).Data(), image.Data());

    const HalfSpectrum real = FourierTransform::ExtendByMirrorQuadrupleReal(image);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(real.RealRow(y)[x], expected[y][x]);
    EXPECT_EQ(FourierTransform::ExtractFromMirrorQuadrupleReal(real).Data(), image.Data());
}

// A change of the spectrum for Filter2D and for the separate path alike.
double Factor(int kx, int ky) { return (kx * 3 + ky) % 5 == 0 ? 0.0 : ((kx + ky) % 3 == 0 ? 2.5 : 1.0); }

struct FilterCase {
    Size stored;
    bool mirroredRows;
};

void PrintTo(const FilterCase& c, std::ostream* os)
{
    *os << c.stored.Width << "x" << c.stored.Height << (c.mirroredRows ? " mirrored" : "");
}

class FilterSizes : public testing::TestWithParam<FilterCase> { };

TEST_P(FilterSizes, GivesWhatTheTwoTransformsAndTheChangeGive)
{
    const auto [stored, mirrored] = GetParam();
    const int M = stored.Width, R = stored.Height, N = mirrored ? 2 * R : R;
    const SimpleImage8 image = NoiseChannel({M, R}, 11);
    auto value = [&](int x, int y) { return (double)image.At(x, y < R ? y : N - 1 - y); };

    HalfSpectrum whole({M, N});
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < M; ++x)
            whole.RealRow(y)[x] = value(x, y);
    FourierTransform ft(nullptr);
    ASSERT_TRUE(ft.Fft2D(whole));
    for (int ky = 0; ky < N; ++ky)
        for (int kx = 0; kx < whole.SpectrumWidth(); ++kx)
            whole.SpectrumRow(ky)[kx] *= Factor(kx, ky);
    ASSERT_TRUE(ft.IFft2D(whole));

    HalfSpectrum data(stored);
    std::vector<std::vector<double>> taken((std::size_t)R);
    std::atomic<int> halfway{0};
    FilterSteps steps;
    steps.fill = [&](int y, double* row) {
        for (int x = 0; x < M; ++x)
            row[x] = value(x, y);
    };
    steps.scale = [&](int x0, int count, Complex* block) {
        for (int ky = 0; ky < N; ++ky)
            for (int j = 0; j < count; ++j)
                block[(std::size_t)ky * count + j] *= Factor(x0 + j, ky);
    };
    steps.halfway = [&] { ++halfway; };
    steps.take = [&](int y, const double* row) { taken[(std::size_t)y].assign(row, row + M); };
    ASSERT_TRUE(ft.Filter2D(data, mirrored, steps));
    EXPECT_EQ(halfway, 1);
    const double norm = 1.0 / ((double)M * N);
    for (int y = 0; y < R; ++y) {
        ASSERT_EQ(taken[(std::size_t)y].size(), (std::size_t)M) << "row " << y;
        for (int x = 0; x < M; ++x)
            ASSERT_NEAR(taken[(std::size_t)y][(std::size_t)x] * norm, whole.RealRow(y)[x], 1e-9) << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FilterSizes,
                         testing::Values(FilterCase{{1, 1}, false}, FilterCase{{1, 1}, true}, FilterCase{{8, 1}, false},
                                         FilterCase{{8, 1}, true}, FilterCase{{1, 8}, true}, FilterCase{{2, 4}, false},
                                         FilterCase{{16, 16}, false}, FilterCase{{32, 8}, true},
                                         FilterCase{{8, 32}, true}, FilterCase{{12, 10}, false},
                                         FilterCase{{5, 3}, true}, FilterCase{{64, 24}, false},
                                         FilterCase{{128, 64}, true}),
                         [](const testing::TestParamInfo<FilterCase>& info) {
                             const Size s = info.param.stored;
                             return std::to_string(s.Width) + "x" + std::to_string(s.Height)
                                    + (info.param.mirroredRows ? "Mirrored" : "");
                         });

// Runs one transform inside a pass of a real worker thread and records what
// reached the UI thread.
struct PassRecord {
    std::vector<std::int32_t> counts;
    std::ptrdiff_t halfwayAt = -1; // counts seen when Filter2D's halfway message came
    bool finished = false;
    bool result = false;
};

PassRecord TransformInAPass(Size size, bool stopAtFirstCount, bool filter = false)
{
    PassRecord record;
    QObject sync;
    std::atomic<bool> done{false};
    QelThread* self = nullptr;
    QelThread thread(
        "ft",
        [&] {
            while (self->WaitStart()) {
                HalfSpectrum data = FourierTransform::ByteToReal(SimpleImage8(size));
                FourierTransform ft(self);
                if (filter) {
                    FilterSteps steps;
                    steps.fill = [](int, double*) {};
                    steps.halfway = [&] { self->InvokeMain(true); };
                    steps.take = [](int, const double*) {};
                    record.result = ft.Filter2D(data, false, steps);
                } else {
                    record.result = ft.Fft2D(data) && ft.IFft2D(data);
                }
                self->Complete();
                done = true;
            }
        },
        2, 500,
        [&] {
            const std::any m = self->GetMsg();
            if (const auto* n = std::any_cast<std::int32_t>(&m)) {
                record.counts.push_back(*n);
                if (stopAtFirstCount)
                    self->Stop();
            } else if (std::any_cast<bool>(&m)) {
                record.halfwayAt = (std::ptrdiff_t)record.counts.size();
            }
        },
        &sync);
    self = &thread;
    thread.Activate();
    thread.Start();
    PumpUntil([&] { return done.load(); }, 30000);
    QCoreApplication::sendPostedEvents();
    thread.TerminateThread();
    record.finished = done;
    return record;
}

class CountsOfAPass : public testing::TestWithParam<bool> { };

TEST_P(CountsOfAPass, RiseToTheGoalOfEachTransform)
{
    const Size size{512, 256};
    const bool filter = GetParam();
    const PassRecord r = TransformInAPass(size, false, filter);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.result);
    const std::int32_t goal = FourierTransform::GetProgressGoalCount(size);
    // Two transforms: each rises strictly and ends exactly at the goal.
    std::vector<std::vector<std::int32_t>> runs(1);
    for (std::int32_t n : r.counts) {
        if (!runs.back().empty() && n <= runs.back().back())
            runs.emplace_back();
        runs.back().push_back(n);
    }
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs) {
        EXPECT_EQ(run.back(), goal);
        EXPECT_GT(run.front(), 0);
        EXPECT_LE(run.size(), 600u) << "a few hundred posts at most";
    }
    if (filter) {
        EXPECT_EQ(r.halfwayAt, (std::ptrdiff_t)runs.front().size()) << "between the two transforms' counts";
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, CountsOfAPass, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return info.param ? "Filter2D" : "Fft2DThenIFft2D";
});

TEST(FourierTransform, AStoppedTransformGivesNone)
{
    for (bool filter : {false, true}) {
        const PassRecord r = TransformInAPass({2048, 2048}, true, filter);
        ASSERT_TRUE(r.finished);
        EXPECT_FALSE(r.result) << "filter " << filter;
        EXPECT_EQ(r.counts.size(), 1u) << "nothing is delivered after the stop; filter " << filter;
        EXPECT_EQ(r.halfwayAt, -1) << "filter " << filter;
    }
}

// FFTW ends the process when one of its own allocations fails; the
// transforms must fail with std::bad_alloc instead. Each case runs in a fresh
// child (its planner not yet set up) whose address space is capped at what
// it holds and a little more. The transforms run on a thread started before
// the cap, which then finds no room for a malloc arena of its own, as a
// worker thread under a tight limit does.
constexpr int kTransformed = 0;
constexpr int kOutOfMemory = 3;

[[noreturn]] void TransformUnderCap(std::uint64_t extraBytes, bool mirrored)
{
    const SimpleImage8 image = NoiseChannel({256, 256}, 3);
    HalfSpectrum data =
        mirrored ? FourierTransform::ExtendByMirrorQuadrupleReal(image) : FourierTransform::ByteToReal(image);
    std::atomic<bool> go{false};
    int code = kTransformed;
    std::thread worker([&] {
        go.wait(false);
        try {
            FourierTransform ft(nullptr);
            FilterSteps steps;
            steps.fill = [](int, double* row) { row[0] = 1.0; };
            steps.scale = [](int, int count, Complex* block) { block[count - 1] *= 0.5; };
            steps.take = [](int, const double*) {};
            if (!ft.Fft2D(data) || !ft.IFft2D(data) || !ft.Filter2D(data, mirrored, steps))
                code = 1;
        } catch (const std::bad_alloc&) {
            code = kOutOfMemory;
        }
    });
    unsigned long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    rlimit cap{};
    getrlimit(RLIMIT_AS, &cap);
    cap.rlim_cur = (rlim_t)pages * 4096 + extraBytes;
    if (pages == 0 || setrlimit(RLIMIT_AS, &cap) != 0)
        std::_Exit(2);
    go = true;
    go.notify_one();
    worker.join();
    std::_Exit(code);
}

struct Cap {
    int kib;
    bool mirrored;
};

void PrintTo(const Cap& c, std::ostream* os) { *os << c.kib << " KiB" << (c.mirrored ? ", mirrored" : ""); }

class ShortMemory : public testing::TestWithParam<Cap> { };

TEST_P(ShortMemory, TransformsCompleteOrThrowBadAllocNeverAbort)
{
    if (kAddressSanitizer)
        GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under a capped address space";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        TransformUnderCap((std::uint64_t)GetParam().kib << 10, GetParam().mirrored),
        [](int status) {
            return WIFEXITED(status) && (WEXITSTATUS(status) == kTransformed || WEXITSTATUS(status) == kOutOfMemory);
        },
        "");
}

INSTANTIATE_TEST_SUITE_P(Caps, ShortMemory,
                         testing::Values(Cap{0, false}, Cap{512, false}, Cap{1024, false}, Cap{2048, true},
                                         Cap{4096, false}, Cap{6144, true}, Cap{8192, false}, Cap{12288, true},
                                         Cap{65536, false}, Cap{65536, true}),
                         [](const testing::TestParamInfo<Cap>& info) {
                             return std::to_string(info.param.kib) + "KiB" + (info.param.mirrored ? "Mirrored" : "");
                         });

} // namespace
