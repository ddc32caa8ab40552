#include "Preview.h"

#include "ScreenLevels.h"

#include "band/BandFactor.h"
#include "band/HarmonicLimits.h"
#include "common/Cells.h"
#include "common/Parallel.h"
#include "common/QelThread.h"
#include "imaging/Composition.h"
#include "imaging_signal/FourierTransform.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <new>
#include <numbers>
#include <vector>

namespace Qel::View {

using Qel::Application::BandSettings;
using Qel::Application::ComposedImage;
using Qel::Application::PixelStep;
using Qel::Common::ParallelRows;
using Qel::Common::Range;
using Qel::Image::DeepImage;
using Qel::Image::SimpleImage;
using Qel::Image::SimpleImage8;
using Qel::Image::Size;
using Qel::SignalProcess::FourierTransform;

namespace {

constexpr int kLobes = 3;

double Sinc(double x) { return x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x); }
double Lanczos(double x) { return std::abs(x) >= kLobes ? 0.0 : Sinc(x) * Sinc(x / kLobes); }

// An index outside 0..n-1 taken periodically (wrap) or mirrored about the
// edges, as the mirror-quadruple extension does.
int Fold(int i, int n, bool wrap)
{
    const int period = wrap ? n : 2 * n;
    i %= period;
    if (i < 0)
        i += period;
    return i < n ? i : period - 1 - i;
}

// One axis of a separable resampling: output i is the sum over t of
// weight[start[i] + t] * input[first[i] + t], for t below start[i + 1] -
// start[i], an input index outside 0..n-1 folded as `wrap` says.
struct Taps {
    int n = 0;
    bool wrap = false;
    std::vector<int> first;
    std::vector<std::size_t> start{0};
    std::vector<float> weight;
    int Outputs() const { return (int)start.size() - 1; }
    // Output o's taps: Count(o) weights from weight[Begin(o)], for the inputs from First(o) on.
    std::size_t Begin(int o) const { return start[static_cast<std::size_t>(o)]; }
    std::size_t Count(int o) const { return start[static_cast<std::size_t>(o) + 1] - Begin(o); }
    int First(int o) const { return first[static_cast<std::size_t>(o)]; }
    // Adds w to input i's weight in the output being built.
    void Add(int i, float w)
    {
        const std::size_t s = start.back();
        if (weight.size() == s) {
            first.push_back(i);
            weight.push_back(w);
            return;
        }
        int& f = first.back();
        if (i < f) {
            weight.insert(weight.begin() + static_cast<std::ptrdiff_t>(s), static_cast<std::size_t>(f - i), 0.0f);
            f = i;
        }
        const std::size_t k = s + static_cast<std::size_t>(i - f);
        if (k >= weight.size())
            weight.resize(k + 1, 0.0f);
        weight[k] += w;
    }
    void EndOutput() { start.push_back(weight.size()); }
};

// The pixel of an axis of n pixels that position j of its grid of `grid`
// samples takes by centre sampling, and back.
int PixelOfGrid(int j, int n, int grid) { return (int)(((2LL * j + 1) * n) / (2LL * grid)); }
int GridOfPixel(int i, int n, int grid) { return (int)(((2LL * i + 1) * grid) / (2LL * n)); }

// From an axis of n pixels to the nOut samples of a reduced grid: the run's
// grid of the n pixels (a power of two, nOut times a power of two),
// low-passed at the reduced grid's highest order and decimated.
Taps GridTaps(int n, int nOut)
{
    const int full = (int)FourierTransform::RoundUpToNearest2Pow(n);
    const int r = std::max(1, full / nOut);
    Taps taps;
    taps.n = n;
    for (int jj = 0; jj < nOut; ++jj) {
        if (r == 1) {
            taps.Add(PixelOfGrid(Fold(jj, full, false), n, full), 1.0f);
        } else {
            const double centre = jj * (double)r + 0.5 * (r - 1);
            const int j0 = (int)std::ceil(centre - kLobes * r), j1 = (int)std::floor(centre + kLobes * r);
            double sum = 0.0;
            for (int j = j0; j <= j1; ++j)
                sum += Lanczos((j - centre) / r);
            for (int j = j0; j <= j1; ++j)
                taps.Add(PixelOfGrid(Fold(j, full, false), n, full), (float)(Lanczos((j - centre) / r) / sum));
        }
        taps.EndOutput();
    }
    return taps;
}

// For each box of `factor` of the n pixels (the pixels of BoxReduce), the
// mean over its pixels of a reduced grid of `grid` samples, interpolated at
// the positions of the run's grid that composition samples for them.
Taps BackTaps(int n, int factor, int grid, bool wrap)
{
    const int full = (int)FourierTransform::RoundUpToNearest2Pow(n);
    const double r = (double)full / grid;
    Taps taps;
    taps.n = grid;
    taps.wrap = wrap;
    for (int b0 = 0; b0 < n; b0 += factor) {
        const int b1 = std::min(n, b0 + factor);
        for (int i = b0; i < b1; ++i) {
            const double u = (GridOfPixel(i, n, full) + 0.5) / r - 0.5;
            const double nearest = std::round(u);
            if (std::abs(u - nearest) < 1e-9) {
                taps.Add((int)nearest, 1.0f / (float)(b1 - b0));
                continue;
            }
            const int k0 = (int)std::floor(u) - kLobes + 1;
            double sum = 0.0;
            for (int k = k0; k < k0 + 2 * kLobes; ++k)
                sum += Lanczos(u - k);
            for (int k = k0; k < k0 + 2 * kLobes; ++k)
                taps.Add(k, (float)(Lanczos(u - k) / (sum * (b1 - b0))));
        }
        taps.EndOutput();
    }
    return taps;
}

} // namespace

// BackTaps of the reduced grid's two axes, for a transform that takes the
// grid as periodic (without Reduce Artifact) and as mirrored.
struct PreviewBackTaps {
    Taps across[2], down[2]; // [0] periodic, [1] mirrored
};

