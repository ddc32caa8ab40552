#pragma once

#include "band/LimitBand.h"
#include "band/Phases.h"
#include "imaging/Composition.h"
#include "imaging/IntensityImages.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace Qel::Common {
class QelThread;
}

namespace Qel::Application {

// Everything a run reads, copied on the UI thread when it starts, so that the
// worker touches no widget and no shown image.
struct RunParameters {
    double lowerLimit = 0.0; // the two limit fields' values
    double upperLimit = 0.0;
    BandSettings band; // gain, Reduce Artifact, shape, the source's size
    IntensityImages images; // shared, never written during a run
    // A source deeper than 8 bits, processed instead of `images` (which are
    // then empty): shared, never written during a run...
    std::shared_ptr<const Qel::Image::DeepImage> deep;
    // ...unless this holds it too: a source that nothing reads once its run
    // starts (the command's), whose colour planes the pass takes for the
    // result in turn, so that the result needs no memory of its own.
    std::shared_ptr<Qel::Image::DeepImage> takenDeep;
};

// What a pass composes: the 8-bit result of an 8-bit source, or the result
// of a deeper source at its own depth. A pass that composes sets one and
// empties the other.
struct ComposedResult {
    std::optional<ComposedImage> eight;
    std::optional<Qel::Image::DeepImage> deep;
};

// Handed from the UI thread to the worker before each Start.
using RunInbox = std::atomic<std::shared_ptr<const RunParameters>>;

// The composition step of a pass (ComposeProcessedImage's signature).
using Composer = std::function<Failure(int width, int height, const Qel::Image::SimpleImage8* mono,
                                       const Qel::Image::SimpleImage8* r, const Qel::Image::SimpleImage8* g,
                                       const Qel::Image::SimpleImage8* b, std::optional<ComposedImage>& out)>;

// Filled in by a pass for the batch command's timings.
struct PassTimings {
    double transformSeconds = 0.0;
};

// One pass: the per-axis ranges, the band operation of each channel (posting
// ColorProcess before each colour channel), the composition into `composed`,
// then the completion flag (true) or a QelException with the composition's
// message, each posted and waited for. Returns early, posting nothing more,
// when the pass is stopped. A deeper source goes through the float band
// channel by channel (its intensity image made, filtered and composed into
// the deep result before the next is made); `compose` is the 8-bit step.
void RunPass(const RunParameters& parameters, Qel::Common::QelThread& thread, ComposedResult& composed,
             PassTimings* timings = nullptr, const Composer& compose = ComposeProcessedImage);
// The same for callers of 8-bit sources only: a deeper source throws QelException.
void RunPass(const RunParameters& parameters, Qel::Common::QelThread& thread, std::optional<ComposedImage>& composed,
             PassTimings* timings = nullptr, const Composer& compose = ComposeProcessedImage);

// The worker body: waits for each Start and runs one pass on the parameters
// in `inbox` at that moment; every pass ends with Complete, also when it
// throws. Returns when the thread is terminated.
void ExecHandler(Qel::Common::QelThread& thread, const RunInbox& inbox, ComposedResult& composed,
                 PassTimings* timings = nullptr, const Composer& compose = ComposeProcessedImage);
void ExecHandler(Qel::Common::QelThread& thread, const RunInbox& inbox, std::optional<ComposedImage>& composed,
                 PassTimings* timings = nullptr, const Composer& compose = ComposeProcessedImage);

// The progress bar's maximum for a run: 2 x G for a mono image, 6 x G for a
// colour one, G the goal count of one transform of the intensity images'
// size (both sides doubled with Reduce Artifact).
std::int32_t ProgressMaximum(Qel::Image::Size intensitySize, bool reduceArtifact, bool mono);

// Where count n of the transform last announced lands on a bar of `maximum`;
// kept within 0..maximum.
std::int32_t ProgressValue(std::int32_t maximum, bool mono, FtProcess ft, ColorProcess color, std::int32_t n);

} // namespace Qel::Application
