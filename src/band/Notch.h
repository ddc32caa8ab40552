#pragma once

#include "imaging_signal/SimpleImage.h"

#include <cstdint>
#include <vector>

namespace Qel::Application {

// Orders are those the spectrum's hover shows: x to the right, y downward,
// order 0 in the middle, counted on the grid that is transformed (with
// Reduce Artifact the mirror extension, twice as wide and high). Along an
// axis of length M they run from -(M/2) to M - 1 - M/2; order k sits at
// column k mod M of the FFT's own layout.

enum class NotchProfile { Hard, Gaussian, Butterworth };

// A disc around (x, y) and its twin (-x, -y), the transform's true
// conjugate (column M - x, row N - y).
struct Notch {
    double x = 0.0, y = 0.0;
    double radius = 1.0; // R, in cells of the transformed grid
    NotchProfile profile = NotchProfile::Gaussian;
    int order = 2; // Butterworth's n, 1..10
    double gainPercent = 0.0; // 0 removes, 100 keeps, up to 500
    bool enabled = true;

    bool operator==(const Notch&) const = default;
};

enum class LineAxis {
    Horizontal, // orders (x, 0): patterns that vary along x, such as vertical stripes
    Vertical, // orders (0, y): horizontal scan lines
};

// The cells whose order along the axis has a magnitude in [from, to] and
// whose order across it a magnitude of at most halfWidth. With from > 0 the
// orders near the centre stay off the line: a whole axis removed would
// destroy every edge across it.
struct LineNotch {
    LineAxis axis = LineAxis::Horizontal;
    double from = 1.0, to = 1.0;
    double halfWidth = 0.0;
    double gainPercent = 0.0;
    bool enabled = true;

    bool operator==(const LineNotch&) const = default;
};

// inside(d) of the notch's profile at distance d from its nearer centre:
// Hard 1 for d <= R else 0, Gaussian exp(-d²/2R²), Butterworth
// 1/(1+(d/R)^(2n)). A radius of 0 or less makes Hard hold its centre alone
// and the others nothing.
double NotchInside(const Notch& notch, double d);

// The distance from order (kx, ky) to the nearer of the notch's centre and
// its twin on an M x N grid, each difference taken the short way round (the
// transform's orders are periodic: order M/2 is order -M/2).
double NotchDistance(const Notch& notch, double kx, double ky, Qel::Image::Size transform);

// The factor that the notches and lines give order (kx, ky) of an M x N
// transform: the product over the enabled ones of 1 - (1 - gain) * inside,
// inside being NotchInside at NotchDistance, or 1 and 0 on and off a line.
// A cell's whole factor is the band's factor times this. For tests and
// single cells; MakeNotchTable is the same for every cell at once.
double NotchFactorAt(int kx, int ky, Qel::Image::Size transform, const std::vector<Notch>& notches,
                     const std::vector<LineNotch>& lines);

// A notch's profile is left out of the tables where it changes a factor by
// less than this: 20 notches on a photograph move about one 8-bit value in
// 70 000 by one level.
inline constexpr double kNotchTail = 1e-5;

// NotchFactorAt for the cells of an M x N transform that a notch or line
// reaches (every other cell's factor is 1), made once per run and shared by
// its channels. Column x, row y is FFT column x, row y: order 0 at index 0,
// negative orders wrapped (order k at k mod M). columns is M, or M/2 + 1 with
// halfSpectrum (the columns that a real-input transform's half spectrum
// holds; the table is its own conjugate's, so the rest repeat them).
//
// The columns are cut in tiles of kTile, as wide as the blocks of columns the
// transform scales. Each tile holds the runs of rows that a notch or line
// reaches in one of its columns, in rising order, with kTile factors a row.
struct NotchTable {
    static constexpr int kTile = 8;
    struct Run {
        int first = 0, rows = 0; // rows first .. first + rows - 1
        std::size_t offset = 0; // row y's factors from values[offset + (y - first) * kTile]
    };
    Qel::Image::Size transform;
    int columns = 0;
    std::vector<std::size_t> tileRuns; // tile t's runs: runs[tileRuns[t] .. tileRuns[t + 1]); empty with no run
    std::vector<Run> runs;
    std::vector<float> values;

    bool Empty() const { return runs.empty(); } // every factor is 1
    float At(int x, int y) const;
};

// `orders`, where larger than `transform`, is the transform whose orders the
// notches and lines are in, of which the M x N grid holds the lowest (a
// reduced copy's): column x stands for order x up to M/2, else x - M, and
// distances are taken round `orders`.
NotchTable MakeNotchTable(Qel::Image::Size transform, const std::vector<Notch>& notches,
                          const std::vector<LineNotch>& lines, bool halfSpectrum = false, Qel::Image::Size orders = {});

// The bytes the MakeNotchTable of these holds.
std::uint64_t NotchTableBytes(Qel::Image::Size transform, const std::vector<Notch>& notches,
                              const std::vector<LineNotch>& lines, bool halfSpectrum = false,
                              Qel::Image::Size orders = {});

// When Reduce Artifact doubles the grid, a pattern sits at twice its orders:
// a notch's centre and radius, and a line's from, to and halfWidth, scale by
// `factor` (2 on, 0.5 off). Gain, profile and the on/off state stay.
Notch ScaledNotch(const Notch& notch, double factor);
LineNotch ScaledLine(const LineNotch& line, double factor);

// Whether the notch's centre, rounded to the nearest order, lies outside the
// orders of an M x N grid (such a notch is to be switched off); a line lies
// outside when from exceeds the largest order along its axis.
bool OutsideGrid(const Notch& notch, Qel::Image::Size transform);
bool OutsideGrid(const LineNotch& line, Qel::Image::Size transform);

} // namespace Qel::Application
