#include "Spectrum.h"

#include "ScreenLevels.h"

#include <QPainter>

#include "band/BandFactor.h"
#include "common/Cells.h"
#include "common/Parallel.h"
#include "common/QelException.h"
#include "common/QelThread.h"
#include "imaging_signal/FourierTransform.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace Qel::View {

using Qel::Application::BandSettings;
using Qel::Application::MirrorGroup;
using Qel::Common::ParallelRows;
using Qel::Common::Range;
using Qel::Image::DeepImage;
using Qel::Image::SimpleImage;
using Qel::Image::SimpleImage8;
using Qel::Image::Size;
using Qel::SignalProcess::FourierTransform;

namespace {

using ComplexF = std::complex<float>;

// The cell coordinate of position p.
int CoordinateOf(int p, int n) { return (p + n - n / 2) % n; }

// The sample orders of a real transform whose spectrum gives the cosine
// transform of the samples in their own order (Makhoul): the even samples
// rising, then the odd ones falling.
int CosineOrder(int j, int n) { return j < (n + 1) / 2 ? 2 * j : 2 * (n - 1 - j) + 1; }

// The sums of a transform's magnitudes over the spectrum's cells, taken from
// the columns of the half spectrum as the column pass hands them on, a block
// of a few columns at a time.
//
// Without Reduce Artifact the image itself is transformed: column p of the
// half spectrum holds positions p, and on the twin's row M - p for the
// conjugates of the other half. With it, the image's samples reordered
// (Fill): the real transform V then gives the image's cosine transform
// C(k, l) = Re(a_k (b_l V(k, l) + conj(b_l) V(k, -l))) / 2, a_k =
// exp(-i pi k / 2w), b_l = exp(-i pi l / 2h), whose magnitudes are those of
// the mirror extension's transform: |F(k, l)| = 4 |C(k', l')|, k' = k or
// 2w - k (0 at k = w), l' likewise. A quarter of the work of transforming
// the extension.
//
// The sums are kept in fixed point, in units far below single precision's
// error (2^-61 of the largest sum a cell can reach, with samples of at most
// `peak` in size): integer sums are exact, so they do not depend on which
// worker took which block.
class CellSums {
public:
    CellSums(Size grid, bool reduceArtifact, int bin, int channels, int workers, double peak = 255.0)
        : w_(grid.Width), h_(grid.Height), M_(reduceArtifact ? 2 * w_ : w_), N_(reduceArtifact ? 2 * h_ : h_),
          bin_(bin), cw_(std::max(1, M_ / bin)), ch_(std::max(1, N_ / bin)), reduceArtifact_(reduceArtifact),
          scale_(std::ldexp(1.0, 61 - std::ilogb(peak * M_ * (double)N_ * (double)bin * (double)bin * channels))),
          columns_(Cells(workers, cw_)), scratch_(Cells(workers))
    {
        std::vector<int> rows(Cells(h_)), twins(Cells(h_));
        for (int q = 0; q < h_; ++q) {
            if (reduceArtifact) { // orders l and 2h - l
                rows[Cells(q)] = CellOf(q + h_, ch_);
                twins[Cells(q)] = q > 0 ? CellOf(h_ - q, ch_) : -1;
                rowTurn_.emplace_back((float)std::cos(M_PI * q / (2.0 * h_)), (float)-std::sin(M_PI * q / (2.0 * h_)));
            } else { // position q, and the conjugate's N - q
                rows[Cells(q)] = CellOf(CoordinateOf(q, N_), ch_);
                twins[Cells(q)] = CellOf(CoordinateOf((N_ - q) % N_, N_), ch_);
            }
        }
        for (int k = 0; reduceArtifact && k <= w_ / 2; ++k)
            columnTurn_.emplace_back((float)std::cos(M_PI * k / (2.0 * w_)), (float)-std::sin(M_PI * k / (2.0 * w_)));
        rows_ = SegmentsOf(rows);
        twinRows_ = SegmentsOf(twins);
    }

    int Width() const { return cw_; }
    int Height() const { return ch_; }

    // Row y of the image as it is transformed.
    template <typename T> void Fill(const SimpleImage<T>& image, int y, float* row) const
    {
        if (!reduceArtifact_) {
            const T* src = &image.At(0, y);
            for (int x = 0; x < w_; ++x)
                row[x] = src[x];
            return;
        }
        const T* src = &image.At(0, CosineOrder(y, h_));
        for (int x = 0; x < w_; ++x)
            row[x] = src[CosineOrder(x, w_)];
    }

    // A deeper source's rows, read in the grid's columns of ColumnOrder().
    void Fill(const ScreenRows& rows, int y, float* row) const
    {
        rows.Row(reduceArtifact_ ? CosineOrder(y, h_) : y, row);
    }

    // The grid's columns in the order a row is transformed.
    std::vector<int> ColumnOrder() const
    {
        std::vector<int> order(Cells(w_));
        for (int x = 0; x < w_; ++x)
            order[Cells(x)] = reduceArtifact_ ? CosineOrder(x, w_) : x;
        return order;
    }

