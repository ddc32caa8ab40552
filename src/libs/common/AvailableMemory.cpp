#include "AvailableMemory.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Qel::Common {

namespace {

// cgroup v1 writes "no limit" as the largest page count in bytes, about 2^63.
constexpr std::uint64_t kNoLimit = 1ull << 62;

std::optional<std::uint64_t> ParseNumber(const std::string& text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    try {
        return std::stoull(text);
    } catch (const std::out_of_range&) {
        return std::nullopt; // beyond 64 bits
    }
}

// The first word of a file holding one number ("max" and the like give none).
std::optional<std::uint64_t> ReadNumber(const std::string& path)
{
    std::ifstream in(path);
    std::string text;
    if (!(in >> text))
        return std::nullopt;
    return ParseNumber(text);
}

// The number after `key` on the line starting with it, as in "VmSize: 123 kB"
// (key "VmSize:") or "inactive_file 4096" (key "inactive_file").
std::optional<std::uint64_t> ReadField(const std::string& path, const std::string& key)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first, value;
        if (words >> first >> value && first == key)
            return ParseNumber(value);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Kib(std::optional<std::uint64_t> kib)
{
    if (kib)
        return *kib * 1024;
    return std::nullopt;
}

void KeepLeast(std::optional<std::uint64_t>& least, std::uint64_t room)
{
    least = least ? std::min(*least, room) : room;
}

// The cgroup paths of this process in /proc/self/cgroup's
// "hierarchy:controllers:path" lines: the unified (v2) one and the v1 memory
// controller's.
struct CgroupPaths {
    std::optional<std::string> unified;
    std::optional<std::string> memory;
};

CgroupPaths ReadCgroupPaths(const std::string& file)
{
    CgroupPaths paths;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            paths.unified = path;
        } else {
            std::istringstream names(controllers);
            for (std::string name; std::getline(names, name, ',');)
                if (name == "memory")
                    paths.memory = path;
        }
    }
    return paths;
}

struct CgroupFiles {
    const char* limit;
    const char* usage;
    const char* inactiveFile; // in memory.stat: page cache the kernel reclaims before failing
};

// The least room under the limits of the cgroup at `path` below `mount` and of
// every cgroup above it. A path that the mount does not show (the process sees
// its own cgroup as the mount's root) is skipped on the way up.
std::optional<std::uint64_t> CgroupRoom(const std::string& mount, std::string path, const CgroupFiles& files)
{
    std::optional<std::uint64_t> least;
    for (;;) {
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        const std::string folder = mount + path + "/";
        const auto limit = ReadNumber(folder + files.limit);
        if (limit && *limit < kNoLimit) {
            if (const auto usage = ReadNumber(folder + files.usage)) {
                const std::uint64_t inactive = ReadField(folder + "memory.stat", files.inactiveFile).value_or(0);
                const std::uint64_t used = *usage > inactive ? *usage - inactive : 0;
                KeepLeast(least, *limit > used ? *limit - used : 0);
            }
        }
        if (path.empty())
            return least;
        const auto parent = path.rfind('/');
        path.erase(parent == std::string::npos ? 0 : parent);
    }
}

} // namespace

ProcessLimits CurrentProcessLimits()
{
    auto soft = [](int resource) -> std::optional<std::uint64_t> {
        rlimit limit{};
        if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return std::nullopt;
        return (std::uint64_t)limit.rlim_cur;
    };
    return {soft(RLIMIT_AS), soft(RLIMIT_DATA)};
}

std::optional<std::uint64_t> AvailableMemoryAt(const std::string& root, const ProcessLimits& limits)
{
    std::optional<std::uint64_t> least;
    if (const auto available = Kib(ReadField(root + "/proc/meminfo", "MemAvailable:")))
        KeepLeast(least, *available);

    const std::string status = root + "/proc/self/status";
    auto underLimit = [&](const std::optional<std::uint64_t>& limit, const char* usedKey) {
        if (!limit)
            return;
        const std::uint64_t used = Kib(ReadField(status, usedKey)).value_or(0);
        KeepLeast(least, *limit > used ? *limit - used : 0);
    };
    underLimit(limits.addressSpace, "VmSize:");
    underLimit(limits.data, "VmData:");

    const CgroupPaths paths = ReadCgroupPaths(root + "/proc/self/cgroup");
    const std::string cgroups = root + "/sys/fs/cgroup";
    // Without a readable /proc/self/cgroup, the unified mount's root stands
    // for the process's cgroup, as it does inside a container.
    if (paths.unified || !paths.memory)
        if (const auto room =
                CgroupRoom(cgroups, paths.unified.value_or(""), {"memory.max", "memory.current", "inactive_file"}))
            KeepLeast(least, *room);
    if (paths.memory)
        if (const auto room = CgroupRoom(cgroups + "/memory", *paths.memory,
                                         {"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"}))
            KeepLeast(least, *room);
    return least;
}

std::optional<std::uint64_t> AvailableMemory() { return AvailableMemoryAt("", CurrentProcessLimits()); }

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
