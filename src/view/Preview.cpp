#include "Preview.h"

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
#include <new>
#include <numbers>
#include <vector>

namespace Qel::View {

using Qel::Application::BandSettings;
using Qel::Application::ComposedImage;
using Qel::Application::PixelStep;
using Qel::Common::ParallelRows;
using Qel::Common::Range;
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

std::optional<PreviewSource> MakePreviewSource(const QImage& source, int factor)
{
    try {
        PreviewSource p;
        p.factor = factor;
        p.sourceSize = source.size();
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
        const QImage stage = first > 1 ? BoxReduce(source, first) : source;
        if (stage.isNull())
            return std::nullopt;
        const int step = PixelStep(source.format()), channels = step == 1 ? 1 : 3;
        const Size grid{(int)FourierTransform::RoundUpToNearest2Pow(p.reduced.width()),
                        (int)FourierTransform::RoundUpToNearest2Pow(p.reduced.height())};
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
        auto back = std::make_shared<PreviewBackTaps>();
        for (int mirrored = 0; mirrored < 2; ++mirrored) {
            back->across[mirrored] = BackTaps(stage.width(), factor / first, grid.Width, !mirrored);
            back->down[mirrored] = BackTaps(stage.height(), factor / first, grid.Height, !mirrored);
        }
        p.back = std::move(back);
        if (channels == 1) {
            p.intensity.mono = planes[0];
        } else {
            p.intensity.b = planes[0];
            p.intensity.g = planes[1];
            p.intensity.r = planes[2];
        }
        return p;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

namespace {

std::optional<QImage> RunFull(const PreviewSource& source, const BandSettings& band, Range xRange, Range yRange,
                              Qel::Common::QelThread* thread)
{
    const auto& images = source.intensity;
    Qel::SignalProcess::HalfSpectrum workspace;
    std::optional<SimpleImage8> out[3];
    const SimpleImage8* inputs[3] = {images.mono ? images.mono.get() : images.r.get(), images.g.get(), images.b.get()};
    const int channels = images.mono ? 1 : 3;
    if (!inputs[0])
        return std::nullopt;
    const Qel::Application::BandFactor factor(Qel::Application::SpectrumSize(inputs[0]->PixelSize(), band), xRange,
                                              yRange, band, true);
    for (int c = 0; c < channels; ++c) {
        if (!inputs[c])
            return std::nullopt;
        out[c] = Qel::Application::LimitBand(xRange, yRange, *inputs[c], band, thread, nullptr, &workspace, &factor);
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
    const int channels = images.mono ? 1 : 3;
    const SimpleImage8* grids[3] = {images.mono ? images.mono.get() : images.b.get(), images.g.get(), images.r.get()};
    const int w = source.reduced.width(), h = source.reduced.height();
    const int step = PixelStep(source.reduced.format());
    if (step == 0)
        return std::nullopt;
    for (int c = 0; c < channels; ++c)
        if (!grids[c] || grids[c]->PixelSize() != grids[0]->PixelSize())
            return std::nullopt;
    const Size grid = grids[0]->PixelSize();
    if (!source.back)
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
    std::optional<SimpleImage8> out[3];
    const Qel::Application::BandFactor factor(Qel::Application::SpectrumSize(grid, band), xRange, yRange, band, true);
    for (int c = 0; c < channels; ++c) {
        out[c] = Qel::Application::LimitBand(xRange, yRange, *grids[c], band, thread, nullptr, &workspace, &factor);
        if (!out[c] || (thread && thread->IsStopRequested()))
            return std::nullopt;
    }
    workspace = {};
    // The channels side by side, so that one pass brings them all back.
    const std::size_t rowValues = Cells(grid.Width, channels);
    std::vector<float> change(Cells(grid.Height, rowValues));
    ParallelRows(grid.Height, [&](int y) {
        float* o = change.data() + Cells(y, rowValues);
        for (int c = 0; c < channels; ++c) {
            const std::uint8_t* before = grids[c]->Data().data() + Cells(y, grid.Width);
            const std::uint8_t* after = out[c]->Data().data() + Cells(y, grid.Width);
            for (int x = 0; x < grid.Width; ++x)
                o[Cells(x, channels) + c] = (float)after[x] - beyond * (float)before[x];
        }
    });
    for (auto& o : out)
        o.reset();
    const std::vector<float> back = Resample<float>(grid.Width, channels, channels, across, down,
                                                    [&](int y) { return change.data() + Cells(y, rowValues); });
    uchar* const bits = result.bits();
    const std::size_t stride = static_cast<std::size_t>(result.bytesPerLine());
    ParallelRows(h, [&](int y) {
        uchar* row = bits + Cells(y, stride);
        const float* d = back.data() + Cells(y, w, channels);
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