    // Adds the magnitudes of columns x0 .. x0 + columns - 1 of a transform,
    // N rows of `columns` values, to their cells.
    void Take(int x0, int columns, const ComplexF* block, int worker);

    // The sum of each cell, row by row, over the channels and positions.
    std::vector<double> Sums() const;

private:
    // Rows q0 .. q1 - 1 of the transform, all shown in cell row `cell`.
    struct Segment {
        int q0, q1, cell;
    };
    // Columns j0 .. j1 - 1 of a block, all shown in cell column `cell`.
    struct Run {
        int j0, j1, cell;
    };
    // Where one source of a block's values (a magnitude at each column and
    // row) is shown: its rows by `rows`, its columns by `runs`.
    struct Lane {
        int source;
        const std::vector<Segment>* rows;
        std::vector<Run> runs;
    };
    struct Scratch {
        std::vector<Lane> lanes;
        std::vector<float> values; // by source, row and column of a group
        std::vector<double> sums; // by run and cell row
    };
    static constexpr int kGroup = 4; // the columns whose values are made together

    int CellOf(int coordinate, int cells) const { return coordinate / bin_ < cells ? coordinate / bin_ : -1; }

    static std::vector<Segment> SegmentsOf(const std::vector<int>& cells)
    {
        std::vector<Segment> segments;
        for (int q = 0; q < (int)cells.size(); ++q) {
            const int cell = cells[Cells(q)];
            if (cell < 0)
                continue;
            if (!segments.empty() && segments.back().cell == cell && segments.back().q1 == q)
                ++segments.back().q1;
            else
                segments.push_back({q, q + 1, cell});
        }
        return segments;
    }

    // Appends column j's cell (none below 0) to `runs`, joining the last run.
    static void AddRun(std::vector<Run>& runs, int j, int cell)
    {
        if (cell < 0)
            return;
        if (!runs.empty() && runs.back().cell == cell && runs.back().j1 == j)
            ++runs.back().j1;
        else
            runs.push_back({j, j + 1, cell});
    }

    void MakeLanes(int x0, int columns, std::vector<Lane>& lanes) const;
    void MakeValues(int x0, int j0, int columns, const ComplexF* block, float* first, float* second) const;

