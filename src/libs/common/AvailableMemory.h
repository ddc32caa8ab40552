#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Qel::Common {

// Bytes this process can still allocate: the least of MemAvailable, the room
// left under its address-space and data limits (RLIMIT_AS less VmSize,
// RLIMIT_DATA less VmData), and the room left in its memory cgroup and each
// cgroup above it (v2 memory.max, v1 memory.limit_in_bytes, less the usage
// that cannot be reclaimed). Empty when none of these can be read.
std::optional<std::uint64_t> AvailableMemory();

// The soft limits that bound this process's memory; empty when unlimited.
struct ProcessLimits {
    std::optional<std::uint64_t> addressSpace; // RLIMIT_AS
    std::optional<std::uint64_t> data; // RLIMIT_DATA
};

// This process's limits, from getrlimit.
ProcessLimits CurrentProcessLimits();

// AvailableMemory's reading with `root` standing for "/": the files read are
// root + "/proc/meminfo", "/proc/self/status", "/proc/self/cgroup" and those
// under "/sys/fs/cgroup".
std::optional<std::uint64_t> AvailableMemoryAt(const std::string& root, const ProcessLimits& limits);

// A size for messages: "730 MiB", "1.2 GiB", "12 KiB".
std::string ReadableSize(std::uint64_t bytes);

} // namespace Qel::Common
