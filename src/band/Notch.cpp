/*
 * Gives the factor that round notches and line notches put on cells of a spectrum, either worked
 * out cell by cell or tabulated. The table splits the columns into tiles and stores only the rows
 * of a tile that some notch or line reaches; a lookup elsewhere returns 1. Building it takes two
 * parallel passes with a serial step between them: the first finds the reached rows, the serial
 * step gives each run its offset, and the second multiplies the factors in. The byte count goes
 * through the same reach and run steps without computing any factors.
 */
#include "Notch.h"

#include "common/Cells.h"
#include "common/Parallel.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace Qel::Application {

using Qel::Image::Size;

namespace {

// A difference of orders taken the short way round an axis of length n.
double Wrapped(double d, int n) { return d - (double)n * std::round(d / (double)n); }

// The distance beyond which the notch changes a factor by less than kNotchTail.
double Reach(const Notch& notch)
{
    // The largest change the notch can make, at its centre: gain 0 gives 1, gain 500 gives 4. The
    // soft cases below solve depth times inside(d) = kNotchTail for d, so a deeper notch reaches
    // further at the same radius.
    const double depth = std::abs(1.0 - notch.gainPercent / 100.0);
    const double R = std::max(0.0, notch.radius);
    // This return also keeps depth / kNotchTail above 1 for the logarithm and the power below.
    if (depth <= kNotchTail)
        return -1.0; // changes nothing
    switch (notch.profile) {
    case NotchProfile::Hard: return R;
    case NotchProfile::Gaussian: return R * std::sqrt(2.0 * std::log(depth / kNotchTail));
    case NotchProfile::Butterworth:
        return R * std::pow(depth / kNotchTail, 1.0 / (2.0 * std::clamp(notch.order, 1, 10)));
    }
    return R;
}

// Both distances are absolute, so a line acts alike on positive and negative orders, and its
// limits from, to and halfWidth all belong to it.
bool OnLine(const LineNotch& line, double kx, double ky, Size transform)
{
    const double ax = std::abs(Wrapped(kx, transform.Width)), ay = std::abs(Wrapped(ky, transform.Height));
    const double along = line.axis == LineAxis::Horizontal ? ax : ay;
    const double across = line.axis == LineAxis::Horizontal ? ay : ax;
    return across <= line.halfWidth && along >= line.from && along <= line.to;
}

// Blends from 1 outside to the gain inside: gain 20 with inside 0.5 gives 1 - 0.8 * 0.5 = 0.6.
double Factor(double gainPercent, double inside) { return 1.0 - (1.0 - gainPercent / 100.0) * inside; }

// NotchInside at the squared distance d2, Butterworth's power by products.
double InsideSquared(const Notch& notch, double d2)
{
    const double R = notch.radius;
    switch (notch.profile) {
    case NotchProfile::Hard: return d2 <= R * R ? 1.0 : 0.0;
    case NotchProfile::Gaussian: return R > 0.0 ? std::exp(-d2 / (2.0 * R * R)) : 0.0;
    case NotchProfile::Butterworth: {
        if (!(R > 0.0))
            return 0.0;
        // q is already (d/R) squared, so multiplying it in once per order gives (d/R) to the power
        // 2 * order without a square root or std::pow for each cell.
        const double q = d2 / (R * R);
        double power = 1.0;
        for (int i = std::clamp(notch.order, 1, 10); i > 0; --i)
            power *= q;
        return 1.0 / (1.0 + power);
    }
    }
    return 0.0;
}

} // namespace

// At d = R the hard profile still gives 1, the Gaussian about 0.61 and Butterworth 0.5. With
// radius 0 a hard notch holds just its exact centre, while the soft ones give 0 instead of
// dividing by zero.
double NotchInside(const Notch& notch, double d)
{
    const double R = notch.radius;
    switch (notch.profile) {
    case NotchProfile::Hard: return d <= R ? 1.0 : 0.0;
    case NotchProfile::Gaussian: return R > 0.0 ? std::exp(-d * d / (2.0 * R * R)) : 0.0;
    case NotchProfile::Butterworth:
        return R > 0.0 ? 1.0 / (1.0 + std::pow(d / R, 2.0 * std::clamp(notch.order, 1, 10))) : 0.0;
    }
    return 0.0;
}

