#include "FourierTransform.h"

#include "common/Cells.h"
#include "common/Parallel.h"
#include "common/QelException.h"
#include "common/QelThread.h"

#include <fftw3.h>
#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

namespace Qel::SignalProcess {

using Qel::Common::ParallelChunks;
using Qel::Common::ParallelRows;
using Qel::Common::ParallelWorkers;
using Qel::Common::UsableCores;
using Complex = std::complex<double>;

namespace {

// Rows a row-pass chunk holds and columns a column-pass block holds. A block
// of columns is copied into a small buffer, transformed there and copied back,
// so that the column transforms run on cache-resident, contiguous data. Eight
// columns (128-byte rows in the block) copy at a large stride much faster than
// four, while a block of 4096 or 8192 rows in and out still fits the cache:
// on 2 and 15 cores at 4096 x 4096 and 8192 x 8192, 8 was within a few
// percent of the fastest of 2 to 32 everywhere, and blocks laid out column by
// column, or transformed straight back into the image, were slower.
constexpr int kRowsPerChunk = 8;
constexpr int kColumnsPerBlock = 8;

struct FftwFree {
    void operator()(void* p) const { fftw_free(p); }
};
template <typename T> using FftwBuffer = std::unique_ptr<T[], FftwFree>;

template <typename T> FftwBuffer<T> AllocateFftw(std::size_t count)
{
    void* p = fftw_malloc(std::max<std::size_t>(1, count) * sizeof(T));
    if (!p)
        throw std::bad_alloc();
    return FftwBuffer<T>(static_cast<T*>(p));
}

// FFTW ends the process when one of its own allocations fails: planner
// tables, twiddle factors, and the buffers some solvers take at every
// execution. So before FFTW may allocate, room for what it may take is mapped
// and unmapped again, and a shortage becomes std::bad_alloc instead. The mapping
// is left untouched: what refuses it (RLIMIT_AS, RLIMIT_DATA, strict
// overcommit) is what would refuse FFTW, while touching it would only push a
// cgroup towards its OOM killer.
void EnsureRoom(std::size_t bytes)
{
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    munmap(p, bytes);
}

// Planning one batched transform of length n peaks at about 15 bytes per
// element in up to 250 live allocations, and the planner's first use at
// 1,700 allocations. When glibc has no arena left for the thread, each
// allocation takes a page of its own; so four times the bytes and a page for
// each allocation.
std::size_t PlanningRoom(int n, bool firstUse) { return (firstUse ? (8u << 20) : (1u << 20)) + Cells(64, n); }

// What FFTW may take while the executions of one pass run, `workers` at a
// time. The plans below take nothing at power-of-two lengths (all of them
// from 1 to 2^18 were tried). At other lengths some solvers buffer: up to
// about 80 bytes per element in up to 80 allocations an execution.
void EnsureExecutionRoom(int workers, int n)
{
    if (n > 0 && (n & (n - 1)) == 0)
        return;
    EnsureRoom(Cells(workers, (512u << 10) + Cells(128, n)));
}

// FFTW's planner is not thread-safe; every plan is made under this lock and
// kept for the life of the process, one per shape.
enum class PlanKind { RealToComplex, ComplexToReal, Complex };

struct PlanKey {
    PlanKind kind;
    int n;
    int howmany;
    int stride; // between the elements of one transform, in elements of the input
    int dist; // between transforms, in elements of the input
    int sign;
    auto operator<=>(const PlanKey&) const = default;
};

struct PlanDeleter {
    void operator()(fftw_plan p) const { fftw_destroy_plan(p); }
};
using Plan = std::unique_ptr<std::remove_pointer_t<fftw_plan>, PlanDeleter>;

class PlanCache {
public:
    fftw_plan Get(const PlanKey& key)
    {
        std::lock_guard lock(FourierTransform::PlannerLock());
        auto it = plans_.find(key);
        if (it != plans_.end())
            return it->second.get();
        Plan plan(Make(key, FFTW_ESTIMATE | FFTW_NO_BUFFERING, plans_.empty()));
        if (!plan) // some lengths with a large prime factor need a buffering solver
            plan.reset(Make(key, FFTW_ESTIMATE, false));
        if (!plan)
            throw Qel::Common::QelException("The Fourier transform library could not plan a transform of length "
                                            + std::to_string(key.n) + ".");
        return plans_.emplace(key, std::move(plan)).first->second.get();
    }

private:
    // Plans are made on scratch buffers of the same layout and alignment as
    // the data they will run on (the rows of a HalfSpectrum are aligned like
    // a fresh fftw_malloc block).
    //
    // Estimated plans of these batched one-dimensional shapes run within a
    // few percent of measured ones, plan in microseconds and choose the same
    // algorithm on every run, so results do not depend on timing. Without
    // buffering solvers, and with all but the forward real transform out of
    // place, their executions allocate nothing at power-of-two lengths.
    static fftw_plan Make(const PlanKey& k, unsigned flags, bool firstUse)
    {
        // In elements of the input; complex-sized elements also cover the
        // reals of a real-input plan.
        const std::size_t span = Cells(k.dist, k.howmany) + Cells(k.stride, k.n);
        auto buffer = AllocateFftw<Complex>(span);
        auto output = k.kind == PlanKind::RealToComplex ? FftwBuffer<Complex>() : AllocateFftw<Complex>(span);
        EnsureRoom(PlanningRoom(k.n, firstUse));
        auto* c = reinterpret_cast<fftw_complex*>(buffer.get());
        auto* r = reinterpret_cast<double*>(buffer.get());
        switch (k.kind) {
        case PlanKind::RealToComplex:
            // In place: dist counts reals, the complex output has half of it.
            return fftw_plan_many_dft_r2c(1, &k.n, k.howmany, r, nullptr, 1, k.dist, c, nullptr, 1, k.dist / 2, flags);
        case PlanKind::ComplexToReal:
            // Out of place, into rows laid out as the input's: dist counts
            // complex values, the real output has twice it. In place, FFTW
            // buffers each row of some lengths at every execution.
            return fftw_plan_many_dft_c2r(1, &k.n, k.howmany, c, nullptr, 1, k.dist,
                                          reinterpret_cast<double*>(output.get()), nullptr, 1, 2 * k.dist, flags);
        case PlanKind::Complex: // out of place: in place, some lengths buffer at every execution
            return fftw_plan_many_dft(1, &k.n, k.howmany, c, nullptr, k.stride, k.dist,
                                      reinterpret_cast<fftw_complex*>(output.get()), nullptr, k.stride, k.dist, k.sign,
                                      flags);
        }
        return nullptr;
    }

