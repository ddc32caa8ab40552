#include "common/Parallel.h"
#include "common/QelThread.h"
#include "imaging_signal/FourierTransform.h"

#include <QObject>

#include <gtest/gtest.h>

#include "NoiseChannel.h"
#include "PumpUntil.h"

#include <algorithm>
#include <any>
#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

using Qel::Common::QelThread;
using Qel::Image::SimpleImage8;
using Qel::Image::Size;
using Qel::SignalProcess::FourierTransform;
using Qel::SignalProcess::HalfSpectrum;

namespace {

struct ForwardCase {
    Size size;
    int images;
};

class ForwardFColumns : public testing::TestWithParam<ForwardCase> { };

// Every row of every image is asked for once, and every column of its half
// spectrum handed on once, as the double-precision transform has it.
TEST_P(ForwardFColumns, HandsOnEachColumnOnceAsTheDoubleTransformHasIt)
{
    const ForwardCase& c = GetParam();
    const int M = c.size.Width, N = c.size.Height, columns = M / 2 + 1;
    std::vector<SimpleImage8> images;
    for (int i = 0; i < c.images; ++i)
        images.push_back(NoiseChannel(c.size, 11 + i));
    const auto fills = std::make_unique<std::atomic<int>[]>((std::size_t)c.images * N);
    const auto takes = std::make_unique<std::atomic<int>[]>((std::size_t)c.images * columns);
    std::vector<std::complex<float>> got((std::size_t)c.images * columns * N);
    std::atomic<bool> workersInRange{true};

    FourierTransform transform(nullptr);
    const bool done =
        transform.ForwardF(c.size, c.images,
                           {[&](int image, int y, float* row) {
                                ++fills[(std::size_t)image * N + y];
                                for (int x = 0; x < M; ++x)
                                    row[x] = images[(std::size_t)image].At(x, y);
                            },
                            [&](int image, int x0, int count, const std::complex<float>* block, int worker) {
                                if (worker < 0 || worker >= Qel::Common::ParallelThreads())
                                    workersInRange = false;
                                for (int x = x0; x < x0 + count; ++x) {
                                    ++takes[(std::size_t)image * columns + x];
                                    for (int y = 0; y < N; ++y)
                                        got[((std::size_t)image * columns + x) * N + y] =
                                            block[(std::size_t)y * count + (x - x0)];
                                }
                            }});
    ASSERT_TRUE(done);
    EXPECT_TRUE(workersInRange);
    for (int i = 0; i < c.images * N; ++i)
        ASSERT_EQ(fills[(std::size_t)i], 1) << "row " << i % N << " of image " << i / N;
    for (int i = 0; i < c.images * columns; ++i)
        ASSERT_EQ(takes[(std::size_t)i], 1) << "column " << i % columns << " of image " << i / columns;

    for (int i = 0; i < c.images; ++i) {
        HalfSpectrum want = FourierTransform::ByteToReal(images[(std::size_t)i]);
        ASSERT_TRUE(FourierTransform(nullptr).Fft2D(want));
        const double largest = std::abs(want.SpectrumRow(0)[0]); // the sum of the samples
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < columns; ++x) {
                const std::complex<double> g = got[((std::size_t)i * columns + x) * N + y];
                ASSERT_LE(std::abs(g - want.SpectrumRow(y)[x]), 1e-6 * largest) << x << ", " << y << " of " << i;
            }
    }
}

// Sides odd and even, rows not a multiple of a chunk's, columns of partial
// stripes and blocks.
INSTANTIATE_TEST_SUITE_P(Table, ForwardFColumns,
                         testing::Values(ForwardCase{{1, 1}, 1}, ForwardCase{{2, 3}, 2}, ForwardCase{{7, 5}, 3},
                                         ForwardCase{{16, 8}, 1}, ForwardCase{{33, 9}, 2}, ForwardCase{{64, 40}, 3},
                                         ForwardCase{{100, 17}, 1}, ForwardCase{{258, 64}, 2}),
                         [](const testing::TestParamInfo<ForwardCase>& info) {
                             return std::to_string(info.param.size.Width) + "x" + std::to_string(info.param.size.Height)
                                    + "Times" + std::to_string(info.param.images);
                         });

// Three transforms inside a pass of a real worker thread, and what reached
// the UI thread.
struct PassRecord {
    bool finished = false, result = false;
    std::vector<std::int32_t> counts;
    int laterRows = 0; // rows asked for of the images after the first
};

PassRecord ThreeInAPass(Size size, bool stopAtFirstCount)
{
    const SimpleImage8 image = NoiseChannel(size, 3);
    PassRecord record;
    QObject sync;
    std::atomic<bool> done{false};
    std::atomic<int> laterRows{0};
    QelThread* self = nullptr;
    QelThread thread(
        "forward",
        [&] {
            while (self->WaitStart()) {
                FourierTransform transform(self);
                record.result = transform.ForwardF(size, 3,
                                                   {[&](int i, int y, float* row) {
                                                        laterRows += i > 0;
                                                        for (int x = 0; x < size.Width; ++x)
                                                            row[x] = image.At(x, y);
                                                    },
                                                    [](int, int, int, const std::complex<float>*, int) {}});
                self->Complete();
                done = true;
            }
        },
        2, 500,
        [&] {
            const std::any message = self->GetMsg();
            if (const auto* n = std::any_cast<std::int32_t>(&message))
                record.counts.push_back(*n);
            if (stopAtFirstCount)
                self->Stop();
        },
        &sync);
    self = &thread;
    thread.Activate();
    thread.Start();
    PumpUntil([&] { return done.load(); }, 30000);
    QCoreApplication::sendPostedEvents();
    thread.TerminateThread();
    record.finished = done;
    record.laterRows = laterRows;
    return record;
}

TEST(ForwardF, CountsRiseToTheGoalOfEachImage)
{
    const Size size{512, 256};
    const PassRecord r = ThreeInAPass(size, false);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.result);
    std::vector<std::vector<std::int32_t>> runs(1);
    for (const std::int32_t n : r.counts) {
        if (!runs.back().empty() && n <= runs.back().back())
            runs.emplace_back();
        runs.back().push_back(n);
    }
    ASSERT_EQ(runs.size(), 3u);
    for (const auto& run : runs) {
        EXPECT_EQ(run.back(), FourierTransform::GetProgressGoalCount(size));
        EXPECT_LE(run.size(), 600u) << "a few hundred posts at most";
    }
}

// Stopped at its first count, the transforms end there: false, and the
// images after the first are never asked for.
TEST(ForwardF, AStoppedPassEndsAtOnce)
{
    const PassRecord r = ThreeInAPass({2048, 2048}, true);
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.counts.size(), 1u) << "nothing is delivered after the stop";
    EXPECT_EQ(r.laterRows, 0);
}

} // namespace