    int w_, h_, M_, N_, bin_, cw_, ch_;
    bool reduceArtifact_;
    double scale_; // fixed-point steps a magnitude of 1 is
    std::vector<ComplexF> rowTurn_, columnTurn_; // b_l and a_k
    std::vector<Segment> rows_, twinRows_;
    // Per worker, its sums of each cell column, made when first added to.
    std::vector<std::vector<std::int64_t>> columns_;
    std::vector<Scratch> scratch_;
};

void CellSums::MakeLanes(int x0, int columns, std::vector<Lane>& lanes) const
{
    lanes.resize(reduceArtifact_ ? 4 : 2);
    for (Lane& lane : lanes)
        lane.runs.clear();
    if (!reduceArtifact_) {
        // Positions p, and on the twin's row the conjugates' M - p.
        for (int j = 0; j < columns; ++j) {
            const int p = x0 + j;
            AddRun(lanes[0].runs, j, CellOf(CoordinateOf(p, M_), cw_));
            if (p > 0 && M_ - p > M_ / 2)
                AddRun(lanes[1].runs, j, CellOf(CoordinateOf(M_ - p, M_), cw_));
        }
        lanes[0].source = lanes[1].source = 0;
        lanes[0].rows = &rows_;
        lanes[1].rows = &twinRows_;
        return;
    }
    // Source 0: C at k = x0 + j, shown at orders k and 2w - k; source 1: C at
    // w - k, from the conjugates, shown at orders 2w - k and k. Each at its
    // row's orders l and 2h - l.
    for (int j = 0; j < columns; ++j)
        AddRun(lanes[0].runs, j, CellOf(x0 + j + w_, cw_));
    for (int j = 0; j < columns; ++j)
        if (x0 + j > 0)
            AddRun(lanes[0].runs, j, CellOf(w_ - x0 - j, cw_));
    for (int j = 0; j < columns; ++j)
        if (x0 + j > 0 && x0 + j < w_ - x0 - j)
            AddRun(lanes[2].runs, j, CellOf(2 * w_ - x0 - j, cw_));
    for (int j = 0; j < columns; ++j)
        if (x0 + j > 0 && x0 + j < w_ - x0 - j)
            AddRun(lanes[2].runs, j, CellOf(x0 + j, cw_));
    lanes[1].runs = lanes[0].runs;
    lanes[3].runs = lanes[2].runs;
    for (int i = 0; i < 4; ++i) {
        lanes[Cells(i)].source = i / 2;
        lanes[Cells(i)].rows = i % 2 ? &twinRows_ : &rows_;
    }
}

// The magnitudes of the group of columns j0 .. j0 + kGroup - 1 of a block,
// row by row: of the transform, or the two of the cosine transform (0
// beyond the block).
void CellSums::MakeValues(int x0, int j0, int columns, const ComplexF* block, float* first, float* second) const
{
    const int width = std::min(kGroup, columns - j0);
    float keep[kGroup];
    for (int jj = 0; jj < kGroup; ++jj)
        keep[jj] = jj < width ? 1.0f : 0.0f;
    for (int q = 0; q < h_; ++q) {
        const ComplexF* z = block + Cells(q, columns) + j0;
        float* v = first + Cells(q, kGroup);
        if (reduceArtifact_) {
            const ComplexF* zm = block + Cells((h_ - q) % h_, columns) + j0;
            const float br = rowTurn_[Cells(q)].real(), bi = rowTurn_[Cells(q)].imag();
            const ComplexF* a = &columnTurn_[Cells(x0 + j0)];
            float* u = second + Cells(q, kGroup);
            for (int jj = 0; jj < kGroup; ++jj) {
                // t = b z + conj(b) zm, P = a t: C = Re P / 2 at column k, -Im P / 2 at w - k.
                const int j = std::min(jj, width - 1);
                const float tr = br * (z[j].real() + zm[j].real()) - bi * (z[j].imag() - zm[j].imag());
                const float ti = br * (z[j].imag() + zm[j].imag()) + bi * (z[j].real() - zm[j].real());
                v[jj] = keep[jj] * 2.0f * std::abs(a[j].real() * tr - a[j].imag() * ti);
                u[jj] = keep[jj] * 2.0f * std::abs(a[j].real() * ti + a[j].imag() * tr);
            }
        } else if (width == kGroup && columns == kGroup) { // adjacent values: taken several at a time
            for (int jj = 0; jj < kGroup; ++jj)
                v[jj] = std::sqrt(z[jj].real() * z[jj].real() + z[jj].imag() * z[jj].imag());
        } else {
            for (int jj = 0; jj < kGroup; ++jj) {
                const int j = std::min(jj, width - 1);
                v[jj] = keep[jj] * std::sqrt(z[j].real() * z[j].real() + z[j].imag() * z[j].imag());
            }
        }
    }
}

void CellSums::Take(int x0, int columns, const ComplexF* block, int worker)
{
    Scratch& s = scratch_[Cells(worker)];
    MakeLanes(x0, columns, s.lanes);
    std::size_t runs = 0;
    for (const Lane& lane : s.lanes)
        runs += lane.runs.size();
    s.sums.assign(Cells(runs, ch_), 0.0);
    s.values.resize(Cells(2, h_, kGroup));
    float* const first = s.values.data();
    float* const second = first + Cells(h_, kGroup);
    for (int j0 = 0; j0 < columns; j0 += kGroup) {
        MakeValues(x0, j0, columns, block, first, second);
        std::size_t firstRun = 0;
        for (const Lane& lane : s.lanes) {
            const float* values = lane.source == 0 ? first : second;
            for (const Segment& segment : *lane.rows) {
                // Two rows at a time, so that the adds do not wait on each other.
                float even[kGroup] = {}, odd[kGroup] = {};
                int q = segment.q0;
                for (; q + 1 < segment.q1; q += 2)
                    for (int jj = 0; jj < kGroup; ++jj) {
                        even[jj] += values[Cells(q, kGroup) + Cells(jj)];
                        odd[jj] += values[Cells(q + 1, kGroup) + Cells(jj)];
                    }
                if (q < segment.q1)
                    for (int jj = 0; jj < kGroup; ++jj)
                        even[jj] += values[Cells(q, kGroup) + Cells(jj)];
                for (std::size_t r = 0; r < lane.runs.size(); ++r) {
                    const Run& run = lane.runs[r];
                    double sum = 0.0;
                    for (int j = std::max(run.j0, j0); j < std::min(run.j1, j0 + kGroup); ++j)
                        sum += (double)even[j - j0] + (double)odd[j - j0];
                    s.sums[Cells(firstRun + r, ch_) + Cells(segment.cell)] += sum;
                }
            }
            firstRun += lane.runs.size();
        }
    }
    std::size_t r = 0;
    for (const Lane& lane : s.lanes)
        for (const Run& run : lane.runs) {
            std::vector<std::int64_t>& column = columns_[Cells(worker, cw_) + Cells(run.cell)];
            if (column.empty())
                column.assign(Cells(ch_), 0);
            const double* sums = &s.sums[Cells(r++, ch_)];
            for (int cv = 0; cv < ch_; ++cv)
                column[Cells(cv)] += (std::int64_t)(sums[cv] * scale_ + 0.5);
        }
}

std::vector<double> CellSums::Sums() const
{
    std::vector<double> sums(Cells(cw_, ch_));
    const int workers = (int)(columns_.size() / Cells(cw_));
    constexpr int kRows = 16; // a band of cell rows, whose sums stay in the cache
    ParallelRows((ch_ + kRows - 1) / kRows, [&](int band) {
        const int cv0 = band * kRows, cv1 = std::min(ch_, cv0 + kRows);
        std::vector<std::int64_t> total(Cells(cv1 - cv0));
        for (int cu = 0; cu < cw_; ++cu) {
            std::fill(total.begin(), total.end(), 0);
            for (int worker = 0; worker < workers; ++worker) {
                const std::vector<std::int64_t>& column = columns_[Cells(worker, cw_) + Cells(cu)];
                if (!column.empty())
                    for (int cv = cv0; cv < cv1; ++cv)
                        total[Cells(cv - cv0)] += column[Cells(cv)];
            }
            for (int cv = cv0; cv < cv1; ++cv)
                sums[Cells(cv, cw_) + Cells(cu)] = (double)total[Cells(cv - cv0)] / scale_;
        }
    });
    return sums;
}

template <typename T> struct FftwfFree {
    void operator()(T* p) const { fftwf_free(p); }
};
template <typename T> using FftwfBuffer = std::unique_ptr<T[], FftwfFree<T>>;

template <typename T> FftwfBuffer<T> AllocateFftwf(std::size_t count)
{
    void* p = fftwf_malloc(std::max<std::size_t>(1, count) * sizeof(T));
    if (!p)
        throw std::bad_alloc();
    return FftwfBuffer<T>(static_cast<T*>(p));
}

// Single-precision plans, made as FourierTransform makes its own: under the
// process's planner lock, estimated (the same algorithm on every run),
// without a buffering solver where FFTW has another, on buffers laid out and
// aligned as the data, and kept for the life of the process.
class PlansF {
public:
    // `howmany` real-to-complex transforms of n reals in place, `dist` reals apart.
    static fftwf_plan Rows(int n, int howmany, int dist) { return Get({true, n, howmany, dist}); }
    // `howmany` forward transforms of n complex values interleaved (value i of
    // transform t at i * howmany + t), out of place.
    static fftwf_plan Columns(int n, int howmany) { return Get({false, n, howmany, 1}); }

private:
    using Key = std::tuple<bool, int, int, int>;
    struct Destroy {
        void operator()(fftwf_plan p) const { fftwf_destroy_plan(p); }
    };

