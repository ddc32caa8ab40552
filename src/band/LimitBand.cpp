#include "LimitBand.h"

#include "BandFactor.h"
#include "Phases.h"

#include "common/Cells.h"
#include "common/QelThread.h"
#include "imaging_signal/FourierTransform.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

namespace Qel::Application {

using Qel::Common::Range;
using Qel::Common::RangeD;
using Qel::Image::SimpleImage;
using Qel::Image::SimpleImage8;
using Qel::Image::Size;
using Qel::SignalProcess::FourierTransform;
using Qel::SignalProcess::HalfSpectrum;

BandSelection::BandSelection(Size spectrumSize, Range xRange, Range yRange, const BandSettings& settings)
    : M_(spectrumSize.Width), N_(spectrumSize.Height), xRange_(xRange), yRange_(yRange), settings_(settings)
{
}

double BandSelection::Radius(int x, int y) const
{
    const double W = settings_.sourceWidth, H = settings_.sourceHeight;
    if (M_ > N_) {
        // Radius in horizontal orders; the row converted by the source's aspect.
        const double s = y > 0 ? W / (H / (double)y) : 0.0;
        return std::sqrt((double)x * (double)x + s * s);
    }
    const double s = x > 0 ? H / (W / (double)x) : 0.0;
    return std::sqrt(s * s + (double)y * (double)y);
}

bool BandSelection::Selected(int x, int y) const
{
    if (!settings_.circle)
        return xRange_.Contains(x) && yRange_.Contains(y);
    const Range& band = MeasuredRange();
    return RangeD(band.Lower(), band.Upper()).Contains(Radius(x, y));
}

std::pair<int, int> BandSelection::RowRun(int y) const
{
    // Selected is "from the lower end" and "up to the upper end", the first
    // false then true along a row and the second true then false: the radius
    // never falls as x grows (each rounded step keeps the order), and the
    // Square shape tests x against an interval. So both ends are found by
    // bisection, on the very comparisons that Selected makes.
    const int halfM = M_ / 2;
    std::function<bool(int)> fromLower, toUpper;
    if (!settings_.circle) {
        if (!yRange_.Contains(y))
            return {0, 0};
        fromLower = [&](int x) { return xRange_.Lower() <= x; };
        toUpper = [&](int x) { return x <= xRange_.Upper(); };
    } else {
        const Range& band = MeasuredRange();
        const RangeD limits(band.Lower(), band.Upper());
        fromLower = [this, limits, y](int x) { return limits.Lower() <= Radius(x, y); };
        toUpper = [this, limits, y](int x) { return Radius(x, y) <= limits.Upper(); };
    }
    auto firstFalse = [](int lo, int hi, const std::function<bool(int)>& holds) {
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            if (holds(mid))
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    };
    const int first = firstFalse(0, halfM, [&](int x) { return !fromLower(x); });
    const int last = firstFalse(first, halfM, toUpper);
    return {first, last};
}

SelectedRuns SelectRuns(Size spectrumSize, Range xRange, Range yRange, const BandSettings& settings)
{
    SelectedRuns selection{spectrumSize, {}};
    const int halfM = spectrumSize.Width / 2, halfN = spectrumSize.Height / 2;
    if (halfM == 0 || halfN == 0)
        return selection;
    const BandSelection band(spectrumSize, xRange, yRange, settings);
    selection.runs.resize(static_cast<std::size_t>(halfN));
    for (int y = 0; y < halfN; ++y)
        selection.runs[static_cast<std::size_t>(y)] = band.RowRun(y);
    return selection;
}

bool HasNotches(const BandSettings& settings)
{
    return std::any_of(settings.notches.begin(), settings.notches.end(), [](const Notch& n) { return n.enabled; })
           || std::any_of(settings.lines.begin(), settings.lines.end(), [](const LineNotch& l) { return l.enabled; });
}

Size SpectrumSize(Size imageSize, const BandSettings& settings)
{
    return settings.reduceArtifact ? Size{2 * imageSize.Width, 2 * imageSize.Height} : imageSize;
}

namespace {

// Multiplies a block of the half spectrum (columns 0..M/2 of a real image's
// spectrum) by the symmetrised gain (H(k) + H(-k)) / 2, H being the gain of
// each position of the full spectrum. The real part of the inverse of H x S
// equals the inverse of that product, which is Hermitian: the real-input
// inverse transform gives it without the full complex spectrum.
void ScaleColumns(const BandFactor& factor, int x0, int count, std::complex<double>* block)
{
    const SelectedRuns& selection = factor.Runs();
    const double gain = factor.Gain();
    const int M = selection.spectrumSize.Width, N = selection.spectrumSize.Height;
    // The groups of the block's columns and of their mirrors, once a block.
    constexpr int kMaxColumns = 64;
    int group[kMaxColumns], mirrorGroup[kMaxColumns];
    int lowest = M, highest = -1; // the block's groups, either kind
    for (int j = 0; j < count && j < kMaxColumns; ++j) {
        const int kx = x0 + j;
        group[j] = MirrorGroup(kx, M);
        mirrorGroup[j] = MirrorGroup((M - kx) % M, M);
        for (int g : {group[j], mirrorGroup[j]})
            if (g >= 0) {
                lowest = std::min(lowest, g);
                highest = std::max(highest, g);
            }
    }
    if (count > kMaxColumns || highest < 0)
        return; // no group in the block (wider blocks are never made)
    bool grouped = true; // every column of the block in a group, and its mirror too
    for (int j = 0; j < count; ++j)
        grouped = grouped && group[j] >= 0 && mirrorGroup[j] >= 0;
    if (!factor.Hard()) {
        // Where the block's groups and their mirrors' start in each row of the table.
        const float* table = factor.Table();
        std::size_t own[kMaxColumns], mirror[kMaxColumns];
        for (int j = 0; j < count; ++j) {
            own[j] = group[j] >= 0 ? factor.TableColumn(group[j]) : 0;
            mirror[j] = mirrorGroup[j] >= 0 ? factor.TableColumn(mirrorGroup[j]) : 0;
        }
        for (int ky = 0; ky < N; ++ky) {
            const int gy = MirrorGroup(ky, N), mirrorGy = MirrorGroup((N - ky) % N, N);
            std::complex<double>* row = block + Cells(ky, count);
            if (grouped && gy >= 0 && mirrorGy >= 0) {
                const float* a = table + BandFactor::TableRow(gy);
                const float* b = table + BandFactor::TableRow(mirrorGy);
                for (int j = 0; j < count; ++j)
                    row[j] *= 0.5 * ((double)a[own[j]] + (double)b[mirror[j]]);
                continue;
            }
            auto at = [&](int g, int y, std::size_t column) {
                return g >= 0 && y >= 0 ? (double)table[column + BandFactor::TableRow(y)] : 1.0;
            };
            for (int j = 0; j < count; ++j)
                row[j] *= 0.5 * (at(group[j], gy, own[j]) + at(mirrorGroup[j], mirrorGy, mirror[j]));
        }
        return;
    }
    auto gainOf = [&](int g, const std::pair<int, int>* run) {
        return run && g >= run->first && g < run->second ? gain : 1.0;
    };
    auto covers = [&](const std::pair<int, int>* r) { return r && r->first <= lowest && r->second > highest; };
    const double both = 0.5 * (gain + gain);
    for (int ky = 0; ky < N; ++ky) {
        const int gy = MirrorGroup(ky, N), mirrorGy = MirrorGroup((N - ky) % N, N);
        const std::pair<int, int>* run = gy >= 0 ? &selection.runs[static_cast<std::size_t>(gy)] : nullptr;
        const std::pair<int, int>* mirrorRun =
            mirrorGy >= 0 ? &selection.runs[static_cast<std::size_t>(mirrorGy)] : nullptr;
        auto misses = [&](const std::pair<int, int>* r) {
            return !r || r->first >= r->second || r->second <= lowest || r->first > highest;
        };
        if (misses(run) && misses(mirrorRun))
            continue; // every h of the row is 1
        std::complex<double>* row = block + Cells(ky, count);
        if (grouped && covers(run) && covers(mirrorRun)) {
            for (int j = 0; j < count; ++j) // the whole row is in the band, as are its mirrors
                row[j] *= both;
            continue;
        }
        for (int j = 0; j < count; ++j) {
            const double h = 0.5 * (gainOf(group[j], run) + gainOf(mirrorGroup[j], mirrorRun));
            if (h != 1.0)
                row[j] *= h;
        }
    }
}

// Multiplies a block of the half spectrum by the notches' factors, which are
// their own conjugates' (a notch holds its twin): the symmetrised product of
// the band's and theirs is the band's symmetrised factor times theirs. Only
// the rows they reach are touched.
void ScaleByNotches(const NotchTable& notches, int x0, int count, std::complex<double>* block)
{
    constexpr int kTile = NotchTable::kTile;
    if (notches.Empty())
        return;
    const int end = std::min(x0 + count, notches.columns);
    for (int t = x0 / kTile; t * kTile < end; ++t) {
        const int c0 = std::max(x0, t * kTile), c1 = std::min(end, (t + 1) * kTile);
        const auto tile = static_cast<std::size_t>(t);
        for (std::size_t i = notches.tileRuns[tile]; i < notches.tileRuns[tile + 1]; ++i) {
            const NotchTable::Run& run = notches.runs[i];
            const float* factors = &notches.values[run.offset + static_cast<std::size_t>(c0 - t * kTile)];
            std::complex<double>* row = block + Cells(run.first, count) + static_cast<std::size_t>(c0 - x0);
            for (int y = 0; y < run.rows; ++y, factors += kTile, row += count)
                for (int j = 0; j < c1 - c0; ++j)
                    row[j] *= (double)factors[j];
        }
    }
}

void ToReals(const std::uint8_t* in, double* out, int n) { FourierTransform::BytesToReals(in, out, n); }
void ToReals(const float* in, double* out, int n) { FourierTransform::FloatsToReals(in, out, n); }
void FromReals(const double* in, double scale, std::uint8_t* out, int n)
{
    FourierTransform::ScaledToBytes(in, scale, out, n);
}
void FromReals(const double* in, double scale, float* out, int n)
{
    FourierTransform::ScaledToFloats(in, scale, out, n);
}

// The band of `originalImage` into `result`, an image of its size that may be
// `originalImage` itself: every row is filled before the first is taken.
// False once stopped.
template <typename T>
bool BandInto(Range xRange, Range yRange, const SimpleImage<T>& originalImage, SimpleImage<T>& result,
              const BandSettings& settings, Qel::Common::QelThread* thread, double* transformSeconds,
              HalfSpectrum* workspace, const BandFactor* factor)
{
    if (thread)
        thread->InvokeMain(FtProcess::forward);
    const double gain = settings.gainPercent / 100.0;

    // With Reduce Artifact the lower half of the extension mirrors the upper
    // one: only the upper half is stored and transformed by rows.
    const Size imageSize = originalImage.PixelSize();
    const int w = imageSize.Width, h = imageSize.Height;
    const bool mirror = settings.reduceArtifact;
    const Size spectrumSize = SpectrumSize(imageSize, settings);
    const Size stored{spectrumSize.Width, h};
    HalfSpectrum local;
    HalfSpectrum& data = workspace ? *workspace : local;
    if (data.PixelSize() != stored) {
        data = HalfSpectrum(); // the old buffer goes before the new one comes
        data = HalfSpectrum(stored);
    }
    std::optional<BandFactor> ownFactor;
    if (!factor || factor->SpectrumSize() != spectrumSize || (!factor->Hard() && !factor->Table())
        || (HasNotches(settings) && !factor->Notches()))
        factor = &ownFactor.emplace(spectrumSize, xRange, yRange, settings, true);

    const double norm = 1.0 / ((double)spectrumSize.Width * (double)spectrumSize.Height);
    Qel::SignalProcess::FilterSteps steps;
    steps.fill = [&](int y, double* row) {
        ToReals(&originalImage.At(0, y), row, w);
        if (mirror)
            std::reverse_copy(row, row + w, row + w);
    };
    const bool banded = gain != 1.0 && factor->HasGroups();
    if (const NotchTable* notches = factor->Notches())
        steps.scale = [&, notches, banded](int x0, int count, std::complex<double>* block) {
            if (banded)
                ScaleColumns(*factor, x0, count, block);
            ScaleByNotches(*notches, x0, count, block);
        };
    else if (banded)
        steps.scale = [&](int x0, int count, std::complex<double>* block) { ScaleColumns(*factor, x0, count, block); };
    steps.halfway = [&] {
        if (thread)
            thread->InvokeMain(FtProcess::inverse);
    };
    steps.take = [&](int y, const double* row) { FromReals(row, norm, &result.At(0, y), w); };

    // Besides the transform's own checks, a stop is seen before and after it.
    auto stopped = [&] { return thread && thread->IsStopRequested(); };
    if (stopped())
        return false;
    FourierTransform transform(thread);
    const auto start = std::chrono::steady_clock::now();
    const bool done = transform.Filter2D(data, mirror, steps);
    if (transformSeconds)
        *transformSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return done && !stopped();
}

} // namespace

std::optional<SimpleImage8> LimitBand(Range xRange, Range yRange, const SimpleImage8& originalImage,
                                      const BandSettings& settings, Qel::Common::QelThread* thread,
                                      double* transformSeconds, HalfSpectrum* workspace, const BandFactor* factor)
{
    // Every row is written by `take` before a completed transform returns,
    // first touched there on the pool's threads; a stopped one drops it.
    SimpleImage8 result(originalImage.PixelSize(), Qel::Image::uninitialised);
    if (!BandInto(xRange, yRange, originalImage, result, settings, thread, transformSeconds, workspace, factor))
        return std::nullopt;
    return result;
}

std::optional<SimpleImage<float>> LimitBand(Range xRange, Range yRange, SimpleImage<float> image,
                                            const BandSettings& settings, Qel::Common::QelThread* thread,
                                            double* transformSeconds, HalfSpectrum* workspace, const BandFactor* factor)
{
    if (!BandInto(xRange, yRange, image, image, settings, thread, transformSeconds, workspace, factor))
        return std::nullopt;
    return image;
}

} // namespace Qel::Application
