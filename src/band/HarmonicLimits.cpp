#include "HarmonicLimits.h"

#include <algorithm>
#include <cmath>

namespace Qel::Application {

int HarmonicMaximum(Qel::Image::Size intensitySize, bool reduceArtifact)
{
    long long w = intensitySize.Width, h = intensitySize.Height;
    if (reduceArtifact) {
        w *= 2;
        h *= 2;
    }
    const long long m = std::max(w, h);
    const double d = std::sqrt(2.0) * (double)(m / 2);
    const double v = d - 1.0;
    long long n = (long long)v; // truncation toward zero
    if (v != (double)n)
        ++n;
    return (int)n;
}

namespace {

// short / (long / L), in this order, rounded to nearest with halves to even.
int ScaleLimit(int limit, int shortSide, int longSide)
{
    if (limit <= 0)
        return limit;
    const double q = (double)longSide / (double)limit;
    return (int)std::nearbyint((double)shortSide / q); // the default rounding mode: halves to even
}

} // namespace

void GetLimits(int sourceWidth, int sourceHeight, double lower, double upper, Qel::Common::Range& xRange,
               Qel::Common::Range& yRange)
{
    const int lo = (int)std::trunc(lower);
    const int hi = (int)std::trunc(upper);
    const Qel::Common::Range entered(lo, hi);
    if (sourceWidth == sourceHeight) {
        xRange = entered;
        yRange = entered;
    } else if (sourceWidth > sourceHeight) {
        xRange = entered;
        yRange = Qel::Common::Range(ScaleLimit(lo, sourceHeight, sourceWidth), ScaleLimit(hi, sourceHeight, sourceWidth));
    } else {
        yRange = entered;
        xRange = Qel::Common::Range(ScaleLimit(lo, sourceWidth, sourceHeight), ScaleLimit(hi, sourceWidth, sourceHeight));
    }
}

double ClampLimit(double value, int maximum)
{
    return std::clamp(value, 0.0, (double)std::max(maximum, 0));
}

} // namespace Qel::Application
