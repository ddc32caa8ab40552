#include "MemoryCheck.h"

#include "imaging_signal/FourierTransform.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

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

namespace {

std::optional<std::uint64_t> ReadNumber(const char* path)
{
    std::ifstream in(path);
    std::string text;
    if (!(in >> text) || text == "max")
        return std::nullopt;
    try {
        return std::stoull(text);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::uint64_t> MemAvailable()
{
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long kib = 0;
        if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kib) == 1)
            return (std::uint64_t)kib * 1024;
    }
    return std::nullopt;
}

// "730 MiB", "1.2 GiB", "12 KiB".
std::string Readable(std::uint64_t bytes)
{
    std::ostringstream s;
    s.setf(std::ios::fixed);
    if (bytes >= (1ull << 30)) {
        s.precision(1);
        s << (double)bytes / (double)(1ull << 30) << " GiB";
    } else {
        s.precision(0);
        if (bytes >= (1ull << 20))
            s << (double)bytes / (double)(1ull << 20) << " MiB";
        else
            s << (double)bytes / 1024.0 << " KiB";
    }
    return s.str();
}

} // namespace

std::optional<std::uint64_t> AvailableMemory()
{
    std::optional<std::uint64_t> available = MemAvailable();
    const auto limit = ReadNumber("/sys/fs/cgroup/memory.max");
    const auto used = ReadNumber("/sys/fs/cgroup/memory.current");
    if (limit && used) {
        const std::uint64_t room = *limit > *used ? *limit - *used : 0;
        available = available ? std::min(*available, room) : room;
    }
    return available;
}

std::optional<std::string> CheckRunMemory(const RunParameters& parameters, const MemoryProbe& probe)
{
    const std::optional<std::uint64_t> available = probe ? probe() : std::nullopt;
    const std::uint64_t need = RunMemoryNeed(parameters);
    if (!available || need <= *available)
        return std::nullopt;
    return "Not enough memory for this run: it needs " + Readable(need) + " and " + Readable(*available) + " is available.";
}

} // namespace Qel::Application
