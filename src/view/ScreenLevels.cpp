#include "ScreenLevels.h"

#include "common/Cells.h"
#include "common/Parallel.h"
#include "imaging/IntensityImages.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Qel::View {

using Qel::Image::DeepImage;

ScreenLine::ScreenLine(const DeepImage& source)
    : zero(Qel::Image::DisplayLevelOf(0.0f, source)), unit(Qel::Image::DisplayLevelOf(1.0f, source) - zero)
{
}

double ScreenPeak(const DeepImage& source)
{
    const ScreenLine line(source);
    const int w = source.size.Width, h = source.size.Height;
    double peak = 255.0;
    for (int c = 0; c < source.ColourPlanes(); ++c) {
        const float* data = source.planes[Cells(c)].Data().data();
        if (source.planes[Cells(c)].Data().size() != Cells(w, h))
            continue;
        std::vector<float> low(Cells(h), INFINITY), high(Cells(h), -INFINITY);
        Qel::Common::ParallelRows(h, [&](int y) {
            float lo = INFINITY, hi = -INFINITY;
            for (std::size_t i = Cells(y, w); i < Cells(y + 1, w); ++i)
                if (std::isfinite(data[i])) {
                    lo = std::min(lo, data[i]);
                    hi = std::max(hi, data[i]);
                }
            low[Cells(y)] = lo;
            high[Cells(y)] = hi;
        });
        const float lo = *std::min_element(low.begin(), low.end()), hi = *std::max_element(high.begin(), high.end());
        if (lo <= hi)
            peak = std::max({peak, std::abs(line(lo)), std::abs(line(hi))});
    }
    return std::min(peak, kLevelReach);
}

std::optional<Qel::Image::SimpleImage<float>> ScreenIntensityImage(const DeepImage& source, int channel, double shift)
{
    std::optional<Qel::Image::SimpleImage<float>> image = Qel::Application::MakeDeepIntensityImage(source, channel);
    if (!image)
        return image;
    const ScreenLine line(source);
    const double zero = line.zero - shift;
    const Qel::Image::Size grid = image->PixelSize();
    float* data = image->Data().data();
    Qel::Common::ParallelRows(grid.Height, [&](int y) {
        for (std::size_t i = Cells(y, grid.Width); i < Cells(y + 1, grid.Width); ++i)
            data[i] = (float)std::clamp(zero + line.unit * (double)data[i], -kLevelReach, kLevelReach);
    });
    return image;
}

} // namespace Qel::View
