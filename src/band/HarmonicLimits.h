#pragma once

#include "common/Range.h"
#include "imaging_signal/SimpleImage.h"

namespace Qel::Application {

// The largest harmonic order the limit fields accept for a source of
// `sourceSize` whose intensity images are `intensitySize` (the transform twice
// that with Reduce Artifact): sqrt(2) * (m / 2) rounded up after subtracting
// 1, m the transform's longer side (-1 for a 1 x 1 grid), or, where a band up
// to that value would leave part of the spectrum out once the limits are
// scaled by the source's aspect, the smallest order whose band 0..maximum
// reaches every position of the transform.
int HarmonicMaximum(Qel::Image::Size sourceSize, Qel::Image::Size intensitySize, bool reduceArtifact);

// The per-axis bands for limit values `lower` and `upper` (truncated toward
// zero) on a source of sourceWidth x sourceHeight: the longer side takes the
// limits as entered, the shorter side each limit L > 0 as short / (long / L)
// rounded half to even.
void GetLimits(int sourceWidth, int sourceHeight, double lower, double upper, Qel::Common::Range& xRange,
               Qel::Common::Range& yRange);

// Brings a limit value into 0..maximum the way the limit fields do (a
// maximum below 0 leaves only 0).
[[nodiscard]] double ClampLimit(double value, int maximum);

} // namespace Qel::Application
