/*
 * Works out how much of each spectrum cell the band filter lets through, with a hard, Gaussian or
 * Butterworth edge. The constructor does the costly part once: runs of passing cells per row for a
 * hard edge, squared radii per column and per row for a soft one. ShareOf turns these into a share
 * between 0 and 1 and FactorOf makes the factor from it. Factors and the optional table both go
 * through this pair, so they follow the same formula, though the table keeps floats. Notch tables
 * are built only when the caller asks for tables.
 */
#include "BandFactor.h"

#include "HarmonicLimits.h"

#include "common/Parallel.h"
#include "imaging_signal/FourierTransform.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace Qel::Application {

using Qel::Common::Range;
using Qel::Image::Size;
using Qel::SignalProcess::FourierTransform;

namespace {

// t^n for a whole n from 1, in as few multiplications as its bits take.
double Power(double t, int n)
{
    // For n = 5, binary 101, the loop takes t, skips t^2 and takes t^4, which gives t^5. For n = 0
    // the result is 1.
    double result = 1.0;
    for (; n > 0; n >>= 1, t *= t)
        if (n & 1)
            result *= t;
    return result;
}

// exp(-a / 2s^2), s^2 given; 1 at a = 0 also for s = 0.
double GaussianOf(double a, double s2) { return a == 0.0 ? 1.0 : std::exp(-a / (2.0 * s2)); }

// The transform of the run's own grid, whose orders the notches are in: a
// smaller spectrum (the preview's) holds its lowest orders.
Size NotchOrders(const BandSettings& settings)
{
    // Built from the source's size and not from the spectrum at hand, so a preview and the full
    // run place a notch at the same orders.
    return SpectrumSize({(int)FourierTransform::RoundUpToNearest2Pow(settings.sourceWidth),
                         (int)FourierTransform::RoundUpToNearest2Pow(settings.sourceHeight)},
                        settings);
}

} // namespace

// Has to follow what the constructor allocates when it tabulates. The half width is rounded up to
// whole tiles, and the casts to 64 bits come before the products, so a large spectrum does not
// overflow an int.
std::uint64_t BandFactor::TableBytes(Size spectrumSize, const BandSettings& settings)
{
    std::uint64_t bytes = 0;
    if (HasNotches(settings))
        bytes += NotchTableBytes(spectrumSize, settings.notches, settings.lines, true, NotchOrders(settings));
    if (HardEdge(settings))
        return bytes;
    const std::uint64_t tiles = (std::uint64_t)(spectrumSize.Width / 2 + kTile - 1) / kTile;
    return bytes + tiles * kTile * (std::uint64_t)(spectrumSize.Height / 2) * sizeof(float);
}

BandFactor::BandFactor(Size spectrumSize, Range xRange, Range yRange, const BandSettings& settings, bool tabulate)
    : runs_{spectrumSize, {}}, gain_(settings.gainPercent / 100.0),
      edge_(HardEdge(settings) ? BandEdge::hard : settings.edge)
{
    if (tabulate && HasNotches(settings)) {
        notched_ = true;
        notches_ = MakeNotchTable(spectrumSize, settings.notches, settings.lines, true, NotchOrders(settings));
    }
    if (edge_ == BandEdge::hard) {
        runs_ = SelectRuns(spectrumSize, xRange, yRange, settings);
        return;
    }
    if (!HasGroups())
        return;
    order_ = std::clamp(settings.butterworthOrder, kButterworthOrders.Lower(), kButterworthOrders.Upper());
    const BandSelection selection(spectrumSize, xRange, yRange, settings);
    const Range& limits = selection.MeasuredRange();
    // A negative limit counts as 0. The squares taken next are compared with squared radii, which
    // saves a root per cell.
    const double L = std::max(0, limits.Lower()), U = std::max(0, limits.Upper());
    lower2_ = L * L;
    upper2_ = U * U;
    // With L = 0 nothing is to be cut at the bottom. The formulas must not run then: at radius 0
    // the Gaussian would give 1 - 1 = 0 and lose that cell, and the Butterworth would divide 0 by
    // 0.
    highPass_ = L > 0;
    lower2n_ = Power(lower2_, order_);
    upper2n_ = Power(upper2_, order_);
    // The harmonic maximum of the source's own grid, scaled to the measured axis as the limits are.
    const Size source{settings.sourceWidth, settings.sourceHeight};
    const Size grid{(int)FourierTransform::RoundUpToNearest2Pow(std::max(1, source.Width)),
                    (int)FourierTransform::RoundUpToNearest2Pow(std::max(1, source.Height))};
    Range maxX, maxY;
    GetLimits(source.Width, source.Height, 0.0, HarmonicMaximum(source, grid, settings.reduceArtifact), maxX, maxY);
    // An upper limit at or above the highest order cuts nothing. Without this test the soft edge
    // would still damp the orders near it, to exp(-1/2), about 0.61, or to one half at r = U.
    lowPass_ = U < (spectrumSize.Width > spectrumSize.Height ? maxX : maxY).Upper();

    // Radius(x, y) is the root of a sum of a term of x and a term of y.
    const int halfM = spectrumSize.Width / 2, halfN = spectrumSize.Height / 2;
    // A 1024 by 1024 spectrum needs 512 + 512 radii this way instead of 512 * 512; the squared
    // radius of a cell is across_[x] + down_[y].
    across_.resize(static_cast<std::size_t>(halfM));
    down_.resize(static_cast<std::size_t>(halfN));
    for (int x = 0; x < halfM; ++x)
        across_[static_cast<std::size_t>(x)] = std::pow(selection.Radius(x, 0), 2);
    for (int y = 0; y < halfN; ++y)
        down_[static_cast<std::size_t>(y)] = std::pow(selection.Radius(0, y), 2);
    if (edge_ == BandEdge::gaussian) {
        // The exponential of a sum is a product of exponentials, so each cell later costs one
        // multiplication instead of a call to exp.
        auto split = [](const std::vector<double>& squares, double s2) {
            std::vector<double> out(squares.size());
            for (std::size_t i = 0; i < squares.size(); ++i)
                out[i] = GaussianOf(squares[i], s2);
            return out;
        };
        highAcross_ = split(across_, lower2_);
        highDown_ = split(down_, lower2_);
        lowAcross_ = split(across_, upper2_);
        lowDown_ = split(down_, upper2_);
    }
    if (tabulate) {
        // Its pages are first touched where they are filled, on the pool's threads.
        const std::size_t tiles = (across_.size() + kTile - 1) / kTile;
        // The floats start uninitialised. When the half width is no multiple of kTile, the last
        // tile's spare columns are never written and must not be read.
        table_.reset(new float[tiles * kTile * down_.size()]);
        switch (edge_) {
        case BandEdge::hard: break;
        case BandEdge::gaussian: FillTable<BandEdge::gaussian>(); break;
        case BandEdge::butterworth: FillTable<BandEdge::butterworth>(); break;
        }
    }
}

