#pragma once

// A deeper source's samples on the screen's scale of 0..255, unrounded, as
// the spectrum and the preview take them.

#include "imaging_signal/DeepImage.h"
#include "imaging_signal/SimpleImage.h"

#include <optional>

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
// channel's mean) with each sample's level less `shift`, within
// +-kLevelReach. nullopt as MakeDeepIntensityImage gives it.
std::optional<Qel::Image::SimpleImage<float>> ScreenIntensityImage(const Qel::Image::DeepImage& source, int channel,
                                                                   double shift = 0.0);

} // namespace Qel::View
