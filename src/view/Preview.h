#pragma once

#include "band/LimitBand.h"
#include "imaging/IntensityImages.h"
#include "imaging_signal/DeepImage.h"
#include "run/Recipe.h"

#include <QImage>
#include <QSize>

#include <memory>
#include <optional>
#include <vector>

namespace Qel::Common {
class QelThread;
}

namespace Qel::View {

// The least power of two f >= 1 for which a source of `source` pixels,
// reduced f times on each side, is at most twice `shown` (the size the
// picture draws it at) on both sides.
int PreviewFactor(QSize source, QSize shown);

// `source` reduced `factor` times: ceil(w / factor) x ceil(h / factor)
// pixels, each byte of a pixel the rounded mean of that byte over its box
// (boxes at the right and bottom edges hold what is left). Keeps the format
// and the palette. A null image for a null source, a factor below 1 or a
// format other than Indexed8, BGR888, RGB32, ARGB32 and ARGB32_Premultiplied.
QImage BoxReduce(const QImage& source, int factor);

struct PreviewBackTaps;
struct PreviewBeyond;

// A reduced copy of the loaded image with what the band operation works on.
struct PreviewSource {
    int factor = 1;
    QSize sourceSize; // the loaded image's size
    QImage reduced; // BoxReduce of the loaded image
    // factor 1: the loaded image's own intensity images. Above 1: those of
    // the reduced copy's power-of-two grid, each sample the low orders of the
    // run's grid of the loaded image where it lies (the run's grid taken by
    // centre sampling, as the run does).
    Qel::Application::IntensityImages intensity;
    // factor above 1: how the reduced grid is brought back, made once; and
    // what the reduced copy holds beyond its grid's orders, made when a
    // notch or line first lies there.
    std::shared_ptr<const PreviewBackTaps> back;
    std::shared_ptr<PreviewBeyond> beyond;
    // A source deeper than 8 bits (shared, never written), of which the
    // loaded image is the 8-bit picture: the preview filters its values as
    // the run does and shows the result as the picture shows it; intensity
    // is then empty. At factor 1 the band works on its own planes. Above 1,
    // its colour planes' levels on the screen's scale less `zero` (the level
    // of value 0, so linear in the values), unrounded, blank samples at their
    // plane's mean: on the reduced grid as intensity's samples are made
    // (deepGrid, in the source's plane order), and box-reduced as the copy
    // (deepReduced, w x h, the planes' values side by side).
    std::shared_ptr<const Qel::Image::DeepImage> deep;
    std::vector<std::shared_ptr<const Qel::Image::SimpleImage<float>>> deepGrid;
    std::vector<float> deepReduced;
    // Above 1, for a source with samples that are not finite (else empty):
    // of each box and plane, laid out as deepReduced, the share of such
    // samples and the sum of their levels as the run's result shows them
    // (EightBitOf) over the box's size, so that a box of blanks shows as its
    // blanks do at full size.
    std::vector<float> deepBlankShare, deepBlankLevel;
    double zero = 0.0;
};

// The reduced copy of `source` at `factor`; nullopt when it cannot be made.
// With `deep`, `source` is its 8-bit picture and the copy is also made of
// the deeper values (see PreviewSource).
std::optional<PreviewSource> MakePreviewSource(const QImage& source, int factor,
                                               std::shared_ptr<const Qel::Image::DeepImage> deep = nullptr);

// What a filter took out of `before` to give `after`, two images of one
// size: each channel's before - after, centred on mid-grey (128) and clipped
// to 0..255, as RGB32. Null when the sizes differ or memory is short.
QImage RemovedPicture(const QImage& before, const QImage& after);

// The band operation of a run of `recipe` (both limits set) on the loaded
// image, on its reduced copy: the orders, the aspect and the shape are the
// run's, and so are the notches and lines, also those beyond the reduced
// grid's orders. The result is at the reduced size, in the reduced copy's
// format, close to BoxReduce of the full result (at factor 1 exactly the
// full result). Thread-safe for one source. nullopt once `thread`'s pass is stopped (thread may be null) or
// when the result cannot be composed.
std::optional<QImage> RunPreview(const PreviewSource& source, const Qel::Application::Recipe& recipe,
                                 Qel::Common::QelThread* thread);

} // namespace Qel::View
