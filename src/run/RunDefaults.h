#pragma once

#include "common/Range.h"

namespace Qel::Application {

// The lower limit a run takes when none is chosen: the window's field starts
// at it and the batch command uses it unless --lower is given.
inline constexpr int kDefaultLowerLimit = 20;
// The gain a run takes when none is chosen, in percent: the band is removed.
inline constexpr int kDefaultGain = 0;
// The gains in percent the window's field and --gain accept.
inline constexpr Qel::Common::Range kGainRange{0, 500};

// The worker thread's priority and yield time in milliseconds, handed to
// QelThread by the window and the batch command alike.
inline constexpr int kWorkerPriority = 2;
inline constexpr int kWorkerYieldTime = 500;

} // namespace Qel::Application
