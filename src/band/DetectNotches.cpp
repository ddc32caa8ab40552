#include "DetectNotches.h"

#include "common/Parallel.h"
#include "imaging_signal/FourierTransform.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Qel::Application {

using Qel::Cells;
using Qel::Image::SimpleImage8;
using Qel::Image::Size;
using Qel::SignalProcess::FourierTransform;
using Qel::SignalProcess::HalfSpectrum;

namespace {

// Side of the blocks whose medians make the background: large beside a
// spike, small beside the slope of a natural image's spectrum.
constexpr int kBlock = 16;
// The image's borders leak along the axes and a few orders across them,
// falling fast across and slowly along: a cell that near an axis is also
// compared with its neighbours along the axis, kLineWindow each side.
constexpr int kNearAxis = 8;
constexpr int kLineWindow = 16;

// The order (as the hover shows it) of FFT index i along an axis of length n.
int OrderOf(int i, int n) { return i < n - n / 2 ? i : i - n; }
int Wrap(int i, int n) { return ((i % n) + n) % n; }

struct Candidate {
    int x, y; // FFT column and row
    float value, excess;
};

// Bilinear between the medians of blocks of about kBlock x kBlock, taken as
// values at the blocks' middles, wrapped like the transform's orders.
class Background {
public:
    explicit Background(const LogSpectrum& s) : M_(s.transform.Width), N_(s.transform.Height)
    {
        bx_ = std::max(1, (int)std::lround((double)M_ / kBlock));
        by_ = std::max(1, (int)std::lround((double)N_ / kBlock));
        medians_.resize(Cells(bx_, by_));
        Qel::Common::ParallelRows(by_, [&](int j) {
            std::vector<float> cells;
            const int y0 = (int)(Cells(j, N_) / by_), y1 = (int)(Cells(j + 1, N_) / by_);
            for (int i = 0; i < bx_; ++i) {
                const int x0 = (int)(Cells(i, M_) / bx_), x1 = (int)(Cells(i + 1, M_) / bx_);
                cells.clear();
                for (int y = y0; y < y1; ++y)
                    cells.insert(cells.end(), &s.values[Cells(y, M_) + x0], &s.values[Cells(y, M_) + x1]);
                auto mid = cells.begin() + (std::ptrdiff_t)(cells.size() / 2);
                std::nth_element(cells.begin(), mid, cells.end());
                medians_[Cells(j, bx_) + i] = *mid;
            }
        });
    }

    // The interpolation's column weights for FFT column x: blocks i0, i1 and the weight of i1.
    void Column(int x, int& i0, int& i1, float& w) const { Axis(x, M_, bx_, i0, i1, w); }

    // The interpolation's row weights for FFT row y.
    void Row(int y, int& j0, int& j1, float& w) const { Axis(y, N_, by_, j0, j1, w); }

    float At(int i0, int i1, float wx, int j0, int j1, float wy) const
    {
        const float* r0 = &medians_[Cells(j0, bx_)];
        const float* r1 = &medians_[Cells(j1, bx_)];
        const float top = r0[i0] + wx * (r0[i1] - r0[i0]);
        const float bottom = r1[i0] + wx * (r1[i1] - r1[i0]);
        return top + wy * (bottom - top);
    }

private:
    static void Axis(int p, int n, int blocks, int& b0, int& b1, float& w)
    {
        const double t = ((double)p + 0.5) * blocks / n - 0.5;
        const double f = std::floor(t);
        b0 = Wrap((int)f, blocks);
        b1 = Wrap((int)f + 1, blocks);
        w = (float)(t - f);
    }

    int M_, N_, bx_ = 1, by_ = 1;
    std::vector<float> medians_;
};

// The median of each cell's neighbours along row `line` (horizontal) or
// column `line`, kLineWindow each side, the cell and its next neighbours
// left out.
std::vector<float> LineBackground(const LogSpectrum& s, bool horizontal, int line)
{
    const int M = s.transform.Width, N = s.transform.Height;
    const int n = horizontal ? M : N;
    auto at = [&](int i) {
        return horizontal ? s.values[Cells(line, M) + (std::size_t)Wrap(i, M)] : s.values[Cells(Wrap(i, N), M) + line];
    };
    std::vector<float> background((std::size_t)n), window;
    for (int i = 0; i < n; ++i) {
        window.clear();
        for (int d = 2; d <= kLineWindow; ++d) {
            window.push_back(at(i - d));
            window.push_back(at(i + d));
        }
        auto mid = window.begin() + (std::ptrdiff_t)(window.size() / 2);
        std::nth_element(window.begin(), mid, window.end());
        background[(std::size_t)i] = *mid;
    }
    return background;
}

double Magnitude(float db) { return std::pow(10.0, db / 20.0); }

// The offset (-0.5..0.5) of a wave's true order from the cell holding its
// peak, from the magnitudes beside it: for a wave between cells they fall as
// sin(pi d)/(pi d), so the larger neighbour r gives d = r / (peak + r).
double SubCell(float left, float peak, float right)
{
    const double l = Magnitude(left), p = Magnitude(peak), r = Magnitude(right);
    const double d = r >= l ? r / (p + r) : -l / (p + l);
    return std::clamp(d, -0.5, 0.5);
}

double Sinc(double u) { return u == 0.0 ? 1.0 : std::sin(M_PI * u) / (M_PI * u); }

// Wrapped difference of orders.
double Apart(double a, double b, int n)
{
    const double d = a - b;
    return std::abs(d - (double)n * std::round(d / (double)n));
}

} // namespace