// The twin sits at (-x, -y), as the spectrum of a real image is conjugate symmetric and both cells
// need the same factor for the result to stay real. Wrapping handles notches near the border: for
// width 100, order -49 and notch.x 48, the difference -97 becomes 3.
double NotchDistance(const Notch& notch, double kx, double ky, Size transform)
{
    const int M = transform.Width, N = transform.Height;
    const double toCentre = std::hypot(Wrapped(kx - notch.x, M), Wrapped(ky - notch.y, N));
    const double toTwin = std::hypot(Wrapped(kx + notch.x, M), Wrapped(ky + notch.y, N));
    return std::min(toCentre, toTwin);
}

// Factors multiply, so two overlapping notches of gain 50 leave 0.25 where both are fully inside.
double NotchFactorAt(int kx, int ky, Size transform, const std::vector<Notch>& notches,
                     const std::vector<LineNotch>& lines)
{
    double factor = 1.0;
    for (const Notch& notch : notches)
        if (notch.enabled)
            factor *= Factor(notch.gainPercent, NotchInside(notch, NotchDistance(notch, kx, ky, transform)));
    for (const LineNotch& line : lines)
        if (line.enabled && OnLine(line, kx, ky, transform))
            factor *= Factor(line.gainPercent, 1.0);
    return factor;
}