    std::map<PlanKey, Plan> plans_;
};

PlanCache& Plans()
{
    static PlanCache cache;
    return cache;
}

int ColumnBlocks(int columns) { return (columns + kColumnsPerBlock - 1) / kColumnsPerBlock; }

// The columns of block `block` of a pass over `columns` columns.
struct BlockColumns {
    int first;
    int count;
};

BlockColumns ColumnsOf(int block, int columns)
{
    const int first = block * kColumnsPerBlock;
    return {first, std::min(kColumnsPerBlock, columns - first)};
}

// The scratch rows that `worker` reads into and transforms into: pairs, in
// then out, one pair a worker.
struct ScratchPair {
    Complex* in;
    Complex* out;
};

ScratchPair ScratchOf(const std::vector<FftwBuffer<Complex>>& scratch, int worker)
{
    return {scratch[Cells(2, worker)].get(), scratch[Cells(2, worker) + 1].get()};
}

// The plans of a row pass over `rows` rows: one for the full chunks and one
// for a shorter last chunk.
struct RowPlans {
    fftw_plan full;
    fftw_plan last;
    int fullRows;
    fftw_plan For(int count) const { return count == fullRows ? full : last; }
};

RowPlans MakeRowPlans(PlanKind kind, int n, int rows, int dist)
{
    const int fullRows = std::min(kRowsPerChunk, rows);
    const int rest = rows % kRowsPerChunk;
    const fftw_plan full = Plans().Get({kind, n, fullRows, 1, dist, 0});
    const fftw_plan last = rest && rows > kRowsPerChunk ? Plans().Get({kind, n, rest, 1, dist, 0}) : full;
    return {full, last, fullRows};
}

// Per worker, a block of columns in and a block out.
std::vector<FftwBuffer<Complex>> ColumnScratch(int workers, int n)
{
    std::vector<FftwBuffer<Complex>> scratch(Cells(2, workers));
    for (auto& s : scratch)
        s = AllocateFftw<Complex>(Cells(n, kColumnsPerBlock));
    return scratch;
}

// Copies `count` columns from c0 of rows 0..n-1, `pitch` apart, into a block
// of `count` values a row; row y is read from stored row rowOf(y). A full
// block's rows are copied at a fixed size, inline, and the rows a few ahead
// are asked for early: the hardware does not follow a stride of a whole row.
template <typename RowOf>
void CopyColumnsIn(const Complex* data, std::size_t pitch, int c0, int count, int n, Complex* block, RowOf rowOf)
{
    constexpr int kAhead = 8;
    if (count == kColumnsPerBlock) {
        for (int y = 0; y < n; ++y) {
            if (y + kAhead < n)
                __builtin_prefetch(data + Cells(rowOf(y + kAhead), pitch) + c0);
            std::memcpy(block + Cells(y, kColumnsPerBlock), data + Cells(rowOf(y), pitch) + c0,
                        sizeof(Complex) * kColumnsPerBlock);
        }
        return;
    }
    for (int y = 0; y < n; ++y)
        std::memcpy(block + Cells(y, count), data + Cells(rowOf(y), pitch) + c0, sizeof(Complex) * count);
}

void CopyColumnsOut(const Complex* block, int c0, int count, int rows, Complex* data, std::size_t pitch)
{
    if (count == kColumnsPerBlock) {
        for (int y = 0; y < rows; ++y)
            std::memcpy(data + Cells(y, pitch) + c0, block + Cells(y, kColumnsPerBlock),
                        sizeof(Complex) * kColumnsPerBlock);
        return;
    }
    for (int y = 0; y < rows; ++y)
        std::memcpy(data + Cells(y, pitch) + c0, block + Cells(y, count), sizeof(Complex) * count);
}

struct ColumnPlans {
    fftw_plan full, rest;
    fftw_plan For(int count) const { return count == kColumnsPerBlock ? full : rest; }
};

ColumnPlans MakeColumnPlans(int columns, int n, int sign)
{
    const int rest = columns % kColumnsPerBlock;
    return {Plans().Get({PlanKind::Complex, n, kColumnsPerBlock, kColumnsPerBlock, 1, sign}),
            rest ? Plans().Get({PlanKind::Complex, n, rest, rest, 1, sign}) : nullptr};
}

// Transforms `columns` adjacent columns of n values, `pitch` apart, in place.
bool ColumnPass(Complex* data, std::size_t pitch, int columns, int n, int sign, const std::function<bool(int)>& poll)
{
    const int blocks = ColumnBlocks(columns);
    const ColumnPlans plans = MakeColumnPlans(columns, n, sign);
    const int workers = ParallelWorkers(blocks);
    const auto scratch = ColumnScratch(workers, n);
    EnsureExecutionRoom(workers, n);
    return ParallelChunks(
        blocks,
        [&](int block, int worker) {
            const auto [in, out] = ScratchOf(scratch, worker);
            const auto [c0, b] = ColumnsOf(block, columns);
            CopyColumnsIn(data, pitch, c0, b, n, in, [](int y) { return y; });
            fftw_execute_dft(plans.For(b), reinterpret_cast<fftw_complex*>(in), reinterpret_cast<fftw_complex*>(out));
            CopyColumnsOut(out, c0, b, n, data, pitch);
        },
        poll);
}

int RowChunks(int rows) { return (rows + kRowsPerChunk - 1) / kRowsPerChunk; }

// Runs rowWork(firstRow, rowCount, worker) over all rows in chunks of
// kRowsPerChunk, after making sure FFTW has room to run transforms of length
// n on every worker.
bool RowPass(int rows, int n, const std::function<void(int, int, int)>& rowWork, const std::function<bool(int)>& poll)
{
    EnsureExecutionRoom(ParallelWorkers(RowChunks(rows)), n);
    return ParallelChunks(
        RowChunks(rows),
        [&](int chunk, int worker) {
            const int y0 = chunk * kRowsPerChunk;
            rowWork(y0, std::min(kRowsPerChunk, rows - y0), worker);
        },
        poll);
}

// Inverse real transforms of the first `rows` rows of `data` (M reals each),
// out of place into each worker's scratch (in place, FFTW buffers each row of
// some lengths at every execution); take(y, values) receives row y there.
bool InverseRowPass(HalfSpectrum& data, int rows, const std::function<void(int y, const double* values)>& take,
                    const std::function<bool(int)>& poll)
{
    const int M = data.PixelSize().Width;
    const std::size_t pitch = data.Pitch();
    const RowPlans plans = MakeRowPlans(PlanKind::ComplexToReal, M, rows, (int)pitch);
    std::vector<FftwBuffer<Complex>> scratch(static_cast<std::size_t>(ParallelWorkers(RowChunks(rows))));
    for (auto& s : scratch)
        s = AllocateFftw<Complex>(Cells(pitch, plans.fullRows));
    return RowPass(
        rows, M,
        [&](int y0, int count, int worker) {
            double* out = reinterpret_cast<double*>(scratch[static_cast<std::size_t>(worker)].get());
            fftw_execute_dft_c2r(plans.For(count), reinterpret_cast<fftw_complex*>(data.SpectrumRow(y0)), out);
            for (int y = y0; y < y0 + count; ++y)
                take(y, out + Cells(2, pitch, y - y0));
        },
        poll);
}

void CheckSides(Size size, const char* what)
{
    if (size.Width < 1 || size.Height < 1)
        throw Qel::Common::QelException(std::string(what) + ": the image is empty.");
}

// The complex values a row of the half spectrum of an image `width` wide
// takes: M/2 + 1, rounded up so that rows start on 64-byte boundaries, as
// every plan assumes.
std::size_t PitchFor(int width) { return (static_cast<std::size_t>(std::max(width, 0) / 2 + 1) + 3) / 4 * 4; }

} // namespace

// ---- HalfSpectrum

HalfSpectrum::HalfSpectrum(Size size) : size_(size)
{
    CheckSides(size, "HalfSpectrum");
    pitch_ = PitchFor(size.Width);
    data_ = static_cast<Complex*>(fftw_malloc(BytesFor(size)));
    if (!data_)
        throw std::bad_alloc();
}

std::size_t HalfSpectrum::BytesFor(Size size)
{
    return Cells(PitchFor(size.Width), std::max(size.Height, 0), sizeof(Complex));
}

HalfSpectrum::~HalfSpectrum() { fftw_free(data_); }

HalfSpectrum::HalfSpectrum(HalfSpectrum&& other) noexcept
    : size_(other.size_), pitch_(other.pitch_), data_(std::exchange(other.data_, nullptr))
{
}

HalfSpectrum& HalfSpectrum::operator=(HalfSpectrum&& other) noexcept
{
    if (this != &other) {
        fftw_free(data_);
        size_ = other.size_;
        pitch_ = other.pitch_;
        data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
}

// ---- FourierTransform

FourierTransform::FourierTransform(Qel::Common::QelThread* thread) : thread_(thread) { }

std::mutex& FourierTransform::PlannerLock()
{
    static std::mutex lock;
    return lock;
}

void FourierTransform::EnsureRoomToPlan(int n, bool firstUse) { EnsureRoom(PlanningRoom(n, firstUse)); }

void FourierTransform::EnsureRoomToRun(int workers, int n) { EnsureExecutionRoom(workers, n); }

std::function<bool(int)> TransformProgress::Pass(std::int32_t base, std::int32_t span, int chunks)
{
    return [this, base, span, chunks](int done) {
        if (!thread_)
            return true;
        if (thread_->IsStopRequested())
            return false;
        const auto count = (std::int32_t)(base + (std::int64_t)span * done / std::max(1, chunks));
        if (count > posted_ && (count - posted_ >= std::max(1, goal_ / 256) || count == goal_)) {
            posted_ = count;
            thread_->InvokeMain(count);
        }
        return true;
    };
}

std::int32_t FourierTransform::GetProgressGoalCount(Size size)
{
    // One count per row of the row pass and per column of the column pass.
    return (std::int32_t)std::clamp<std::int64_t>((std::int64_t)std::max(size.Width, 0) + std::max(size.Height, 0), 0,
                                                  INT32_MAX);
}

std::uint64_t FourierTransform::WorkingBytes(Size size)
{
    const std::uint64_t M = (std::uint64_t)std::max(size.Width, 1), N = (std::uint64_t)std::max(size.Height, 1);
    const std::uint64_t pitch = HalfSpectrum::BytesFor({size.Width, 1}) / sizeof(Complex);
    const std::uint64_t workers = (std::uint64_t)UsableCores();
    const std::uint64_t rowScratch = workers * pitch * kRowsPerChunk * sizeof(Complex);
    const std::uint64_t columnScratch = workers * 2 * N * kColumnsPerBlock * sizeof(Complex);
    const std::uint64_t plans = 256 * (M + N); // about 30 bytes an element for each of the eight shapes
    return rowScratch + columnScratch + plans + PlanningRoom((int)std::max(M, N), true);
}

std::uint32_t FourierTransform::RoundUpToNearest2Pow(int n)
{
    std::uint32_t p = 1;
    while ((std::int64_t)p < (std::int64_t)n && p < 0x80000000u)
        p <<= 1;
    return p;
}

bool FourierTransform::Fft2D(HalfSpectrum& image)
{
    const Size s = image.PixelSize();
    const int M = s.Width, N = s.Height;
    const std::size_t pitch = image.Pitch();
    TransformProgress progress(thread_, GetProgressGoalCount(s));

    // In place: a row holds 2 x pitch reals before and pitch complex values after.
    const RowPlans plans = MakeRowPlans(PlanKind::RealToComplex, M, N, (int)(2 * pitch));
    const bool rowsDone = RowPass(
        N, M,
        [&](int y0, int count, int) {
            double* in = image.RealRow(y0);
            fftw_execute_dft_r2c(plans.For(count), in, reinterpret_cast<fftw_complex*>(image.SpectrumRow(y0)));
        },
        progress.Pass(0, N, RowChunks(N)));
    if (!rowsDone)
        return false;
    const int columns = image.SpectrumWidth();
    return ColumnPass(image.SpectrumRow(0), pitch, columns, N, FFTW_FORWARD,
                      progress.Pass(N, M, ColumnBlocks(columns)));
}

bool FourierTransform::IFft2D(HalfSpectrum& spectrum)
{
    const Size s = spectrum.PixelSize();
    const int M = s.Width, N = s.Height;
    const std::size_t pitch = spectrum.Pitch();
    TransformProgress progress(thread_, GetProgressGoalCount(s));

    const int columns = spectrum.SpectrumWidth();
    if (!ColumnPass(spectrum.SpectrumRow(0), pitch, columns, N, FFTW_BACKWARD,
                    progress.Pass(0, M, ColumnBlocks(columns))))
        return false;

    const double scale = 1.0 / ((double)M * (double)N);
    return InverseRowPass(
        spectrum, N,
        [&](int y, const double* in) {
            double* row = spectrum.RealRow(y);
            for (int x = 0; x < M; ++x)
                row[x] = in[x] * scale;
        },
        progress.Pass(M, N, RowChunks(N)));
}

bool FourierTransform::Filter2D(HalfSpectrum& data, bool mirroredRows, const FilterSteps& steps)
{
    const Size stored = data.PixelSize();
    const int M = stored.Width, R = stored.Height, N = mirroredRows ? 2 * R : R;
    const std::size_t pitch = data.Pitch();
    const std::int32_t goal = GetProgressGoalCount({M, N});
    TransformProgress forward(thread_, goal), inverse(thread_, goal);

    // Forward rows, each filled by the worker that transforms it: the row is
    // in its cache, and the buffer's pages are first touched on every core.
    const RowPlans forwardRows = MakeRowPlans(PlanKind::RealToComplex, M, R, (int)(2 * pitch));
    if (!RowPass(
            R, M,
            [&](int y0, int count, int) {
                for (int y = y0; y < y0 + count; ++y)
                    steps.fill(y, data.RealRow(y));
                fftw_execute_dft_r2c(forwardRows.For(count), data.RealRow(y0),
                                     reinterpret_cast<fftw_complex*>(data.SpectrumRow(y0)));
            },
            forward.Pass(0, N, RowChunks(R))))
        return false;

    // Each block of columns goes forward, through `scale` and back while it
    // is in the cache. The first half of the blocks count as the forward
    // transform's columns, the second half as the inverse's.
    const int columns = data.SpectrumWidth();
    const int blocks = ColumnBlocks(columns);
    const int half = (blocks + 1) / 2;
    const ColumnPlans forwardColumns = MakeColumnPlans(columns, N, FFTW_FORWARD);
    const ColumnPlans inverseColumns = MakeColumnPlans(columns, N, FFTW_BACKWARD);
    const int workers = ParallelWorkers(blocks);
    const auto scratch = ColumnScratch(workers, N);
    EnsureExecutionRoom(workers, N);
    const auto forwardCounts = forward.Pass(N, M, half);
    const auto inverseCounts = inverse.Pass(0, M, std::max(1, blocks - half));
    bool turned = false;
    auto turn = [&] {
        if (!forwardCounts(half))
            return false;
        turned = true;
        if (steps.halfway)
            steps.halfway();
        return true;
    };
    Complex* const spectrum = data.SpectrumRow(0);
    const bool columnsDone = ParallelChunks(
        blocks,
        [&](int block, int worker) {
            const auto [in, out] = ScratchOf(scratch, worker);
            const auto [c0, b] = ColumnsOf(block, columns);
            CopyColumnsIn(spectrum, pitch, c0, b, N, in, [&](int y) { return y < R ? y : N - 1 - y; });
            fftw_execute_dft(forwardColumns.For(b), reinterpret_cast<fftw_complex*>(in),
                             reinterpret_cast<fftw_complex*>(out));
            if (steps.scale)
                steps.scale(c0, b, out);
            fftw_execute_dft(inverseColumns.For(b), reinterpret_cast<fftw_complex*>(out),
                             reinterpret_cast<fftw_complex*>(in));
            CopyColumnsOut(in, c0, b, R, spectrum, pitch);
        },
        [&](int done) {
            if (done < half)
                return forwardCounts(done);
            if (!turned && !turn())
                return false;
            return inverseCounts(done - half);
        });
    if (!columnsDone || (!turned && !turn()) || !inverseCounts(blocks - half))
        return false;

    // Inverse rows handed on from each worker's scratch.
    return InverseRowPass(data, R, steps.take, inverse.Pass(M, N, RowChunks(R)));
}

namespace {

// Complex transform of a whole M x N image: rows, then columns (forward), or
// columns, then rows (inverse, which also divides by M x N).
std::optional<SimpleImageC> ComplexTransform(Qel::Common::QelThread* thread, const SimpleImageC& input, int sign)
{
    const Size s = input.PixelSize();
    CheckSides(s, "Fourier transform");
    const int M = s.Width, N = s.Height;
    SimpleImageC out = input;
    Complex* data = out.Data().data();
    TransformProgress progress(thread, FourierTransform::GetProgressGoalCount(s));
    const int columnBlocks = ColumnBlocks(M);

    auto rows = [&](std::int32_t base, double scale) {
        // The image's own storage is not FFTW-aligned: plans for it are made
        // without alignment assumptions, by running each row through scratch.
        const fftw_plan plan = Plans().Get({PlanKind::Complex, M, 1, 1, M, sign});
        const int workers = ParallelWorkers(RowChunks(N));
        std::vector<FftwBuffer<Complex>> scratch(Cells(2, workers)); // a row in and out per worker
        for (auto& buf : scratch)
            buf = AllocateFftw<Complex>(static_cast<std::size_t>(M));
        EnsureExecutionRoom(workers, M);
        return ParallelChunks(
            RowChunks(N),
            [&](int chunk, int worker) {
                const auto [in, out] = ScratchOf(scratch, worker);
                for (int y = chunk * kRowsPerChunk; y < std::min(N, (chunk + 1) * kRowsPerChunk); ++y) {
                    Complex* row = data + Cells(y, M);
                    std::copy(row, row + M, in);
                    fftw_execute_dft(plan, reinterpret_cast<fftw_complex*>(in), reinterpret_cast<fftw_complex*>(out));
                    for (int x = 0; x < M; ++x)
                        row[x] = out[x] * scale;
                }
            },
            progress.Pass(base, N, RowChunks(N)));
    };
    if (sign == FFTW_FORWARD) {
        if (!rows(0, 1.0)
            || !ColumnPass(data, static_cast<std::size_t>(M), M, N, sign, progress.Pass(N, M, columnBlocks)))
            return std::nullopt;
    } else {
        if (!ColumnPass(data, static_cast<std::size_t>(M), M, N, sign, progress.Pass(0, M, columnBlocks))
            || !rows(M, 1.0 / ((double)M * (double)N)))
            return std::nullopt;
    }
    return out;
}

} // namespace

std::optional<SimpleImageC> FourierTransform::Fft2D(const SimpleImageC& image)
{
    return ComplexTransform(thread_, image, FFTW_FORWARD);
}

std::optional<SimpleImageC> FourierTransform::IFft2D(const SimpleImageC& spectrum)
{
    return ComplexTransform(thread_, spectrum, FFTW_BACKWARD);
}

// ---- conversions

void FourierTransform::ScaledToBytes(const double* in, double scale, std::uint8_t* out, int n)
{
    int x = 0;
#if defined(__SSE2__)
    // ToByte's steps two values at a time: max(v, 0) gives 0 for NaN (the
    // second operand) as ToByte does, and both clamps come before the
    // truncation, which is then exact.
    const __m128d s = _mm_set1_pd(scale), zero = _mm_setzero_pd(), top = _mm_set1_pd(255.0), half = _mm_set1_pd(0.5),
                  one = _mm_set1_pd(1.0);
    auto round2 = [&](const double* p) {
        const __m128d v = _mm_min_pd(_mm_max_pd(_mm_mul_pd(_mm_loadu_pd(p), s), zero), top);
        const __m128d t = _mm_cvtepi32_pd(_mm_cvttpd_epi32(v));
        const __m128d up = _mm_and_pd(_mm_cmpge_pd(_mm_sub_pd(v, t), half), one);
        return _mm_cvttpd_epi32(_mm_add_pd(t, up)); // two int32 in the low half
    };
    for (; x + 8 <= n; x += 8) {
        const __m128i a = _mm_unpacklo_epi64(round2(in + x), round2(in + x + 2));
        const __m128i b = _mm_unpacklo_epi64(round2(in + x + 4), round2(in + x + 6));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(_mm_packs_epi32(a, b), a));
    }
#endif
    for (; x < n; ++x)
        out[x] = ToByte(in[x] * scale);
}

void FourierTransform::BytesToReals(const std::uint8_t* in, double* out, int n)
{
    int x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; x + 8 <= n; x += 8) {
        const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + x)), zero);
        const __m128i lo = _mm_unpacklo_epi16(b, zero), hi = _mm_unpackhi_epi16(b, zero);
        _mm_storeu_pd(out + x, _mm_cvtepi32_pd(lo));
        _mm_storeu_pd(out + x + 2, _mm_cvtepi32_pd(_mm_unpackhi_epi64(lo, lo)));
        _mm_storeu_pd(out + x + 4, _mm_cvtepi32_pd(hi));
        _mm_storeu_pd(out + x + 6, _mm_cvtepi32_pd(_mm_unpackhi_epi64(hi, hi)));
    }
