#include "AvailableMemory.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace Qel::Common {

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

std::string ReadableSize(std::uint64_t bytes)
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

} // namespace Qel::Common