namespace {

// A side of a grid of n cells holding the lowest orders of a transform side
// of `period` (n == period: the transform's own): cell i is order i up to
// n/2, else i - n.
struct Side {
    // With n = 8, cells 0 to 4 are orders 0 to 4 and cells 5 to 7 are orders -3 to -1. Distances
    // wrap by period, not by n, so that a smaller grid gets the factors its orders have in the
    // larger transform.
    int n, period;
    int OrderOf(int i) const { return i <= n / 2 ? i : i - n; }
    // The cells whose orders lie within [lo, hi] round the period, as
    // intervals [first, last) added to `out`.
    void CellsWithin(double lo, double hi, std::vector<std::pair<int, int>>& out) const
    {
        // An interval this long can meet every order, and the shifted pieces below could overlap,
        // so the whole side is taken at once.
        if (hi - lo + 1.0 >= (double)period) {
            out.push_back({0, n});
            return;
        }
        // Cells sit on whole orders, so an interval such as [2.2, 2.8] holds none.
        const double a = std::ceil(lo), b = std::floor(hi);
        if (a > b)
            return;
        const long long lowest = -(long long)(n - 1 - n / 2), highest = n / 2;
        // The interval is shorter than the period: each of its shifts by a
        // period meets the grid's orders in a piece of its own.
        const long long shift = (long long)period * (long long)std::floor((a + period / 2) / period);
        // Example with n = period = 8 and [3, 6]: shift is 0, the unshifted piece is cut to orders
        // 3..4 and gives cells [3, 5), the piece moved by -8 is cut to -3..-2 and gives cells [5,
        // 7), and the third misses the grid.
        for (long long s : {-shift - period, -shift, -shift + period}) {
            const long long first = std::max((long long)a + s, lowest), last = std::min((long long)b + s, highest);
            if (first > last)
                continue;
            // Negative orders lie at the end of the side, so a piece across zero splits in two:
            // with n = 8, orders -2..1 become cells [0, 2) and [6, 8).
            if (last >= 0)
                out.push_back({(int)std::max(first, 0LL), (int)last + 1});
            if (first < 0)
                out.push_back({(int)(first + n), (int)(std::min(last, -1LL) + n + 1)});
        }
    }
};

// The notches and lines that change a factor, with what the tiles need of them.
struct Reaching {
    Side across, down;
    int columns;
    struct Active {
        // Points into the caller's vector, as do the line pointers, so a Reaching must not outlive
        // the vectors it was made from.
        const Notch* notch;
        double reach;
    };
    std::vector<Active> notches;
    std::vector<const LineNotch*> lines;
};

Reaching ReachingOf(Size transform, const std::vector<Notch>& notches, const std::vector<LineNotch>& lines,
                    bool halfSpectrum, Size orders)
{
    const int M = transform.Width, N = transform.Height;
    // The period is never shorter than the grid: a side of orders no larger than the transform's
    // leaves the transform's own.
    Reaching r{{M, std::max(M, orders.Width)}, {N, std::max(N, orders.Height)}, halfSpectrum ? M / 2 + 1 : M, {}, {}};
    for (const Notch& notch : notches)
        if (notch.enabled && Reach(notch) >= 0.0)
            r.notches.push_back({&notch, Reach(notch) + 1e-6}); // a margin for rounding at the rim
    for (const LineNotch& line : lines)
        if (line.enabled && line.gainPercent != 100.0)
            r.lines.push_back(&line);
    return r;
}

// Rows [first, last) of a tile that item (a notch, or after them a line) reaches.
struct Reached {
    int item, first, last;
};

// What reaches the columns [x0, x1) of a tile, each item's rows merged.
std::vector<Reached> ReachedInTile(const Reaching& r, int x0, int x1)
{
    std::vector<Reached> reached;
    std::vector<std::pair<int, int>> rows;
    // Turns the collected rows of one item into disjoint pieces. The rows of a notch and of its
    // twin may overlap, and a row listed twice would have the item's factor multiplied in twice,
    // 0.25 instead of 0.5.
    auto add = [&](int item) {
        std::sort(rows.begin(), rows.end());
        for (std::size_t i = 0; i < rows.size();) {
            Reached piece{item, rows[i].first, rows[i].second};
            for (++i; i < rows.size() && rows[i].first <= piece.last; ++i)
                piece.last = std::max(piece.last, rows[i].second);
            reached.push_back(piece);
        }
        rows.clear();
    };
    for (std::size_t i = 0; i < r.notches.size(); ++i) {
        const Notch& notch = *r.notches[i].notch;
        const double reach = r.notches[i].reach;
        for (double sign : {1.0, -1.0}) {
            // Starts beyond the reach, so the tile is skipped unless one of its columns comes near
            // enough.
            double nearest = reach + 1.0;
            for (int x = x0; x < x1; ++x)
                nearest = std::min(nearest, std::abs(Wrapped(r.across.OrderOf(x) - sign * notch.x, r.across.period)));
            if (nearest > reach)
                continue;
            // Half the chord that the circle of reach cuts from the tile's nearest column: reach 5
            // and a column 3 away leave rows within 4 of the centre. Columns further off have
            // shorter chords, so these rows cover the whole tile.
            const double half = std::sqrt(reach * reach - nearest * nearest);
            r.down.CellsWithin(sign * notch.y - half, sign * notch.y + half, rows);
        }
        add((int)i);
    }
    for (std::size_t i = 0; i < r.lines.size(); ++i) {
        const LineNotch& line = *r.lines[i];
        const bool horizontal = line.axis == LineAxis::Horizontal;
        bool meets = false;
        for (int x = x0; x < x1; ++x) {
            const double ax = std::abs(Wrapped(r.across.OrderOf(x), r.across.period));
            meets = meets || (horizontal ? ax >= line.from && ax <= line.to : ax <= line.halfWidth);
        }
        if (!meets)
            continue;
        if (horizontal) {
            r.down.CellsWithin(-line.halfWidth, line.halfWidth, rows);
        } else {
            r.down.CellsWithin(line.from, line.to, rows);
            // OnLine compares the absolute order, so the mirrored stretch of rows is reached as
            // well.
            r.down.CellsWithin(-line.to, -line.from, rows);
        }
        add((int)(r.notches.size() + i));
    }
    return reached;
}

// The runs of a tile: the rows that anything reaches, in rising order.
std::vector<NotchTable::Run> RunsOf(std::vector<Reached> reached)
{
    // Sorts its own copy, as the caller still needs the pieces for the second pass. Pieces that
    // overlap or touch then join: [2, 5), [5, 9) and [12, 14) become runs of 7 rows from 2 and 2
    // rows from 12. The offset stays 0 until the table is laid out.
    std::sort(reached.begin(), reached.end(), [](const Reached& a, const Reached& b) { return a.first < b.first; });
    std::vector<NotchTable::Run> runs;
    for (const Reached& piece : reached) {
        if (!runs.empty() && piece.first <= runs.back().first + runs.back().rows)
            runs.back().rows = std::max(runs.back().rows, piece.last - runs.back().first);
        else
            runs.push_back({piece.first, piece.last - piece.first, 0});
    }
    return runs;
}

} // namespace