    static fftwf_plan Get(const Key& key)
    {
        static std::map<Key, std::unique_ptr<std::remove_pointer_t<fftwf_plan>, Destroy>> plans;
        std::lock_guard lock(FourierTransform::PlannerLock());
        if (const auto it = plans.find(key); it != plans.end())
            return it->second.get();
        auto [rows, n, howmany, dist] = key;
        const std::size_t span = rows ? Cells(dist, howmany) : Cells(n, howmany); // complex values
        const auto in = AllocateFftwf<fftwf_complex>(span), out = AllocateFftwf<fftwf_complex>(span);
        FourierTransform::EnsureRoomToPlan(n, plans.empty());
        auto make = [&](unsigned flags) {
            return rows ? fftwf_plan_many_dft_r2c(1, &n, howmany, reinterpret_cast<float*>(in.get()), nullptr, 1, dist,
                                                  in.get(), nullptr, 1, dist / 2, flags)
                        : fftwf_plan_many_dft(1, &n, howmany, in.get(), nullptr, howmany, 1, out.get(), nullptr,
                                              howmany, 1, FFTW_FORWARD, flags);
        };
        fftwf_plan plan = make(FFTW_ESTIMATE | FFTW_NO_BUFFERING);
        if (!plan) // some lengths with a large prime factor need a buffering solver
            plan = make(FFTW_ESTIMATE);
        if (!plan)
            throw Qel::Common::QelException("The Fourier transform library could not plan a transform of length "
                                            + std::to_string(n) + ".");
        return plans.emplace(key, plan).first->second.get();
    }
};

// The forward transforms of the channels in single precision, one after
// another in one buffer: each chunk of 8 rows filled by cells.Fill and
// transformed in place; then each stripe of 16 columns of the half spectrum
// (rows of 128 bytes, read a row apart) gathered into blocks of 4, each
// block transformed and handed to cells.Take. 4 x 16384 values in and out
// still fit a core's own cache, where blocks of 16 ran up to 3 times slower
// while other work loaded the shared cache. `channelOf(c)` gives channel c
// of `count`, each of `size`, when its turn comes (a SimpleImage8 or
// ScreenRows pointer, valid until the next call). Posts each
// transform's counts; false once stopped.
template <typename ChannelOf>
bool TransformInto(CellSums& cells, int count, Size size, ChannelOf channelOf, Qel::Common::QelThread* thread)
{
    using Qel::Common::ParallelChunks;
    using Qel::Common::ParallelWorkers;
    constexpr int kRows = 8, kStripe = 16, kBlock = 4;
    const int M = size.Width, N = size.Height, columns = M / 2 + 1;
    const std::size_t pitch = (Cells(columns) + 7) / 8 * 8; // rows on 64-byte boundaries, as the plans assume
    const auto data = AllocateFftwf<ComplexF>(Cells(pitch, N));
    auto row = [&](int y) { return data.get() + Cells(pitch, y); };

    const int chunks = (N + kRows - 1) / kRows, stripes = (columns + kStripe - 1) / kStripe;
    const int fullRows = std::min(kRows, N), lastRows = N - (chunks - 1) * kRows;
    const fftwf_plan rowsFull = PlansF::Rows(M, fullRows, (int)(2 * pitch));
    const fftwf_plan rowsLast = PlansF::Rows(M, lastRows, (int)(2 * pitch));
    const fftwf_plan blockFull = PlansF::Columns(N, kBlock);
    const fftwf_plan blockLast = PlansF::Columns(N, columns % kBlock ? columns % kBlock : kBlock);
    const int workers = ParallelWorkers(stripes);
    std::vector<FftwfBuffer<ComplexF>> scratch(Cells(2, workers)); // a stripe's blocks in, a block out
    for (int i = 0; i < workers; ++i) {
        scratch[Cells(2, i)] = AllocateFftwf<ComplexF>(Cells(N, kStripe));
        scratch[Cells(2, i) + 1] = AllocateFftwf<ComplexF>(Cells(N, kBlock));
    }
    FourierTransform::EnsureRoomToRun(ParallelWorkers(chunks), M);
    FourierTransform::EnsureRoomToRun(workers, N);

    for (int c = 0; c < count; ++c) {
        const auto* channel = channelOf(c);
        if (!channel || channel->PixelSize() != size)
            return false;
        Qel::SignalProcess::TransformProgress counts(thread, FourierTransform::GetProgressGoalCount(size));
        const bool rowsDone = ParallelChunks(
            chunks,
            [&](int chunk, int) {
                const int y0 = chunk * kRows, rows = std::min(kRows, N - y0);
                for (int y = y0; y < y0 + rows; ++y)
                    cells.Fill(*channel, y, reinterpret_cast<float*>(row(y)));
                auto* in = reinterpret_cast<fftwf_complex*>(row(y0));
                fftwf_execute_dft_r2c(rows == fullRows ? rowsFull : rowsLast, reinterpret_cast<float*>(in), in);
            },
            counts.Pass(0, N, chunks));
        if (!rowsDone)
            return false;
        const bool columnsDone = ParallelChunks(
            stripes,
            [&](int stripe, int worker) {
                ComplexF* in = scratch[Cells(2, worker)].get();
                ComplexF* out = scratch[Cells(2, worker) + 1].get();
                const int x0 = stripe * kStripe, width = std::min(kStripe, columns - x0);
                const int blocks = (width + kBlock - 1) / kBlock;
                auto countOf = [&](int b) { return std::min(kBlock, width - b * kBlock); };
                auto blockOf = [&](int b) { return in + Cells(b, kBlock, N); }; // N rows of its columns
                constexpr int kAhead = 8; // the hardware does not follow a stride of a whole row
                if (width == kStripe) // at a fixed size, inline
                    for (int y = 0; y < N; ++y) {
                        if (y + kAhead < N)
                            __builtin_prefetch(row(y + kAhead) + x0);
                        for (int b = 0; b < blocks; ++b)
                            std::memcpy(blockOf(b) + Cells(y, kBlock), row(y) + x0 + b * kBlock,
                                        sizeof(ComplexF) * kBlock);
                    }
                else
                    for (int y = 0; y < N; ++y)
                        for (int b = 0; b < blocks; ++b)
                            std::memcpy(blockOf(b) + Cells(y, countOf(b)), row(y) + x0 + b * kBlock,
                                        sizeof(ComplexF) * countOf(b));
                for (int b = 0; b < blocks; ++b) {
                    fftwf_execute_dft(countOf(b) == kBlock ? blockFull : blockLast,
                                      reinterpret_cast<fftwf_complex*>(blockOf(b)),
                                      reinterpret_cast<fftwf_complex*>(out));
                    cells.Take(x0 + b * kBlock, countOf(b), out, worker);
                }
            },
            counts.Pass(N, M, stripes));
        if (!columnsDone)
            return false;
    }
    return true;
}

} // namespace

