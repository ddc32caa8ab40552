/*
 * Builds a half spectrum of quantised log magnitudes at full resolution, then cuts from it the
 * cells a zoomed view needs and draws them with the band, notches and lines. SpectrumZoom drives
 * this with two workers. Show works out the wanted part and posts the fine spectrum first if there
 * is none; FineDelivered keeps that result and posts the part, and PartDelivered stores it and
 * calls changed_. Results carry the load count and the address of the whole spectrum they were
 * made for, so one that arrives after either has changed is dropped.
 */
#include "SpectrumDetail.h"

#include "ScreenLevels.h"

#include "band/BandFactor.h"
#include "band/HarmonicLimits.h"
#include "common/Cells.h"
#include "common/LatestWork.h"
#include "common/Parallel.h"
#include "common/QelThread.h"
#include "imaging_signal/FourierTransform.h"

#include <algorithm>
#include <any>
#include <cmath>
#include <new>
#include <vector>

namespace Qel::View {

using Qel::Application::BandSettings;
using Qel::Application::IntensityImages;
using Qel::Application::MirrorGroup;
using Qel::Application::Recipe;
using Qel::Common::LatestWork;
using Qel::Common::ParallelRows;
using Qel::Common::QelThread;
using Qel::Common::Range;
using Qel::Image::SimpleImage8;
using Qel::SignalProcess::FourierTransform;
using Qel::SignalProcess::HalfSpectrum;

namespace {

// expm1 of every stored level: the mean magnitude it stands for.
const std::vector<double>& MagnitudeOfLevel()
{
    // The table has an entry for every 16-bit level, so no stored value needs a range check. The
    // static is built on first use and only read afterwards, which lets parallel rows share it.
    static const std::vector<double> table = [] {
        std::vector<double> t(65536);
        for (std::size_t i = 0; i < t.size(); ++i)
            t[i] = std::expm1((double)i / FineSpectrum::kSteps);
        return t;
    }();
    return table;
}

// Rounds to the nearest step and clamps at the top level, so a huge magnitude saturates instead of
// wrapping. A mean of 1 gives 0.6931 * 2048 = 1419.6, stored as 1420, which MagnitudeOfLevel turns
// back into about 1.0004.
std::uint16_t LevelOf(double meanMagnitude)
{
    return (std::uint16_t)std::min(65535.0, std::round(std::log1p(meanMagnitude) * FineSpectrum::kSteps));
}

// The load and whole fields identify the request. The pointer is compared with whole_ on delivery
// and never dereferenced, so it need not keep the spectrum alive.
struct FineDone {
    std::uint64_t load;
    const SpectrumView* whole;
    std::shared_ptr<const FineSpectrum> fine; // null: it could not be made
};

struct PartDone {
    std::uint64_t load;
    const SpectrumView* whole;
    std::shared_ptr<const SpectrumView> part;
};

} // namespace

namespace {

// The fine spectrum of `count` channels, `fill(c, data)` putting channel c
// into data as it is transformed (false: it cannot).
template <typename Fill>
std::optional<FineSpectrum> FineOf(int count, const SpectrumView& whole, QelThread* thread, Fill fill)
{
    FineSpectrum fine;
    fine.transform = whole.transform;
    fine.reduceArtifact = whole.reduceArtifact;
    const int M = fine.transform.Width, N = fine.transform.Height;
    fine.columns = M / 2 + 1;
    fine.level.resize(Cells(fine.columns, N));
    // Several channels need a running sum of plain magnitudes. A single channel is quantised
    // straight from its transform, so it does without this buffer.
    std::vector<float> sum(count > 1 ? fine.level.size() : 0, 0.0f);

    HalfSpectrum data;
    FourierTransform transform(thread);
    for (int c = 0; c < count; ++c) {
        // The size check guards the loops below, which index data by the dimensions of
        // fine.transform.
        if (!fill(c, data) || data.PixelSize() != fine.transform)
            return std::nullopt;
        // A stop is also noticed between channels, so a sum that lacks some of them is never
        // returned.
        if (!transform.Fft2D(data) || (thread && thread->IsStopRequested()))
            return std::nullopt;
        const bool last = c == count - 1;
        ParallelRows(N, [&](int q) {
            const std::complex<double>* row = data.SpectrumRow(q);
            const std::size_t at = Cells(q, fine.columns);
            for (int p = 0; p < fine.columns; ++p) {
                const double magnitude = std::sqrt(std::norm(row[p]));
                if (count == 1) {
                    fine.level[at + p] = LevelOf(magnitude);
                    continue;
                }
                sum[at + p] += (float)magnitude;
                // Quantising waits for the last channel because the level is the log of the mean,
                // not the mean of logs: magnitudes 0, 0 and 30 are stored as log1p(10).
                if (last)
                    fine.level[at + p] = LevelOf(sum[at + p] / count);
            }
        });
    }
    // Taking over the whole spectrum's stretch gives equal mean magnitudes the same grey in both
    // pictures.
    fine.low = whole.low;
    fine.span = whole.span;
    return fine;
}

} // namespace

std::optional<FineSpectrum> MakeFineSpectrum(const IntensityImages& images, const SpectrumView& whole,
                                             QelThread* thread)
{
    const Qel::Application::ChannelImages channels = Qel::Application::ChannelsOf(images);
    if (channels.count == 0)
        return std::nullopt;
    return FineOf(channels.count, whole, thread, [&](int c, HalfSpectrum& data) {
        if (whole.reduceArtifact)
            FourierTransform::ExtendByMirrorQuadrupleReal(*channels.at[c], data);
        else
            FourierTransform::ByteToReal(*channels.at[c], data);
        return true;
    });
}

std::optional<FineSpectrum> MakeFineSpectrum(const Qel::Image::DeepImage& source, const SpectrumView& whole,
                                             QelThread* thread)
{
    return FineOf(source.ColourPlanes(), whole, thread, [&](int c, HalfSpectrum& data) {
        const ScreenRows rows(source, c);
        if (!rows.Valid())
            return false;
        // With Reduce Artifact the mirror-quadruple extension, as
        // ExtendByMirrorQuadrupleReal makes it of bytes.
        const int w = rows.PixelSize().Width, h = rows.PixelSize().Height, s = whole.reduceArtifact ? 2 : 1;
        // Allocates for the first channel; later ones of the same size reuse the buffer and
        // overwrite every sample.
        if (data.PixelSize() != Qel::Image::Size{s * w, s * h})
            data = HalfSpectrum({s * w, s * h});
        ParallelRows(s * h, [&](int y) {
            // One row buffer per worker thread, so rows filled in parallel don't share it and it
            // isn't allocated anew for each row.
            thread_local std::vector<float> from;
            from.resize(Cells(w));
            // Rows past the source run backwards and repeat the edge row: with h = 4, row 4 reads
            // 3 and row 7 reads 0. The columns below are mirrored in the same way.
            rows.Row(y < h ? y : 2 * h - 1 - y, from.data());
            double* to = data.RealRow(y);
            for (int x = 0; x < w; ++x)
                to[x] = from[Cells(x)];
            if (s == 2)
                for (int x = 0; x < w; ++x)
                    to[2 * w - 1 - x] = from[Cells(x)];
        });
        return true;
    });
}

SpectrumView SpectrumPart(const FineSpectrum& fine, int bin, QRect cells)
{
    const int M = fine.transform.Width, N = fine.transform.Height;
    bin = std::max(1, bin);
    // Positions left over at the end of an axis that don't fill a cell belong to none. An axis
    // shorter than bin still gets one cell, and for that case the loops below stop at N and M.
    cells &= QRect(0, 0, std::max(1, M / bin), std::max(1, N / bin));
    SpectrumView part;
    part.transform = fine.transform;
    part.reduceArtifact = fine.reduceArtifact;
    part.bin = bin;
    part.origin = cells.topLeft();
    part.low = fine.low;
    part.span = fine.span;
    const int cw = std::max(0, cells.width()), ch = std::max(0, cells.height());
    part.magnitude = QImage(cw, ch, QImage::Format_Grayscale8);
    // A request wholly outside the grid yields a part with its grid and stretch set but no cells.
    if (cw == 0 || ch == 0)
        return part;
    // QImage reports a failed allocation as a null image; throwing lets PostPart handle it like
    // any other lack of memory.
    if (part.magnitude.isNull())
        throw std::bad_alloc();
    part.amplitude.resize(Cells(cw, ch));
    const std::vector<double>& magnitudeOf = MagnitudeOfLevel();
    const double waveOf = 2.0 / ((double)M * (double)N); // a real wave's energy is split between its twins
    const double perCell = (double)bin * (double)bin;
    uchar* const grey = part.magnitude.bits(); // once, on this thread: scanLine may detach
    const qsizetype pitch = part.magnitude.bytesPerLine();
    ParallelRows(ch, [&](int y) {
        uchar* line = grey + y * pitch;
        const int cv = cells.top() + y;
        for (int x = 0; x < cw; ++x) {
            const int cu = cells.left() + x;
            double sum = 0.0;
            for (int v = cv * bin; v < std::min(N, cv * bin + bin); ++v) {
                const int q = PositionOf(v, N);
                const std::uint16_t* row = &fine.level[Cells(q, fine.columns)];
                // The twin of row q is N - q; the modulo keeps row 0 as its own twin instead of
                // reading past the last row.
                const std::uint16_t* mirror = &fine.level[Cells((N - q) % N, fine.columns)];
                for (int u = cu * bin; u < std::min(M, cu * bin + bin); ++u) {
                    const int p = PositionOf(u, M);
                    // Columns beyond M / 2 aren't stored, but a real signal's transform has |F(p,
                    // q)| = |F(M - p, N - q)|. With M = 8, column 6 is read from column 2 of the
                    // mirror row.
                    sum += magnitudeOf[p <= M / 2 ? row[p] : mirror[M - p]];
                }
            }
            const double mean = sum / perCell;
            // Averages magnitudes before taking the log again, so a spike keeps its weight among
            // weak neighbours in a larger cell.
            const double t = (std::log1p(mean) - fine.low) / fine.span;
            line[x] = (uchar)std::lround(255.0 * std::clamp(t, 0.0, 1.0));
            const bool centre = bin == 1 && cu == M / 2 && cv == N / 2; // the mean brightness has no twin
            part.amplitude[Cells(y, cw) + x] = (float)(mean * waveOf / (centre ? 2.0 : 1.0));
        }
    });
    return part;
}

std::optional<WantedPart> PartFor(const SpectrumView& whole, QRectF visible, double pixelsPerOrder)
{
    // Written as a negated comparison so that NaN is rejected too, along with zero and negative
    // scales.
    if (!(pixelsPerOrder > 0) || whole.bin <= 1 || visible.isEmpty())
        return std::nullopt;
    int bin = 1;
    // At 0.3 pixels an order and a whole bin of 8, the cells measure 0.3, 0.6, then 1.2 pixels, so
    // bin 4 is chosen. At 0.2 the loop reaches 8 and no part is wanted.
    while (bin < whole.bin && bin * pixelsPerOrder < 1.0)
        bin *= 2;
    if (bin >= whole.bin)
        return std::nullopt;
    const QRect grid(0, 0, std::max(1, whole.transform.Width / bin), std::max(1, whole.transform.Height / bin));
    auto cellsOf = [bin, &grid](QRectF positions) {
        const QPoint first((int)std::floor(positions.left() / bin), (int)std::floor(positions.top() / bin));
        // QRect's corners are inclusive, hence the - 1: positions 10 to 20 in bins of 4 give cells
        // 2 to 4, which hold positions 8 to 19.
        const QPoint last((int)std::ceil(positions.right() / bin) - 1, (int)std::ceil(positions.bottom() / bin) - 1);
        return QRect(first, last) & grid;
    };
    // The margin lets the view move by up to a quarter of its size before Show has to ask for
    // another part.
    const double mx = visible.width() / 4, my = visible.height() / 4;
    WantedPart wanted{bin, cellsOf(visible.adjusted(-mx, -my, mx, my)), cellsOf(visible)};
    if (wanted.needed.isEmpty())
        return std::nullopt;
    return wanted;
}

std::vector<float> PartCoverage(const SpectrumView& part, Range xRange, Range yRange, const BandSettings& settings)
{
    return BandCoverage(part.transform, part.bin, part.origin, part.magnitude.size(), xRange, yRange, settings);
}

QImage PartPicture(const SpectrumView& part, const Recipe& recipe, int sourceWidth, int sourceHeight)
{
    // A limit that isn't set counts as 0 when the per-axis ranges are worked out.
    const double lower = recipe.lowerLimit.value_or(0.0), upper = recipe.upperLimit.value_or(0.0);
    Range x, y;
    Qel::Application::GetLimits(sourceWidth, sourceHeight, lower, upper, x, y);
    const BandSettings band = Qel::Application::BandSettingsOf(recipe, sourceWidth, sourceHeight);
    QImage picture = SpectrumPicture(part, PartCoverage(part, x, y, band), Qel::Application::HardEdge(band));
    // Notches and lines are drawn after the band so that its tint doesn't cover their outlines.
    DrawNotches(picture, part, recipe.notches);
    DrawLines(picture, part, recipe.lines);
    return picture;
}

SpectrumZoom::SpectrumZoom(QObject* syncObject, std::function<void()> changed) : changed_(std::move(changed))
{
    fineWork_ = std::make_unique<LatestWork>(
        "fine spectrum", [this](const std::any& result) { FineDelivered(result); }, syncObject);
    partWork_ = std::make_unique<LatestWork>(
        "spectrum part", [this](const std::any& result) { PartDelivered(result); }, syncObject);
}

// The workers' callbacks capture this, so both are ended before any member is destroyed.
SpectrumZoom::~SpectrumZoom() { Terminate(); }

void SpectrumZoom::Terminate()
{
    for (auto* work : {fineWork_.get(), partWork_.get()})
        if (work)
            work->Terminate();
}

void SpectrumZoom::Load(std::shared_ptr<const Qel::Image::DeepImage> deep)
{
    // Cancelling may come too late for a result already on its way; the new count makes the
    // delivery methods ignore it.
    ++load_;
    deep_ = std::move(deep);
    fineWork_->Cancel();
    partWork_->Cancel();
    whole_.reset();
    asked_.reset();
    fine_.reset();
    fineAsked_ = fineFailed_ = false;
    part_.reset();
    picture_ = QImage();
    pictureKey_ = {};
}

void SpectrumZoom::Show(const std::shared_ptr<const SpectrumView>& whole, const IntensityImages& images, QRectF visible,
                        double pixelsPerOrder)
{
    if (!whole)
        return;
    if (whole != whole_) {
        // Another grid (Reduce Artifact) or another spectrum: its own fine spectrum.
        fineWork_->Cancel();
        partWork_->Cancel();
        whole_ = whole;
        asked_.reset();
        part_.reset();
        // The fine spectrum depends on the image and the grid, so another whole spectrum on the
        // same grid reuses it and saves the transforms.
        if (fine_ && (fine_->transform != whole->transform || fine_->reduceArtifact != whole->reduceArtifact))
            fine_.reset();
        fineAsked_ = fineFailed_ = false;
    }
    const std::optional<WantedPart> wanted = PartFor(*whole, visible, pixelsPerOrder);
    if (!wanted) {
        // Calls changed_ only if a part was shown or asked for, so repeated calls while zoomed out
        // cause no redraws.
        if (asked_ || part_) {
            partWork_->Cancel();
            asked_.reset();
            part_.reset();
            changed_();
        }
        return;
    }
    // Compares the cells now in view with the wider area already asked for, whether that part has
    // arrived or not. A change of bin always needs a new part.
    if (asked_ && asked_->bin == wanted->bin && asked_->cells.contains(wanted->needed))
        return;
    // Recorded even while the fine spectrum is still being made, so FineDelivered posts the latest
    // wish rather than the one that started the work. The previous part stays in use until its
    // successor arrives.
    asked_ = wanted;
    if (fine_) {
        PostPart();
        return;
    }
    // After a failure the transform isn't tried again until Load or another whole spectrum clears
    // the flag.
    if (fineAsked_ || fineFailed_)
        return; // the part follows the fine spectrum
    fineAsked_ = true;
    // The job owns copies and shared pointers of its inputs, so Load or Show can replace the
    // members while it runs.
    fineWork_->Post([load = load_, whole, images, deep = deep_](QelThread& thread) -> std::any {
        try {
            std::optional<FineSpectrum> fine =
                deep ? MakeFineSpectrum(*deep, *whole, &thread) : MakeFineSpectrum(images, *whole, &thread);
            // An empty result fails the any_cast in FineDelivered and is ignored, unlike the null
            // spectrum below, which is recorded as a failure.
            if (!fine)
                return {};
            return FineDone{load, whole.get(), std::make_shared<const FineSpectrum>(std::move(*fine))};
        } catch (const std::bad_alloc&) {
            return FineDone{load, whole.get(), nullptr}; // the whole spectrum's cells stay all there is
        }
    });
}

void SpectrumZoom::FineDelivered(const std::any& result)
{
    const auto* done = std::any_cast<FineDone>(&result);
    if (!done || done->load != load_ || done->whole != whole_.get())
        return;
    fineAsked_ = false;
    fineFailed_ = !done->fine;
    fine_ = done->fine;
    if (fine_ && asked_)
        PostPart();
}

// Callers make sure that fine_ and asked_ are set, since asked_ is dereferenced here. The job
// shares ownership of the fine spectrum, while whole serves just as an identity.
void SpectrumZoom::PostPart()
{
    partWork_->Post([load = load_, whole = whole_.get(), fine = fine_, wanted = *asked_](QelThread&) -> std::any {
        try {
            return PartDone{load, whole,
                            std::make_shared<const SpectrumView>(SpectrumPart(*fine, wanted.bin, wanted.cells))};
        } catch (const std::bad_alloc&) {
            return {};
        }
    });
}

void SpectrumZoom::PartDelivered(const std::any& result)
{
    const auto* done = std::any_cast<PartDone>(&result);
    // The test of asked_ drops a part that arrives after the view has zoomed back out and needs
    // none.
    if (!done || done->load != load_ || done->whole != whole_.get() || !asked_)
        return;
    part_ = done->part;
    changed_();
}

std::shared_ptr<const SpectrumView> SpectrumZoom::Part(const SpectrumView& whole) const
{
    // Compares addresses, so a part is never handed out for a different spectrum, even one with
    // equal contents.
    return &whole == whole_.get() ? part_ : nullptr;
}

QImage SpectrumZoom::Picture(const SpectrumView& whole, const Recipe& recipe, int sourceWidth, int sourceHeight)
{
    const std::shared_ptr<const SpectrumView> part = Part(whole);
    if (!part)
        return {};
    const PictureKey key{part.get(), recipe, sourceWidth, sourceHeight};
    // The key covers the part, the recipe and the source size, so repaints with none of them
    // changed reuse the picture.
    if (!(key == pictureKey_) || picture_.isNull()) {
        picture_ = PartPicture(*part, recipe, sourceWidth, sourceHeight);
        pictureKey_ = key;
    }
    return picture_;
}

} // namespace Qel::View