namespace {

// o[x] += w * value(x) for x below n, in blocks of a fixed length that the
// compiler can turn into vector instructions.
template <typename Value> void AddScaled(float* o, std::size_t n, float w, Value value)
{
    std::size_t x = 0;
    for (; x + 8 <= n; x += 8) {
        float t[8];
        for (std::size_t k = 0; k < 8; ++k)
            t[k] = value(x + k);
        for (std::size_t k = 0; k < 8; ++k)
            o[x + k] += w * t[k];
    }
    for (; x < n; ++x)
        o[x] += w * value(x);
}

// `channels` (1 or 3) interleaved values a pixel, pixels `step` values
// apart in rows row(y) of `width` pixels: along the columns with `down`, then
// along the rows with `across`, into rows of across.Outputs() pixels of
// `channels` floats. Columns first: that pass runs along whole rows, the
// other on the fewer rows it leaves.
template <typename T, typename Row>
std::vector<float> Resample(int width, int step, int channels, const Taps& across, const Taps& down, Row row)
{
    const int outW = across.Outputs(), outH = down.Outputs();
    const std::size_t inRow = Cells(width, step);
    std::vector<float> columns(Cells(outH, inRow), 0.0f);
    ParallelRows(outH, [&](int j) {
        float* o = columns.data() + Cells(j, inRow);
        const std::size_t begin = down.Begin(j), end = begin + down.Count(j);
        for (std::size_t k = begin; k < end; ++k) {
            const T* in = row(Fold(down.First(j) + (int)(k - begin), down.n, down.wrap));
            AddScaled(o, inRow, down.weight[k], [in](std::size_t i) { return (float)in[i]; });
        }
    });
    // Each row with its folded margins, so that every output reads one run of inputs.
    int low = 0, high = width;
    for (int i = 0; i < outW; ++i) {
        low = std::min(low, across.First(i));
        high = std::max(high, across.First(i) + (int)across.Count(i));
    }
    const std::size_t outRow = Cells(outW, channels);
    std::vector<float> out(Cells(outH, outRow));
    ParallelRows(outH, [&](int j) {
        const float* in = columns.data() + Cells(j, inRow);
        std::vector<float> padded(Cells(high - low, step));
        std::copy(in, in + inRow, padded.data() + Cells(-low, step));
        auto margin = [&](int x) {
            const float* p = in + Cells(Fold(x, width, across.wrap), step);
            std::copy(p, p + step, padded.data() + Cells(x - low, step));
        };
        for (int x = low; x < 0; ++x)
            margin(x);
        for (int x = width; x < high; ++x)
            margin(x);
        float* o = out.data() + Cells(j, outRow);
        for (int i = 0; i < outW; ++i) {
            const float* p = padded.data() + Cells(across.First(i) - low, step);
            const float* w = across.weight.data() + across.Begin(i);
            const std::size_t count = across.Count(i);
            // Sums of their own for the channels, or for the taps of one
            // channel, so that the additions need not wait for each other.
            const std::size_t st = static_cast<std::size_t>(step);
            float* to = o + Cells(i, channels);
            if (channels == 1) {
                float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
                std::size_t t = 0;
                for (; t + 4 <= count; t += 4) {
                    s0 += w[t] * p[t * st];
                    s1 += w[t + 1] * p[(t + 1) * st];
                    s2 += w[t + 2] * p[(t + 2) * st];
                    s3 += w[t + 3] * p[(t + 3) * st];
                }
                for (; t < count; ++t)
                    s0 += w[t] * p[t * st];
                to[0] = (s0 + s1) + (s2 + s3);
            } else {
                float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f;
                for (std::size_t t = 0; t < count; ++t) {
                    s0 += w[t] * p[t * st];
                    s1 += w[t] * p[t * st + 1];
                    s2 += w[t] * p[t * st + 2];
                }
                to[0] = s0;
                to[1] = s1;
                to[2] = s2;
            }
        }
    });
    return out;
}

// The gain that the orders beyond the reduced grid's take in the full
// result, of which the box lets some into the reduced copy: the band's
// share of them, weighted by the box's response, between 1 (none in the
// band) and the gain (all of them).
double GainBeyond(const PreviewSource& source, Size reducedGrid, const BandSettings& band, Range xRange, Range yRange)
{
    const int s = band.reduceArtifact ? 2 : 1;
    const Size grid{(int)FourierTransform::RoundUpToNearest2Pow(source.sourceSize.width()),
                    (int)FourierTransform::RoundUpToNearest2Pow(source.sourceSize.height())};
    const Size spectrum = Qel::Application::SpectrumSize(grid, band);
    const Qel::Application::BandFactor factor(spectrum, xRange, yRange, band);
    const double kx = 0.5 * reducedGrid.Width * s, ky = 0.5 * reducedGrid.Height * s;
    // Orders across the image (or its extension) per cycle of the box.
    const double px = (double)source.sourceSize.width() * s / source.factor;
    const double py = (double)source.sourceSize.height() * s / source.factor;
    const int xEnd = std::min(spectrum.Width / 2, (int)std::ceil(2 * px));
    const int yEnd = std::min(spectrum.Height / 2, (int)std::ceil(2 * py));
    const int xStep = std::max(1, xEnd / 64), yStep = std::max(1, yEnd / 64);
    double total = 0.0, share = 0.0;
    for (int y = 0; y < yEnd; y += yStep)
        for (int x = 0; x < xEnd; x += xStep) {
            if (x < kx && y < ky)
                continue;
            const double w = std::pow(Sinc(x / px) * Sinc(y / py), 2);
            total += w;
            if (const double s = factor.Share(x, y); s > 0.0)
                share += s * w;
        }
    // The factor is affine in the share: the mean factor is that of the mean share.
    return total > 0.0 ? 1.0 + (factor.Gain() - 1.0) * share / total : 1.0;
}

} // namespace