float NotchTable::At(int x, int y) const
{
    if (runs.empty())
        return 1.0f;
    const std::size_t tile = static_cast<std::size_t>(x / kTile);
    const auto begin = runs.begin() + static_cast<std::ptrdiff_t>(tileRuns[tile]);
    const auto end = runs.begin() + static_cast<std::ptrdiff_t>(tileRuns[tile + 1]);
    // Finds the first run starting after y; the one before it is the only run that can hold y. If
    // there is none, the test against begin comes first and stops the step back.
    auto run = std::upper_bound(begin, end, y, [](int row, const Run& r) { return row < r.first; });
    if (run == begin || y >= (--run)->first + run->rows)
        return 1.0f;
    return values[run->offset + Cells(y - run->first, kTile) + static_cast<std::size_t>(x % kTile)];
}

NotchTable MakeNotchTable(Size transform, const std::vector<Notch>& notches, const std::vector<LineNotch>& lines,
                          bool halfSpectrum, Size orders)
{
    constexpr int kTile = NotchTable::kTile;
    const int M = transform.Width, N = transform.Height;
    NotchTable table{transform, halfSpectrum ? M / 2 + 1 : M, {}, {}, {}};
    if (M <= 0 || N <= 0)
        return table;
    const Reaching r = ReachingOf(transform, notches, lines, halfSpectrum, orders);
    if (r.notches.empty() && r.lines.empty())
        return table;

    // First what reaches each tile, then the tiles' factors where it does.
    const int tiles = (table.columns + kTile - 1) / kTile;
    std::vector<std::vector<Reached>> reached(static_cast<std::size_t>(tiles));
    std::vector<std::vector<NotchTable::Run>> tileRuns(static_cast<std::size_t>(tiles));
    Qel::Common::ParallelRows(tiles, [&](int t) {
        const auto i = static_cast<std::size_t>(t);
        reached[i] = ReachedInTile(r, t * kTile, std::min(table.columns, (t + 1) * kTile));
        tileRuns[i] = RunsOf(reached[i]);
    });
    // Running totals: tile t owns runs tileRuns[t] up to tileRuns[t + 1], hence one entry more
    // than there are tiles.
    table.tileRuns.assign(1, 0);
    std::size_t values = 0;
    for (auto& runs : tileRuns) {
        for (NotchTable::Run& run : runs) {
            run.offset = values;
            // Each row takes kTile values even in a narrower last tile, which keeps the stride the
            // same for every lookup.
            values += Cells(run.rows, kTile);
        }
        table.runs.insert(table.runs.end(), runs.begin(), runs.end());
        table.tileRuns.push_back(table.runs.size());
    }
    if (table.runs.empty()) {
        table.tileRuns.clear();
        return table;
    }
    // Sized before the second pass, in which each tile writes just its own stretch of values, so
    // the parallel tasks need no lock.
    table.values.resize(values);

    Qel::Common::ParallelRows(tiles, [&](int t) {
        const auto i = static_cast<std::size_t>(t);
        const int x0 = t * kTile, width = std::min(table.columns, x0 + kTile) - x0;
        const std::vector<NotchTable::Run>& runs = tileRuns[i];
        if (runs.empty())
            return;
        // The runs of a tile lie one after another in values, so one local buffer indexed from
        // base covers them all.
        const std::size_t base = runs.front().offset;
        // Starts at 1 and gathers the products in double; they are rounded to float once, at the
        // end.
        std::vector<double> factors(Cells(runs.back().offset + Cells(runs.back().rows, kTile) - base), 1.0);
        for (const Reached& piece : reached[i]) {
            // The run holding the piece: the last that starts at or before it.
            const auto run =
                std::prev(std::upper_bound(runs.begin(), runs.end(), piece.first,
                                           [](int row, const NotchTable::Run& u) { return row < u.first; }));
            // A piece never spans two runs, as the runs were merged from these same pieces, so out
            // can step row by row to its end.
            double* out = factors.data() + (run->offset - base) + Cells(piece.first - run->first, kTile);
            if (piece.item < (int)r.notches.size()) {
                const Notch& notch = *r.notches[static_cast<std::size_t>(piece.item)].notch;
                // Squared distances across to the centre and to its twin, column by column.
                double toCentre[kTile], toTwin[kTile];
                for (int j = 0; j < width; ++j) {
                    const double order = r.across.OrderOf(x0 + j);
                    toCentre[j] = std::pow(Wrapped(order - notch.x, r.across.period), 2);
                    toTwin[j] = std::pow(Wrapped(order + notch.x, r.across.period), 2);
                }
                for (int y = piece.first; y < piece.last; ++y, out += kTile) {
                    const double order = r.down.OrderOf(y);
                    const double dc = std::pow(Wrapped(order - notch.y, r.down.period), 2);
                    const double dt = std::pow(Wrapped(order + notch.y, r.down.period), 2);
                    // The smaller squared sum is the square of what NotchDistance returns, so a
                    // cell near both centre and twin is changed once.
                    for (int j = 0; j < width; ++j)
                        out[j] *=
                            Factor(notch.gainPercent, InsideSquared(notch, std::min(toCentre[j] + dc, toTwin[j] + dt)));
                }
            } else {
                const LineNotch& line = *r.lines[static_cast<std::size_t>(piece.item) - r.notches.size()];
                const Size period{r.across.period, r.down.period};
                for (int y = piece.first; y < piece.last; ++y, out += kTile)
                    for (int j = 0; j < width; ++j)
                        if (OnLine(line, r.across.OrderOf(x0 + j), r.down.OrderOf(y), period))
                            out[j] *= Factor(line.gainPercent, 1.0);
            }
        }
        float* to = table.values.data() + base;
        for (std::size_t k = 0; k < factors.size(); ++k)
            to[k] = (float)factors[k];
    });
    return table;
}

