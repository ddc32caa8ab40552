#pragma once

#include "Notch.h"

#include "common/Range.h"
#include "imaging_signal/SimpleImage.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace Qel::Common {
class QelThread;
}
namespace Qel::SignalProcess {
class HalfSpectrum;
}

namespace Qel::Application {

class BandFactor;

// How the band's factor goes from the gain to 1 across its limits: at once,
// or softly along a Gaussian or a Butterworth profile (see BandFactor).
enum class BandEdge : std::uint8_t { hard, gaussian, butterworth };
inline constexpr Qel::Common::Range kButterworthOrders{1, 10};
inline constexpr int kDefaultButterworthOrder = 2;

// The run's settings that the band operation reads, taken when the run starts.
struct BandSettings {
    double gainPercent = 0.0; // 0 removes the band, 100 keeps it, 500 multiplies it by 5
    bool reduceArtifact = false;
    bool circle = true; // false: Square
    int sourceWidth = 0; // the image as loaded, for the aspect of the Circle shape
    int sourceHeight = 0;
    // The soft edges belong to the ring: the Square shape's edge is hard whatever this says.
    BandEdge edge = BandEdge::hard;
    int butterworthOrder = kDefaultButterworthOrder; // within kButterworthOrders
    // Each cell's factor is the band's times every enabled notch's and line's
    // (Notch.h), in the orders of the grid transformed.
    std::vector<Notch> notches{};
    std::vector<LineNotch> lines{};
};

// Whether any notch or line of `settings` is on.
bool HasNotches(const BandSettings& settings);

// Whether the band of `settings` has a hard edge: its factor is the gain or 1, nothing between.
constexpr bool HardEdge(const BandSettings& settings) { return !settings.circle || settings.edge == BandEdge::hard; }

// The mirror group of position p, 0 <= p < n, along an axis of length n: p or
// n-1-p, whichever lies below n/2; -1 for the middle of an odd length.
constexpr int MirrorGroup(int p, int n)
{
    const int g = p < n / 2 ? p : n - 1 - p;
    return g < n / 2 ? g : -1;
}

// Decides which mirror groups of an M x N spectrum the band holds. Group (x, y),
// 0 <= x < M/2, 0 <= y < N/2, stands for positions (x, y), (M-1-x, y),
// (x, N-1-y) and (M-1-x, N-1-y).
class BandSelection {
public:
    BandSelection(Qel::Image::Size spectrumSize, Qel::Common::Range xRange, Qel::Common::Range yRange,
                  const BandSettings& settings);
    bool Selected(int x, int y) const;
    // The radius of group (x, y) that the Circle shape compares with the
    // range of the axis it is measured in (MeasuredRange).
    double Radius(int x, int y) const;
    const Qel::Common::Range& MeasuredRange() const { return M_ > N_ ? xRange_ : yRange_; }
    // The columns x, 0 <= x < M/2, of group row y that Selected holds: along a
    // row they form one run [first, last), empty when first >= last.
    std::pair<int, int> RowRun(int y) const;

private:
    int M_, N_;
    Qel::Common::Range xRange_, yRange_;
    BandSettings settings_;
};

// The band's mirror groups of an M x N spectrum, row by row: the run of
// BandSelection::RowRun for each group row.
struct SelectedRuns {
    Qel::Image::Size spectrumSize;
    std::vector<std::pair<int, int>> runs; // M/2 > 0 and N/2 > 0: N/2 rows, else none
};
SelectedRuns SelectRuns(Qel::Image::Size spectrumSize, Qel::Common::Range xRange, Qel::Common::Range yRange,
                        const BandSettings& settings);

// The spectrum's size for an intensity image of `imageSize`: both sides
// doubled with Reduce Artifact.
Qel::Image::Size SpectrumSize(Qel::Image::Size imageSize, const BandSettings& settings);

// One channel through the band: posts FtProcess::forward, transforms the
// channel (or its mirror-quadruple extension), multiplies each coefficient
// by its mirror group's BandFactor, posts FtProcess::inverse, transforms back and
// converts to 8 bits. None once the thread's pass was stopped (nothing more
// is posted then). thread may be null. transformSeconds, when given, grows
// by the time spent in the two transforms, with the conversions and the gain
// that run inside their passes. workspace, when given, holds the
// transform buffer between calls, so that channels of one size share one
// (its content on return is undefined). factor, when given, is the
// BandFactor of this call's spectrum, xRange, yRange and settings, tabulated
// (one of another spectrum size, or a soft one without its table, is not used).
[[nodiscard]] std::optional<Qel::Image::SimpleImage8> LimitBand(
    Qel::Common::Range xRange, Qel::Common::Range yRange, const Qel::Image::SimpleImage8& originalImage,
    const BandSettings& settings, Qel::Common::QelThread* thread, double* transformSeconds = nullptr,
    Qel::SignalProcess::HalfSpectrum* workspace = nullptr, const BandFactor* factor = nullptr);

// The same band operation on samples deeper than 8 bits (0..65535, or the
// values of a floating-point image): the same transform, factor and
// normalisation, and the values as they come out in float, neither rounded
// nor clipped. The result takes the place of `image`, so that a caller who
// moves its image in holds one image, not two.
[[nodiscard]] std::optional<Qel::Image::SimpleImage<float>> LimitBand(
    Qel::Common::Range xRange, Qel::Common::Range yRange, Qel::Image::SimpleImage<float> image,
    const BandSettings& settings, Qel::Common::QelThread* thread, double* transformSeconds = nullptr,
    Qel::SignalProcess::HalfSpectrum* workspace = nullptr, const BandFactor* factor = nullptr);

} // namespace Qel::Application
