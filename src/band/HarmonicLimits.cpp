#include "HarmonicLimits.h"

#include "LimitBand.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Qel::Application {

using Qel::Common::Range;
using Qel::Image::Size;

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
        yRange =
            Qel::Common::Range(ScaleLimit(lo, sourceHeight, sourceWidth), ScaleLimit(hi, sourceHeight, sourceWidth));
    } else {
        yRange = entered;
        xRange =
            Qel::Common::Range(ScaleLimit(lo, sourceWidth, sourceHeight), ScaleLimit(hi, sourceWidth, sourceHeight));
    }
}

namespace {

// Square-grid formula: sqrt(2) * (m / 2) rounded up after subtracting 1, m the
// longer side. It is the radius of the grid's corner only when both axes count
// orders alike, which the aspect scaling breaks on non-square sources.
int SquareGridMaximum(long long m)
{
    const double d = std::sqrt(2.0) * (double)(m / 2);
    const double v = d - 1.0;
    long long n = (long long)v; // truncation toward zero
    if (v != (double)n)
        ++n;
    return (int)n;
}

} // namespace

int HarmonicMaximum(Size sourceSize, Size intensitySize, bool reduceArtifact)
{
    long long w = intensitySize.Width, h = intensitySize.Height;
    if (reduceArtifact) {
        w *= 2;
        h *= 2;
    }
    const int squareGrid = SquareGridMaximum(std::max(w, h));
    const long long halfM = w / 2, halfN = h / 2;
    if (halfM == 0 || halfN == 0 || sourceSize.Width <= 0 || sourceSize.Height <= 0)
        return squareGrid; // no mirror group exists: any band reaches everything

    // The radius and the scaled limits only grow with the order, so the band
    // 0..n holds every group once it holds the corner group, in both shapes.
    const Size spectrum{(int)w, (int)h};
    auto reachesEveryPosition = [&](long long n) {
        Range x, y;
        GetLimits(sourceSize.Width, sourceSize.Height, 0.0, (double)n, x, y);
        for (bool circle : {true, false}) {
            const BandSettings settings{0.0, reduceArtifact, circle, sourceSize.Width, sourceSize.Height};
            if (!BandSelection(spectrum, x, y, settings).Selected((int)halfM - 1, (int)halfN - 1))
                return false;
        }
        return true;
    };
    if (reachesEveryPosition(squareGrid))
        return squareGrid;
    // The corner's radius is below sqrt(2) * max(M, N), and a scaled axis
    // takes at least half the entered limit (both sides share a power of two).
    long long low = squareGrid, high = std::min<long long>(4 * std::max(w, h) + 4, std::numeric_limits<int>::max());
    while (high - low > 1) { // invariant: low does not reach, high does
        const long long middle = low + (high - low) / 2;
        (reachesEveryPosition(middle) ? high : low) = middle;
    }
    return (int)high;
}

double ClampLimit(double value, int maximum) { return std::clamp(value, 0.0, (double)std::max(maximum, 0)); }

} // namespace Qel::Application
