#pragma once

// The filter recipe: everything a run needs to know about the filter, as the
// caller holds it. The window, the preview, the spectrum and both forms of
// the command each build one from their own input and pass it on; nothing
// else carries these values.

#include "RunDefaults.h"
#include "band/LimitBand.h"
#include "common/Failure.h"
#include "imaging_signal/DeepImage.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>
#include <string>

namespace Qel::Application {

enum class BandShape : std::uint8_t { circle, square };

struct Recipe {
    // The band's limits in harmonic orders as the caller holds them (the
    // window's fields, the command's options); nullopt takes the image's
    // default: kDefaultLowerLimit and the image's harmonic maximum.
    std::optional<double> lowerLimit = std::nullopt;
    std::optional<double> upperLimit = std::nullopt;
    double gainPercent = kDefaultGain; // 0 removes the band, 100 keeps it, 500 multiplies it by 5
    BandShape shape = BandShape::circle;
    bool reduceArtifact = false;
    // Soft edges go with the Circle shape only.
    BandEdge edge = BandEdge::hard;
    // Of the Butterworth edge, within kButterworthOrders; a file holds it with that edge only.
    int butterworthOrder = kDefaultButterworthOrder;
    // In the orders of the grid the recipe's Reduce Artifact transforms.
    std::vector<Notch> notches{};
    std::vector<LineNotch> lines{};
    // Set: each image's spikes are detected with this threshold in dB and
    // notched beside the notches above (DetectNotches.h).
    std::optional<double> detectNotchesDb = std::nullopt;
    // The depth the result is written at: the source's own, or converted.
    Qel::Image::OutputDepth depth = Qel::Image::OutputDepth::same;

    bool operator==(const Recipe&) const = default;
};

// The names of the output depths in the recipe file and the command, by OutputDepth.
inline constexpr const char* kDepthNames[] = {"same", "8", "16", "float"};

// The newest version of the recipe file. Every field added raises it; a
// file of an older version reads with the new field's default. A recipe is
// written with the oldest version that holds it (a Hard edge is written as
// version 1 was, a recipe without notches as version 2), so that it keeps
// its bytes and its digest. Version 2 added the edge, 3 the notches, lines
// and their detection, 4 the output depth.
inline constexpr int kRecipeVersion = 4;

// The band operation's settings of `recipe` on a source of that size: the one
// place a recipe is read into the band.
BandSettings BandSettingsOf(const Recipe& recipe, int sourceWidth, int sourceHeight);

// The recipe as a small JSON document (UTF-8, with its version); the same
// recipe always gives the same bytes.
QByteArray RecipeToJson(const Recipe& recipe);

// Reads a document RecipeToJson wrote (of this version or an older one) into
// `out`; a damaged document, a field of the wrong kind or out of range, a
// soft edge with the Square shape, or a later version gives one message and
// leaves `out` as it was.
Qel::Common::Failure RecipeFromJson(const QByteArray& json, Recipe& out);

// The same for a file: a failure names the file. Saving writes the file whole
// or not at all.
Qel::Common::Failure LoadRecipeFile(const QString& path, Recipe& out);
Qel::Common::Failure SaveRecipeFile(const QString& path, const Recipe& recipe);

// A stable digest of the recipe (SHA-256 of its JSON, in hex): equal for equal
// recipes, in every process and on every machine.
std::string RecipeDigest(const Recipe& recipe);

} // namespace Qel::Application
