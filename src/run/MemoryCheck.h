#pragma once

#include "RunPass.h"
#include "common/AvailableMemory.h"
#include "common/Failure.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Qel::Application {

// Bytes a run on these parameters allocates beyond what is already held, at
// its peak: the processed channels, and either one transform buffer with the
// transforms' scratch and plans (and a soft edge's table of factors) or, once
// that is gone, the composed result and the copy it is applied to. For a
// deeper source: its result's planes, and either one channel's float
// intensity image with the transform's needs or the result's 8-bit picture.
std::uint64_t RunMemoryNeed(const RunParameters& parameters);

using Qel::Common::AvailableMemory;

// Where the available memory comes from; tests replace it.
using MemoryProbe = std::function<std::optional<std::uint64_t>()>;

// A message such as "Not enough memory for this run: it needs 1.2 GiB and
// 512 MiB is available." when the run would not fit; empty otherwise (also
// when the available memory cannot be told).
Failure CheckRunMemory(const RunParameters& parameters, const MemoryProbe& probe = AvailableMemory);

} // namespace Qel::Application
