#pragma once

// Parts of the spectrum in cells finer than the whole one's, down to one
// order a cell, so that a spike can be seen and hit on a grid of any size.

#include "Spectrum.h"

#include "run/Recipe.h"

#include <QRect>
#include <QRectF>

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QObject;

namespace Qel::Common {
class LatestWork;
}

namespace Qel::View {

// The mean magnitude of the channels' transforms at every order, as
// log1p(mean) in steps of 1 / kSteps, with the whole spectrum's stretch of
// that onto grey levels. Of the half spectrum the transform keeps: columns
// 0..M/2 of each of the N rows in the FFT's layout (the other orders are
// their twins, of the same magnitude).
struct FineSpectrum {
    static constexpr double kSteps = 2048.0;
    Qel::Image::Size transform;
    bool reduceArtifact = false;
    int columns = 0; // M/2 + 1
    std::vector<std::uint16_t> level{};
    double low = 0.0, span = 1.0; // grey = 255 * (log1p(mean) - low) / span, clamped to 0..255
};

// The fine spectrum of `images` on the grid of `whole` (with its Reduce
// Artifact), its grey levels stretched as MakeSpectrum stretched `whole`'s.
// nullopt once `thread`'s pass is stopped (thread may be null). Throws
// std::bad_alloc when the transform does not fit in memory.
std::optional<FineSpectrum> MakeFineSpectrum(const Qel::Application::IntensityImages& images, const SpectrumView& whole,
                                             Qel::Common::QelThread* thread);
// The same of a deeper source, on the screen's scale as MakeSpectrum takes it.
std::optional<FineSpectrum> MakeFineSpectrum(const Qel::Image::DeepImage& source, const SpectrumView& whole,
                                             Qel::Common::QelThread* thread);

// The cells `cells` (in cells of `bin` of the whole grid, clipped to it) of
// the spectrum as a part: magnitude and amplitude as MakeSpectrum gives them
// in cells of that bin, origin at cells' top-left corner.
SpectrumView SpectrumPart(const FineSpectrum& fine, int bin, QRect cells);

// The part of `whole` that a picture showing the positions `visible` of the
// whole grid (one order a unit, as cell * bin) at `pixelsPerOrder` screen
// pixels an order needs: in the least power-of-two bin whose cells are a
// screen pixel or more, `needed` the cells in view, `cells` those and a
// quarter of the view more on every side. None where the whole's cells are
// that fine already.
struct WantedPart {
    int bin = 1;
    QRect cells, needed;
    bool operator==(const WantedPart&) const = default;
};
std::optional<WantedPart> PartFor(const SpectrumView& whole, QRectF visible, double pixelsPerOrder);

// BandCoverage's shares for the cells of a part, row by row as its magnitude.
std::vector<float> PartCoverage(const SpectrumView& part, Qel::Common::Range xRange, Qel::Common::Range yRange,
                                const Qel::Application::BandSettings& settings);

// The spectrum picture of a part, as the whole's is drawn: the band of
// `recipe` on a source of that size, its notches and its lines.
QImage PartPicture(const SpectrumView& part, const Qel::Application::Recipe& recipe, int sourceWidth, int sourceHeight);

// Makes the parts a zoomed spectrum needs off the GUI thread: the fine
// spectrum once per image and grid on one worker, the parts from it on
// another where the latest request alone counts. Lives on the thread of its
// sync object.
class SpectrumZoom {
public:
    // `changed` is called (on the sync object's thread) when a part arrives.
    // Starts both workers; throws Qel::Common::QelException as they do.
    SpectrumZoom(QObject* syncObject, std::function<void()> changed);
    ~SpectrumZoom();
    SpectrumZoom(const SpectrumZoom&) = delete;
    SpectrumZoom& operator=(const SpectrumZoom&) = delete;

    // Another image: everything made of the one before is forgotten. A
    // deeper source's fine spectrum is made of its own values (shared).
    void Load(std::shared_ptr<const Qel::Image::DeepImage> deep = nullptr);
    // Asks for the part that a picture showing `visible` of `whole` (the
    // spectrum of `images`) at `pixelsPerOrder` needs (PartFor), unless the
    // part made or on its way holds it; none needed drops the part.
    void Show(const std::shared_ptr<const SpectrumView>& whole, const Qel::Application::IntensityImages& images,
              QRectF visible, double pixelsPerOrder);
    // The latest part made of `whole`; null when there is none.
    std::shared_ptr<const SpectrumView> Part(const SpectrumView& whole) const;
    // PartPicture of that part, made again only when it or what it shows changes.
    QImage Picture(const SpectrumView& whole, const Qel::Application::Recipe& recipe, int sourceWidth,
                   int sourceHeight);
    // Ends both workers; nothing arrives afterwards. Idempotent.
    void Terminate();

private:
    void FineDelivered(const std::any& result);
    void PartDelivered(const std::any& result);
    void PostPart();

    std::function<void()> changed_;
    std::unique_ptr<Qel::Common::LatestWork> fineWork_, partWork_;
    std::uint64_t load_ = 0;
    std::shared_ptr<const Qel::Image::DeepImage> deep_;
    std::shared_ptr<const SpectrumView> whole_; // the spectrum the part asked for is of
    std::optional<WantedPart> asked_;
    std::shared_ptr<const FineSpectrum> fine_;
    bool fineAsked_ = false, fineFailed_ = false; // for whole_'s grid
    std::shared_ptr<const SpectrumView> part_;
    struct PictureKey {
        const SpectrumView* part = nullptr;
        Qel::Application::Recipe recipe{};
        int width = 0, height = 0;
        bool operator==(const PictureKey&) const = default;
    } pictureKey_;
    QImage picture_;
};

} // namespace Qel::View