namespace {

int BinFor(Size transform, int maxSide)
{
    int bin = 1;
    while (transform.Width / bin > std::max(1, maxSide) || transform.Height / bin > std::max(1, maxSide))
        bin *= 2;
    return bin;
}

// The spectrum picture of the channels' cell sums.
SpectrumView ViewOfSums(const CellSums& cells, Size grid, bool reduceArtifact, int bin, int count);

} // namespace

std::optional<SpectrumView> MakeSpectrum(const Qel::Application::IntensityImages& images, bool reduceArtifact,
                                         int maxSide, Qel::Common::QelThread* thread)
{
    const Qel::Application::ChannelImages channels = Qel::Application::ChannelsOf(images);
    const int count = channels.count;
    if (count == 0)
        return std::nullopt;
    const Size grid = channels.at[0]->PixelSize();
    const int bin = BinFor(Qel::Application::SpectrumSize(grid, {.reduceArtifact = reduceArtifact}), maxSide);

    // The picture shows magnitudes only: single precision is transformed.
    CellSums cells(grid, reduceArtifact, bin, count, Qel::Common::ParallelThreads());
    if (!TransformInto(
            cells, count, grid, [&](int c) { return channels.at[c]; }, thread)
        || (thread && thread->IsStopRequested()))
        return std::nullopt;
    return ViewOfSums(cells, grid, reduceArtifact, bin, count);
}

