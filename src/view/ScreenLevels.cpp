/*
 * Puts a deep image's float samples in terms of display levels. One part scans the colour planes
 * for the largest level they reach and for samples that are not finite. The other works out which
 * source rows and columns the intensity grid samples, and the mean of the finite samples there.
 * Rows are scanned in parallel into one slot per row, and the slots are combined afterwards on the
 * calling thread.
 */
#include "ScreenLevels.h"

#include "common/Cells.h"
#include "common/IntToIntMap.h"
#include "common/Parallel.h"
#include "common/QelException.h"
#include "common/Range.h"
#include "imaging/IntensityImages.h"

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Qel::View {

using Qel::Image::DeepImage;

// Two samples of DisplayLevelOf fix the line: levels 10 at value 0 and 12 at value 1 would give
// zero 10 and unit 2. unit reads zero, so zero must be declared before it in the class.
ScreenLine::ScreenLine(const DeepImage& source)
    : zero(Qel::Image::DisplayLevelOf(0.0f, source)), unit(Qel::Image::DisplayLevelOf(1.0f, source) - zero)
{
}

ScreenSpan SpanOf(const DeepImage& source)
{
    const ScreenLine line(source);
    const int w = source.size.Width, h = source.size.Height;
    // The peak starts at 255, so it is never lower unless kLevelReach is. Planes start as having
    // blanks, and one skipped below for its size stays so.
    ScreenSpan span{255.0, std::vector<bool>(Cells(std::max(0, source.ColourPlanes())), true)};
    for (int c = 0; c < source.ColourPlanes(); ++c) {
        const float* data = source.planes[Cells(c)].Data().data();
        if (source.planes[Cells(c)].Data().size() != Cells(w, h))
            continue;
        std::vector<float> low(Cells(h)), high(Cells(h));
        // char rather than bool, because vector<bool> packs bits and parallel writes to
        // neighbouring rows would race.
        std::vector<char> blank(Cells(h));
        Qel::Common::ParallelRows(h, [&](int y) {
            const float* row = data + Cells(y, w);
            // NaN takes no part in min(lo, v) and max(hi, v); only a row
            // with an infinity is looked at again.
            float lo = INFINITY, hi = -INFINITY;
            bool nan = false;
            int x = 0;
#if defined(__SSE2__)
            // minps(v, lo) is v < lo ? v : lo, as std::min(lo, v); two of
            // each, so that they need not wait for each other.
            __m128 lo0 = _mm_set1_ps(INFINITY), lo1 = lo0, hi0 = _mm_set1_ps(-INFINITY), hi1 = hi0;
            __m128 odd = _mm_setzero_ps();
            for (; x + 8 <= w; x += 8) {
                const __m128 a = _mm_loadu_ps(row + x), b = _mm_loadu_ps(row + x + 4);
                lo0 = _mm_min_ps(a, lo0);
                lo1 = _mm_min_ps(b, lo1);
                hi0 = _mm_max_ps(a, hi0);
                hi1 = _mm_max_ps(b, hi1);
                odd = _mm_or_ps(odd, _mm_or_ps(_mm_cmpunord_ps(a, a), _mm_cmpunord_ps(b, b)));
            }
            float lanes[8];
            _mm_storeu_ps(lanes, _mm_min_ps(lo0, lo1));
            _mm_storeu_ps(lanes + 4, _mm_max_ps(hi0, hi1));
            for (int k = 0; k < 4; ++k) {
                lo = std::min(lo, lanes[k]);
                hi = std::max(hi, lanes[4 + k]);
            }
            nan = _mm_movemask_ps(odd) != 0;
#endif
            // Takes the pixels left over from the blocks of eight (5 of 21), or the whole row
            // without SSE2.
            for (; x < w; ++x) {
                lo = std::min(lo, row[x]);
                hi = std::max(hi, row[x]);
                nan |= row[x] != row[x];
            }
            // A row of NaN alone leaves lo at +infinity and hi at -infinity, the opposite ends, so
            // it doesn't count as infinite here.
            const bool infinite = lo == -INFINITY || hi == INFINITY;
            if (infinite) {
                lo = INFINITY;
                hi = -INFINITY;
                for (int x = 0; x < w; ++x)
                    if (std::isfinite(row[x])) {
                        lo = std::min(lo, row[x]);
                        hi = std::max(hi, row[x]);
                    }
            }
            // A row without a finite sample stores +infinity and -infinity, which cannot displace
            // another row's extremes.
            low[Cells(y)] = lo;
            high[Cells(y)] = hi;
            blank[Cells(y)] = nan || infinite;
        });
        const float lo = *std::min_element(low.begin(), low.end()), hi = *std::max_element(high.begin(), high.end());
        // Fails when the plane has no finite sample. The two ends are enough, as the magnitude of
        // a straight line over a range is largest at an end.
        if (lo <= hi)
            span.peak = std::max({span.peak, std::abs(line(lo)), std::abs(line(hi))});
        span.blanks[Cells(c)] = std::find(blank.begin(), blank.end(), 1) != blank.end();
    }
    span.peak = std::min(span.peak, kLevelReach);
    return span;
}

// An empty `columns` means every grid column; otherwise its entries index grid columns, must lie
// within the grid's width, and keep their order and repeats. plane_ is set last, so an early
// return leaves it untouched.
ScreenRows::ScreenRows(const DeepImage& source, int channel, const std::vector<int>& columns, bool blanks)
{
    const int w = source.size.Width, h = source.size.Height;
    const Qel::Image::Size grid = Qel::Application::IntensityGrid(source.size);
    if (channel < 0 || channel >= source.ColourPlanes() || grid.Width <= 0 || grid.Height <= 0)
        return;
    const Qel::Image::SimpleImage<float>& plane = source.planes[Cells(channel)];
    if (plane.PixelSize() != source.size || plane.Data().size() != Cells(w, h))
        return;
    std::vector<int> gridColumn(Cells(grid.Width));
    try {
        using Qel::Common::Range;
        const Qel::Common::IntToIntMap columnMap(Range(0, w - 1), Range(0, grid.Width - 1));
        const Qel::Common::IntToIntMap rowMap(Range(0, h - 1), Range(0, grid.Height - 1));
        for (int x = 0; x < grid.Width; ++x)
            gridColumn[Cells(x)] = columnMap.ThickFToX(x);
        rows_.resize(Cells(grid.Height));
        for (int y = 0; y < grid.Height; ++y)
            rows_[Cells(y)] = rowMap.ThickFToX(y);
    } catch (const Qel::Common::QelException&) {
        return;
    }
    columns_.reserve(columns.empty() ? gridColumn.size() : columns.size());
    for (std::size_t i = 0; i < (columns.empty() ? gridColumn.size() : columns.size()); ++i)
        columns_.push_back(gridColumn[columns.empty() ? i : Cells(columns[i])]);

    // The mean of the finite samples on the grid, summed as
    // MakeDeepIntensityImage sums them (each grid row in order, then the
    // rows in order), where the plane holds a sample that is not finite: the
    // grid takes every pixel of the plane.
    if (blanks) {
        std::vector<char> blank(Cells(h), 0);
        Qel::Common::ParallelRows(h, [&](int y) {
            const float* row = &plane.At(0, y);
            bool any = false;
            for (int x = 0; x < w; ++x)
                any |= !std::isfinite(row[x]);
            blank[Cells(y)] = any;
        });
        blanks_ = std::find(blank.begin(), blank.end(), 1) != blank.end();
    }
    if (blanks_) {
        std::vector<double> rowSum(Cells(h));
        std::vector<std::size_t> rowFinite(Cells(h));
        Qel::Common::ParallelRows(h, [&](int y) {
            const float* row = &plane.At(0, y);
            double sum = 0.0;
            std::size_t finite = 0;
            // Goes over the whole grid's columns, not just the requested ones, so the mean doesn't
            // depend on `columns`.
            for (const int x : gridColumn)
                if (std::isfinite(row[x])) {
                    sum += row[x];
                    ++finite;
                }
            rowSum[Cells(y)] = sum;
            rowFinite[Cells(y)] = finite;
        });
        double sum = 0.0;
        std::size_t finite = 0;
        // A source row counts once for each grid row that maps to it: with rows_ 0, 0, 1, row 0 is
        // added twice.
        for (const int y : rows_) {
            sum += rowSum[Cells(y)];
            finite += rowFinite[Cells(y)];
        }
        mean_ = finite > 0 ? (float)(sum / (double)finite) : 0.0f;
    }
    const ScreenLine line(source);
    zero_ = line.zero;
    unit_ = line.unit;
    grid_ = grid;
    // Points into `source`, which must outlive this object.
    plane_ = &plane;
}

} // namespace Qel::View
