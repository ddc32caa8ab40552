// One run of the band operation on a synthetic colour image held in memory,
// 8-bit or 16-bit, the way the command takes a file between loading and
// saving: the run prepared (with its memory check), one pass on the worker,
// and the result applied to the source's bitmap (8 bits) or shown as its
// 8-bit picture (16 bits; the run's time printed leaves that picture out).
// Run it under /usr/bin/time -v to read the peak.
//
// usage: run_peak [--depth 8|16] [--size WxH] [--reduce-artifact] [--threads N]

#include "common/Parallel.h"
#include "common/QelException.h"
#include "common/QelThread.h"
#include "imaging/Composition.h"
#include "imaging_signal/DeepImage.h"
#include "run/PrepareRun.h"
#include "run/RunDefaults.h"
#include "run/RunMessages.h"
#include "run/RunPass.h"

#include <QCoreApplication>
#include <QImage>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

using namespace Qel::Application;
using Qel::Image::DeepImage;

namespace {

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Gradients with a little texture: 8 bits, or the same at 16 bits with the
// levels between.
std::uint16_t Level(int x, int y, int c, int w, int h)
{
    const unsigned v = (unsigned)(x * 65535ull / w + y * 32768ull / h + c * 9000u + ((x * 7 + y * 13) % 97) * 40u);
    return (std::uint16_t)(v % 65536u);
}

// Runs one pass of `parameters` and returns once it is composed.
void RunOnce(QCoreApplication& app, const std::shared_ptr<const RunParameters>& parameters, ComposedResult& composed)
{
    RunInbox inbox;
    inbox.store(parameters);
    Qel::Common::QelThread* worker = nullptr;
    std::string failure;
    RunMessageHandlers handlers;
    handlers.completed = [&] { app.quit(); };
    handlers.failed = [&] { app.quit(); };
    Qel::Common::QelThread thread(
        "run_peak", [&] { ExecHandler(*worker, inbox, composed); }, kWorkerPriority, kWorkerYieldTime,
        [&] { DispatchRunMessage(*worker, handlers); }, &app);
    worker = &thread;
    thread.SetErrorReporter([&](const std::string& m) { failure = m; });
    thread.Activate();
    thread.Start();
    app.exec();
    thread.TerminateThread();
    if (!failure.empty())
        throw Qel::Common::QelException(failure);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int depth = 8, w = 4000, h = 3000, threads = 0;
    bool reduceArtifact = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--depth") && i + 1 < argc)
            depth = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--size") && i + 1 < argc)
            std::sscanf(argv[++i], "%dx%d", &w, &h);
        else if (!std::strcmp(argv[i], "--reduce-artifact"))
            reduceArtifact = true;
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
            threads = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: run_peak [--depth 8|16] [--size WxH] [--reduce-artifact] [--threads N]\n");
            return 2;
        }
    }
    if (threads > 0)
        Qel::Common::LimitParallelThreads(threads);
    try {
        const auto start = std::chrono::steady_clock::now();
        const Recipe recipe{.reduceArtifact = reduceArtifact};
        ComposedResult composed;
        std::uint64_t need = 0;
        auto run = start; // from the preparation to the result (without the 8-bit picture of a deep one)
        double runSeconds = 0.0;
        if (depth == 8) {
            QImage source(w, h, QImage::Format_RGB32);
            for (int y = 0; y < h; ++y) {
                auto* row = reinterpret_cast<QRgb*>(source.scanLine(y));
                for (int x = 0; x < w; ++x)
                    row[x] = qRgb(Level(x, y, 0, w, h) >> 8, Level(x, y, 1, w, h) >> 8, Level(x, y, 2, w, h) >> 8);
            }
            std::shared_ptr<RunParameters> parameters =
                PrepareRun(source, "synthetic", recipe, LimitPolicy::clamp).parameters;
            need = RunMemoryNeed(*parameters);
            RunOnce(app, parameters, composed);
            parameters.reset();
            QImage result = std::move(source);
            if (const Failure error = ApplyProcessedImage(composed.eight, result))
                throw Qel::Common::QelException(*error);
            runSeconds = Seconds(run);
        } else {
            auto source = std::make_shared<DeepImage>();
            source->size = {w, h};
            for (int c = 0; c < 3; ++c) {
                auto& plane = source->planes.emplace_back(source->size, Qel::Image::uninitialised);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        plane.At(x, y) = Level(x, y, c, w, h);
            }
            run = std::chrono::steady_clock::now();
            std::shared_ptr<RunParameters> parameters = PrepareRun(source, recipe, LimitPolicy::clamp).parameters;
            need = RunMemoryNeed(*parameters);
            source.reset();
            RunOnce(app, parameters, composed);
            parameters.reset();
            if (!composed.deep)
                throw Qel::Common::QelException("no deep result");
            runSeconds = Seconds(run);
            if (Qel::Image::EightBitPicture(*composed.deep).isNull())
                throw Qel::Common::QelException("no 8-bit picture of the result");
        }
        std::printf("depth %d, %d x %d%s: the run %.2f s (%.2f s with the synthetic image), the memory check's "
                    "need %.0f MiB\n",
                    depth, w, h, reduceArtifact ? " with Reduce Artifact" : "", runSeconds, Seconds(start),
                    need / 1048576.0);
    } catch (const Qel::Common::QelException& e) {
        std::fprintf(stderr, "run_peak: %s\n", e.Message().c_str());
        return 1;
    }
    return 0;
}