template <BandEdge edge> double BandFactor::ShareOf(std::size_t x, std::size_t y) const
{
    if constexpr (edge == BandEdge::hard) {
        // The run is half open: first = 3 and last = 7 let cells 3 to 6 through.
        const auto& [first, last] = runs_.runs[y];
        return (int)x >= first && (int)x < last ? 1.0 : 0.0;
    } else if constexpr (edge == BandEdge::gaussian) {
        const double high = highPass_ ? 1.0 - highAcross_[x] * highDown_[y] : 1.0;
        const double low = lowPass_ ? lowAcross_[x] * lowDown_[y] : 1.0;
        return high * low;
    } else {
        // 1 / (1 + (L/r)^2n) = r^2n / (r^2n + L^2n), and 1 / (1 + (r/U)^2n) = U^2n / (U^2n + r^2n).
        const double r2 = across_[x] + down_[y], r2n = Power(r2, order_);
        // With order 2 and L = 10, r = 10 gives 10000 / 20000 = 0.5, and r = 20 gives 160000 /
        // 170000, about 0.94.
        const double high = highPass_ ? r2n / (r2n + lower2n_) : 1.0;
        // The test on r2 keeps U = 0 from dividing 0 by 0 at the centre, which passes whole; with
        // U = 0 the cells farther out get 0.
        const double low = lowPass_ && r2 > 0.0 ? upper2n_ / (upper2n_ + r2n) : 1.0;
        return high * low;
    }
}

template <BandEdge edge> void BandFactor::FillTable()
{
    // Tile by tile, so that each is written in the order it lies in memory.
    const int halfM = (int)across_.size(), halfN = (int)down_.size();
    const int tiles = (halfM + (int)kTile - 1) / (int)kTile;
    // Each tile fills its own stretch of the table, so the threads need no lock.
    Qel::Common::ParallelRows(tiles, [&](int tile) {
        const int x0 = tile * (int)kTile, x1 = std::min(halfM, x0 + (int)kTile);
        float* out = table_.get() + TableColumn(x0);
        for (int y = 0; y < halfN; ++y, out += kTile)
            for (int x = x0; x < x1; ++x)
                out[x - x0] = (float)FactorOf(ShareOf<edge>(static_cast<std::size_t>(x), static_cast<std::size_t>(y)));
    });
}

double BandFactor::Share(int x, int y) const
{
    const auto i = static_cast<std::size_t>(x), j = static_cast<std::size_t>(y);
    switch (edge_) {
    case BandEdge::hard: return ShareOf<BandEdge::hard>(i, j);
    case BandEdge::gaussian: return ShareOf<BandEdge::gaussian>(i, j);
    case BandEdge::butterworth: return ShareOf<BandEdge::butterworth>(i, j);
    }
    return 0.0;
}

void BandFactor::Factors(int x0, int count, int y, double* out) const
{
    const auto j = static_cast<std::size_t>(y);
    // The edge arrives as a type, so the switch below is decided once per call and not once per
    // cell.
    auto fill = [&](auto edge) {
        for (int k = 0; k < count; ++k)
            out[k] = FactorOf(ShareOf<decltype(edge)::value>(static_cast<std::size_t>(x0 + k), j));
    };
    switch (edge_) {
    case BandEdge::hard: return fill(std::integral_constant<BandEdge, BandEdge::hard>{});
    case BandEdge::gaussian: return fill(std::integral_constant<BandEdge, BandEdge::gaussian>{});
    case BandEdge::butterworth: return fill(std::integral_constant<BandEdge, BandEdge::butterworth>{});
    }
}

} // namespace Qel::Application
