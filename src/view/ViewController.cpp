/*
 * Decides which image the picture shows and keeps the preview, the spectra and the pictures
 * derived from them. The setters store state; the two Request methods copy that state into a job
 * for a worker, and the matching Delivered method stores the result and calls changed_, after
 * which Shown may answer differently. Two counters tie a job to the state it was posted for, so a
 * result that comes after a new load or a cancelled preview is dropped. SetIntensity has to follow
 * each Load, which clears the images, before a request starts work.
 */
#include "ViewController.h"

#include "Preview.h"
#include "Spectrum.h"

#include "band/HarmonicLimits.h"
#include "common/LatestWork.h"
#include "common/QelThread.h"

#include <new>

namespace Qel::View {

using Qel::Application::BandSettings;
using Qel::Application::IntensityImages;
using Qel::Application::Recipe;
using Qel::Common::LatestWork;
using Qel::Common::QelThread;

namespace {

constexpr int kSpectrumSide = 1024; // cells on the spectrum's longer side, at most

// The source travels with the result so that both are replaced together: Shown compares the
// preview with the very copy it was made from.
struct PreviewDone {
    std::uint64_t generation;
    std::shared_ptr<const PreviewSource> source;
    QImage result;
};

struct SpectrumDone {
    std::uint64_t load;
    std::shared_ptr<const SpectrumView> view;
};

} // namespace

ViewController::ViewController(QObject* syncObject, std::function<bool()> running, std::function<void()> changed)
    : running_(std::move(running)), changed_(std::move(changed))
{
    previewWork_ = std::make_unique<LatestWork>(
        "preview", [this](const std::any& result) { PreviewDelivered(result); }, syncObject);
    spectrumWork_ = std::make_unique<LatestWork>(
        "spectrum", [this](const std::any& result) { SpectrumDelivered(result); }, syncObject);
}

// Members are destroyed in reverse order, so the pictures go before the workers declared above
// them. Ending the workers first keeps a delivery from reaching members already gone.
ViewController::~ViewController() { Terminate(); }

void ViewController::Terminate()
{
    for (auto* work : {previewWork_.get(), spectrumWork_.get()})
        if (work)
            work->Terminate();
}

void ViewController::Load(const QImage& source, std::shared_ptr<const Qel::Image::DeepImage> deep)
{
    CancelPreview();
    // RequestPreview reuses this copy when its factor alone matches, so one left from the image
    // before would be previewed as the new image.
    previewSource_.reset();
    // Refuses a spectrum of the old image that was already finished when its work is cancelled
    // below.
    ++loadGeneration_;
    spectrumWork_->Cancel();
    spectra_[0].reset();
    spectra_[1].reset();
    spectrumPicture_ = QImage();
    // The key holds the view's address, which a later view may be given again, so it cannot
    // outlive the views dropped above.
    spectrumPictureKey_ = {};
    source_ = source;
    deep_ = std::move(deep);
    intensity_.reset();
    loaded_ = true;
}

void ViewController::SetIntensity(const IntensityImages& images) { intensity_ = images; }

void ViewController::SetReadingFile(bool reading) { readingFile_ = reading; }

void ViewController::SetRecipe(const Recipe& recipe) { recipe_ = recipe; }

void ViewController::SetItems(const ViewItems& items) { items_ = items; }

std::shared_ptr<const SpectrumView> ViewController::CurrentSpectrum() const
{
    // Both variants are kept until the next Load, so switching Reduce Artifact back needs no new
    // computation.
    return spectra_[recipe_.reduceArtifact ? 1 : 0];
}

bool ViewController::SpectrumPending() const { return loaded_ && items_.spectrum && !CurrentSpectrum(); }

// With every View item off the picture is the result, as without the menu.
std::optional<ShownPicture> ViewController::Shown(const QImage& result)
{
    if (!loaded_)
        return std::nullopt;
    // The items are tested in order of precedence: Spectrum, original, removed, preview. With
    // Spectrum and Show Original both on, the spectrum or the wait for it is shown.
    if (items_.spectrum) {
        if (const auto view = CurrentSpectrum()) {
            const BandSettings band = BandSettingsOf(recipe_, source_.width(), source_.height());
            // The hover text captures view and band by value: it shares ownership of the view and
            // so still works after a Load or a recipe change.
            return ShownPicture{
                .image = SpectrumPictureFor(*view),
                .caption = spectrumCaption,
                .hoverText = [view, band](QPointF point) { return DescribeOrders(*view, point, band); }};
        }
        return ShownPicture{.image = result, .caption = readingFile_ ? QString() : spectrumPendingCaption};
    }
    if (items_.showOriginal)
        return ShownPicture{.image = source_, .caption = originalCaption};
    if (items_.showRemoved) {
        // The preview's, from the reduced copy it was made of, or the result's.
        if (items_.livePreview && !preview_.isNull() && previewSource_) {
            const QImage& before = previewSource_->factor == 1 ? source_ : previewSource_->reduced;
            // A null picture here falls through to the comparison of the source with the result.
            if (const QImage removed = RemovedFor(before, preview_); !removed.isNull())
                return ShownPicture{.image = removed, .logicalSize = source_.size(), .caption = removedCaption};
        }
        return ShownPicture{.image = RemovedFor(source_, result), .caption = removedCaption};
    }
    if (items_.livePreview && !preview_.isNull())
        return ShownPicture{.image = preview_, .logicalSize = source_.size(), .caption = previewCaption};
    return ShownPicture{.image = result};
}

QImage ViewController::SpectrumPictureFor(const SpectrumView& view)
{
    const double lower = recipe_.lowerLimit.value_or(0.0), upper = recipe_.upperLimit.value_or(0.0);
    // Holds what the drawing below takes from the recipe; a further recipe value used there must
    // join the key, or a stale picture is returned. The source's size is absent because Load
    // clears the key.
    const SpectrumPictureKey key{&view,           lower,        upper, recipe_.edge, recipe_.butterworthOrder,
                                 recipe_.notches, recipe_.lines};
    if (key == spectrumPictureKey_ && !spectrumPicture_.isNull())
        return spectrumPicture_;
    Qel::Common::Range x, y;
    Qel::Application::GetLimits(source_.width(), source_.height(), lower, upper, x, y);
    const BandSettings band = BandSettingsOf(recipe_, source_.width(), source_.height());
    spectrumPicture_ =
        SpectrumPicture(view, BandCoverage(view.transform, view.bin, x, y, band), Qel::Application::HardEdge(band));
    DrawNotches(spectrumPicture_, view, recipe_.notches);
    DrawLines(spectrumPicture_, view, recipe_.lines);
    spectrumPictureKey_ = key;
    return spectrumPicture_;
}

QImage ViewController::RemovedFor(const QImage& before, const QImage& after)
{
    // Copies of a QImage share their cache key until one is modified, so equal keys mean the same
    // contents and the picture is reused.
    const std::pair key{before.cacheKey(), after.cacheKey()};
    if (key != removedKey_ || removed_.isNull()) {
        removed_ = RemovedPicture(before, after);
        removedKey_ = key;
    }
    return removed_;
}

void ViewController::RequestPreview(QSize pictureSize, qreal devicePixelRatio)
{
    if (!items_.livePreview || !loaded_ || !intensity_ || running_())
        return;
    // In device pixels: a 4000x3000 source in an 800x800 picture at ratio 2 scales to 800x600,
    // then 1600x1200.
    const QSize shown = source_.size().scaled(pictureSize, Qt::KeepAspectRatio) * devicePixelRatio;
    const int factor = PreviewFactor(source_.size(), shown);
    std::shared_ptr<const PreviewSource> cached =
        previewSource_ && previewSource_->factor == factor ? previewSource_ : nullptr;
    const std::uint64_t generation = ++previewGeneration_;
    // The job works on copies, so the setters may change the members while it runs. An empty
    // result stands for stopped or failed work.
    previewWork_->Post(
        [generation, factor, cached, source = source_, deep = deep_, recipe = recipe_](QelThread& thread) -> std::any {
            std::shared_ptr<const PreviewSource> reduced = cached;
            if (!reduced) {
                std::optional<PreviewSource> made = MakePreviewSource(source, factor, deep);
                if (!made || thread.IsStopRequested())
                    return {};
                reduced = std::make_shared<const PreviewSource>(std::move(*made));
            }
            std::optional<QImage> result = RunPreview(*reduced, recipe, &thread);
            if (!result)
                return {};
            return PreviewDone{generation, std::move(reduced), std::move(*result)};
        });
}

void ViewController::PreviewDelivered(const std::any& result)
{
    const auto* done = std::any_cast<PreviewDone>(&result);
    if (!done || done->generation != previewGeneration_ || running_() || !items_.livePreview)
        return; // older work, or the preview was cancelled meanwhile
    previewSource_ = done->source;
    preview_ = done->result;
    changed_();
}

void ViewController::CancelPreview()
{
    // previewSource_ stays, so the next request with the same factor skips the reduction.
    StopPreviewWork();
    preview_ = QImage();
}

void ViewController::RunStarted() { StopPreviewWork(); }

void ViewController::StopPreviewWork()
{
    ++previewGeneration_;
    previewWork_->Cancel();
}

void ViewController::RequestSpectrum()
{
    if (!items_.spectrum || !loaded_ || !intensity_ || CurrentSpectrum())
        return;
    spectrumWork_->Post([load = loadGeneration_, images = *intensity_, deep = deep_,
                         reduceArtifact = recipe_.reduceArtifact](QelThread& thread) -> std::any {
        std::optional<SpectrumView> view;
        try {
            view = deep ? MakeSpectrum(*deep, reduceArtifact, kSpectrumSide, &thread)
                        : MakeSpectrum(images, reduceArtifact, kSpectrumSide, &thread);
        } catch (const std::bad_alloc&) {
            return {}; // the picture keeps showing the image, captioned as still waiting
        }
        if (!view)
            return {};
        return SpectrumDone{load, std::make_shared<const SpectrumView>(std::move(*view))};
    });
}

void ViewController::SpectrumDelivered(const std::any& result)
{
    const auto* done = std::any_cast<SpectrumDone>(&result);
    if (!done || done->load != loadGeneration_)
        return;
    // Filed by the view's own flag, not the recipe's present one, so a result made before a switch
    // is still kept.
    spectra_[done->view->reduceArtifact ? 1 : 0] = done->view;
    changed_();
    // Ends once the current variant exists. If Reduce Artifact was turned on meanwhile,
    // spectra_[0] is filled here and the job for spectra_[1] is posted.
    RequestSpectrum(); // Reduce Artifact may have changed while this one was made
}

} // namespace Qel::View
