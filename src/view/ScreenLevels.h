#pragma once

// A deeper source's samples on the screen's scale of 0..255, unrounded, as
// the spectrum and the preview take them.

#include "imaging_signal/DeepImage.h"
#include "imaging_signal/SimpleImage.h"

#include <vector>

namespace Qel::View {

// Levels a sample is held within, far beyond any picture, so that the
// single-precision transforms of the largest grid stay finite.
inline constexpr double kLevelReach = 1e25;

// DisplayLevelOf of `source` as the line it is: zero + unit * value.
struct ScreenLine {
    explicit ScreenLine(const Qel::Image::DeepImage& source);
    double operator()(float value) const { return zero + unit * (double)value; }
    double zero, unit;
};

// The largest size of a finite colour sample's level (at least 255, at most kLevelReach).
double ScreenPeak(const Qel::Image::DeepImage& source);

// MakeDeepIntensityImage of colour plane `channel` (blank samples take the
// channel's mean) as levels (ScreenLine) within +-kLevelReach, a row at a time and without the grid's image: row y's
// samples at the grid columns `columns` (all of them in order when empty),
// read straight from the plane. Valid() is false where
// MakeDeepIntensityImage gives nullopt for want of a colour plane of the
// source's size. Keeps a reference to the plane.
class ScreenRows {
public:
    ScreenRows(const Qel::Image::DeepImage& source, int channel, const std::vector<int>& columns = {});
    bool Valid() const { return plane_ != nullptr; }
    Qel::Image::Size PixelSize() const { return grid_; }
    // Writes one value for each of the columns into `out`.
    void Row(int y, float* out) const;

private:
    const Qel::Image::SimpleImage<float>* plane_ = nullptr;
    Qel::Image::Size grid_{};
    std::vector<int> rows_, columns_; // the plane's row and column of each grid row and wanted column
    double zero_ = 0.0, unit_ = 0.0;
    float mean_ = 0.0f; // what a sample that is not finite takes
};

} // namespace Qel::View
