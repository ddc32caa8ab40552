#pragma once

#include "SimpleImage.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace Qel::Common {
class QelThread;
}

namespace Qel::SignalProcess {

using Qel::Image::SimpleImage8;
using Qel::Image::SimpleImageC;
using Qel::Image::Size;

// A real M x N image stored for FFTW's in-place real-input transforms: rows
// of Pitch() complex values (at least M/2 + 1), so that the same buffer holds
// the M x N reals before a forward transform and the (M/2 + 1) x N half
// spectrum after it. Owns one FFTW-aligned buffer.
class HalfSpectrum {
public:
    // Sides must be at least 1; throws std::bad_alloc when memory runs out.
    explicit HalfSpectrum(Size size);
    HalfSpectrum() = default; // holds nothing
    ~HalfSpectrum();
    HalfSpectrum(HalfSpectrum&& other) noexcept;
    HalfSpectrum& operator=(HalfSpectrum&& other) noexcept;
    HalfSpectrum(const HalfSpectrum&) = delete;
    HalfSpectrum& operator=(const HalfSpectrum&) = delete;

    Size PixelSize() const { return size_; }
    int SpectrumWidth() const { return size_.Width / 2 + 1; }
    std::size_t Pitch() const { return pitch_; } // in complex values
    // Real sample (x, y) in the spatial domain.
    double* RealRow(int y) { return reinterpret_cast<double*>(data_) + Cells(2, pitch_, y); }
    const double* RealRow(int y) const { return reinterpret_cast<const double*>(data_) + Cells(2, pitch_, y); }
    // Coefficient (kx, ky), 0 <= kx <= M/2, in the frequency domain.
    std::complex<double>* SpectrumRow(int y) { return data_ + Cells(pitch_, y); }
    const std::complex<double>* SpectrumRow(int y) const { return data_ + Cells(pitch_, y); }

    // Bytes a buffer of this size needs.
    static std::size_t BytesFor(Size size);

private:
    Size size_;
    std::size_t pitch_ = 0;
    std::complex<double>* data_ = nullptr;
};

// Posts the counts of one transform through `thread` (which may be null):
// count = base + span * done / chunks for each pass, rising, at most about
// 256 posts a transform, the last one `goal` exactly.
class TransformProgress {
public:
    TransformProgress(Qel::Common::QelThread* thread, std::int32_t goal) : thread_(thread), goal_(goal) { }
    // The poll of a pass that covers [base, base + span) of the goal in
    // `chunks` steps; false once the thread's pass is stopped.
    std::function<bool(int)> Pass(std::int32_t base, std::int32_t span, int chunks);

private:
    Qel::Common::QelThread* thread_;
    std::int32_t goal_;
    std::int32_t posted_ = 0;
};

// Two-dimensional DFTs with progress counts and stop checks through the
// worker thread object they are bound to. Forward transforms are
// unnormalised; inverse transforms divide by M x N, so a pair gives the
// input back. The spectrum's low orders lie at the corners: position (x, y)
// holds orders x and y, and the mirror positions M-1-x, N-1-y hold the same
// orders for the band selection.
//
// While running, a transform posts rising int32 counts through the thread,
// the last equal to GetProgressGoalCount of its size, at most a few hundred a
// transform. Once the thread's pass is stopped, a transform gives none (or
// false) within a fraction of a second.
// What a band pass (FourierTransform::Filter2D) does besides the transforms.
// Each is called on the pool's threads, for different rows or columns at once.
struct FilterSteps {
    // Writes the M reals of stored row y before the forward transform.
    std::function<void(int y, double* row)> fill;
    // Changes the spectrum's columns x0 .. x0 + count - 1, given as a block
    // of N rows of `count` coefficients (row ky at block + ky * count). May
    // be empty.
    std::function<void(int x0, int count, std::complex<double>* block)> scale;
    // Called once on the calling thread between the forward transform's
    // counts and the inverse's. May be empty.
    std::function<void()> halfway;
    // Receives stored row y of the inverse, M reals, not yet divided by
    // M x N; every row has been filled before the first is taken.
    std::function<void(int y, const double* row)> take;
};

class FourierTransform {
public:
    // thread may be null: then nothing is posted and nothing stops the work.
    explicit FourierTransform(Qel::Common::QelThread* thread);

    [[nodiscard]] std::optional<SimpleImageC> Fft2D(const SimpleImageC& image);
    [[nodiscard]] std::optional<SimpleImageC> IFft2D(const SimpleImageC& spectrum);

