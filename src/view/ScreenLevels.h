#pragma once

// A deeper source's samples on the screen's scale of 0..255, unrounded, as
// the spectrum and the preview take them.

#include "imaging_signal/DeepImage.h"
#include "imaging_signal/SimpleImage.h"

#include "common/Cells.h"

#include <algorithm>
#include <cmath>

#include <vector>

namespace Qel::View {

// Levels a sample is held within, far beyond any picture, so that the
// squares of the single-precision spectrum's values stay finite (below
// 3.4e38) on grids of up to 2^32 cells: a value is at most the grid's sum.
inline constexpr double kLevelReach = 1e9;

// DisplayLevelOf of `source` as the line it is: zero + unit * value.
struct ScreenLine {
    explicit ScreenLine(const Qel::Image::DeepImage& source);
    double operator()(float value) const { return zero + unit * (double)value; }
    double zero, unit;
};

// Of a deeper source's colour samples: the largest size of a finite one's
// level (at least 255, at most kLevelReach), and for each colour plane
// whether it holds one that is not finite (true for a plane not of the
// source's size).
struct ScreenSpan {
    double peak = 255.0;
    std::vector<bool> blanks;
};
ScreenSpan SpanOf(const Qel::Image::DeepImage& source);

// MakeDeepIntensityImage of colour plane `channel` (blank samples take the
// channel's mean) as levels (ScreenLine) within +-kLevelReach, a row at a time and without the grid's image: row y's
// samples at the grid columns `columns` (all of them in order when empty),
// read straight from the plane. Valid() is false where
// MakeDeepIntensityImage gives nullopt for want of a colour plane of the
// source's size. With `blanks` false the caller knows that the plane holds
// only finite samples (SpanOf), which spares a look at it. Keeps a reference
// to the plane.
class ScreenRows {
public:
    ScreenRows(const Qel::Image::DeepImage& source, int channel, const std::vector<int>& columns = {},
               bool blanks = true);
    bool Valid() const { return plane_ != nullptr; }
    Qel::Image::Size PixelSize() const { return grid_; }
    // Writes one value for each of the columns into `out`.
    void Row(int y, float* out) const
    {
        const float* row = &plane_->At(0, rows_[Cells(y)]);
        const int* column = columns_.data();
        const std::size_t n = columns_.size();
        if (!blanks_) {
            for (std::size_t i = 0; i < n; ++i)
                out[i] = LevelOf(row[column[i]]);
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const float v = row[column[i]];
            out[i] = LevelOf(std::isfinite(v) ? v : mean_);
        }
    }

private:
    float LevelOf(float v) const { return (float)std::clamp(zero_ + unit_ * (double)v, -kLevelReach, kLevelReach); }

    const Qel::Image::SimpleImage<float>* plane_ = nullptr;
    Qel::Image::Size grid_{};
    std::vector<int> rows_, columns_; // the plane's row and column of each grid row and wanted column
    double zero_ = 0.0, unit_ = 0.0;
    bool blanks_ = false; // whether the plane holds a sample that is not finite
    float mean_ = 0.0f; // what such a sample takes
};

} // namespace Qel::View