int PreviewFactor(QSize source, QSize shown)
{
    const long long limitW = 2LL * std::max(1, shown.width());
    const long long limitH = 2LL * std::max(1, shown.height());
    long long f = 1;
    while (f < (1LL << 30) && ((source.width() + f - 1) / f > limitW || (source.height() + f - 1) / f > limitH))
        f *= 2;
    return (int)f;
}

QImage BoxReduce(const QImage& source, int factor)
{
    const int step = PixelStep(source.format());
    if (source.isNull() || factor < 1 || step == 0)
        return {};
    const int w = source.width(), h = source.height();
    const int rw = (w + factor - 1) / factor, rh = (h + factor - 1) / factor;
    QImage out(rw, rh, source.format());
    if (out.isNull())
        return {};
    if (source.format() == QImage::Format_Indexed8)
        out.setColorTable(source.colorTable());
    const uchar* in = source.constBits();
    const std::size_t inStride = static_cast<std::size_t>(source.bytesPerLine());
    uchar* o = out.bits();
    const std::size_t outStride = static_cast<std::size_t>(out.bytesPerLine());
    const std::size_t rowBytes = Cells(rw, step);
    ParallelRows(rh, [&](int ry) {
        std::vector<std::uint32_t> sum(rowBytes, 0);
        const int y0 = ry * factor, y1 = std::min(h, y0 + factor);
        for (int y = y0; y < y1; ++y) {
            const uchar* row = in + Cells(y, inStride);
            for (int rx = 0; rx < rw; ++rx) {
                const int x1 = std::min(w, (rx + 1) * factor);
                std::uint32_t* s = &sum[Cells(rx, step)];
                for (int x = rx * factor; x < x1; ++x)
                    for (int c = 0; c < step; ++c)
                        s[c] += row[Cells(x, step) + c];
            }
        }
        uchar* orow = o + Cells(ry, outStride);
        for (int rx = 0; rx < rw; ++rx) {
            const std::uint32_t count =
                (std::uint32_t)(std::min(w, (rx + 1) * factor) - rx * factor) * (std::uint32_t)(y1 - y0);
            for (int c = 0; c < step; ++c) {
                const std::size_t i = Cells(rx, step) + c;
                orow[i] = (uchar)((sum[i] + count / 2) / count);
            }
        }
    });
    return out;
}

namespace {

// The mean of each colour plane's finite samples (0 for a plane of none);
// `blanks` tells whether any plane holds a sample that is not finite.
std::vector<double> FiniteMeans(const DeepImage& deep, bool& blanks)
{
    blanks = false;
    const int w = deep.size.Width, h = deep.size.Height;
    std::vector<double> means;
    for (int c = 0; c < deep.ColourPlanes(); ++c) {
        const SimpleImage<float>& plane = deep.planes[Cells(c)];
        std::vector<double> sums(Cells(h));
        std::vector<std::size_t> counts(Cells(h));
        ParallelRows(h, [&](int y) {
            const float* row = &plane.At(0, y);
            for (int x = 0; x < w; ++x)
                if (std::isfinite(row[x])) {
                    sums[Cells(y)] += row[x];
                    ++counts[Cells(y)];
                }
        });
        double sum = 0.0;
        std::size_t count = 0;
        for (int y = 0; y < h; ++y) {
            sum += sums[Cells(y)];
            count += counts[Cells(y)];
        }
        means.push_back(count > 0 ? sum / (double)count : 0.0);
        blanks |= count < Cells(w, h);
    }
    return means;
}

// Of each of BoxReduce's boxes of `factor` and each colour plane, the share
// of samples that are not finite and the sum of their shown levels over the
// box's size, laid out as BoxLevels lays its values out.
void BoxBlanks(const DeepImage& deep, int factor, std::vector<float>& share, std::vector<float>& level)
{
    const int w = deep.size.Width, h = deep.size.Height, planes = deep.ColourPlanes();
    const int rw = (w + factor - 1) / factor, rh = (h + factor - 1) / factor;
    share.assign(Cells(rw, rh, planes), 0.0f);
    level.assign(Cells(rw, rh, planes), 0.0f);
    ParallelRows(rh, [&](int ry) {
        const int y0 = ry * factor, y1 = std::min(h, y0 + factor);
        for (int rx = 0; rx < rw; ++rx) {
            const int x0 = rx * factor, x1 = std::min(w, x0 + factor);
            const double count = (double)(x1 - x0) * (y1 - y0);
            for (int c = 0; c < planes; ++c) {
                int blanks = 0;
                double levels = 0.0;
                for (int y = y0; y < y1; ++y) {
                    const float* row = &deep.planes[Cells(c)].At(0, y);
                    for (int x = x0; x < x1; ++x)
                        if (!std::isfinite(row[x])) {
                            ++blanks;
                            levels += Qel::Image::EightBitOf(row[x], deep);
                        }
                }
                const std::size_t i = Cells(ry, rw, planes) + Cells(rx, planes) + c;
                share[i] = (float)(blanks / count);
                level[i] = (float)(levels / count);
            }
        }
    });
}

// Row y of a deeper source's colour planes side by side, as PreviewSource's
// levels less `zero` (blank samples at their plane's mean), into `out`.
void LevelRow(const DeepImage& deep, const ScreenLine& line, const std::vector<double>& means, int y, float* out)
{
    const int planes = (int)means.size(), w = deep.size.Width;
    for (int c = 0; c < planes; ++c) {
        const float* row = &deep.planes[Cells(c)].At(0, y);
        const double mean = line.unit * means[Cells(c)];
        for (int x = 0; x < w; ++x)
            out[Cells(x, planes) + c] =
                (float)std::clamp(std::isfinite(row[x]) ? line.unit * row[x] : mean, -kLevelReach, kLevelReach);
    }
}

// LevelRow's values in BoxReduce's boxes of `factor`, their means unrounded:
// ceil(w / factor) x ceil(h / factor) pixels of the planes side by side.
std::vector<float> BoxLevels(const DeepImage& deep, const ScreenLine& line, const std::vector<double>& means,
                             int factor)
{
    const int w = deep.size.Width, h = deep.size.Height, planes = (int)means.size();
    const int rw = (w + factor - 1) / factor, rh = (h + factor - 1) / factor;
    std::vector<float> out(Cells(rw, rh, planes));
    ParallelRows(rh, [&](int ry) {
        std::vector<float> row(Cells(w, planes));
        std::vector<double> sum(Cells(rw, planes), 0.0);
        const int y0 = ry * factor, y1 = std::min(h, y0 + factor);
        for (int y = y0; y < y1; ++y) {
            LevelRow(deep, line, means, y, row.data());
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < planes; ++c)
                    sum[Cells(x / factor, planes) + c] += row[Cells(x, planes) + c];
        }
        for (int rx = 0; rx < rw; ++rx) {
            const double count = (double)(std::min(w, (rx + 1) * factor) - rx * factor) * (y1 - y0);
            for (int c = 0; c < planes; ++c)
                out[Cells(ry, rw, planes) + Cells(rx, planes) + c] = (float)(sum[Cells(rx, planes) + c] / count);
        }
    });
    return out;
}

