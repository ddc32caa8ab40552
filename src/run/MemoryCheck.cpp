#include "MemoryCheck.h"

#include "band/BandFactor.h"
#include "imaging/IntensityImages.h"
#include "imaging_signal/FourierTransform.h"

#include <algorithm>

namespace Qel::Application {

namespace {

// A deeper source's channels go one at a time: the float intensity image
// (banded in its place) and the transform buffer with its scratch, plans and
// table, beside the result's planes (the alpha plane copied) that live
// through the run, unless they are the source's own; once the transforms
// are done, the 8-bit picture that shows the result or writes it to an
// 8-bit format.
std::uint64_t DeepRunNeed(const RunParameters& p)
{
    const Qel::Image::DeepImage& source = *p.deep;
    const Qel::Image::Size g = IntensityGrid(source.size);
    if (g.Width <= 0 || g.Height <= 0)
        return 0;
    const Qel::Image::Size transform = SpectrumSize(g, p.band);
    const std::uint64_t gridCells = (std::uint64_t)g.Width * (std::uint64_t)g.Height;
    const std::uint64_t imageCells = (std::uint64_t)source.size.Width * (std::uint64_t)source.size.Height;
    const std::uint64_t result = p.takenDeep ? 0 : (std::uint64_t)source.planes.size() * imageCells * sizeof(float);
    const std::uint64_t transforming = gridCells * sizeof(float) + Qel::SignalProcess::HalfSpectrum::BytesFor(transform)
                                       + Qel::SignalProcess::FourierTransform::WorkingBytes(transform)
                                       + BandFactor::TableBytes(transform, p.band);
    const std::uint64_t picture = 4 * imageCells;
    return result + std::max(transforming, picture);
}

} // namespace

std::uint64_t RunMemoryNeed(const RunParameters& p)
{
    if (p.deep)
        return DeepRunNeed(p);
    const auto& grid = p.images.mono ? p.images.mono : p.images.r;
    if (!grid)
        return 0;
    const Qel::Image::Size g = grid->PixelSize();
    const Qel::Image::Size transform = p.band.reduceArtifact ? Qel::Image::Size{2 * g.Width, 2 * g.Height} : g;
    const std::uint64_t channels = p.images.mono ? 1 : 3;
    const std::uint64_t gridBytes = (std::uint64_t)g.Width * (std::uint64_t)g.Height;
    const std::uint64_t imageBytes = (std::uint64_t)p.band.sourceWidth * (std::uint64_t)p.band.sourceHeight;
    // The transform buffer goes before the composition begins, so the peak
    // is that of the larger phase; the processed channels live through both.
    const std::uint64_t channelResults = channels * gridBytes;
    const std::uint64_t transforming = Qel::SignalProcess::HalfSpectrum::BytesFor(transform)
                                       + Qel::SignalProcess::FourierTransform::WorkingBytes(transform)
                                       + BandFactor::TableBytes(transform, p.band);
    const std::uint64_t composing = channels * imageBytes // the composed result
                                    + 4 * imageBytes; // the bitmap it is applied to
    return channelResults + std::max(transforming, composing);
}

Failure CheckRunMemory(const RunParameters& parameters, const MemoryProbe& probe)
{
    const std::optional<std::uint64_t> available = probe ? probe() : std::nullopt;
    const std::uint64_t need = RunMemoryNeed(parameters);
    if (!available || need <= *available)
        return std::nullopt;
    return "Not enough memory for this run: it needs " + Qel::Common::ReadableSize(need) + " and "
           + Qel::Common::ReadableSize(*available) + " is available.";
}

} // namespace Qel::Application
