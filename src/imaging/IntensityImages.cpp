/*
 * Turns a picture into the channel images used for processing, each resampled to a grid whose
 * sides are powers of two. MakeIntensityImages does this for the handled 8-bit formats, giving one
 * mono image or three colour ones, and ChannelsOf then presents either case as a counted array.
 * MakeDeepIntensityImage does it for one float plane at a time, on the grid IntensityGrid gives,
 * and also replaces samples that are not finite. Lookups come from IntToIntMap, computed once for
 * the columns and per row for the rows, and failures end in nullopt.
 */
#include "IntensityImages.h"

#include "common/Cells.h"
#include "common/IntToIntMap.h"
#include "common/Parallel.h"
#include "common/QelException.h"
#include "common/Range.h"
#include "imaging_signal/FourierTransform.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <vector>

namespace Qel::Application {

using Qel::Common::IntToIntMap;
using Qel::Common::ParallelRows;
using Qel::Common::Range;
using Qel::Image::Size;
using Qel::SignalProcess::FourierTransform;

// Bytes per pixel, with 0 meaning a format that is not handled; callers test for 0 before using
// the step as a multiplier.
int PixelStep(QImage::Format format)
{
    // The pixel's size, not bytesPerLine / width, which is too large for
    // widths 1 to 3, whose rows are padded to 4 bytes.
    switch (format) {
    case QImage::Format_Indexed8: return 1;
    case QImage::Format_BGR888: return 3;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied: return 4;
    default: return 0;
    }
}

std::optional<IntensityImages> MakeIntensityImages(const QImage& source)
{
    try {
        if (source.isNull())
            return std::nullopt;
        const int step = PixelStep(source.format());
        if (step == 0)
            return std::nullopt;

        const int w = source.width();
        const int h = source.height();
        // A source of 500 x 300 gets a grid of 512 x 512: each side is rounded up on its own.
        const int w2 = (int)FourierTransform::RoundUpToNearest2Pow(w);
        const int h2 = (int)FourierTransform::RoundUpToNearest2Pow(h);
        if (w2 <= 0 || h2 <= 0)
            return std::nullopt; // a side beyond 2^30 has no power of two in int
        const IntToIntMap columnMap(Range(0, w - 1), Range(0, w2 - 1));
        const IntToIntMap rowMap(Range(0, h - 1), Range(0, h2 - 1));

        // The column lookups, once for all rows.
        std::vector<std::size_t> columnOffset(static_cast<std::size_t>(w2));
        // The offset is in bytes, the step already included: source column 10 of a 32-bit image is
        // stored as 40. In the deep version below the table holds plain column indexes instead.
        for (int x = 0; x < w2; ++x)
            columnOffset[static_cast<std::size_t>(x)] = Cells(columnMap.ThickFToX(x), step);

        // constBits() does not detach, so the source's pixels are read where they are, without a
        // copy.
        const uchar* const scan0 = source.constBits();
        const std::size_t stride = static_cast<std::size_t>(source.bytesPerLine());
        const Size gridSize{w2, h2};

        IntensityImages images;
        if (step == 1) {
            // Every value is written below, first touched on the pool's threads.
            auto mono = std::make_shared<SimpleImage8>(gridSize, Qel::Image::uninitialised);
            std::uint8_t* out = mono->Data().data();
            ParallelRows(h2, [&](int y) {
                // Source rows are found by the stride, which includes the line padding, while the
                // grid rows written are packed at w2 bytes.
                const uchar* row = scan0 + Cells(rowMap.ThickFToX(y), stride);
                std::uint8_t* o = out + Cells(y, w2);
                for (int x = 0; x < w2; ++x)
                    o[x] = row[columnOffset[static_cast<std::size_t>(x)]];
            });
            images.mono = std::move(mono);
        } else {
            auto r = std::make_shared<SimpleImage8>(gridSize, Qel::Image::uninitialised);
            auto g = std::make_shared<SimpleImage8>(gridSize, Qel::Image::uninitialised);
            auto b = std::make_shared<SimpleImage8>(gridSize, Qel::Image::uninitialised);
            std::uint8_t* rOut = r->Data().data();
            std::uint8_t* gOut = g->Data().data();
            std::uint8_t* bOut = b->Data().data();
            ParallelRows(h2, [&](int y) {
                const uchar* row = scan0 + Cells(rowMap.ThickFToX(y), stride);
                const std::size_t i0 = Cells(y, w2);
                for (int x = 0; x < w2; ++x) {
                    const uchar* p = row + columnOffset[static_cast<std::size_t>(x)];
                    // The bytes of a pixel lie as blue, green, red. The fourth byte of a 32-bit
                    // pixel is not read, so alpha does not reach the channel images.
                    bOut[i0 + x] = p[0];
                    gOut[i0 + x] = p[1];
                    rOut[i0 + x] = p[2];
                }
            });
            images.r = std::move(r);
            images.g = std::move(g);
            images.b = std::move(b);
        }
        return images;
    } catch (const std::bad_alloc&) {
        // Out of memory: the caller keeps its earlier images.
        return std::nullopt;
    } catch (const Qel::Common::QelException&) {
        return std::nullopt; // IntToIntMap's refusal
    }
}

// Lists mono alone, or red, green and blue in that order. The pointers are borrowed: they stay
// valid only while the images are kept alive by `images` or another owner.
ChannelImages ChannelsOf(const IntensityImages& images)
{
    ChannelImages channels;
    channels.at[0] = images.mono ? images.mono.get() : images.r.get();
    channels.at[1] = images.mono ? nullptr : images.g.get();
    channels.at[2] = images.mono ? nullptr : images.b.get();
    channels.count = images.mono ? 1 : 3;
    // An incomplete set, such as a default IntensityImages, gives a default ChannelImages instead
    // of a list with a null in it.
    for (int c = 0; c < channels.count; ++c)
        if (!channels.at[c])
            return {};
    return channels;
}

Size IntensityGrid(Size sourceSize)
{
    if (sourceSize.Width <= 0 || sourceSize.Height <= 0)
        return {};
    const int w2 = (int)FourierTransform::RoundUpToNearest2Pow(sourceSize.Width);
    const int h2 = (int)FourierTransform::RoundUpToNearest2Pow(sourceSize.Height);
    // A side too large to round up comes out of the cast as 0 or less and is reported as 0, so
    // callers need test only for sides above 0.
    return {std::max(w2, 0), std::max(h2, 0)};
}

// `reuse` is taken by value: its buffer is given up by the caller and becomes the result when its
// size equals the grid, sparing an allocation. Otherwise a new image is made.
std::optional<Qel::Image::SimpleImage<float>> MakeDeepIntensityImage(
    const Qel::Image::DeepImage& source, int channel, std::optional<Qel::Image::SimpleImage<float>> reuse)
{
    try {
        if (channel < 0 || channel >= source.ColourPlanes())
            return std::nullopt;
        const Qel::Image::SimpleImage<float>& plane = source.planes[static_cast<std::size_t>(channel)];
        const int w = source.size.Width, h = source.size.Height;
        const Size grid = IntensityGrid(source.size);
        // The row pointers below run along the plane unchecked, so its size and its sample count
        // must both agree with the source's.
        if (grid.Width <= 0 || grid.Height <= 0 || plane.PixelSize() != source.size
            || plane.Data().size() != Cells(w, h))
            return std::nullopt;
        const int w2 = grid.Width, h2 = grid.Height;
        const IntToIntMap columnMap(Range(0, w - 1), Range(0, w2 - 1));
        const IntToIntMap rowMap(Range(0, h - 1), Range(0, h2 - 1));
        std::vector<int> column(static_cast<std::size_t>(w2));
        for (int x = 0; x < w2; ++x)
            column[static_cast<std::size_t>(x)] = columnMap.ThickFToX(x);

        // Every value is written below, first touched on the pool's threads.
        Qel::Image::SimpleImage<float> out = reuse && reuse->PixelSize() == grid
                                                 ? std::move(*reuse)
                                                 : Qel::Image::SimpleImage<float>(grid, Qel::Image::uninitialised);
        // Frees a buffer of another size now, before the passes over the pixels, instead of
        // holding it until the return.
        reuse.reset();
        // The finite samples' sum and count row by row, added up in order:
        // the mean does not depend on how the rows were shared out.
        std::vector<double> rowSum(static_cast<std::size_t>(h2));
        // Each task writes only the entries of its own row, so the totals need no lock.
        std::vector<std::size_t> rowFinite(static_cast<std::size_t>(h2));
        ParallelRows(h2, [&](int y) {
            const float* row = &plane.At(0, rowMap.ThickFToX(y));
            float* o = &out.At(0, y);
            double sum = 0.0;
            std::size_t finite = 0;
            for (int x = 0; x < w2; ++x) {
                const float v = row[column[static_cast<std::size_t>(x)]];
                // Copied even when not finite, since the replacement is not known until every row
                // has been summed; the second pass finds these samples again in `out`.
                o[x] = v;
                if (std::isfinite(v)) {
                    sum += v;
                    ++finite;
                }
            }
            rowSum[static_cast<std::size_t>(y)] = sum;
            rowFinite[static_cast<std::size_t>(y)] = finite;
        });
        double sum = 0.0;
        std::size_t finite = 0;
        // Floating-point addition depends on its order, so the row sums are added here on one
        // thread, from the first row to the last.
        for (std::size_t y = 0; y < rowSum.size(); ++y) {
            sum += rowSum[y];
            finite += rowFinite[y];
        }
        // The second pass is skipped when every grid sample is finite.
        if (finite < Cells(w2, h2)) {
            // Samples {1, NaN, 3, 5} have sum 9 and count 3, so the gap becomes 3. The mean is
            // over the grid, where a source pixel looked up twice counts twice. With no finite
            // sample at all, 0 is used and the division by zero avoided.
            const float mean = finite > 0 ? (float)(sum / (double)finite) : 0.0f;
            ParallelRows(h2, [&](int y) {
                float* o = &out.At(0, y);
                for (int x = 0; x < w2; ++x)
                    if (!std::isfinite(o[x]))
                        o[x] = mean;
            });
        }
        return out;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const Qel::Common::QelException&) {
        return std::nullopt;
    }
}

} // namespace Qel::Application