#endif
    for (; x < n; ++x)
        out[x] = in[x];
}

void FourierTransform::FloatsToReals(const float* in, double* out, int n)
{
    for (int x = 0; x < n; ++x)
        out[x] = in[x];
}

void FourierTransform::ScaledToFloats(const double* in, double scale, float* out, int n)
{
    for (int x = 0; x < n; ++x)
        out[x] = (float)(in[x] * scale);
}

SimpleImageC FourierTransform::ByteToComplex(const SimpleImage8& image)
{
    SimpleImageC out(image.PixelSize());
    std::transform(image.Data().begin(), image.Data().end(), out.Data().begin(),
                   [](std::uint8_t v) { return Complex((double)v, 0.0); });
    return out;
}

SimpleImage8 FourierTransform::ComplexToByte(const SimpleImageC& image)
{
    SimpleImage8 out(image.PixelSize(), Qel::Image::uninitialised); // every value written below
    std::transform(image.Data().begin(), image.Data().end(), out.Data().begin(),
                   [](const Complex& v) { return ToByte(v.real()); });
    return out;
}

SimpleImageC FourierTransform::ExtendByMirrorQuadrupleB(const SimpleImage8& image)
{
    const Size s = image.PixelSize();
    SimpleImageC out({2 * s.Width, 2 * s.Height});
    for (int y = 0; y < 2 * s.Height; ++y) {
        const int sy = y < s.Height ? y : 2 * s.Height - 1 - y;
        for (int x = 0; x < 2 * s.Width; ++x) {
            const int sx = x < s.Width ? x : 2 * s.Width - 1 - x;
            out.At(x, y) = Complex((double)image.At(sx, sy), 0.0);
        }
    }
    return out;
}