// MakePreviewSource's deeper values above factor 1, into p (whose reduced
// copy is made), the way the 8-bit grids are made of the loaded image.
void MakeDeepPreview(PreviewSource& p, const DeepImage& deep, Size grid, int first)
{
    const ScreenLine line(deep);
    bool blanks = false;
    const std::vector<double> means = FiniteMeans(deep, blanks);
    const int planes = (int)means.size();
    p.zero = line.zero;
    p.deepReduced = BoxLevels(deep, line, means, p.factor);
    if (blanks)
        BoxBlanks(deep, p.factor, p.deepBlankShare, p.deepBlankLevel);
    std::vector<float> stage;
    int stageW = deep.size.Width, stageH = deep.size.Height;
    if (first > 1) {
        stage = BoxLevels(deep, line, means, first);
        stageW = (stageW + first - 1) / first;
        stageH = (stageH + first - 1) / first;
    }
    const std::vector<float> onGrid = Resample<float>(
        stageW, planes, planes, GridTaps(stageW, grid.Width), GridTaps(stageH, grid.Height), [&](int y) {
            if (first > 1)
                return static_cast<const float*>(stage.data() + Cells(y, stageW, planes));
            thread_local std::vector<float> row;
            row.resize(Cells(stageW, planes));
            LevelRow(deep, line, means, y, row.data());
            return static_cast<const float*>(row.data());
        });
    for (int c = 0; c < planes; ++c) {
        auto plane = std::make_shared<SimpleImage<float>>(grid, Qel::Image::uninitialised);
        float* out = plane->Data().data();
        ParallelRows(grid.Height, [&](int y) {
            for (std::size_t i = Cells(y, grid.Width); i < Cells(y + 1, grid.Width); ++i)
                out[i] = onGrid[Cells(i, planes) + c];
        });
        p.deepGrid.push_back(std::move(plane));
    }
}

// MakePreviewSource's intensity images above factor 1, into p, through a
// box of `first` of the loaded image.
bool MakeEightBitGrids(PreviewSource& p, const QImage& source, Size grid, int first)
{
    const QImage stage = first > 1 ? BoxReduce(source, first) : source;
    if (stage.isNull())
        return false;
    const int step = PixelStep(source.format()), channels = step == 1 ? 1 : 3;
    const std::vector<float> onGrid =
        Resample<uchar>(stage.width(), step, channels, GridTaps(stage.width(), grid.Width),
                        GridTaps(stage.height(), grid.Height), [&](int y) { return stage.constScanLine(y); });
    std::shared_ptr<SimpleImage8> planes[3];
    for (int c = 0; c < channels; ++c) {
        planes[c] = std::make_shared<SimpleImage8>(grid);
        std::uint8_t* out = planes[c]->Data().data();
        ParallelRows(grid.Height, [&](int y) {
            const std::size_t i0 = Cells(y, grid.Width);
            for (std::size_t i = i0; i < i0 + grid.Width; ++i)
                out[i] = FourierTransform::ToByte(onGrid[Cells(i, channels) + c]);
        });
    }
    if (channels == 1) {
        p.intensity.mono = planes[0];
    } else {
        p.intensity.b = planes[0];
        p.intensity.g = planes[1];
        p.intensity.r = planes[2];
    }
    return true;
}

} // namespace

