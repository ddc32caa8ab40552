#include "MemoryCheck.h"

#include "imaging_signal/FourierTransform.h"

namespace Qel::Application {

std::uint64_t RunMemoryNeed(const RunParameters& p)
{
    const auto& grid = p.images.mono ? p.images.mono : p.images.r;
    if (!grid)
        return 0;
    const Qel::Image::Size g = grid->PixelSize();
    const Qel::Image::Size transform = p.band.reduceArtifact ? Qel::Image::Size{2 * g.Width, 2 * g.Height} : g;
    const std::uint64_t channels = p.images.mono ? 1 : 3;
    const std::uint64_t gridBytes = (std::uint64_t)g.Width * (std::uint64_t)g.Height;
    const std::uint64_t imageBytes = (std::uint64_t)p.band.sourceWidth * (std::uint64_t)p.band.sourceHeight;
    return Qel::SignalProcess::HalfSpectrum::BytesFor(transform) // the transform buffer
           + channels * gridBytes                                 // the processed channels
           + channels * imageBytes                                // the composed result
           + 4 * imageBytes;                                      // the bitmap it is applied to
}

std::optional<std::string> CheckRunMemory(const RunParameters& parameters, const MemoryProbe& probe)
{
    const std::optional<std::uint64_t> available = probe ? probe() : std::nullopt;
    const std::uint64_t need = RunMemoryNeed(parameters);
    if (!available || need <= *available)
        return std::nullopt;
    return "Not enough memory for this run: it needs " + Qel::Common::ReadableSize(need) + " and " + Qel::Common::ReadableSize(*available) + " is available.";
}

} // namespace Qel::Application