LogSpectrum MakeLogSpectrum(const std::vector<const HalfSpectrum*>& channels)
{
    if (channels.empty() || !channels[0])
        throw std::invalid_argument("MakeLogSpectrum: no channel");
    const Size size = channels[0]->PixelSize();
    const int M = size.Width, N = size.Height, half = M / 2;
    LogSpectrum out{size, std::vector<float>(Cells(M, N))};
    const double share = 1.0 / (double)channels.size();
    // The columns of the half spectrum first; the others are their
    // conjugates' magnitudes, copied.
    Qel::Common::ParallelRows(N, [&](int y) {
        float* row = &out.values[Cells(y, M)];
        for (int x = 0; x <= half; ++x) {
            // 1e-12 keeps a zero finite, far below any 8-bit image's content.
            if (channels.size() == 1) {
                row[x] = (float)(10.0 * std::log10(std::norm(channels[0]->SpectrumRow(y)[x]) + 1e-12));
                continue;
            }
            double sum = 0.0;
            for (const HalfSpectrum* c : channels)
                sum += std::abs(c->SpectrumRow(y)[x]);
            row[x] = (float)(20.0 * std::log10(sum * share + 1e-6));
        }
    });
    Qel::Common::ParallelRows(N, [&](int y) {
        float* row = &out.values[Cells(y, M)];
        const float* mirror = &out.values[Cells((N - y) % N, M)];
        for (int x = half + 1; x < M; ++x)
            row[x] = mirror[M - x];
    });
    return out;
}

LogSpectrum LogSpectrumOf(const SimpleImage8& image, bool reduceArtifact)
{
    HalfSpectrum data =
        reduceArtifact ? FourierTransform::ExtendByMirrorQuadrupleReal(image) : FourierTransform::ByteToReal(image);
    FourierTransform transform(nullptr);
    if (!transform.Fft2D(data))
        throw std::runtime_error("LogSpectrumOf: the transform stopped");
    return MakeLogSpectrum({&data});
}

LogSpectrum LogSpectrumOf(const Qel::Image::SimpleImage<float>& image)
{
    HalfSpectrum data;
    FourierTransform::FloatToReal(image, data);
    FourierTransform transform(nullptr);
    if (!transform.Fft2D(data))
        throw std::runtime_error("LogSpectrumOf: the transform stopped");
    return MakeLogSpectrum({&data});
}