SimpleImage8 FourierTransform::ExtractFromMirrorQuadrupleB(const SimpleImageC& image)
{
    const Size s = image.PixelSize();
    SimpleImage8 out({s.Width / 2, s.Height / 2}, Qel::Image::uninitialised); // every value written below
    for (int y = 0; y < s.Height / 2; ++y)
        for (int x = 0; x < s.Width / 2; ++x)
            out.At(x, y) = ToByte(image.At(x, y).real());
    return out;
}

HalfSpectrum FourierTransform::ByteToReal(const SimpleImage8& image)
{
    HalfSpectrum out;
    ByteToReal(image, out);
    return out;
}

HalfSpectrum FourierTransform::ExtendByMirrorQuadrupleReal(const SimpleImage8& image)
{
    HalfSpectrum out;
    ExtendByMirrorQuadrupleReal(image, out);
    return out;
}

namespace {

void Reshape(HalfSpectrum& buffer, Size size)
{
    if (buffer.PixelSize() != size) {
        buffer = HalfSpectrum(); // the old buffer goes before the new one comes
        buffer = HalfSpectrum(size);
    }
}

} // namespace

void FourierTransform::ByteToReal(const SimpleImage8& image, HalfSpectrum& out)
{
    const Size s = image.PixelSize();
    Reshape(out, s);
    ParallelRows(s.Height, [&](int y) {
        const std::uint8_t* src = &image.At(0, y);
        double* dst = out.RealRow(y);
        for (int x = 0; x < s.Width; ++x)
            dst[x] = src[x];
    });
}

