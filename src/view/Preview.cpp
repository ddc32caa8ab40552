#include "Preview.h"

#include "band/HarmonicLimits.h"
#include "common/QelThread.h"
#include "imaging/Composition.h"
#include "imaging_signal/FourierTransform.h"
#include "imaging_signal/Parallel.h"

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
using Qel::Common::Range;
using Qel::Image::SimpleImage8;
using Qel::Image::Size;
using Qel::SignalProcess::FourierTransform;
using Qel::SignalProcess::ParallelRows;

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

// One axis of a separable resampling: output i is the sum of weight[k] *
// input[index[k]] for k in start[i] .. start[i + 1] - 1.
struct Taps {
    std::vector<std::size_t> start{0};
    std::vector<int> index;
    std::vector<float> weight;
    int Outputs() const { return (int)start.size() - 1; }
};

// The box of `factor` of BoxReduce after a low-pass at the reduced side's
// own highest order: the box's response below that order, nothing that the
// decimation would fold down from above it.
Taps ReductionTaps(int n, int factor)
{
    const int half = kLobes * factor;
    std::vector<double> lowPass((std::size_t)(2 * half + 1));
    double sum = 0.0;
    for (int k = -half; k <= half; ++k)
        sum += lowPass[(std::size_t)(k + half)] = Lanczos((double)k / factor);
    Taps taps;
    std::vector<double> w;
    for (int b0 = 0; b0 < n; b0 += factor) {
        const int b1 = std::min(n, b0 + factor), t0 = b0 - half;
        w.assign((std::size_t)(b1 - b0 + 2 * half), 0.0);
        for (int s = b0; s < b1; ++s)
            for (int k = -half; k <= half; ++k)
                w[(std::size_t)(s + k - t0)] += lowPass[(std::size_t)(k + half)] / (sum * (b1 - b0));
        for (std::size_t t = 0; t < w.size(); ++t) {
            taps.index.push_back(Fold(t0 + (int)t, n, false));
            taps.weight.push_back((float)w[t]);
        }
        taps.start.push_back(taps.index.size());
    }
    return taps;
}

// Samples at the centres of nOut equal cells across what nIn samples span,
// Lanczos-interpolated; where a centre falls on a sample, that sample.
Taps InterpolationTaps(int nIn, int nOut, bool wrap)
{
    Taps taps;
    for (int j = 0; j < nOut; ++j) {
        const double u = ((double)j + 0.5) * nIn / nOut - 0.5;
        const double nearest = std::round(u);
        if (std::abs(u - nearest) < 1e-9) {
            taps.index.push_back(Fold((int)nearest, nIn, wrap));
            taps.weight.push_back(1.0f);
        } else {
            const int k0 = (int)std::floor(u) - kLobes + 1;
            double sum = 0.0;
            for (int k = k0; k < k0 + 2 * kLobes; ++k)
                sum += Lanczos(u - k);
            for (int k = k0; k < k0 + 2 * kLobes; ++k) {
                taps.index.push_back(Fold(k, nIn, wrap));
                taps.weight.push_back((float)(Lanczos(u - k) / sum));
            }
        }
        taps.start.push_back(taps.index.size());
    }
    return taps;
}

// `channels` interleaved values a pixel, pixels `step` values apart in the
// rows row(0) .. row(height - 1): along the rows with `across`, then along
// the columns with `down`, into rows of across.Outputs() pixels of
// `channels` floats.
template <typename T, typename Row>
std::vector<float> Resample(int height, int step, int channels, const Taps& across, const Taps& down, Row row)
{
    const int outW = across.Outputs(), outH = down.Outputs();
    const std::size_t outRow = (std::size_t)outW * (std::size_t)channels;
    std::vector<float> rows((std::size_t)height * outRow);
    ParallelRows(height, [&](int y) {
        const T* in = row(y);
        float* o = rows.data() + (std::size_t)y * outRow;
        for (int i = 0; i < outW; ++i)
            for (int c = 0; c < channels; ++c) {
                float s = 0.0f;
                for (std::size_t k = across.start[(std::size_t)i]; k < across.start[(std::size_t)i + 1]; ++k)
                    s += across.weight[k] * (float)in[(std::size_t)across.index[k] * (std::size_t)step + (std::size_t)c];
                o[(std::size_t)i * (std::size_t)channels + (std::size_t)c] = s;
            }
    });
    std::vector<float> out((std::size_t)outH * outRow, 0.0f);
    ParallelRows(outH, [&](int j) {
        float* o = out.data() + (std::size_t)j * outRow;
        for (std::size_t k = down.start[(std::size_t)j]; k < down.start[(std::size_t)j + 1]; ++k) {
            const float w = down.weight[k];
            const float* in = rows.data() + (std::size_t)down.index[k] * outRow;
            for (std::size_t i = 0; i < outRow; ++i)
                o[i] += w * in[i];
        }
    });
    return out;
}

