#pragma once

#include "MemoryCheck.h"
#include "Recipe.h"
#include "RunPass.h"
#include "common/QelException.h"

#include <QImage>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace Qel::Application {

// How a run takes a recipe's limits that lie outside the image's orders.
enum class LimitPolicy : std::uint8_t {
    refuse, // a limit outside 0..maximum, or a lower above the upper, refuses the run
    clamp, // a limit above the maximum is taken as the maximum, as the window's fields take it at a load
};

// A limit of the recipe that the clamp policy changed.
struct LimitChange {
    const char* name; // "lower" or "upper"
    double given;
    double taken;
};

// A run ready to start: the worker's parameters, and what was decided on the way.
struct PreparedRun {
    std::shared_ptr<RunParameters> parameters;
    int harmonicMaximum = 0;
    bool mono = false;
    Qel::Image::Size grid; // of the intensity images
    std::vector<LimitChange> changes;
    int detectedNotches = 0; // of the recipe's detection, added to its notches
};

// Whether the memory `probe` tells holds what detecting the spikes of an
// image on `grid` takes; the message when it does not.
Qel::Common::Failure CheckDetectMemory(Qel::Image::Size grid, const MemoryProbe& probe = AvailableMemory);

// The spikes of the image's own grid (its mirror extension's spectrum holds
// lattices of its own), detected with `thresholdDb` (DetectNotches.h) on the
// mean of its channels.
std::vector<Notch> DetectedNotches(const IntensityImages& images, double thresholdDb);
// The same for a deeper source: on the mean of its channels' intensity
// images on the screen's scale (DisplayLevelOf), unrounded, so that a
// pattern fainter than one grey level is found.
std::vector<Notch> DetectedNotches(const Qel::Image::DeepImage& source, double thresholdDb);

// A limit the refuse policy does not take; the message names it as the
// command's option ("--lower 30 is outside 0 to 25, ...").
class LimitRefused : public Qel::Common::QelException {
public:
    using QelException::QelException;
};

// Prepares a run of `recipe` on a source of sourceWidth x sourceHeight whose
// intensity images are `images`: the harmonic maximum, the limits (absent
// ones take kDefaultLowerLimit and the maximum, both within 0..maximum), the
// band settings and the memory check. Throws LimitRefused as `policy` says,
// and QelException when the run would not fit in the memory `probe` tells.
PreparedRun PrepareRun(int sourceWidth, int sourceHeight, const IntensityImages& images, const Recipe& recipe,
                       LimitPolicy policy, const MemoryProbe& probe = AvailableMemory);

// The same from the image as loaded, whose intensity images it makes first;
// `shownName` names the file in the message when there is no memory for them.
PreparedRun PrepareRun(const QImage& source, const QString& shownName, const Recipe& recipe, LimitPolicy policy,
                       const MemoryProbe& probe = AvailableMemory);

// The same for a source deeper than 8 bits, which the run shares: its float
// intensity images are made during the pass, a channel at a time, and the
// memory check counts them. Throws QelException for a source without colour
// planes or of no grid.
PreparedRun PrepareRun(std::shared_ptr<const Qel::Image::DeepImage> source, const Recipe& recipe, LimitPolicy policy,
                       const MemoryProbe& probe = AvailableMemory);

// The same for a source that nothing else reads from now on: the run takes
// its colour planes for the result (RunParameters::takenDeep), so that it
// counts no memory for the result's planes.
PreparedRun PrepareRunTaking(std::shared_ptr<Qel::Image::DeepImage> source, const Recipe& recipe, LimitPolicy policy,
                             const MemoryProbe& probe = AvailableMemory);

} // namespace Qel::Application