void FourierTransform::FloatToReal(const Qel::Image::SimpleImage<float>& image, HalfSpectrum& out)
{
    const Size s = image.PixelSize();
    Reshape(out, s);
    ParallelRows(s.Height, [&](int y) { FloatsToReals(&image.At(0, y), out.RealRow(y), s.Width); });
}

void FourierTransform::ExtendByMirrorQuadrupleReal(const SimpleImage8& image, HalfSpectrum& out)
{
    const Size s = image.PixelSize();
    const int w = s.Width, h = s.Height;
    Reshape(out, {2 * w, 2 * h});
    ParallelRows(2 * h, [&](int y) {
        const std::uint8_t* src = &image.At(0, y < h ? y : 2 * h - 1 - y);
        double* dst = out.RealRow(y);
        for (int x = 0; x < w; ++x) {
            dst[x] = src[x];
            dst[2 * w - 1 - x] = src[x];
        }
    });
}

SimpleImage8 FourierTransform::RealToByte(const HalfSpectrum& image)
{
    const Size s = image.PixelSize();
    SimpleImage8 out(s, Qel::Image::uninitialised); // every row written below, on the pool's threads
    ParallelRows(s.Height, [&](int y) {
        const double* src = image.RealRow(y);
        std::uint8_t* dst = &out.At(0, y);
        for (int x = 0; x < s.Width; ++x)
            dst[x] = ToByte(src[x]);
    });
    return out;
}

SimpleImage8 FourierTransform::ExtractFromMirrorQuadrupleReal(const HalfSpectrum& image)
{
    const Size s = image.PixelSize();
    SimpleImage8 out({s.Width / 2, s.Height / 2}, Qel::Image::uninitialised); // every row written below
    ParallelRows(s.Height / 2, [&](int y) {
        const double* src = image.RealRow(y);
        std::uint8_t* dst = &out.At(0, y);
        for (int x = 0; x < s.Width / 2; ++x)
            dst[x] = ToByte(src[x]);
    });
    return out;
}

} // namespace Qel::SignalProcess
