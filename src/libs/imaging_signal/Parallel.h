#pragma once

// The pool's old home, for callers not yet moved to common/Parallel.h.
#include "common/Parallel.h"

namespace Qel::SignalProcess {

using Qel::Common::LimitParallelThreads;
using Qel::Common::ParallelChunks;
using Qel::Common::ParallelRows;
using Qel::Common::ParallelThreads;
using Qel::Common::ParallelWorkers;
using Qel::Common::UsableCores;

} // namespace Qel::SignalProcess
