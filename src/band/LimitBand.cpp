#include "LimitBand.h"

#include "Phases.h"

#include "common/QelThread.h"
#include "imaging_signal/FourierTransform.h"
#include "imaging_signal/Parallel.h"

#include <chrono>
#include <cmath>
#include <vector>

namespace Qel::Application {

using Qel::Common::Range;
using Qel::Common::RangeD;
using Qel::Image::SimpleImage8;
using Qel::Image::Size;
using Qel::SignalProcess::FourierTransform;
using Qel::SignalProcess::HalfSpectrum;

BandSelection::BandSelection(Size spectrumSize, Range xRange, Range yRange, const BandSettings& settings)
    : M_(spectrumSize.Width), N_(spectrumSize.Height), xRange_(xRange), yRange_(yRange), settings_(settings)
{
}

bool BandSelection::Selected(int x, int y) const
{
    if (!settings_.circle)
        return xRange_.Contains(x) && yRange_.Contains(y);
    const double W = settings_.sourceWidth, H = settings_.sourceHeight;
    if (M_ > N_) {
        // Radius in horizontal orders; the row converted by the source's aspect.
        const double s = y > 0 ? W / (H / (double)y) : 0.0;
        const double r = std::sqrt((double)x * (double)x + s * s);
        return RangeD(xRange_.Lower(), xRange_.Upper()).Contains(r);
    }
    const double s = x > 0 ? H / (W / (double)x) : 0.0;
    const double r = std::sqrt(s * s + (double)y * (double)y);
    return RangeD(yRange_.Lower(), yRange_.Upper()).Contains(r);
}

namespace {

// For each group row y, the selected group columns [first, last); the radius
// grows with x along a row and the Square test is an interval, so a row's
// selection is one run of columns.
struct RowRun {
    int first = 0;
    int last = 0;
};

std::vector<RowRun> SelectedRuns(const BandSelection& selection, int halfM, int halfN)
{
    std::vector<RowRun> runs((std::size_t)halfN);
    Qel::SignalProcess::ParallelChunks(halfN, [&](int y, int) {
        int first = -1, last = -1;
        for (int x = 0; x < halfM; ++x) {
            if (selection.Selected(x, y)) {
                if (first < 0)
                    first = x;
                last = x + 1;
            }
        }
        if (first >= 0)
            runs[(std::size_t)y] = {first, last};
    });
    return runs;
}

// Multiplies the half spectrum (columns 0..M/2 of a real image's spectrum) by
// the symmetrised gain (H(k) + H(-k)) / 2, H being the gain of each position
// of the full spectrum. The real part of the inverse of H x S equals the
// inverse of that product, which is Hermitian: the real-input inverse
// transform gives it without the full complex spectrum.
void ScaleHalfSpectrum(HalfSpectrum& spectrum, const BandSelection& selection, double gain)
{
    const int M = spectrum.PixelSize().Width, N = spectrum.PixelSize().Height;
    const int halfM = M / 2, halfN = N / 2;
    if (halfM == 0 || halfN == 0 || gain == 1.0)
        return; // no mirror groups, or nothing changes
    const std::vector<RowRun> runs = SelectedRuns(selection, halfM, halfN);

    // Group index of a position along an axis of length n, or -1 when the
    // position belongs to no group (the middle of an odd length).
    auto fold = [](int p, int n) {
        const int g = p < n / 2 ? p : n - 1 - p;
        return g < n / 2 ? g : -1;
    };
    auto gainAt = [&](int px, int py) {
        const int gx = fold(px, M), gy = fold(py, N);
        if (gx < 0 || gy < 0)
            return 1.0;
        const RowRun& run = runs[(std::size_t)gy];
        return gx >= run.first && gx < run.last ? gain : 1.0;
    };

    const int columns = spectrum.SpectrumWidth();
    Qel::SignalProcess::ParallelChunks((N + 15) / 16, [&](int chunk, int) {
        for (int ky = chunk * 16; ky < std::min(N, chunk * 16 + 16); ++ky) {
            std::complex<double>* row = spectrum.SpectrumRow(ky);
            const int mirrorRow = (N - ky) % N;
            for (int kx = 0; kx < columns; ++kx) {
                const double h = 0.5 * (gainAt(kx, ky) + gainAt((M - kx) % M, mirrorRow));
                if (h != 1.0)
                    row[kx] *= h;
            }
        }
    });
}

} // namespace

std::optional<SimpleImage8> LimitBand(Range xRange, Range yRange, const SimpleImage8& originalImage,
                                      const BandSettings& settings, Qel::Common::QelThread* thread,
                                      double* transformSeconds, HalfSpectrum* workspace)
{
    if (thread)
        thread->InvokeMain(FtProcess::forward);
    const double gain = settings.gainPercent / 100.0;

    HalfSpectrum local;
    HalfSpectrum& data = workspace ? *workspace : local;
    if (settings.reduceArtifact)
        FourierTransform::ExtendByMirrorQuadrupleReal(originalImage, data);
    else
        FourierTransform::ByteToReal(originalImage, data);
    FourierTransform transform(thread);
    using Clock = std::chrono::steady_clock;
    auto timed = [&](auto&& step) {
        const auto start = Clock::now();
        const bool done = step();
        if (transformSeconds)
            *transformSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        return done;
    };

    // Besides the transforms' own checks, a stop is seen between the steps.
    auto stopped = [&] { return thread && thread->IsStopRequested(); };
    if (stopped() || !timed([&] { return transform.Fft2D(data); }))
        return std::nullopt;
    ScaleHalfSpectrum(data, BandSelection(data.PixelSize(), xRange, yRange, settings), gain);
    if (thread)
        thread->InvokeMain(FtProcess::inverse);
    if (!timed([&] { return transform.IFft2D(data); }) || stopped())
        return std::nullopt;
    return settings.reduceArtifact ? FourierTransform::ExtractFromMirrorQuadrupleReal(data)
                                   : FourierTransform::RealToByte(data);
}

} // namespace Qel::Application
