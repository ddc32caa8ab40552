/*
 * Widens an 8-bit QImage into a DeepImage of float planes, splitting the interleaved bytes into
 * grey, or red, green and blue, with alpha last where the format has it. The planes are allocated
 * first and then filled row by row in parallel, each byte passing through one scaling lambda.
 * Resolution and colour profile follow once the pixels are done. DeeperDepthFor tells whether an
 * output depth calls for such an image at all.
 */
#include "DeepFromEightBit.h"

#include "IntensityImages.h"

#include "common/Cells.h"
#include "common/Parallel.h"

#include <QColorSpace>

#include <algorithm>
#include <new>

namespace Qel::Application {

using Qel::Image::DeepImage;
using Qel::Image::SampleDepth;

DeepImage DeepFromEightBit(const QImage& handled, SampleDepth depth)
{
    // The null test comes first; a step of 0 then stands for both a null image and an unsupported
    // format.
    const int step = handled.isNull() ? 0 : PixelStep(handled.format());
    if (step == 0)
        return {};
    const bool premultiplied = handled.format() == QImage::Format_ARGB32_Premultiplied;
    const bool alpha = premultiplied || handled.format() == QImage::Format_ARGB32;
    const int w = handled.width(), h = handled.height();
    try {
        DeepImage deep;
        deep.depth = depth;
        deep.size = {w, h};
        deep.hasAlpha = alpha;
        deep.displayLow = 0.0f;
        deep.displayHigh = depth == SampleDepth::sixteen ? 65535.0f : 1.0f;
        // Gives 1 plane for Indexed8, 3 for BGR888 and RGB32, and 4 for the two ARGB32 formats.
        // The planes may start uninitialised because the loops below write each sample.
        const int planes = (step == 1 ? 1 : 3) + (alpha ? 1 : 0);
        for (int p = 0; p < planes; ++p)
            deep.planes.emplace_back(deep.size, Qel::Image::uninitialised);

        // A byte, or an unpremultiplied colour of 0 to 255, at the depth.
        const bool sixteen = depth == SampleDepth::sixteen;
        // Byte 128 becomes 32896 at sixteen bits and about 0.502 in floating point. The argument
        // is a double because dividing by alpha can leave a fraction, which is rounded only after
        // the scaling.
        auto deeper = [sixteen](double v) {
            return sixteen ? (float)Qel::Image::RoundToSixteen(v * 257.0) : (float)(v / 255.0);
        };
        Qel::Common::ParallelRows(h, [&](int y) {
            const uchar* row = handled.constScanLine(y);
            // The stored byte itself is taken as the grey value; the colour table is not
            // consulted.
            if (step == 1) {
                float* grey = &deep.planes[0].At(0, y);
                for (int x = 0; x < w; ++x)
                    grey[x] = deeper(row[x]);
                return;
            }
            float* r = &deep.planes[0].At(0, y);
            float* g = &deep.planes[1].At(0, y);
            float* b = &deep.planes[2].At(0, y);
            float* a = alpha ? &deep.planes[3].At(0, y) : nullptr;
            for (int x = 0; x < w; ++x) {
                // Bytes as stored: blue, green, red (and alpha).
                const uchar* p = row + Cells(x, step);
                double scale = 1.0;
                if (a) {
                    a[x] = deeper(p[3]);
                    // Undoes the premultiplication: a stored 64 with alpha 128 gives 127.5. With
                    // alpha 0 there is no colour to recover, and 0 avoids the division by zero.
                    if (premultiplied)
                        scale = p[3] > 0 ? 255.0 / p[3] : 0.0;
                }
                // A stored colour above its alpha would exceed the range, so it is capped: 200
                // with alpha 100 gives 510, taken as 255.
                auto colour = [&](uchar c) { return deeper(std::min(255.0, c * scale)); };
                b[x] = colour(p[0]);
                g[x] = colour(p[1]);
                r[x] = colour(p[2]);
            }
        });
        // The resolution is taken over only when both directions are known.
        if (handled.dotsPerMeterX() > 0 && handled.dotsPerMeterY() > 0) {
            deep.dotsPerMeterX = handled.dotsPerMeterX();
            deep.dotsPerMeterY = handled.dotsPerMeterY();
        }
        if (handled.colorSpace().isValid()) {
            const QByteArray icc = handled.colorSpace().iccProfile();
            deep.iccProfile.assign(icc.begin(), icc.end());
        }
        return deep;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::optional<SampleDepth> DeeperDepthFor(Qel::Image::OutputDepth depth)
{
    switch (depth) {
    case Qel::Image::OutputDepth::sixteen: return SampleDepth::sixteen;
    case Qel::Image::OutputDepth::floating: return SampleDepth::floating;
    case Qel::Image::OutputDepth::same:
    // Both leave the switch for the nullopt below.
    case Qel::Image::OutputDepth::eight: break;
    }
    return std::nullopt;
}

} // namespace Qel::Application