std::optional<PreviewSource> MakePreviewSource(const QImage& source, int factor, std::shared_ptr<const DeepImage> deep)
{
    try {
        PreviewSource p;
        p.factor = factor;
        p.sourceSize = source.size();
        if (deep && (deep->size != Size{source.width(), source.height()} || deep->ColourPlanes() < 1))
            return std::nullopt;
        p.deep = deep;
        if (factor == 1 && deep) {
            p.reduced = source;
            return p;
        }
        if (factor == 1) {
            p.reduced = source;
            std::optional<Qel::Application::IntensityImages> intensity = Qel::Application::MakeIntensityImages(source);
            if (!intensity)
                return std::nullopt;
            p.intensity = std::move(*intensity);
            return p;
        }
        p.reduced = BoxReduce(source, factor);
        if (p.reduced.isNull())
            return std::nullopt;
        // Over 4, a box first: what it folds down comes from orders so high
        // that the box has all but stopped them.
        const int first = factor > 4 ? factor / 4 : 1;
        const int stageW = (source.width() + first - 1) / first, stageH = (source.height() + first - 1) / first;
        const Size grid{(int)FourierTransform::RoundUpToNearest2Pow(p.reduced.width()),
                        (int)FourierTransform::RoundUpToNearest2Pow(p.reduced.height())};
        if (deep)
            MakeDeepPreview(p, *deep, grid, first);
        else if (!MakeEightBitGrids(p, source, grid, first))
            return std::nullopt;
        auto back = std::make_shared<PreviewBackTaps>();
        for (int mirrored = 0; mirrored < 2; ++mirrored) {
            back->across[mirrored] = BackTaps(stageW, factor / first, grid.Width, !mirrored);
            back->down[mirrored] = BackTaps(stageH, factor / first, grid.Height, !mirrored);
        }
        p.back = std::move(back);
        p.beyond = std::make_shared<PreviewBeyond>();
        return p;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

namespace {

// The first and the end of the bytes of a pixel of `step` bytes that colour
// plane c of `planes` shows in: a grey plane in every colour byte, red,
// green and blue in the bytes' order blue, green, red.
std::pair<int, int> BytesOfPlane(int c, int planes, int step)
{
    if (planes == 1)
        return {0, step == 1 ? 1 : 3};
    return {2 - c, 3 - c};
}

// A deeper source at factor 1: the run's own band operation on its values,
// composed as the run composes them and shown as its picture shows them.
std::optional<QImage> RunFullDeep(const PreviewSource& source, const BandSettings& band, Range xRange, Range yRange,
                                  Qel::Common::QelThread* thread)
{
    const DeepImage& deep = *source.deep;
    const Size grid = Qel::Application::IntensityGrid(deep.size);
    const int w = deep.size.Width, h = deep.size.Height, planes = deep.ColourPlanes();
    QImage result = source.reduced.copy();
    const int step = PixelStep(result.format());
    if (result.isNull() || step == 0 || result.size() != QSize(w, h) || grid.Width <= 0 || grid.Height <= 0)
        return std::nullopt;
    const Qel::Application::BandFactor factor(Qel::Application::SpectrumSize(grid, band), xRange, yRange, band, true);
    std::vector<int> column(Cells(w));
    for (int x = 0; x < w; ++x)
        column[Cells(x)] = GridOfPixel(x, w, grid.Width);
    uchar* const bits = result.bits();
    const std::size_t stride = static_cast<std::size_t>(result.bytesPerLine());
    Qel::SignalProcess::HalfSpectrum workspace;
    for (int c = 0; c < planes; ++c) {
        std::optional<SimpleImage<float>> image = Qel::Application::MakeDeepIntensityImage(deep, c);
        if (!image)
            return std::nullopt;
        const std::optional<SimpleImage<float>> out =
            Qel::Application::LimitBand(xRange, yRange, std::move(*image), band, thread, nullptr, &workspace, &factor);
        if (!out || (thread && thread->IsStopRequested()))
            return std::nullopt;
        const auto [first, end] = BytesOfPlane(c, planes, step);
        ParallelRows(h, [&](int y) {
            const float* from = &out->At(0, GridOfPixel(y, h, grid.Height));
            const float* own = &deep.planes[Cells(c)].At(0, y);
            uchar* row = bits + Cells(y, stride);
            for (int x = 0; x < w; ++x) {
                // A blank pixel is blank again in the run's result.
                const float v = std::isfinite(own[x]) ? from[column[Cells(x)]] : own[x];
                const std::uint8_t level = Qel::Image::EightBitOf(v, deep);
                for (int k = first; k < end; ++k)
                    row[Cells(x, step) + k] = level;
            }
        });
    }
    return result;
}

std::optional<QImage> RunFull(const PreviewSource& source, const BandSettings& band, Range xRange, Range yRange,
                              Qel::Common::QelThread* thread)
{
    if (source.deep)
        return RunFullDeep(source, band, xRange, yRange, thread);
    const auto& images = source.intensity;
    Qel::SignalProcess::HalfSpectrum workspace;
    std::optional<SimpleImage8> out[3];
    const Qel::Application::ChannelImages inputs = Qel::Application::ChannelsOf(images);
    const int channels = inputs.count;
    if (channels == 0)
        return std::nullopt;
    const Qel::Application::BandFactor factor(Qel::Application::SpectrumSize(inputs.at[0]->PixelSize(), band), xRange,
                                              yRange, band, true);
    for (int c = 0; c < channels; ++c) {
        out[c] = Qel::Application::LimitBand(xRange, yRange, *inputs.at[c], band, thread, nullptr, &workspace, &factor);
        if (!out[c] || (thread && thread->IsStopRequested()))
            return std::nullopt;
    }
    workspace = {};
    auto ptr = [](const std::optional<SimpleImage8>& image) { return image ? &*image : nullptr; };
    std::optional<ComposedImage> composed;
    const int w = source.reduced.width(), h = source.reduced.height();
    if (channels == 1) {
        if (Qel::Application::ComposeProcessedImage(w, h, ptr(out[0]), nullptr, nullptr, nullptr, composed))
            return std::nullopt;
    } else if (Qel::Application::ComposeProcessedImage(w, h, nullptr, ptr(out[0]), ptr(out[1]), ptr(out[2]),
                                                       composed)) {
        return std::nullopt;
    }
    if (!composed)
        return std::nullopt;
    QImage result = source.reduced.copy();
    if (result.isNull() || Qel::Application::ApplyProcessedImage(composed, result))
        return std::nullopt;
    return result;
}

// The notches and lines beyond the orders of the reduced grid's transform,
// where the box reduction folds them into the reduced copy: in the orders of
// the copy's own w x h pixels, taken round its sides.
struct Folded {
    std::vector<Qel::Application::Notch> notches;
    struct Line {
        Qel::Application::LineAxis axis;
        double from, to, halfWidth; // of the part beyond the grid
        double gainPercent;
    };
    std::vector<Line> lines;
    bool Empty() const { return notches.empty() && lines.empty(); }
};

Folded FoldedBeyond(const PreviewSource& source, Size transform, const BandSettings& band)
{
    // Order k of the run's transform is k / s cycles across the image, and
    // the copy's w pixels span w * factor of its pixels.
    const double s = band.reduceArtifact ? 2.0 : 1.0;
    const double ax = (double)source.factor * source.reduced.width() / (s * source.sourceSize.width());
    const double ay = (double)source.factor * source.reduced.height() / (s * source.sourceSize.height());
    Folded folded;
    for (const Qel::Application::Notch& notch : band.notches)
        if (notch.enabled && Qel::Application::OutsideGrid(notch, transform)) {
            Qel::Application::Notch f = notch;
            f.x *= ax;
            f.y *= ay;
            f.radius *= std::sqrt(ax * ay);
            folded.notches.push_back(f);
        }
    for (const Qel::Application::LineNotch& line : band.lines) {
        const bool horizontal = line.axis == Qel::Application::LineAxis::Horizontal;
        const double along = horizontal ? ax : ay, across = horizontal ? ay : ax;
        const double from = std::max(line.from, (double)(horizontal ? transform.Width : transform.Height) / 2 + 1);
        if (line.enabled && from <= line.to)
            folded.lines.push_back({line.axis, from * along - 0.5, line.to * along + 0.5, line.halfWidth * across + 0.5,
                                    line.gainPercent});
    }
    return folded;
}

// Whether an order k, or -k, lies in [lo, hi] round a side of n.
bool WithinRound(double k, double lo, double hi, int n)
{
    if (hi - lo + 1.0 >= n)
        return true;
    auto in = [&](double v) { return std::fmod(std::fmod(v - lo, n) + n, n) <= hi - lo; };
    return in(k) || in(-k);
}

// The folded notches' and lines' factor of each cell of the half spectrum of
// a w x h image (columns 0..w/2), row by row.
std::vector<float> FoldedFactors(const Folded& folded, Size size)
{
    const int columns = size.Width / 2 + 1;
    std::vector<float> factors(Cells(columns, size.Height), 1.0f);
    const Qel::Application::NotchTable table = Qel::Application::MakeNotchTable(size, folded.notches, {}, true);
    constexpr int kTile = Qel::Application::NotchTable::kTile;
    for (std::size_t t = 0; t + 1 < table.tileRuns.size(); ++t)
        for (std::size_t i = table.tileRuns[t]; i < table.tileRuns[t + 1]; ++i) {
            const auto& run = table.runs[i];
            const int x0 = (int)t * kTile, width = std::min(columns - x0, kTile);
            for (int y = run.first; y < run.first + run.rows; ++y)
                std::copy_n(&table.values[run.offset + Cells(y - run.first, kTile)], width,
                            &factors[Cells(y, columns) + static_cast<std::size_t>(x0)]);
        }
    for (const Folded::Line& line : folded.lines) {
        const bool horizontal = line.axis == Qel::Application::LineAxis::Horizontal;
        const float gain = (float)(line.gainPercent / 100.0);
        for (int y = 0; y < size.Height; ++y) {
            const int ky = y <= size.Height / 2 ? y : y - size.Height;
            for (int kx = 0; kx < columns; ++kx) {
                const bool on = horizontal
                                    ? std::abs(ky) <= line.halfWidth && WithinRound(kx, line.from, line.to, size.Width)
                                    : kx <= line.halfWidth && WithinRound(ky, line.from, line.to, size.Height);
                if (on)
                    factors[Cells(y, columns) + static_cast<std::size_t>(kx)] *= gain;
            }
        }
    }
    return factors;
}

// How much of the power around a folded notch the notch's wave explains, 0
// to 1: the excess of its disc's mean power over that of the ring around it,
// in the channels' half spectra together. The folded place of a notch set on
// a wave of the run's grid that the copy does not hold there (a lattice of
// the grid's own, say) holds only the copy's other orders, which stay.
double ExcessOf(const std::vector<Qel::SignalProcess::HalfSpectrum>& spectra, const Qel::Application::Notch& notch)
{
    const Size size = spectra.front().PixelSize();
    const int M = size.Width, N = size.Height;
    const double R = std::max(1.5, notch.radius);
    double disc = 0.0, ring = 0.0;
    int inDisc = 0, inRing = 0;
    const int reach = (int)std::ceil(4 * R);
    for (int dy = -reach; dy <= reach; ++dy)
        for (int dx = -reach; dx <= reach; ++dx) {
            const double d = std::hypot((double)dx, (double)dy);
            const bool near = d <= R, around = d > 2 * R && d <= 4 * R;
            if (!near && !around)
                continue;
            // The cell's column and row, or its conjugate's in the half spectrum.
            long long kx = std::llround(notch.x) + dx, ky = std::llround(notch.y) + dy;
            kx = ((kx % M) + M) % M;
            ky = ((ky % N) + N) % N;
            if (kx > M / 2) {
                kx = (M - kx) % M;
                ky = (N - ky) % N;
            }
            double power = 0.0;
            for (const auto& spectrum : spectra)
                power += std::norm(spectrum.SpectrumRow((int)ky)[kx]);
            (near ? disc : ring) += power;
            ++(near ? inDisc : inRing);
        }
    if (inDisc == 0 || inRing == 0 || !(disc > 0.0))
        return 0.0;
    return std::clamp(1.0 - (ring / inRing) / (disc / inDisc), 0.0, 1.0);
}

} // namespace

// What the reduced copy holds beyond its grid's orders: for each way the
// transform takes the grid's edges, the copy less its grid brought back,
// each channel's half spectrum.
struct PreviewBeyond {
    std::mutex mutex;
    std::shared_ptr<const std::vector<Qel::SignalProcess::HalfSpectrum>> spectra[2]; // [0] periodic, [1] mirrored
};

namespace {

// PreviewBeyond's spectra for the grid's edges taken as `mirrored` says,
// made on first need; null once stopped.
std::shared_ptr<const std::vector<Qel::SignalProcess::HalfSpectrum>> BeyondSpectra(const PreviewSource& source,
                                                                                   bool mirrored,
                                                                                   Qel::Common::QelThread* thread)
{
    std::lock_guard lock(source.beyond->mutex);
    auto& made = source.beyond->spectra[mirrored ? 1 : 0];
    if (made)
        return made;
    const auto& images = source.intensity;
    const bool deep = source.deep != nullptr;
    const int channels = deep ? (int)source.deepGrid.size() : images.mono ? 1 : 3;
    const SimpleImage8* grids[3] = {images.mono ? images.mono.get() : images.b.get(), images.g.get(), images.r.get()};
    const Size grid = deep ? source.deepGrid.front()->PixelSize() : grids[0]->PixelSize();
    const int w = source.reduced.width(), h = source.reduced.height(), step = PixelStep(source.reduced.format());
    const std::size_t rowValues = Cells(grid.Width, channels);
    std::vector<float> values(Cells(grid.Height, rowValues));
    ParallelRows(grid.Height, [&](int y) {
        float* o = values.data() + Cells(y, rowValues);
        for (int c = 0; c < channels; ++c) {
            if (deep) {
                const float* in = &source.deepGrid[Cells(c)]->At(0, y);
                for (int x = 0; x < grid.Width; ++x)
                    o[Cells(x, channels) + c] = in[x];
                continue;
            }
            const std::uint8_t* in = grids[c]->Data().data() + Cells(y, grid.Width);
            for (int x = 0; x < grid.Width; ++x)
                o[Cells(x, channels) + c] = (float)in[x];
        }
    });
    const std::vector<float> onGrid = Resample<float>(
        grid.Width, channels, channels, source.back->across[mirrored ? 1 : 0], source.back->down[mirrored ? 1 : 0],
        [&](int y) { return values.data() + Cells(y, rowValues); });
    auto spectra = std::make_shared<std::vector<Qel::SignalProcess::HalfSpectrum>>();
    FourierTransform transform(thread);
    for (int c = 0; c < channels; ++c) {
        Qel::SignalProcess::HalfSpectrum& data = spectra->emplace_back(Size{w, h});
        ParallelRows(h, [&](int y) {
            const uchar* row = source.reduced.constScanLine(y);
            const float* back = onGrid.data() + Cells(y, w, channels) + c;
            double* to = data.RealRow(y);
            if (deep) {
                const float* reduced = source.deepReduced.data() + Cells(y, w, channels) + c;
                for (int x = 0; x < w; ++x)
                    to[x] = (double)reduced[Cells(x, channels)] - (double)back[Cells(x, channels)];
                return;
            }
            for (int x = 0; x < w; ++x)
                to[x] = (double)row[Cells(x, step) + c] - (double)back[Cells(x, channels)];
        });
        if (!transform.Fft2D(data))
            return nullptr;
    }
    made = std::move(spectra);
    return made;
}

// Adds to `back` (w x h, `channels` interleaved) what the notches and lines
// beyond the reduced grid take out of the reduced copy: of what the copy
// holds beyond its grid, the orders where they fold, times (factor - 1) and
// `beyond`, each notch's depth times the share of the power there that its
// wave explains. False once stopped.
bool AddBeyondNotches(const PreviewSource& source, const Folded& folded, bool mirrored, float beyond,
                      std::vector<float>& back, Qel::Common::QelThread* thread)
{
    const auto spectra = BeyondSpectra(source, mirrored, thread);
    if (!spectra)
        return false;
    const Size size = spectra->front().PixelSize();
    const int channels = (int)spectra->size();
    Folded weighed = folded;
    for (Qel::Application::Notch& notch : weighed.notches)
        notch.gainPercent = 100.0 - (100.0 - notch.gainPercent) * ExcessOf(*spectra, notch);
    std::vector<float> scale = FoldedFactors(weighed, size);
    for (float& f : scale)
        f = beyond * (f - 1.0f);
    const std::size_t columns = static_cast<std::size_t>(size.Width / 2 + 1);
    Qel::SignalProcess::HalfSpectrum data(size);
    FourierTransform transform(thread);
    for (int c = 0; c < channels; ++c) {
        ParallelRows(size.Height, [&](int y) {
            const std::complex<double>* from = (*spectra)[static_cast<std::size_t>(c)].SpectrumRow(y);
            std::complex<double>* to = data.SpectrumRow(y);
            const float* s = scale.data() + Cells(y, columns);
            for (std::size_t x = 0; x < columns; ++x)
                to[x] = from[x] * (double)s[x];
        });
        if (!transform.IFft2D(data))
            return false;
        ParallelRows(size.Height, [&](int y) {
            const double* row = data.RealRow(y);
            float* to = back.data() + Cells(y, size.Width, channels) + c;
            for (int x = 0; x < size.Width; ++x)
                to[Cells(x, channels)] += (float)row[x];
        });
    }
    return true;
}

// The band operation on the reduced grid, which holds the low orders of the
// run's grid. Its result less GainBeyond times its input is brought back the
// way composition and BoxReduce bring the run's grid back, and added to
// GainBeyond times the box-reduced copy. So with one gain for every order the
// preview is that gain times the copy, and otherwise it is what BoxReduce
// makes of the full result, as far as one gain stands for the band beyond
// the reduced grid's orders.
std::optional<QImage> RunReduced(const PreviewSource& source, const BandSettings& band, Range xRange, Range yRange,
                                 Qel::Common::QelThread* thread)
{
    const auto& images = source.intensity;
    const bool deep = source.deep != nullptr;
    const int channels = deep ? (int)source.deepGrid.size() : images.mono ? 1 : 3;
    const SimpleImage8* grids[3] = {images.mono ? images.mono.get() : images.b.get(), images.g.get(), images.r.get()};
    const int w = source.reduced.width(), h = source.reduced.height();
    const int step = PixelStep(source.reduced.format());
    if (step == 0 || channels < 1)
        return std::nullopt;
    auto sizeOf = [&](int c) {
        if (deep)
            return source.deepGrid[Cells(c)] ? source.deepGrid[Cells(c)]->PixelSize() : Size{};
        return grids[c] ? grids[c]->PixelSize() : Size{};
    };
    for (int c = 0; c < channels; ++c)
        if (sizeOf(c) != sizeOf(0) || sizeOf(c).Width <= 0)
            return std::nullopt;
    const Size grid = sizeOf(0);
    if (!source.back || (deep && source.deepReduced.size() != Cells(w, h, channels)))
        return std::nullopt;
    const bool blanks = deep && !source.deepBlankShare.empty();
    if (blanks
        && (source.deepBlankShare.size() != Cells(w, h, channels)
            || source.deepBlankLevel.size() != Cells(w, h, channels)))
        return std::nullopt;
    // Without Reduce Artifact the transform takes the grid as periodic.
    const Taps& across = source.back->across[band.reduceArtifact ? 1 : 0];
    const Taps& down = source.back->down[band.reduceArtifact ? 1 : 0];
    if (across.Outputs() != w || down.Outputs() != h || across.n != grid.Width || down.n != grid.Height)
        return std::nullopt;
    const float beyond = (float)GainBeyond(source, grid, band, xRange, yRange);

    QImage result = source.reduced.copy();
    if (result.isNull())
        return std::nullopt;
    Qel::SignalProcess::HalfSpectrum workspace;
    const Qel::Application::BandFactor factor(Qel::Application::SpectrumSize(grid, band), xRange, yRange, band, true);
    // The channels side by side, so that one pass brings them all back.
    const std::size_t rowValues = Cells(grid.Width, channels);
    std::vector<float> change(Cells(grid.Height, rowValues));
    for (int c = 0; c < channels; ++c) {
        if (deep) {
            const SimpleImage<float>& before = *source.deepGrid[Cells(c)];
            const std::optional<SimpleImage<float>> after =
                Qel::Application::LimitBand(xRange, yRange, before, band, thread, nullptr, &workspace, &factor);
            if (!after || (thread && thread->IsStopRequested()))
                return std::nullopt;
            ParallelRows(grid.Height, [&](int y) {
                float* o = change.data() + Cells(y, rowValues) + c;
                const float *b = &before.At(0, y), *a = &after->At(0, y);
                for (int x = 0; x < grid.Width; ++x)
                    o[Cells(x, channels)] = a[x] - beyond * b[x];
            });
            continue;
        }
        const std::optional<SimpleImage8> after =
            Qel::Application::LimitBand(xRange, yRange, *grids[c], band, thread, nullptr, &workspace, &factor);
        if (!after || (thread && thread->IsStopRequested()))
            return std::nullopt;
        ParallelRows(grid.Height, [&](int y) {
            float* o = change.data() + Cells(y, rowValues) + c;
            const std::uint8_t* b = grids[c]->Data().data() + Cells(y, grid.Width);
            const std::uint8_t* a = after->Data().data() + Cells(y, grid.Width);
            for (int x = 0; x < grid.Width; ++x)
                o[Cells(x, channels)] = (float)a[x] - beyond * (float)b[x];
        });
    }
    workspace = {};
    std::vector<float> back = Resample<float>(grid.Width, channels, channels, across, down,
                                              [&](int y) { return change.data() + Cells(y, rowValues); });
    change = {};
    // The notches and lines beyond the grid act on what the box lets in from there.
    if (const Folded folded = FoldedBeyond(source, Qel::Application::SpectrumSize(grid, band), band);
        !folded.Empty()
        && (!source.beyond || !AddBeyondNotches(source, folded, band.reduceArtifact, beyond, back, thread)))
        return std::nullopt;
    uchar* const bits = result.bits();
    const std::size_t stride = static_cast<std::size_t>(result.bytesPerLine());
    ParallelRows(h, [&](int y) {
        uchar* row = bits + Cells(y, stride);
        const float* d = back.data() + Cells(y, w, channels);
        if (deep) {
            // The levels less the source's zero, as the picture shows the values.
            const std::size_t first = Cells(y, w, channels);
            const float* reduced = source.deepReduced.data() + first;
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < channels; ++c) {
                    const std::size_t i = Cells(x, channels) + c;
                    double shown = (double)(beyond * reduced[i] + d[i]) + source.zero;
                    // A box's blanks show as the run's result shows them, the rest as filtered.
                    if (blanks)
                        shown = (1.0 - source.deepBlankShare[first + i]) * shown + source.deepBlankLevel[first + i];
                    const std::uint8_t level = FourierTransform::ToByte(shown);
                    const auto [first, end] = BytesOfPlane(c, channels, step);
                    for (int k = first; k < end; ++k)
                        row[Cells(x, step) + k] = level;
                }
            return;
        }
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                uchar& v = row[Cells(x, step) + c];
                v = FourierTransform::ToByte(beyond * (float)v + d[Cells(x, channels) + c]);
            }
    });
    return result;
}

} // namespace