    // Real-input transforms in place: reals to half spectrum and back.
    // Return false once stopped (the buffer's content is then undefined).
    [[nodiscard]] bool Fft2D(HalfSpectrum& image);
    [[nodiscard]] bool IFft2D(HalfSpectrum& spectrum);

    // Forward transform, steps.scale, inverse transform of an M x N real
    // image, as Fft2D, a change of the spectrum and IFft2D give it, in three
    // passes over memory. `data` holds the image's stored rows: all N, or
    // with mirroredRows only the top R = N / 2, row y >= R being row N-1-y.
    // Only the stored rows of the inverse are computed. Posts the counts of
    // both transforms of an M x N size; false once stopped.
    [[nodiscard]] bool Filter2D(HalfSpectrum& data, bool mirroredRows, const FilterSteps& steps);

    // For transforms made with FFTW elsewhere, in either precision: the lock
    // every plan of the process is made under (FFTW's planner is not
    // thread-safe), and the room FFTW may take to plan a transform of length
    // n (the first plan of its precision with firstUse) or to run `workers`
    // of them at once, mapped and unmapped first: FFTW ends the process when
    // an allocation of its own fails, these throw std::bad_alloc instead.
    static std::mutex& PlannerLock();
    static void EnsureRoomToPlan(int n, bool firstUse);
    static void EnsureRoomToRun(int workers, int n);

    // The last count of one transform of that size.
    static std::int32_t GetProgressGoalCount(Size size);
    // Bytes the transforms of that size need beyond the HalfSpectrum itself,
    // at most: the workers' scratch, FFTW's plans and the room FFTW may take
    // while it plans.
    static std::uint64_t WorkingBytes(Size size);
    // The least power of two not below n (1 for n <= 1).
    static std::uint32_t RoundUpToNearest2Pow(int n);

    // Nearest, halves away from zero, clamped to 0..255; NaN gives 0.
    static std::uint8_t ToByte(double v)
    {
        if (!(v > 0.0))
            return 0;
        if (v >= 255.0)
            return 255;
        // Below 256, v - t is exact: v + 0.5 would round 0.49999999999999994 up.
        const int t = (int)v;
        return (std::uint8_t)(t + (v - (double)t >= 0.5 ? 1 : 0));
    }

    // out[x] = ToByte(in[x] * scale) for 0 <= x < n, several values at a time.
    static void ScaledToBytes(const double* in, double scale, std::uint8_t* out, int n);
    // out[x] = in[x] for 0 <= x < n.
    static void BytesToReals(const std::uint8_t* in, double* out, int n);
    // The same for samples deeper than 8 bits, which are neither rounded nor
    // clipped: out[x] = in[x], and out[x] = in[x] * scale as a float.
    static void FloatsToReals(const float* in, double* out, int n);
    static void ScaledToFloats(const double* in, double scale, float* out, int n);

    // v becomes (v, 0).
    [[nodiscard]] static SimpleImageC ByteToComplex(const SimpleImage8& image);
    // Real part, rounded to nearest (halves away from zero), clamped to 0..255.
    [[nodiscard]] static SimpleImage8 ComplexToByte(const SimpleImageC& image);
    // 2w x 2h: the image top-left, mirrored to the right, below and diagonally.
    [[nodiscard]] static SimpleImageC ExtendByMirrorQuadrupleB(const SimpleImage8& image);
    // The top-left half in each direction, converted as ComplexToByte.
    [[nodiscard]] static SimpleImage8 ExtractFromMirrorQuadrupleB(const SimpleImageC& image);

    // The same conversions for the real-input path. The forms with `out`
    // reuse its buffer when it has the needed size, and replace it otherwise.
    [[nodiscard]] static HalfSpectrum ByteToReal(const SimpleImage8& image);
    [[nodiscard]] static HalfSpectrum ExtendByMirrorQuadrupleReal(const SimpleImage8& image);
    static void ByteToReal(const SimpleImage8& image, HalfSpectrum& out);
    // The same for floating-point samples, taken as they are.
    static void FloatToReal(const Qel::Image::SimpleImage<float>& image, HalfSpectrum& out);
    static void ExtendByMirrorQuadrupleReal(const SimpleImage8& image, HalfSpectrum& out);
    [[nodiscard]] static SimpleImage8 RealToByte(const HalfSpectrum& image);
    [[nodiscard]] static SimpleImage8 ExtractFromMirrorQuadrupleReal(const HalfSpectrum& image);

private:
    Qel::Common::QelThread* thread_;
};

} // namespace Qel::SignalProcess
