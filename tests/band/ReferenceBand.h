#pragma once

// The band operation written plainly, for the tests to hold the fast one to.

#include "band/LimitBand.h"
#include "imaging_signal/SimpleImage.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <vector>

namespace BandTest {

using Qel::Application::BandSettings;
using Qel::Common::Range;
using Qel::Common::RangeD;
using Qel::Image::SimpleImage8;
using Complex = std::complex<double>;
using GroupFactor = std::function<double(int x, int y)>;
using CellFactor = std::function<double(int kx, int ky)>; // of FFT column kx, row ky

// The band operation written plainly: full complex spectrum, mirror groups
// scaled in the top-left quadrant order, inverse, real part. Returns the
// unrounded values of the part that corresponds to the input. Each group
// takes groupFactor(x, y) when given, else the gain where the shape selects it;
// then each cell of the spectrum cellFactor(kx, ky), when given. The samples
// are bytes or deeper ones (float), taken as they are.
template <typename Sample>
std::vector<double> ReferenceBand(const Qel::Image::SimpleImage<Sample>& input, Range xRange, Range yRange,
                                  const BandSettings& s, const GroupFactor& groupFactor = {},
                                  const CellFactor& cellFactor = {})
{
    const int w = input.PixelSize().Width, h = input.PixelSize().Height;
    const int M = s.reduceArtifact ? 2 * w : w, N = s.reduceArtifact ? 2 * h : h;
    std::vector<Complex> data((std::size_t)M * N);
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < M; ++x) {
            const int sx = x < w ? x : 2 * w - 1 - x, sy = y < h ? y : 2 * h - 1 - y;
            data[(std::size_t)y * M + x] = (double)input.At(sx, sy);
        }
    auto* c = reinterpret_cast<fftw_complex*>(data.data());
    fftw_plan forward = fftw_plan_dft_2d(N, M, c, c, FFTW_FORWARD, FFTW_ESTIMATE);
    fftw_execute(forward);
    fftw_destroy_plan(forward);

    const double gain = s.gainPercent / 100.0;
    const double W = s.sourceWidth, H = s.sourceHeight;
    for (int y = 0; y < N / 2; ++y)
        for (int x = 0; x < M / 2; ++x) {
            bool selected;
            if (!s.circle) {
                selected = xRange.Contains(x) && yRange.Contains(y);
            } else if (M > N) {
                const double sv = y > 0 ? W / (H / y) : 0.0;
                selected = RangeD(xRange.Lower(), xRange.Upper()).Contains(std::sqrt(x * (double)x + sv * sv));
            } else {
                const double sv = x > 0 ? H / (W / x) : 0.0;
                selected = RangeD(yRange.Lower(), yRange.Upper()).Contains(std::sqrt(sv * sv + y * (double)y));
            }
            const double factor = groupFactor ? groupFactor(x, y) : selected ? gain : 1.0;
            for (std::size_t i : {(std::size_t)y * M + x, (std::size_t)y * M + (M - 1 - x),
                                  (std::size_t)(N - 1 - y) * M + x, (std::size_t)(N - 1 - y) * M + (M - 1 - x)})
                data[i] *= Complex(factor, 0.0);
        }
    if (cellFactor)
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < M; ++x)
                data[(std::size_t)y * M + x] *= cellFactor(x, y);

    fftw_plan inverse = fftw_plan_dft_2d(N, M, c, c, FFTW_BACKWARD, FFTW_ESTIMATE);
    fftw_execute(inverse);
    fftw_destroy_plan(inverse);
    std::vector<double> out((std::size_t)w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out[(std::size_t)y * w + x] = data[(std::size_t)y * M + x].real() / ((double)M * N);
    return out;
}

// Each byte of `fast` is the rounded reference, or one off where the
// reference lies within `nearHalf` of a half.
inline void ExpectMatchesReference(const SimpleImage8& fast, const std::vector<double>& reference,
                                   double nearHalf = 1e-7)
{
    ASSERT_EQ(fast.Data().size(), reference.size());
    int mismatches = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const double r = std::clamp(reference[i], 0.0, 255.0);
        const double expected = std::round(r);
        const bool atHalf = std::abs(r - std::floor(r) - 0.5) < nearHalf;
        if (fast.Data()[i] != expected && !(atHalf && std::abs(fast.Data()[i] - expected) <= 1))
            ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
}

// Deeper samples are neither rounded nor clipped: each value within
// `tolerance` of the reference's own.
inline void ExpectNearReference(const Qel::Image::SimpleImage<float>& fast, const std::vector<double>& reference,
                                double tolerance)
{
    ASSERT_EQ(fast.Data().size(), reference.size());
    int mismatches = 0;
    double worst = 0.0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const double miss = std::abs((double)fast.Data()[i] - reference[i]);
        worst = std::max(worst, miss);
        if (!(miss <= tolerance))
            ++mismatches;
    }
    EXPECT_EQ(mismatches, 0) << "worst miss " << worst;
}

} // namespace BandTest