std::optional<QImage> RunPreview(const PreviewSource& source, const Qel::Application::Recipe& recipe,
                                 Qel::Common::QelThread* thread)
{
    const BandSettings band =
        Qel::Application::BandSettingsOf(recipe, source.sourceSize.width(), source.sourceSize.height());
    Range xRange, yRange;
    Qel::Application::GetLimits(band.sourceWidth, band.sourceHeight, recipe.lowerLimit.value_or(0.0),
                                recipe.upperLimit.value_or(0.0), xRange, yRange);
    return source.factor == 1 ? RunFull(source, band, xRange, yRange, thread)
                              : RunReduced(source, band, xRange, yRange, thread);
}

QImage RemovedPicture(const QImage& before, const QImage& after)
{
    if (before.size() != after.size() || before.isNull())
        return QImage();
    const QImage b = before.convertToFormat(QImage::Format_RGB32), a = after.convertToFormat(QImage::Format_RGB32);
    QImage removed(b.size(), QImage::Format_RGB32);
    if (b.isNull() || a.isNull() || removed.isNull())
        return QImage();
    const auto channel = [](int from, int to) { return std::clamp(from - to + 128, 0, 255); };
    for (int y = 0; y < b.height(); ++y) {
        const auto* pb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        const auto* pa = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        auto* out = reinterpret_cast<QRgb*>(removed.scanLine(y));
        for (int x = 0; x < b.width(); ++x)
            out[x] = qRgb(channel(qRed(pb[x]), qRed(pa[x])), channel(qGreen(pb[x]), qGreen(pa[x])),
                          channel(qBlue(pb[x]), qBlue(pa[x])));
    }
    return removed;
}

} // namespace Qel::View