std::uint64_t NotchTableBytes(Size transform, const std::vector<Notch>& notches, const std::vector<LineNotch>& lines,
                              bool halfSpectrum, Size orders)
{
    constexpr int kTile = NotchTable::kTile;
    const int M = transform.Width, N = transform.Height;
    const int columns = halfSpectrum ? M / 2 + 1 : M;
    if (M <= 0 || N <= 0)
        return 0;
    const Reaching r = ReachingOf(transform, notches, lines, halfSpectrum, orders);
    if (r.notches.empty() && r.lines.empty())
        return 0;
    const int tiles = (columns + kTile - 1) / kTile;
    std::vector<std::uint64_t> bytes(static_cast<std::size_t>(tiles), 0);
    // Each task adds to its own element, and the sum is taken afterwards. The products are made in
    // 64 bits, so large tables do not overflow int.
    Qel::Common::ParallelRows(tiles, [&](int t) {
        for (const NotchTable::Run& run : RunsOf(ReachedInTile(r, t * kTile, std::min(columns, (t + 1) * kTile))))
            bytes[static_cast<std::size_t>(t)] +=
                sizeof(NotchTable::Run) + (std::uint64_t)run.rows * kTile * sizeof(float);
    });
    std::uint64_t total = (std::uint64_t)(tiles + 1) * sizeof(std::size_t);
    for (std::uint64_t b : bytes)
        total += b;
    return total;
}

// Here factor is a scale of lengths, not a gain. Position and radius grow together, so the profile
// keeps its shape, and gain and order stay as they are.
Notch ScaledNotch(const Notch& notch, double factor)
{
    Notch scaled = notch;
    scaled.x *= factor;
    scaled.y *= factor;
    scaled.radius *= factor;
    return scaled;
}

LineNotch ScaledLine(const LineNotch& line, double factor)
{
    LineNotch scaled = line;
    scaled.from *= factor;
    scaled.to *= factor;
    scaled.halfWidth *= factor;
    return scaled;
}

bool OutsideGrid(const Notch& notch, Size transform)
{
    // The nearest whole order decides: for n = 8 the range is -4 to 3, so 3.4 is inside and 3.6 is
    // outside. The negated test also counts NaN as outside.
    auto outside = [](double k, int n) {
        const double r = std::round(k);
        return !(r >= -(double)(n / 2) && r <= (double)(n - 1 - n / 2));
    };
    return outside(notch.x, transform.Width) || outside(notch.y, transform.Height);
}

bool OutsideGrid(const LineNotch& line, Size transform)
{
    const int n = line.axis == LineAxis::Horizontal ? transform.Width : transform.Height;
    // Wrapped distances along the axis do not exceed n / 2, so a line starting beyond that meets
    // no cell. One that starts within it and ends beyond still counts as inside.
    return !(line.from <= (double)(n / 2));
}

} // namespace Qel::Application