std::uint8_t ToByte(float v) { return (std::uint8_t)std::lround(std::clamp(v, 0.0f, 255.0f)); }

// The gain that the orders beyond the reduced copy's own take in the full
// result, which the box folds into the copy: the band's share of them,
// weighted by how much of each the box lets through, between 1 (none in the
// band) and the gain (all of them).
double GainBeyond(const PreviewSource& source, const PreviewSettings& settings, Range xRange, Range yRange)
{
    const BandSettings& band = settings.band;
    const int s = band.reduceArtifact ? 2 : 1;
    const Size grid{(int)FourierTransform::RoundUpToNearest2Pow(source.sourceSize.width()),
                    (int)FourierTransform::RoundUpToNearest2Pow(source.sourceSize.height())};
    const Size spectrum = Qel::Application::SpectrumSize(grid, band);
    const Qel::Application::BandSelection selection(spectrum, xRange, yRange, band);
    // The copy holds the orders up to half its sides, counted across the image (or its extension).
    const double kx = 0.5 * source.reduced.width() * s, ky = 0.5 * source.reduced.height() * s;
    const int xEnd = std::min(spectrum.Width / 2, (int)std::ceil(2 * kx));
    const int yEnd = std::min(spectrum.Height / 2, (int)std::ceil(2 * ky));
    const int xStep = std::max(1, xEnd / 256), yStep = std::max(1, yEnd / 256);
    double total = 0.0, selected = 0.0;
    for (int y = 0; y < yEnd; y += yStep)
        for (int x = 0; x < xEnd; x += xStep) {
            if (x <= kx && y <= ky)
                continue;
            const double w = std::pow(Sinc(x / (2 * kx)) * Sinc(y / (2 * ky)), 2);
            total += w;
            if (selection.Selected(x, y))
                selected += w;
        }
    return total > 0.0 ? 1.0 + (band.gainPercent / 100.0 - 1.0) * selected / total : 1.0;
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
    const std::size_t inStride = (std::size_t)source.bytesPerLine();
    uchar* o = out.bits();
    const std::size_t outStride = (std::size_t)out.bytesPerLine();
    const std::size_t rowBytes = (std::size_t)rw * (std::size_t)step;
    Qel::SignalProcess::ParallelRows(rh, [&](int ry) {
        std::vector<std::uint32_t> sum(rowBytes, 0);
        const int y0 = ry * factor, y1 = std::min(h, y0 + factor);
        for (int y = y0; y < y1; ++y) {
            const uchar* row = in + (std::size_t)y * inStride;
            for (int rx = 0; rx < rw; ++rx) {
                const int x1 = std::min(w, (rx + 1) * factor);
                std::uint32_t* s = &sum[(std::size_t)rx * (std::size_t)step];
                for (int x = rx * factor; x < x1; ++x)
                    for (int c = 0; c < step; ++c)
                        s[c] += row[(std::size_t)x * (std::size_t)step + (std::size_t)c];
            }
        }
        uchar* orow = o + (std::size_t)ry * outStride;
        for (int rx = 0; rx < rw; ++rx) {
            const std::uint32_t count = (std::uint32_t)(std::min(w, (rx + 1) * factor) - rx * factor) * (std::uint32_t)(y1 - y0);
            for (int c = 0; c < step; ++c) {
                const std::size_t i = (std::size_t)rx * (std::size_t)step + (std::size_t)c;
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
        // Over 4, a box first: what it folds comes from orders so high that
        // the box has all but stopped them.
        const int first = factor > 4 ? factor / 4 : 1, rest = factor / first;
        const QImage stage = first > 1 ? BoxReduce(source, first) : source;
        if (stage.isNull())
            return std::nullopt;
        const int step = PixelStep(source.format()), channels = step == 1 ? 1 : 3;
        const int w = p.reduced.width(), h = p.reduced.height();
        p.lowPass = Resample<uchar>(stage.height(), step, channels, ReductionTaps(stage.width(), rest),
                                    ReductionTaps(stage.height(), rest),
                                    [&](int y) { return stage.constScanLine(y); });

        // The low-passed copy on its grid, interpolated rather than by
        // centre sampling, whose repeated pixels would put their pattern at
        // orders that the reduced copy shows but the full result does not.
        const Size grid{(int)FourierTransform::RoundUpToNearest2Pow(w), (int)FourierTransform::RoundUpToNearest2Pow(h)};
        const std::vector<float> onGrid = Resample<float>(
            h, channels, channels, InterpolationTaps(w, grid.Width, false), InterpolationTaps(h, grid.Height, false),
            [&](int y) { return p.lowPass.data() + (std::size_t)y * (std::size_t)w * (std::size_t)channels; });
        std::shared_ptr<SimpleImage8> planes[3];
        for (int c = 0; c < channels; ++c) {
            planes[c] = std::make_shared<SimpleImage8>(grid);
            std::uint8_t* out = planes[c]->Data().data();
            for (std::size_t i = 0; i < planes[c]->Data().size(); ++i)
                out[i] = ToByte(onGrid[i * (std::size_t)channels + (std::size_t)c]);
        }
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

std::optional<QImage> RunFull(const PreviewSource& source, const PreviewSettings& settings, Range xRange, Range yRange,
                              Qel::Common::QelThread* thread)
{
    const BandSettings& band = settings.band;
    const auto& images = source.intensity;
    Qel::SignalProcess::HalfSpectrum workspace;
    std::optional<SimpleImage8> out[3];
    const SimpleImage8* inputs[3] = {images.mono ? images.mono.get() : images.r.get(), images.g.get(), images.b.get()};
    const int channels = images.mono ? 1 : 3;
    for (int c = 0; c < channels; ++c) {
        if (!inputs[c])
            return std::nullopt;
        out[c] = Qel::Application::LimitBand(xRange, yRange, *inputs[c], band, thread, nullptr, &workspace);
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

// The band operation changes the low-passed copy on its grid; that change,
// interpolated back to the reduced size, is added to the box-reduced copy,
// whose folded-down part beyond the copy's orders takes GainBeyond. So the
// preview is what BoxReduce makes of the full result, for the orders the
// copy holds and, as far as the band allows one gain for them, beyond.
std::optional<QImage> RunReduced(const PreviewSource& source, const PreviewSettings& settings, Range xRange,
                                 Range yRange, Qel::Common::QelThread* thread)
{
    const BandSettings& band = settings.band;
    const auto& images = source.intensity;
    const int channels = images.mono ? 1 : 3;
    const SimpleImage8* grids[3] = {images.mono ? images.mono.get() : images.b.get(), images.g.get(), images.r.get()};
    const int w = source.reduced.width(), h = source.reduced.height();
    const int step = PixelStep(source.reduced.format());
    if (step == 0 || source.lowPass.size() != (std::size_t)w * (std::size_t)h * (std::size_t)channels)
        return std::nullopt;
    for (int c = 0; c < channels; ++c)
        if (!grids[c] || grids[c]->PixelSize() != grids[0]->PixelSize())
            return std::nullopt;
    const Size grid = grids[0]->PixelSize();
    // Without Reduce Artifact the transform takes the grid as periodic.
    const Taps across = InterpolationTaps(grid.Width, w, !band.reduceArtifact);
    const Taps down = InterpolationTaps(grid.Height, h, !band.reduceArtifact);
    const float beyond = (float)GainBeyond(source, settings, xRange, yRange) - 1.0f;

    QImage result = source.reduced.copy();
    if (result.isNull())
        return std::nullopt;
    Qel::SignalProcess::HalfSpectrum workspace;
    std::vector<float> change(grids[0]->Data().size());
    for (int c = 0; c < channels; ++c) {
        const std::optional<SimpleImage8> out =
            Qel::Application::LimitBand(xRange, yRange, *grids[c], band, thread, nullptr, &workspace);
        if (!out || (thread && thread->IsStopRequested()))
            return std::nullopt;
        const std::uint8_t* before = grids[c]->Data().data();
        const std::uint8_t* after = out->Data().data();
        for (std::size_t i = 0; i < change.size(); ++i)
            change[i] = (float)after[i] - (float)before[i];
        const std::vector<float> shown = Resample<float>(grid.Height, 1, 1, across, down, [&](int y) {
            return change.data() + (std::size_t)y * (std::size_t)grid.Width;
        });
        ParallelRows(h, [&](int y) {
            uchar* row = result.scanLine(y);
            const float* low = source.lowPass.data() + (std::size_t)y * (std::size_t)w * (std::size_t)channels;
            const float* d = shown.data() + (std::size_t)y * (std::size_t)w;
            for (int x = 0; x < w; ++x) {
                uchar& v = row[(std::size_t)x * (std::size_t)step + (std::size_t)c];
                const float boxed = v;
                v = ToByte(boxed + beyond * (boxed - low[(std::size_t)x * (std::size_t)channels + (std::size_t)c]) + d[x]);
            }
        });
    }
    return result;
}

} // namespace

std::optional<QImage> RunPreview(const PreviewSource& source, const PreviewSettings& settings,
                                 Qel::Common::QelThread* thread)
{
    Range xRange, yRange;
    Qel::Application::GetLimits(settings.band.sourceWidth, settings.band.sourceHeight, settings.lowerLimit,
                                settings.upperLimit, xRange, yRange);
    return source.factor == 1 ? RunFull(source, settings, xRange, yRange, thread)
                              : RunReduced(source, settings, xRange, yRange, thread);
}

} // namespace Qel::View
