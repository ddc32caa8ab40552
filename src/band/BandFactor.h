#pragma once

#include "LimitBand.h"
#include "Notch.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Qel::Application {

// What the band multiplies each mirror group of an M x N spectrum by: the one
// place that says how much of the band a group is in. A run makes one and
// its channels share it; the preview and the spectrum view ask the same one.
//
// With r a group's radius (BandSelection::Radius) and L..U the range it is
// compared with, the group's share band(r) is, by the edge:
//   Hard         1 for L <= r <= U, else 0 (and so for the Square shape);
//   Gaussian     (1 - exp(-r^2 / 2L^2)) * exp(-r^2 / 2U^2);
//   Butterworth  1 / (1 + (L/r)^2n) * 1 / (1 + (r/U)^2n), n the order.
// Of the soft edges' two factors, the first is 1 when L = 0 (also at r = 0)
// and 0 at r = 0 otherwise, the second 1 at r = 0 and, when U reaches the
// image's harmonic maximum (of the source's own grid, also on a smaller
// grid such as the preview's), 1 everywhere.
class BandFactor {
public:
    // With `tabulate`, a soft edge's factors of every group are also made
    // here, once, for the band operation's channels to read (Table), and so
    // are the notches' (Notches). The notches are in the orders of the run's
    // grid of the source (the settings' source size), of which a smaller
    // spectrum, the preview's, holds the lowest.
    BandFactor(Qel::Image::Size spectrumSize, Qel::Common::Range xRange, Qel::Common::Range yRange,
               const BandSettings& settings, bool tabulate = false);

    // The bytes the table of a tabulated BandFactor of these takes.
    static std::uint64_t TableBytes(Qel::Image::Size spectrumSize, const BandSettings& settings);

    Qel::Image::Size SpectrumSize() const { return runs_.spectrumSize; }
    double Gain() const { return gain_; }
    bool Hard() const { return edge_ == BandEdge::hard; }
    // Whether the spectrum has mirror groups at all (both sides 2 or more).
    bool HasGroups() const { return SpectrumSize().Width / 2 > 0 && SpectrumSize().Height / 2 > 0; }

    // band(r) of group (x, y), 0 <= x < M/2, 0 <= y < N/2, from 0 to 1.
    double Share(int x, int y) const;

    // gain * share + (1 - share): exactly the gain for share 1 and 1 for share 0.
    double FactorOf(double share) const { return gain_ * share + (1.0 - share); }
    double Factor(int x, int y) const { return FactorOf(Share(x, y)); }
    // Factor(x, y) for x = x0 .. x0 + count - 1 into out[0 .. count - 1].
    void Factors(int x0, int count, int y, double* out) const;

    // Tabulated with a soft edge: Factor(x, y) as a float at
    // Table()[TableColumn(x) + TableRow(y)]; else Table() is null. The table
    // is laid out in tiles of columns, each row by row, so that a band of
    // columns goes through memory in order from row to row.
    const float* Table() const { return table_.get(); }
    std::size_t TableColumn(int x) const
    {
        const auto c = static_cast<std::size_t>(x);
        return c / kTile * (kTile * down_.size()) + c % kTile;
    }
    static std::size_t TableRow(int y) { return static_cast<std::size_t>(y) * kTile; }

    // Tabulated with notches or lines on: their factors of the cells of the
    // half spectrum (columns 0..M/2) that they reach, by which the band's are
    // multiplied; else null.
    const NotchTable* Notches() const { return notched_ ? &notches_ : nullptr; }

    // Hard: the groups of share 1, row by row (every other group's share is
    // 0). Soft: no rows.
    const SelectedRuns& Runs() const { return runs_; }

private:
    template <BandEdge edge> double ShareOf(std::size_t x, std::size_t y) const;
    template <BandEdge edge> void FillTable();
    static constexpr std::size_t kTile = 8; // as wide as the blocks of columns the transform scales

    SelectedRuns runs_;
    double gain_;
    BandEdge edge_;
    int order_ = 0;
    bool highPass_ = false, lowPass_ = false;
    double lower2_ = 0.0, upper2_ = 0.0; // L^2 and U^2
    double lower2n_ = 0.0, upper2n_ = 0.0; // L^2n and U^2n
    // A group's squared radius is across_[x] + down_[y]; the Gaussian's
    // factors split the same way into exp(-across / 2L^2) * exp(-down / 2L^2).
    std::vector<double> across_, down_;
    std::vector<double> highAcross_, highDown_, lowAcross_, lowDown_;
    std::unique_ptr<float[]> table_;
    bool notched_ = false;
    NotchTable notches_;
};

} // namespace Qel::Application
