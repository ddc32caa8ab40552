#include "Notch.h"

#include "common/Parallel.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace Qel::Application {

using Qel::Image::Size;

namespace {

// A difference of orders taken the short way round an axis of length n.
double Wrapped(double d, int n) { return d - (double)n * std::round(d / (double)n); }

// Changes smaller than this are left out of the table: about what a float
// holding 1 resolves (6e-8).
constexpr double kNegligible = 1e-7;

// The distance beyond which the notch changes a factor by less than kNegligible.
double Reach(const Notch& notch)
{
    const double depth = std::abs(1.0 - notch.gainPercent / 100.0);
    const double R = std::max(0.0, notch.radius);
    if (depth <= kNegligible)
        return -1.0; // changes nothing
    switch (notch.profile) {
    case NotchProfile::Hard: return R;
    case NotchProfile::Gaussian: return R * std::sqrt(2.0 * std::log(depth / kNegligible));
    case NotchProfile::Butterworth:
        return R * std::pow(depth / kNegligible, 1.0 / (2.0 * std::clamp(notch.order, 1, 10)));
    }
    return R;
}

bool OnLine(const LineNotch& line, double kx, double ky, Size transform)
{
    const double ax = std::abs(Wrapped(kx, transform.Width)), ay = std::abs(Wrapped(ky, transform.Height));
    const double along = line.axis == LineAxis::Horizontal ? ax : ay;
    const double across = line.axis == LineAxis::Horizontal ? ay : ax;
    return across <= line.halfWidth && along >= line.from && along <= line.to;
}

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
        const double q = d2 / (R * R);
        double power = 1.0;
        for (int i = std::clamp(notch.order, 1, 10); i > 0; --i)
            power *= q;
        return 1.0 / (1.0 + power);
    }
    }
    return 0.0;
}

double SquaredDistance(const Notch& notch, double kx, double ky, Size transform)
{
    const int M = transform.Width, N = transform.Height;
    const double cx = Wrapped(kx - notch.x, M), cy = Wrapped(ky - notch.y, N);
    const double tx = Wrapped(kx + notch.x, M), ty = Wrapped(ky + notch.y, N);
    return std::min(cx * cx + cy * cy, tx * tx + ty * ty);
}

} // namespace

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

double NotchDistance(const Notch& notch, double kx, double ky, Size transform)
{
    const int M = transform.Width, N = transform.Height;
    const double toCentre = std::hypot(Wrapped(kx - notch.x, M), Wrapped(ky - notch.y, N));
    const double toTwin = std::hypot(Wrapped(kx + notch.x, M), Wrapped(ky + notch.y, N));
    return std::min(toCentre, toTwin);
}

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

NotchTable MakeNotchTable(Size transform, const std::vector<Notch>& notches, const std::vector<LineNotch>& lines,
                          bool halfSpectrum)
{
    const int M = transform.Width, N = transform.Height;
    NotchTable table{transform, halfSpectrum ? M / 2 + 1 : M, {}};
    const bool any = std::any_of(notches.begin(), notches.end(), [](const Notch& n) { return n.enabled; })
                     || std::any_of(lines.begin(), lines.end(), [](const LineNotch& l) { return l.enabled; });
    if (!any || M <= 0 || N <= 0)
        return table;
    const int columns = table.columns;
    table.values.assign(Qel::Cells(columns, N), 1.0f);

    struct Active {
        const Notch* notch;
        double reach;
    };
    std::vector<Active> active;
    for (const Notch& notch : notches)
        if (notch.enabled && Reach(notch) >= 0.0)
            active.push_back({&notch, Reach(notch) + 1e-6}); // a margin for rounding at the rim

    Qel::Common::ParallelRows(N, [&](int y) {
        float* row = &table.values[Qel::Cells(y, columns)];
        std::vector<double> factors(static_cast<std::size_t>(columns), 1.0);
        std::vector<std::pair<int, int>> spans; // columns [first, last) within reach of a centre
        for (const Active& a : active) {
            const Notch& notch = *a.notch;
            spans.clear();
            for (double sign : {1.0, -1.0}) {
                const double dy = Wrapped((double)y - sign * notch.y, N);
                if (std::abs(dy) > a.reach)
                    continue;
                const double half = std::sqrt(a.reach * a.reach - dy * dy);
                const double lo = std::ceil(sign * notch.x - half), hi = std::floor(sign * notch.x + half);
                if (hi - lo + 1.0 >= (double)M) {
                    spans.assign(1, {0, columns});
                    break;
                }
                // Orders lo..hi as columns mod M, split where they wrap.
                const int first = (int)(((long long)lo % M + M) % M);
                const int count = (int)(hi - lo) + 1;
                if (first + count <= M) {
                    spans.push_back({first, first + count});
                } else {
                    spans.push_back({first, M});
                    spans.push_back({0, first + count - M});
                }
            }
            std::sort(spans.begin(), spans.end());
            int done = 0; // columns below it are taken: each cell once per notch
            for (auto [first, last] : spans) {
                first = std::max(first, done);
                last = std::min(last, columns);
                for (int x = first; x < last; ++x)
                    factors[static_cast<std::size_t>(x)] *=
                        Factor(notch.gainPercent, InsideSquared(notch, SquaredDistance(notch, x, y, transform)));
                done = std::max(done, last);
            }
        }
        for (const LineNotch& line : lines)
            if (line.enabled)
                for (int x = 0; x < columns; ++x)
                    if (OnLine(line, x, y, transform))
                        factors[static_cast<std::size_t>(x)] *= Factor(line.gainPercent, 1.0);
        for (int x = 0; x < columns; ++x)
            row[x] = (float)factors[static_cast<std::size_t>(x)];
    });
    return table;
}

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
    auto outside = [](double k, int n) {
        const double r = std::round(k);
        return !(r >= -(double)(n / 2) && r <= (double)(n - 1 - n / 2));
    };
    return outside(notch.x, transform.Width) || outside(notch.y, transform.Height);
}

bool OutsideGrid(const LineNotch& line, Size transform)
{
    const int n = line.axis == LineAxis::Horizontal ? transform.Width : transform.Height;
    return !(line.from <= (double)(n / 2));
}

} // namespace Qel::Application