std::optional<SpectrumView> MakeSpectrum(const DeepImage& source, bool reduceArtifact, int maxSide,
                                         Qel::Common::QelThread* thread)
{
    const int count = source.ColourPlanes();
    const Size grid = Qel::Application::IntensityGrid(source.size);
    if (count < 1 || grid.Width <= 0 || grid.Height <= 0)
        return std::nullopt;
    const int bin = BinFor(Qel::Application::SpectrumSize(grid, {.reduceArtifact = reduceArtifact}), maxSide);
    // The largest level sets the sums' fixed point; a blank sample takes its
    // channel's mean, which lies within.
    const ScreenSpan span = SpanOf(source);
    CellSums cells(grid, reduceArtifact, bin, count, Qel::Common::ParallelThreads(), span.peak);
    // Each row is filled straight from the plane: no grid image of a channel.
    const std::vector<int> order = cells.ColumnOrder();
    std::optional<ScreenRows> channel;
    const bool done = TransformInto(
        cells, count, grid,
        [&](int c) -> const ScreenRows* {
            channel.emplace(source, c, order, span.blanks[Cells(c)]);
            return channel->Valid() ? &*channel : nullptr;
        },
        thread);
    if (!done || (thread && thread->IsStopRequested()))
        return std::nullopt;
    return ViewOfSums(cells, grid, reduceArtifact, bin, count);
}

namespace {

SpectrumView ViewOfSums(const CellSums& cells, Size grid, bool reduceArtifact, int bin, int count)
{
    const int M = reduceArtifact ? 2 * grid.Width : grid.Width;
    const int N = reduceArtifact ? 2 * grid.Height : grid.Height;
    const int cw = cells.Width(), ch = cells.Height();
    const std::vector<double> sum = cells.Sums();

    SpectrumView view;
    view.transform = {M, N};
    view.reduceArtifact = reduceArtifact;
    view.bin = bin;
    std::vector<double> level(sum.size());
    const double perCell = (double)count * (double)bin * (double)bin;
    view.amplitude.resize(sum.size());
    const double waveOf = 2.0 / ((double)M * (double)N); // a real wave's energy is split between its twins
    ParallelRows(ch, [&](int cv) {
        for (std::size_t i = Cells(cv, cw); i < Cells(cv + 1, cw); ++i) {
            level[i] = std::log1p(sum[i] / perCell);
            view.amplitude[i] = (float)(sum[i] / perCell * waveOf);
        }
    });
    // Order 0 outweighs everything: the stretch leaves its cell out, and the
    // faintest hundredth of the cells too.
    const std::size_t centre = Cells(N / 2 / bin, cw) + M / 2 / bin;
    if (bin == 1)
        view.amplitude[centre] /= 2; // the mean brightness has no twin
    std::vector<double> rest;
    rest.reserve(level.size());
    for (std::size_t i = 0; i < level.size(); ++i)
        if (i != centre || level.size() == 1)
            rest.push_back(level[i]);
    const double high = *std::max_element(rest.begin(), rest.end());
    std::nth_element(rest.begin(), rest.begin() + (std::ptrdiff_t)(rest.size() / 100), rest.end());
    const double low = std::min(rest[rest.size() / 100], high);
    const double span = high > low ? high - low : 1.0;
    view.low = low;
    view.span = span;
    view.magnitude = QImage(cw, ch, QImage::Format_Grayscale8);
    if (view.magnitude.isNull())
        throw std::bad_alloc();
    uchar* const bits = view.magnitude.bits();
    const std::size_t stride = (std::size_t)view.magnitude.bytesPerLine();
    ParallelRows(ch, [&](int y) {
        uchar* line = bits + Cells(y) * stride;
        for (int x = 0; x < cw; ++x) {
            const double t = (level[Cells(y, cw) + x] - low) / span;
            line[x] = (uchar)std::lround(255.0 * std::clamp(t, 0.0, 1.0));
        }
    });
    return view;
}

} // namespace

std::vector<float> BandCoverage(Size transform, int bin, Range xRange, Range yRange, const BandSettings& settings)
{
    bin = std::max(1, bin);
    return BandCoverage(transform, bin, {0, 0},
                        {std::max(1, transform.Width / bin), std::max(1, transform.Height / bin)}, xRange, yRange,
                        settings);
}