std::vector<Notch> DetectNotches(const LogSpectrum& s, const DetectSettings& settings)
{
    const int M = s.transform.Width, N = s.transform.Height;
    if (M < 3 || N < 3 || s.values.size() != Cells(M, N))
        return {};
    const Background background(s);
    // Index ky + kNearAxis: the rows of orders -kNearAxis..kNearAxis, and the same columns.
    std::vector<std::vector<float>> nearRows(2 * kNearAxis + 1), nearColumns(2 * kNearAxis + 1);
    Qel::Common::ParallelRows(2 * (2 * kNearAxis + 1), [&](int i) {
        const int k = i % (2 * kNearAxis + 1) - kNearAxis;
        if (i < 2 * kNearAxis + 1)
            nearRows[(std::size_t)(k + kNearAxis)] = LineBackground(s, true, Wrap(k, N));
        else
            nearColumns[(std::size_t)(k + kNearAxis)] = LineBackground(s, false, Wrap(k, M));
    });
    auto value = [&](int x, int y) { return s.values[Cells(Wrap(y, N), M) + (std::size_t)Wrap(x, M)]; };
    const float threshold = (float)settings.thresholdDb;
    // A wave of amplitude a has a peak of a M N / 2, down to (2/pi)² of it
    // midway between cells in both directions.
    const float floorDb =
        (float)(20.0 * std::log10(std::max(1e-12, settings.minAmplitude * M * (double)N / 2.0 * 4.0 / (M_PI * M_PI))));
    const double protected2 = settings.protectedRadius * settings.protectedRadius;
    const int a = std::max(0, settings.axisHalfWidth);

    constexpr int kRowsPerChunk = 32;
    const int chunks = (N + kRowsPerChunk - 1) / kRowsPerChunk;
    std::vector<std::vector<Candidate>> found((std::size_t)chunks);
    std::vector<int> i0s((std::size_t)M), i1s((std::size_t)M);
    std::vector<float> ws((std::size_t)M);
    for (int x = 0; x < M; ++x)
        background.Column(x, i0s[(std::size_t)x], i1s[(std::size_t)x], ws[(std::size_t)x]);

    Qel::Common::ParallelChunks(chunks, [&](int chunk, int) {
        for (int y = chunk * kRowsPerChunk; y < std::min(N, (chunk + 1) * kRowsPerChunk); ++y) {
            const int ky = OrderOf(y, N);
            if (!settings.axes && std::abs(ky) <= a)
                continue;
            const float* row = &s.values[Cells(y, M)];
            int j0, j1;
            float wy;
            background.Row(y, j0, j1, wy);
            for (int x = 0; x < M; ++x) {
                const int kx = OrderOf(x, M);
                if (!settings.axes && std::abs(kx) <= a)
                    continue;
                if ((double)kx * kx + (double)ky * ky <= protected2)
                    continue;
                float bg = background.At(i0s[(std::size_t)x], i1s[(std::size_t)x], ws[(std::size_t)x], j0, j1, wy);
                if (std::abs(ky) <= kNearAxis)
                    bg = std::max(bg, nearRows[(std::size_t)(ky + kNearAxis)][(std::size_t)x]);
                if (std::abs(kx) <= kNearAxis)
                    bg = std::max(bg, nearColumns[(std::size_t)(kx + kNearAxis)][(std::size_t)y]);
                const float v = row[x];
                if (v - bg < threshold || v < floorDb)
                    continue;
                bool peak = true;
                for (int dy = -1; dy <= 1 && peak; ++dy)
                    for (int dx = -1; dx <= 1 && peak; ++dx)
                        if ((dx || dy) && value(x + dx, y + dy) > v)
                            peak = false;
                if (peak)
                    found[(std::size_t)chunk].push_back({x, y, v, v - bg});
            }
        }
    });

    std::vector<Candidate> candidates;
    for (const auto& f : found)
        candidates.insert(candidates.end(), f.begin(), f.end());
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& p, const Candidate& q) {
        return p.excess != q.excess ? p.excess > q.excess : (p.y != q.y ? p.y < q.y : p.x < q.x);
    });

    struct Kept {
        double x, y; // the wave's estimated order
        float value; // at its peak cell
        double peakShare; // of the wave's magnitude in its peak cell
    };
    std::vector<Kept> kept;
    std::vector<Notch> notches;
    for (const Candidate& c : candidates) {
        if ((int)notches.size() >= settings.maxNotches)
            break;
        const int kx = OrderOf(c.x, M), ky = OrderOf(c.y, N);
        bool keep = true;
        for (const Kept& k : kept) {
            for (int sign : {1, -1}) {
                const double ux = Apart(kx, sign * k.x, M), uy = Apart(ky, sign * k.y, N);
                if (std::hypot(ux, uy) < settings.minDistance)
                    keep = false;
                // A wave between cells leaks over its row and column as
                // sin(pi u)/(pi u) in each direction: a weaker cell that
                // this tail explains (twice it at most, with the
                // background) is no spike of its own.
                const double leak = std::abs(Sinc(ux) * Sinc(uy)) / k.peakShare;
                if (leak > 0.0 && c.value < k.value + 20.0 * std::log10(leak) + 6.0)
                    keep = false;
            }
            if (!keep)
                break;
        }
        if (!keep)
            continue;

        const float v = c.value;
        Notch notch;
        const double sx = SubCell(value(c.x - 1, c.y), v, value(c.x + 1, c.y));
        const double sy = SubCell(value(c.x, c.y - 1), v, value(c.x, c.y + 1));
        notch.x = kx + sx;
        notch.y = ky + sy;
        kept.push_back({notch.x, notch.y, v, std::abs(Sinc(sx) * Sinc(sy))});
        // The spike's width: the cells near the peak within 12 dB of it
        // (a quarter of its magnitude), as the area of a disc.
        int wide = 0;
        for (int dy = -4; dy <= 4; ++dy)
            for (int dx = -4; dx <= 4; ++dx)
                if (value(c.x + dx, c.y + dy) >= v - 12.0f)
                    ++wide;
        // A wave between cells leaks around its spike: the Gaussian's radius
        // reaches past the width, which lowers every wave of the bench's
        // patterns by 21 dB or more and leaves the nearest result to the
        // clean photograph (larger radii take more of the photograph).
        const double width = std::sqrt((double)wide / M_PI);
        notch.radius = std::clamp(2.5 + 2.5 * width, 3.0, 20.0);
        notch.profile = NotchProfile::Gaussian;
        notch.gainPercent = 0.0;
        if (notch.x < 0.0 || (notch.x == 0.0 && notch.y < 0.0)) {
            // The twin is the same notch; it is named by its right-hand centre
            // unless that lies past the grid's last order.
            Notch twin = notch;
            twin.x = -notch.x;
            twin.y = -notch.y;
            if (!OutsideGrid(twin, s.transform))
                notch = twin;
        }
        notches.push_back(notch);
    }
    return notches;
}

std::vector<Notch> ForMirrorExtension(const std::vector<Notch>& notches)
{
    std::vector<Notch> out;
    for (const Notch& n : notches) {
        const Notch doubled = ScaledNotch(n, 2.0);
        out.push_back(doubled);
        if (n.x != 0.0 && n.y != 0.0) {
            Notch mirrored = doubled;
            mirrored.y = -doubled.y;
            out.push_back(mirrored);
        }
    }
    return out;
}

} // namespace Qel::Application
