/*
 * Exercises the passes of a run through a worker thread and checks the arithmetic that places
 * their progress. The pass tests hand RunParameters to a Worker, wait with PumpUntil until a
 * counter or flag changes, then compare the messages the Worker logged and the image it composed.
 * Completion, failure, a stop in mid-transform and destruction during a pass are covered. The
 * ProgressValue and ProgressMaximum tests call those functions directly, with no thread.
 */
#include "run/RunPass.h"

#include "common/QelException.h"
#include "common/QelThread.h"
#include "imaging_signal/FourierTransform.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QTimer>

#include <gtest/gtest.h>

#include "NoiseChannel.h"
#include "PumpUntil.h"
#include "RunWorker.h"

#include <functional>
#include <string>
#include <vector>

using namespace Qel::Application;
using Qel::Common::QelThread;
using Qel::Image::SimpleImage8;
using Qel::Image::Size;
using Qel::SignalProcess::FourierTransform;
using RunTest::Phases;
using RunTest::Worker;

namespace {

std::shared_ptr<const SimpleImage8> Noise(Size size, unsigned seed)
{
    return std::make_shared<const SimpleImage8>(NoiseChannel(size, seed));
}

// Fills either the mono image or the three colour images and leaves the others empty. The images
// have the same size as the grid given in the band.
RunParameters Parameters(Size grid, bool mono, bool reduceArtifact = false)
{
    RunParameters p;
    p.lowerLimit = 2;
    p.upperLimit = 10;
    p.band = {0.0, reduceArtifact, true, grid.Width, grid.Height};
    if (mono)
        p.images.mono = Noise(grid, 1);
    else {
        // Different seeds give the channels different noise.
        p.images.r = Noise(grid, 1);
        p.images.g = Noise(grid, 2);
        p.images.b = Noise(grid, 3);
    }
    return p;
}

TEST(RunPass, ColourPassPostsItsPhasesInOrder)
{
    Worker worker;
    worker.Start(Parameters({64, 32}, false));
    ASSERT_TRUE(PumpUntil([&] { return worker.completions == 1; }));
    // Three channels of five entries each, plus the closing "done", make 16. Phases folds each
    // transform's counts into one "counts" entry and itself checks that they rise and end at the
    // goal.
    const std::vector<std::string> expected = {"channel r", "forward", "counts",  "inverse", "counts",    "channel g",
                                               "forward",   "counts",  "inverse", "counts",  "channel b", "forward",
                                               "counts",    "inverse", "counts",  "done"};
    EXPECT_EQ(Phases(worker.log, FourierTransform::GetProgressGoalCount({64, 32})), expected);
    ASSERT_TRUE(worker.Composed());
    EXPECT_EQ(worker.Composed()->channelCount, 3);
    EXPECT_EQ(worker.Composed()->width, 64);
}

TEST(RunPass, MonoPassWithReduceArtifact)
{
    Worker worker;
    worker.Start(Parameters({16, 32}, true, true));
    ASSERT_TRUE(PumpUntil([&] { return worker.completions == 1; }));
    // A mono pass announces no channel, so the log opens with "forward".
    const std::vector<std::string> expected = {"forward", "counts", "inverse", "counts", "done"};
    // With reduceArtifact the transform runs at twice the grid on both sides: 16 x 32 becomes 32 x
    // 64, and the goal has to be taken from that size.
    EXPECT_EQ(Phases(worker.log, FourierTransform::GetProgressGoalCount({32, 64})), expected);
    ASSERT_TRUE(worker.Composed());
    EXPECT_EQ(worker.Composed()->channelCount, 1);
}

TEST(RunPass, StopDuringATransformEndsThePassAndTheNextRunsNormally)
{
    Worker worker;
    const RunParameters big = Parameters({1024, 1024}, false, true);
    bool stopped = false;
    std::size_t logAtStop = 0;
    worker.onCount = [&] {
        // Stops once only; a later count would otherwise move logAtStop.
        if (!stopped) {
            worker.Thread().Stop();
            stopped = true;
            // The worker logs a count before it calls onCount, so this size already includes the
            // current count and is the index of the next message.
            logAtStop = worker.log.size();
        }
    };
    worker.Start(big);
    ASSERT_TRUE(PumpUntil([&] { return stopped; }));
    worker.onCount = nullptr;

    worker.Start(Parameters({32, 32}, false));
    ASSERT_TRUE(PumpUntil([&] { return worker.completions == 1; }));
    // Nothing of the stopped pass arrives after the stop: the next message
    // opens the new pass.
    ASSERT_GT(worker.log.size(), logAtStop);
    EXPECT_EQ(worker.log[logAtStop], "channel r");
    EXPECT_EQ(std::count(worker.log.begin(), worker.log.end(), "done"), 1);
    // The width tells the new 32-pixel result from the stopped 1024-pixel one.
    EXPECT_EQ(worker.Composed()->width, 32);
}

TEST(RunPass, AFailingPassIsReportedAndLaterPassesWork)
{
    Worker worker;
    RunParameters broken = Parameters({32, 32}, false);
    // A colour pass without its green image is what makes this run fail.
    broken.images.g.reset();
    worker.Start(broken);
    ASSERT_TRUE(PumpUntil([&] { return worker.errorCallbacks == 1; }));
    // The error reporter fills errors, while errorCallbacks is counted in the message handler; one
    // failure must reach both once.
    ASSERT_EQ(worker.errors.size(), 1u);
    EXPECT_EQ(worker.completions, 0);

    worker.Start(Parameters({32, 32}, false));
    EXPECT_TRUE(PumpUntil([&] { return worker.completions == 1; }));
}

TEST(RunPass, TerminationDuringAPassReturnsPromptly)
{
    auto worker = std::make_unique<Worker>();
    bool counting = false;
    worker->onCount = [&] { counting = true; };
    worker->Start(Parameters({2048, 2048}, false, true));
    // Waits for a first count so that the worker is destroyed while a transform is under way.
    ASSERT_TRUE(PumpUntil([&] { return counting; }));
    worker.reset(); // terminates and joins; a hang here fails the test by its time-out
    SUCCEED();
}

struct ProgressCase {
    const char* name;
    std::int32_t maximum;
    bool mono;
    FtProcess ft;
    ColorProcess color;
    std::int32_t n;
    std::int32_t value;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class ProgressValues : public testing::TestWithParam<ProgressCase> { };

TEST_P(ProgressValues, PlaceCountsByChannelAndPhase)
{
    const ProgressCase& c = GetParam();
    EXPECT_EQ(ProgressValue(c.maximum, c.mono, c.ft, c.color, c.n), c.value);
}

// A colour maximum of 600 gives six phases of 100. Green inverse is the fourth, so count 40 lands
// at 300 + 40 = 340. A mono maximum of 200 has two phases, so inverse 40 gives 140. Results stay
// within 0 and the maximum: 500 yields 200 and -5 yields 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressValues,
    testing::Values(ProgressCase{"ColourGreenInverse", 600, false, FtProcess::inverse, ColorProcess::g, 40, 340},
                    ProgressCase{"ColourBlueInverseEnd", 600, false, FtProcess::inverse, ColorProcess::b, 100, 600},
                    ProgressCase{"ColourRedForwardStart", 600, false, FtProcess::forward, ColorProcess::r, 0, 0},
                    ProgressCase{"MonoInverse", 200, true, FtProcess::inverse, ColorProcess::r, 40, 140},
                    ProgressCase{"LateCountIsClamped", 200, true, FtProcess::inverse, ColorProcess::b, 500, 200},
                    ProgressCase{"NegativeCountIsClamped", 600, false, FtProcess::forward, ColorProcess::r, -5, 0}),
    [](const testing::TestParamInfo<ProgressCase>& info) { return std::string(info.param.name); });

// Colour needs a forward and an inverse transform for three channels, hence six goals; mono needs
// two. The second argument doubles both sides of the size the goal is taken from, the third
// selects mono.
TEST(ProgressMaximum, SixOrTwoGoalsOfTheTransformSize)
{
    const auto goal = [](Size s) { return FourierTransform::GetProgressGoalCount(s); };
    EXPECT_EQ(ProgressMaximum({256, 128}, false, false), 6 * goal({256, 128}));
    EXPECT_EQ(ProgressMaximum({256, 128}, true, false), 6 * goal({512, 256}));
    EXPECT_EQ(ProgressMaximum({256, 128}, false, true), 2 * goal({256, 128}));
    EXPECT_EQ(ProgressMaximum({256, 128}, true, true), 2 * goal({512, 256}));
}

} // namespace