std::vector<float> BandCoverage(Size transform, int bin, QPoint origin, QSize cells, Range xRange, Range yRange,
                                const BandSettings& settings)
{
    const int M = transform.Width, N = transform.Height;
    bin = std::max(1, bin);
    const int cw = cells.width(), ch = cells.height();
    const int u0 = origin.x() * bin, v0 = origin.y() * bin;
    std::vector<float> coverage(Cells(std::max(0, cw), std::max(0, ch)), 0.0f);
    const int halfM = M / 2;
    if (coverage.empty() || halfM == 0 || N / 2 == 0)
        return coverage; // no mirror groups: the band holds nothing
    const Qel::Application::BandFactor factor(transform, xRange, yRange, settings);
    if (!factor.Hard()) {
        // A soft edge changes slowly: a few positions a side stand for a cell.
        const int step = std::max(1, bin / 4);
        ParallelRows(ch, [&](int cv) {
            for (int cu = 0; cu < cw; ++cu) {
                double sum = 0.0;
                int count = 0;
                const int v1 = std::min(N, v0 + cv * bin + bin), u1 = std::min(M, u0 + cu * bin + bin);
                for (int v = v0 + cv * bin + step / 2; v < v1; v += step)
                    for (int u = u0 + cu * bin + step / 2; u < u1; u += step, ++count) {
                        const int gx = MirrorGroup(PositionOf(u, M), M), gy = MirrorGroup(PositionOf(v, N), N);
                        sum += gx >= 0 && gy >= 0 ? factor.Share(gx, gy) : 0.0;
                    }
                coverage[Cells(cv, cw) + cu] = count > 0 ? (float)(sum / count) : 0.0f;
            }
        });
        return coverage;
    }
    const int uEnd = std::min(M, u0 + cw * bin);
    ParallelRows(ch, [&](int cv) {
        std::vector<int> counts(static_cast<std::size_t>(cw), 0);
        for (int v = v0 + cv * bin; v < std::min(N, v0 + cv * bin + bin); ++v) {
            const int gy = MirrorGroup(PositionOf(v, N), N);
            if (gy < 0)
                continue;
            const auto [first, last] = factor.Runs().runs[static_cast<std::size_t>(gy)];
            if (first >= last)
                continue;
            // Groups first..last-1 are positions first..last-1 and M-last..M-1-first.
            const int runs[2][2] = {{first + halfM, last + halfM}, {halfM - last, halfM - first}};
            for (const auto& run : runs)
                for (int u = std::max(run[0], u0); u < std::min(run[1], uEnd);) {
                    const int cell = (u - u0) / bin;
                    const int end = std::min({run[1], uEnd, u0 + (cell + 1) * bin});
                    counts[static_cast<std::size_t>(cell)] += end - u;
                    u = end;
                }
        }
        const float share = 1.0f / ((float)bin * (float)bin);
        for (int x = 0; x < cw; ++x)
            coverage[Cells(cv, cw) + x] = (float)counts[static_cast<std::size_t>(x)] * share;
    });
    return coverage;
}

QImage SpectrumPicture(const SpectrumView& view, const std::vector<float>& coverage, bool drawEdge)
{
    const int w = view.magnitude.width(), h = view.magnitude.height();
    QImage out(w, h, QImage::Format_RGB32);
    if (out.isNull() || coverage.size() != Cells(w, h))
        return out;
    auto at = [&](int x, int y) { return coverage[Cells(y, w) + x] > 0.0f; };
    constexpr double kTint = 0.45; // of an orange that stands out on grey
    const int tint[3] = {255, 140, 0};
    for (int y = 0; y < h; ++y) {
        const uchar* grey = view.magnitude.constScanLine(y);
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const float share = coverage[Cells(y, w) + x];
            const int g = grey[x];
            if (share <= 0.0f) {
                line[x] = qRgb(g, g, g);
                continue;
            }
            const bool edge = drawEdge
                              && ((x > 0 && !at(x - 1, y)) || (x + 1 < w && !at(x + 1, y)) || (y > 0 && !at(x, y - 1))
                                  || (y + 1 < h && !at(x, y + 1)));
            if (edge) {
                line[x] = qRgb(255, 220, 0);
                continue;
            }
            const double a = kTint * share;
            line[x] = qRgb((int)std::lround(g + a * (tint[0] - g)), (int)std::lround(g + a * (tint[1] - g)),
                           (int)std::lround(g + a * (tint[2] - g)));
        }
    }
    return out;
}

QString DescribeOrders(const SpectrumView& view, QPointF cell, const BandSettings& settings)
{
    const int M = view.transform.Width, N = view.transform.Height;
    const double ux = std::floor((cell.x() + view.origin.x()) * view.bin);
    const double vy = std::floor((cell.y() + view.origin.y()) * view.bin);
    if (ux < 0 || vy < 0 || ux >= M || vy >= N || !HoldsCell(view, cell))
        return {};
    const int u = (int)ux, v = (int)vy;
    const int kx = u - M / 2, ky = v - N / 2;
    const int p = PositionOf(u, M), q = PositionOf(v, N);
    // The band compares the mirror group's radius in orders of one axis with
    // the limits scaled to that axis; the hint gives it in orders of the
    // source's longer side, the units the limits are typed in.
    const int gx = std::max(0, MirrorGroup(p, M)), gy = std::max(0, MirrorGroup(q, N));
    const double W = std::max(1, settings.sourceWidth), H = std::max(1, settings.sourceHeight);
    const double longSide = std::max(W, H);
    const double ax = gx * (longSide / W), ay = gy * (longSide / H);
    const double radius = settings.circle ? std::hypot(ax, ay) : std::max(ax, ay);
    // Orders count cycles across the transformed extent: the image, or its
    // mirror extension twice as wide and high.
    const double across = view.reduceArtifact ? 2.0 : 1.0;
    const double fx = kx / (across * W), fy = ky / (across * H);
    const double frequency = std::hypot(fx, fy);
    QString text = QStringLiteral("orders (x, y) = (%1, %2), radius %3").arg(kx).arg(ky).arg(radius, 0, 'f', 1);
    text += frequency > 0 ? QStringLiteral(", period %1 px").arg(1.0 / frequency, 0, 'f', 1)
                          : QStringLiteral(", the mean brightness");
    const std::size_t c = Cells(v / view.bin - view.origin.y(), view.magnitude.width())
                          + static_cast<std::size_t>(u / view.bin - view.origin.x());
    if (c < view.amplitude.size())
        text += QStringLiteral(", strength %1 grey levels").arg(view.amplitude[c], 0, 'f', 1);
    return text;
}

