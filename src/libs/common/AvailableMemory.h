#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Qel::Common {

// Bytes the system can still give this process: MemAvailable, bounded by the
// cgroup's memory limit when one is set. Empty when neither can be read.
std::optional<std::uint64_t> AvailableMemory();

// A size for messages: "730 MiB", "1.2 GiB", "12 KiB".
std::string ReadableSize(std::uint64_t bytes);

} // namespace Qel::Common
