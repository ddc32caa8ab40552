#pragma once

#include "band/LimitBand.h"
#include "band/Notch.h"
#include "common/Range.h"
#include "imaging/IntensityImages.h"
#include "imaging_signal/DeepImage.h"

#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QSize>
#include <QString>

#include <optional>
#include <vector>

namespace Qel::Common {
class QelThread;
}

namespace Qel::View {

// The transform's position (FFT layout, order 0 at position 0) of cell
// coordinate u (order u - n / 2, order 0 in the middle) along an axis of n.
constexpr int PositionOf(int u, int n) { return (u + n / 2) % n; }

// The magnitude of the transform the band operation works on, in cells of
// bin x bin positions, with order 0 at the centre: cell column u of the whole
// holds the positions whose horizontal orders are u * bin - M / 2 .. u * bin +
// bin - 1 - M / 2 (rows likewise), M x N being the transform's size. A part
// of it holds the cells from `origin` on.
struct SpectrumView {
    Qel::Image::Size transform; // the intensity grid, doubled with Reduce Artifact
    bool reduceArtifact = false;
    int bin = 1;
    QImage magnitude; // Grayscale8, (M / bin) x (N / bin): log of the mean magnitude, stretched to 0..255
    // Of each cell, row by row as magnitude's: the amplitude in grey levels of
    // the wave its mean magnitude stands for (2 |F| / MN; |F| / MN at order 0).
    std::vector<float> amplitude{};
    QPoint origin{}; // the whole's cell that magnitude's first column and row hold: (0, 0) for the whole
    // The stretch: log1p of the mean magnitude at `low` shows black, at low + span white.
    double low = 0.0, span = 1.0;
};

// The spectrum of `images` (mono, or the mean of the three channels'
// magnitudes) for the band operation with or without Reduce Artifact, in
// cells of the least power-of-two bin that keeps both sides within
// `maxSide`, in single precision. nullopt once `thread`'s pass is stopped
// (thread may be null). Throws std::bad_alloc when the transform does not fit
// in memory.
std::optional<SpectrumView> MakeSpectrum(const Qel::Application::IntensityImages& images, bool reduceArtifact,
                                         int maxSide, Qel::Common::QelThread* thread);
// The same of a deeper source: the mean of its colour planes' magnitudes, of
// their values on the screen's scale (DisplayLevelOf), unrounded, on the grid
// as MakeDeepIntensityImage samples them; so a wave fainter than one grey
// level shows. The rows are read straight from the planes.
std::optional<SpectrumView> MakeSpectrum(const Qel::Image::DeepImage& source, bool reduceArtifact, int maxSide,
                                         Qel::Common::QelThread* thread);

// The share (0..1) of each cell's positions that BandSelection selects for
// the per-axis bands xRange and yRange, row by row: a position (p, q) of the
// M x N transform is selected when its mirror group (p or M-1-p, q or N-1-q,
// whichever is below the half) is. With a soft edge, each cell's mean of its
// positions' BandFactor::Share (of up to 4 x 4 of them in larger cells).
std::vector<float> BandCoverage(Qel::Image::Size transform, int bin, Qel::Common::Range xRange,
                                Qel::Common::Range yRange, const Qel::Application::BandSettings& settings);
// The same for `cells` of them from cell `origin` on (a part of the spectrum).
std::vector<float> BandCoverage(Qel::Image::Size transform, int bin, QPoint origin, QSize cells,
                                Qel::Common::Range xRange, Qel::Common::Range yRange,
                                const Qel::Application::BandSettings& settings);

// The spectrum in grey with the band on it: every cell with selected
// positions tinted in proportion to its share, and with drawEdge the band's
// edge (selected cells next to unselected ones) drawn solid; a soft edge is
// its gradient alone. RGB32, the magnitude's size.
QImage SpectrumPicture(const SpectrumView& view, const std::vector<float>& coverage, bool drawEdge = true);

// The orders at a point of the spectrum picture (in cell units, as its
// pixels), and the point of orders: order k of an axis of M lies in the
// middle of picture position (k + M/2 + 1/2) / bin - origin.
QPointF OrdersOfCell(const SpectrumView& view, QPointF cell);
QPointF CellOfOrders(const SpectrumView& view, QPointF orders);

// The orders (x, y) of the strongest cell within `reach` cells of the point
// `cell` of the spectrum (in cell units, as the picture's pixels), order 0
// and its neighbours left out: where a click on a spike places its notch.
// None outside the spectrum.
std::optional<QPointF> SnappedOrders(const SpectrumView& view, QPointF cell, int reach);

// Outlines each notch of the transform's orders on `picture`, the spectrum
// picture of `view`, at its centre and its twin: a solid cyan circle of its
// radius for one that is on, a dotted one for one that is off.
void DrawNotches(QImage& picture, const SpectrumView& view, const std::vector<Qel::Application::Notch>& notches);

// Outlines each line notch on `picture` likewise: the rectangle of the orders
// it covers on both sides of the centre, dotted for one that is off.
void DrawLines(QImage& picture, const SpectrumView& view, const std::vector<Qel::Application::LineNotch>& lines);

// Whether the point `cell` (in cell units) lies on the cells of `view`.
bool HoldsCell(const SpectrumView& view, QPointF cell);

// The orders under the point `cell` (in cell units, as the picture's pixels)
// of the spectrum, with the radius of the band's shape there in the units of
// the limits as typed (orders of the source's longer side) and the period in
// the loaded image's pixels that it stands for, and the strength of the
// cell's wave: "orders (x, y) = (12, -5), radius 13.0, period 310.2 px,
// strength 4.2 grey levels". Empty outside the spectrum.
QString DescribeOrders(const SpectrumView& view, QPointF cell, const Qel::Application::BandSettings& settings);

} // namespace Qel::View