std::optional<QPointF> SnappedOrders(const SpectrumView& view, QPointF cell, int reach)
{
    const QImage& m = view.magnitude;
    const int cx = (int)std::floor(cell.x()), cy = (int)std::floor(cell.y());
    if (m.isNull() || cx < 0 || cy < 0 || cx >= m.width() || cy >= m.height())
        return std::nullopt;
    const int middleX = view.transform.Width / 2 / view.bin - view.origin.x();
    const int middleY = view.transform.Height / 2 / view.bin - view.origin.y();
    int best = -1, bestX = cx, bestY = cy;
    for (int y = std::max(0, cy - reach); y <= std::min(m.height() - 1, cy + reach); ++y)
        for (int x = std::max(0, cx - reach); x <= std::min(m.width() - 1, cx + reach); ++x) {
            if (std::abs(x - middleX) <= 1 && std::abs(y - middleY) <= 1)
                continue;
            const int v = m.constScanLine(y)[x];
            if (v > best) {
                best = v;
                bestX = x;
                bestY = y;
            }
        }
    return OrdersOfCell(view, QPointF(bestX + 0.5, bestY + 0.5)); // the middle order of the cell's bin x bin
}

QPointF OrdersOfCell(const SpectrumView& view, QPointF cell)
{
    return QPointF((cell.x() + view.origin.x()) * view.bin - view.transform.Width / 2 - 0.5,
                   (cell.y() + view.origin.y()) * view.bin - view.transform.Height / 2 - 0.5);
}

QPointF CellOfOrders(const SpectrumView& view, QPointF orders)
{
    return QPointF((orders.x() + view.transform.Width / 2 + 0.5) / view.bin - view.origin.x(),
                   (orders.y() + view.transform.Height / 2 + 0.5) / view.bin - view.origin.y());
}

bool HoldsCell(const SpectrumView& view, QPointF cell)
{
    return cell.x() >= 0 && cell.y() >= 0 && cell.x() < view.magnitude.width() && cell.y() < view.magnitude.height();
}

void DrawNotches(QImage& picture, const SpectrumView& view, const std::vector<Qel::Application::Notch>& notches)
{
    if (notches.empty() || picture.isNull())
        return;
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    for (const Qel::Application::Notch& n : notches) {
        QPen pen(QColor(0, 230, 255), 1.5, n.enabled ? Qt::SolidLine : Qt::DotLine);
        painter.setPen(pen);
        const double r = std::max(n.radius / view.bin, 1.5);
        for (const double sign : {1.0, -1.0}) {
            const QPointF centre = CellOfOrders(view, QPointF(sign * n.x, sign * n.y));
            painter.drawEllipse(centre, r, r);
        }
    }
}

void DrawLines(QImage& picture, const SpectrumView& view, const std::vector<Qel::Application::LineNotch>& lines)
{
    if (lines.empty() || picture.isNull())
        return;
    QPainter painter(&picture);
    const double halfM = view.transform.Width / 2, halfN = view.transform.Height / 2;
    for (const Qel::Application::LineNotch& l : lines) {
        painter.setPen(QPen(QColor(0, 230, 255), 1.0, l.enabled ? Qt::SolidLine : Qt::DotLine));
        const bool along = l.axis == Qel::Application::LineAxis::Horizontal;
        const double reach = along ? halfM : halfN, across = along ? halfN : halfM;
        const double from = std::min(l.from, reach), to = std::min(l.to, reach), width = std::min(l.halfWidth, across);
        for (const double sign : {1.0, -1.0}) {
            // From the outer edge of the first order covered to that of the last.
            const double a = sign > 0 ? from - 0.5 : -to - 0.5, b = sign > 0 ? to + 0.5 : -from + 0.5;
            const QPointF first = CellOfOrders(view, along ? QPointF(a, -width - 0.5) : QPointF(-width - 0.5, a));
            const QPointF last = CellOfOrders(view, along ? QPointF(b, width + 0.5) : QPointF(width + 0.5, b));
            painter.drawRect(QRectF(first, last));
        }
    }
}

} // namespace Qel::View
