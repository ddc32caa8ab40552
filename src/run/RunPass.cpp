/*
 * Runs the band filter over an image's channels on the worker thread and leaves the composed
 * result in the caller's object. ExecHandler waits for a start and takes the parameters from the
 * inbox, and RunPass picks the deep or the 8-bit pass by whether p.deep is set. Both passes build
 * the band's factors once, then filter channel after channel with one shared transform buffer.
 * When LimitBand gives no image or a stop is requested, the pass returns without posting a
 * completion.
 */
#include "RunPass.h"

#include "band/BandFactor.h"
#include "band/HarmonicLimits.h"

#include "common/QelException.h"
#include "common/QelThread.h"
#include "imaging_signal/FourierTransform.h"

#include <algorithm>

namespace Qel::Application {

using Qel::Common::QelException;
using Qel::Common::QelThread;
using Qel::Common::Range;
using Qel::Image::SimpleImage8;

namespace {

void EightBitPass(const RunParameters& p, QelThread& thread, std::optional<ComposedImage>& composed,
                  PassTimings* timings, const Composer& compose)
{
    Range xRange(0, 0), yRange(0, 0);
    GetLimits(p.band.sourceWidth, p.band.sourceHeight, p.lowerLimit, p.upperLimit, xRange, yRange);
    double* seconds = timings ? &timings->transformSeconds : nullptr;

    // The channels share one transform buffer, released when the pass ends:
    // no more memory than one channel needs, without paying for a fresh
    // allocation of it per channel.
    Qel::SignalProcess::HalfSpectrum workspace;
    // The channels are of one size, and so are their band's factors.
    const SimpleImage8* first = p.images.mono ? p.images.mono.get() : p.images.r.get();
    // Without a mono or a red image this stays empty, and the loop below throws at the red channel
    // before the factor is needed.
    const std::optional<BandFactor> factor =
        first ? std::optional<BandFactor>(std::in_place, SpectrumSize(first->PixelSize(), p.band), xRange, yRange,
                                          p.band, true)
              : std::nullopt;
    const BandFactor* shared = factor ? &*factor : nullptr;
    std::optional<SimpleImage8> mono, red, green, blue;
    if (p.images.mono) {
        mono = LimitBand(xRange, yRange, *p.images.mono, p.band, &thread, seconds, &workspace, shared);
        if (!mono)
            return;
    } else {
        struct Channel {
            ColorProcess color;
            const SimpleImage8* input;
            std::optional<SimpleImage8>& output;
        };
        const Channel channels[] = {{ColorProcess::r, p.images.r.get(), red},
                                    {ColorProcess::g, p.images.g.get(), green},
                                    {ColorProcess::b, p.images.b.get(), blue}};
        for (const Channel& c : channels) {
            if (!c.input)
                throw QelException("The image has no intensity images to process.");
            // Announced before the channel's transforms, so that the progress counts that follow
            // can be placed in its share of the whole.
            thread.InvokeMain(c.color);
            c.output = LimitBand(xRange, yRange, *c.input, p.band, &thread, seconds, &workspace, shared);
            if (!c.output)
                return;
        }
    }

    // Frees the transform buffer before composing, so that the two do not hold memory together.
    workspace = {};
    if (thread.IsStopRequested())
        return;
    auto ptr = [](const std::optional<SimpleImage8>& image) { return image ? &*image : nullptr; };
    // `composed` is filled before `true` is posted, since a receiver takes that message to mean
    // that the result is there.
    const Failure error =
        compose(p.band.sourceWidth, p.band.sourceHeight, ptr(mono), ptr(red), ptr(green), ptr(blue), composed);
    if (error)
        thread.InvokeMainAndWaitInfinite(QelException(*error));
    else
        thread.InvokeMainAndWaitInfinite(true);
}

// Each colour channel of the deep source in turn: its float intensity
// image, the band in its place, and its plane of the result, so that one
// channel's images are held at a time (and, from a taken source, the result
// is written into its planes).
void DeepPass(const RunParameters& p, QelThread& thread, std::optional<Qel::Image::DeepImage>& composed,
              PassTimings* timings)
{
    const Qel::Image::DeepImage& source = *p.deep;
    Range xRange(0, 0), yRange(0, 0);
    GetLimits(p.band.sourceWidth, p.band.sourceHeight, p.lowerLimit, p.upperLimit, xRange, yRange);
    double* seconds = timings ? &timings->transformSeconds : nullptr;
    const Qel::Image::Size grid = IntensityGrid(source.size);
    const int channels = source.ColourPlanes();
    if (grid.Width <= 0 || grid.Height <= 0 || channels <= 0)
        throw QelException("The image has no intensity images to process.");

    Qel::SignalProcess::HalfSpectrum workspace;
    const BandFactor factor(SpectrumSize(grid, p.band), xRange, yRange, p.band, true);
    std::optional<Qel::Image::DeepImage> result;
    auto fail = [&](const std::string& message) { thread.InvokeMainAndWaitInfinite(QelException(message)); };
    Qel::Image::DeepImage* taken = p.takenDeep.get();
    // `source` and `taken` are two views of one object, read through the first and written through
    // the second; a different object would mix two images.
    if (taken && taken != p.deep.get())
        throw QelException("The run's taken source is not its source.");
    if (const Failure error = taken ? BeginDeepResultTaking(*taken, result) : BeginDeepResult(source, result))
        return fail(*error);
    std::optional<Qel::Image::SimpleImage<float>> image;
    for (int c = 0; c < channels; ++c) {
        if (channels > 1)
            thread.InvokeMain(static_cast<ColorProcess>(c));
        image = MakeDeepIntensityImage(source, c, std::move(image));
        if (!image)
            return fail("Not enough memory for the intensity images.");
        image = LimitBand(xRange, yRange, std::move(*image), p.band, &thread, seconds, &workspace, &factor);
        if (!image)
            return;
        // After the last band no transform follows, so the buffer can go before ComposeDeepChannel
        // runs; freed earlier, it would have to be built again for the next channel.
        if (c == channels - 1)
            workspace = {}; // before the last plane comes
        if (const Failure error = ComposeDeepChannel(*image, c, source, *result, taken))
            return fail(*error);
    }

    if (thread.IsStopRequested())
        return;
    // Until this move a failed or stopped run leaves the caller's earlier deep result in place.
    composed = std::move(result);
    thread.InvokeMainAndWaitInfinite(true);
}

template <typename Composed>
void Exec(QelThread& thread, const RunInbox& inbox, Composed& composed, PassTimings* timings, const Composer& compose)
{
    while (thread.WaitStart()) {
        // Complete runs in a destructor so that each start is matched by one, also when the inbox
        // is empty or the pass throws.
        struct Completion {
            QelThread& thread;
            ~Completion() { thread.Complete(); }
        } completion{thread};
        // The local shared_ptr keeps these parameters alive for the whole pass, whatever the inbox
        // is given meanwhile.
        const std::shared_ptr<const RunParameters> parameters = inbox.load();
        if (parameters)
            RunPass(*parameters, thread, composed, timings, compose);
    }
}

} // namespace

void RunPass(const RunParameters& p, QelThread& thread, ComposedResult& composed, PassTimings* timings,
             const Composer& compose)
{
    if (p.deep) {
        composed.eight.reset();
        DeepPass(p, thread, composed.deep, timings);
    } else {
        composed.deep.reset();
        EightBitPass(p, thread, composed.eight, timings, compose);
    }
}

void RunPass(const RunParameters& p, QelThread& thread, std::optional<ComposedImage>& composed, PassTimings* timings,
             const Composer& compose)
{
    if (p.deep)
        throw QelException("This run's image is deeper than 8 bits, and its result has no place here.");
    EightBitPass(p, thread, composed, timings, compose);
}

void ExecHandler(QelThread& thread, const RunInbox& inbox, ComposedResult& composed, PassTimings* timings,
                 const Composer& compose)
{
    Exec(thread, inbox, composed, timings, compose);
}

void ExecHandler(QelThread& thread, const RunInbox& inbox, std::optional<ComposedImage>& composed, PassTimings* timings,
                 const Composer& compose)
{
    Exec(thread, inbox, composed, timings, compose);
}

std::int32_t ProgressMaximum(Qel::Image::Size size, bool reduceArtifact, bool mono)
{
    if (reduceArtifact)
        size = {2 * size.Width, 2 * size.Height};
    // A channel takes a forward and an inverse transform, so mono counts 2 goals and colour 3 x 2
    // = 6: a goal of 1000 gives 6000 in colour. The product is made in 64 bits and capped at
    // INT32_MAX.
    const std::int64_t g = Qel::SignalProcess::FourierTransform::GetProgressGoalCount(size);
    return (std::int32_t)std::min<std::int64_t>((mono ? 2 : 6) * g, INT32_MAX);
}

// Splits the maximum evenly over the channels, and each share over the two phases. In colour, with
// a maximum of 6000, a share is 2000; phase value 1 and channel value 1 at count 250 give 1000 +
// 2000 + 250 = 3250. The clamp matters once ProgressMaximum has capped, because `n` is not scaled
// down with it.
std::int32_t ProgressValue(std::int32_t maximum, bool mono, FtProcess ft, ColorProcess color, std::int32_t n)
{
    std::int64_t value;
    if (mono) {
        value = (std::int64_t)ft * (maximum / 2) + n;
    } else {
        const std::int32_t share = maximum / 3;
        value = (std::int64_t)ft * (share / 2) + (std::int64_t)color * share + n;
    }
    return (std::int32_t)std::clamp<std::int64_t>(value, 0, maximum);
}

} // namespace Qel::Application
