#pragma once

// What the picture shows now, from the image loaded, the recipe of the fields,
// the run and the View items: the window tells it these and asks it.

#include "imaging/IntensityImages.h"
#include "imaging_signal/DeepImage.h"
#include "run/Recipe.h"

#include <QImage>
#include <QPointF>
#include <QSize>
#include <QString>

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

struct PreviewSource;
struct SpectrumView;

// The View items that change what the picture shows.
struct ViewItems {
    bool livePreview = false;
    bool spectrum = false;
    bool showOriginal = false; // the item, or its key held
    bool showRemoved = false; // what the filter takes out, of the preview or the result
};

// The picture's content: the image, the size it is laid out at (empty: its
// own), its caption, and the text for a point of the image under the pointer
// (empty: none).
struct ShownPicture {
    QImage image{};
    QSize logicalSize{};
    QString caption{};
    std::function<QString(QPointF imagePoint)> hoverText{};
};

// Makes the preview and the spectrum off the GUI thread, each on a worker of
// its own where the latest request alone counts, keeps what they made, and
// answers what the picture shows. Lives on the thread of its sync object.
class ViewController {
public:
    static inline const QString previewCaption = QStringLiteral("Preview");
    static inline const QString originalCaption = QStringLiteral("Original");
    static inline const QString spectrumCaption = QStringLiteral("Spectrum");
    static inline const QString spectrumPendingCaption = QStringLiteral("Spectrum: computing...");
    static inline const QString removedCaption = QStringLiteral("Removed");

    // `running` tells whether a run is on; `changed` is called (on the sync
    // object's thread) when a preview or a spectrum arrives and the answer may
    // differ. Starts both workers; throws Qel::Common::QelException as they do.
    ViewController(QObject* syncObject, std::function<bool()> running, std::function<void()> changed);
    ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // A new image is loaded: every view of the one before is forgotten. For
    // a source deeper than 8 bits, `source` is its 8-bit picture and `deep`
    // (shared, never written) what the preview and the spectrum work from.
    void Load(const QImage& source, std::shared_ptr<const Qel::Image::DeepImage> deep = nullptr);
    // The loaded image's intensity images, once made; previews and spectra
    // wait for them.
    void SetIntensity(const Qel::Application::IntensityImages& images);
    // While a file is read, the image shown waits for no spectrum.
    void SetReadingFile(bool reading);
    // What the fields show, typed or committed; both limits set.
    void SetRecipe(const Qel::Application::Recipe& recipe);
    void SetItems(const ViewItems& items);

    // Starts the preview of the recipe for a picture of `pictureSize` at
    // `devicePixelRatio`, when Live Preview is on, the intensity images are
    // there and no run is on. The preview shown stays until the new one arrives.
    void RequestPreview(QSize pictureSize, qreal devicePixelRatio);
    // Starts the spectrum for the recipe's Reduce Artifact when Spectrum is on,
    // the intensity images are there and it is not made yet.
    void RequestSpectrum();
    // Drops the preview shown and the one on its way.
    void CancelPreview();
    // A run starts: the preview on its way is dropped, the one shown stays
    // until the run's result replaces it (CancelPreview).
    void RunStarted();
    // Ends both workers; nothing arrives afterwards. Idempotent.
    void Terminate();

    // The latest preview delivered for the current settings (null when none).
    const QImage& Preview() const { return preview_; }
    // The spectrum for the recipe's Reduce Artifact, null until made.
    std::shared_ptr<const SpectrumView> CurrentSpectrum() const;
    // An image is loaded, Spectrum is on and its spectrum is not made yet.
    bool SpectrumPending() const;

    // What the picture shows now; `result` is what it shows with every View
    // item off (the run's result, or the image loaded). nullopt while nothing
    // is loaded: the picture keeps what it shows.
    std::optional<ShownPicture> Shown(const QImage& result);

private:
    void PreviewDelivered(const std::any& result);
    void SpectrumDelivered(const std::any& result);
    void StopPreviewWork(); // the preview shown stays
    QImage SpectrumPictureFor(const SpectrumView& view);
    QImage RemovedFor(const QImage& before, const QImage& after);

    std::function<bool()> running_;
    std::function<void()> changed_;
    std::unique_ptr<Qel::Common::LatestWork> previewWork_;
    std::unique_ptr<Qel::Common::LatestWork> spectrumWork_;

    bool loaded_ = false;
    QImage source_;
    std::shared_ptr<const Qel::Image::DeepImage> deep_;
    std::optional<Qel::Application::IntensityImages> intensity_;
    bool readingFile_ = false;
    Qel::Application::Recipe recipe_;
    ViewItems items_;

    std::shared_ptr<const PreviewSource> previewSource_; // the reduced copy the last preview was made from
    QImage preview_;
    std::uint64_t previewGeneration_ = 0;
    std::shared_ptr<const SpectrumView> spectra_[2]; // without, with Reduce Artifact
    std::uint64_t loadGeneration_ = 0;
    struct SpectrumPictureKey {
        const SpectrumView* view = nullptr;
        double lower = -1, upper = -1;
        Qel::Application::BandEdge edge = Qel::Application::BandEdge::hard;
        int butterworthOrder = 0;
        std::vector<Qel::Application::Notch> notches{};
        std::vector<Qel::Application::LineNotch> lines{};
        bool operator==(const SpectrumPictureKey&) const = default;
    } spectrumPictureKey_;
    QImage spectrumPicture_;
    std::pair<qint64, qint64> removedKey_{}; // the before and after images' cache keys
    QImage removed_;
};

} // namespace Qel::View
