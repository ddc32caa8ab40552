#include "Preview.h"

#include "band/HarmonicLimits.h"
#include "common/QelThread.h"
#include "imaging/Composition.h"
#include "imaging_signal/FourierTransform.h"
#include "imaging_signal/Parallel.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Qel::View {

using Qel::Application::BandSettings;
using Qel::Application::ComposedImage;
using Qel::Application::PixelStep;
using Qel::Common::Range;
using Qel::Image::SimpleImage8;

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
    PreviewSource p;
    p.factor = factor;
    p.sourceSize = source.size();
    p.reduced = factor == 1 ? source : BoxReduce(source, factor);
    if (p.reduced.isNull())
        return std::nullopt;
    std::optional<Qel::Application::IntensityImages> intensity = Qel::Application::MakeIntensityImages(p.reduced);
    if (!intensity)
        return std::nullopt;
    p.intensity = std::move(*intensity);
    return p;
}

std::optional<QImage> RunPreview(const PreviewSource& source, const PreviewSettings& settings,
                                 Qel::Common::QelThread* thread)
{
    const BandSettings& band = settings.band;
    Range xRange, yRange;
    Qel::Application::GetLimits(band.sourceWidth, band.sourceHeight, settings.lowerLimit, settings.upperLimit, xRange,
                                yRange);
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

} // namespace Qel::View
