/*
 * Turns a recipe and an image into a PreparedRun: limits checked or clamped, band settings filled
 * in, spikes optionally detected and added as notches, and memory checked before anything is run.
 * The 8-bit and the deep entry points share BeginRun and Detect, and differ in how they average
 * channels and in what they hand to the run. The steps depend on their order: detection adds to
 * the band that BeginRun made, and the run's memory check needs the source already in the
 * parameters. Refusals and shortages leave as exceptions, so a returned run has passed these
 * checks.
 */
#include "PrepareRun.h"

#include "band/DetectNotches.h"

#include "band/HarmonicLimits.h"
#include "common/AvailableMemory.h"
#include "common/Cells.h"
#include "common/Parallel.h"

#include <algorithm>
#include <functional>

namespace Qel::Application {

namespace {

// The two limits to run with, and a record of the given values that had to be altered.
struct Limits {
    double lower, upper;
    std::vector<LimitChange> changes;
};

// Under the refuse policy a given limit out of range throws before any clamping; under another
// policy it is clamped and the change recorded.
Limits ChooseLimits(const Recipe& recipe, int maximum, LimitPolicy policy)
{
    if (policy == LimitPolicy::refuse) {
        // A negative maximum counts as 0 here, so the message never shows a range that ends below
        // its start, and 0 itself is still accepted.
        const int allowed = std::max(maximum, 0);
        auto check = [&](const char* name, const std::optional<double>& value) {
            if (value && (*value < 0 || *value > allowed))
                throw LimitRefused(QStringLiteral("--%1 %2 is outside 0 to %3, the harmonic orders of this image%4")
                                       .arg(QLatin1String(name))
                                       .arg(*value)
                                       .arg(allowed)
                                       .arg(recipe.reduceArtifact ? " with --reduce-artifact" : "")
                                       .toStdString());
        };
        check("lower", recipe.lowerLimit);
        check("upper", recipe.upperLimit);
    }
    Limits limits;
    // Only a value the recipe gave can be recorded as changed; a clamped fallback passes silently.
    // If 150 is given and clamped to 100, the record holds 150 and 100.
    auto take = [&](const char* name, const std::optional<double>& given, double fallback) {
        const double value = ClampLimit(given.value_or(fallback), maximum);
        if (given && value != *given)
            limits.changes.push_back({name, *given, value});
        return value;
    };
    limits.lower = take("lower", recipe.lowerLimit, kDefaultLowerLimit);
    limits.upper = take("upper", recipe.upperLimit, maximum);
    // Each limit may be in range and the pair still crossed, as with lower 30 and upper 20. This
    // looks at the final values, so a fallback can be one of the two. Other policies let a crossed
    // pair through.
    if (policy == LimitPolicy::refuse && limits.lower > limits.upper)
        throw LimitRefused(
            QStringLiteral("--lower %1 is above --upper %2").arg(limits.lower).arg(limits.upper).toStdString());
    return limits;
}

} // namespace

Qel::Common::Failure CheckDetectMemory(Qel::Image::Size grid, const MemoryProbe& probe)
{
    // The transform of the image's own grid and its log spectrum, for a
    // moment beside the image, and the mean of a colour image's channels.
    const std::uint64_t M = static_cast<std::uint64_t>(grid.Width), N = static_cast<std::uint64_t>(grid.Height);
    // Half the columns plus one at 16 bytes, then a float and a byte for each cell. A grid of 1000
    // by 1000 gives 501 * 1000 * 16 + 1000000 * 5 = 13016000 bytes. The sizes are widened to 64
    // bits first so that the products don't overflow an int.
    const std::uint64_t bytes = (M / 2 + 1) * N * 16 + M * N * (sizeof(float) + 1);
    const std::optional<std::uint64_t> available = probe();
    if (!available || *available >= bytes)
        return std::nullopt;
    return "Not enough memory to look for the spectrum's spikes: it needs " + Qel::Common::ReadableSize(bytes) + " and "
           + Qel::Common::ReadableSize(*available) + " is available.";
}

// Without a mono image all three channels must be present and of the same size, since the loop
// takes its length from the red one.
std::vector<Notch> DetectedNotches(const IntensityImages& images, double thresholdDb)
{
    const Qel::Image::SimpleImage8* mono = images.mono.get();
    // One transform for a colour image: the mean of its channels holds the
    // spikes of each.
    std::optional<Qel::Image::SimpleImage8> mean;
    if (!mono) {
        mean.emplace(images.r->PixelSize(), Qel::Image::uninitialised);
        const auto& r = images.r->Data();
        const auto& g = images.g->Data();
        const auto& b = images.b->Data();
        auto& m = mean->Data();
        // Adding 1 before dividing by 3 rounds to the nearest level: a sum of 32 gives 11, a sum
        // of 31 gives 10.
        for (std::size_t i = 0; i < m.size(); ++i)
            m[i] = static_cast<std::uint8_t>((r[i] + g[i] + b[i] + 1) / 3);
        // This points into mean, which is therefore declared outside the block and lives until the
        // spectrum is taken.
        mono = &*mean;
    }
    DetectSettings settings;
    settings.thresholdDb = thresholdDb;
    return DetectNotches(LogSpectrumOf(*mono, false), settings);
}

namespace {

// The run's limits and band, its images not yet given.
PreparedRun BeginRun(int sourceWidth, int sourceHeight, Qel::Image::Size grid, bool mono, const Recipe& recipe,
                     LimitPolicy policy)
{
    PreparedRun run;
    run.mono = mono;
    run.grid = grid;
    // The maximum has to be known before the limits can be chosen, as it bounds both and serves as
    // the upper fallback.
    run.harmonicMaximum = HarmonicMaximum({sourceWidth, sourceHeight}, run.grid, recipe.reduceArtifact);
    Limits limits = ChooseLimits(recipe, run.harmonicMaximum, policy);
    run.changes = std::move(limits.changes);

    run.parameters = std::make_shared<RunParameters>();
    run.parameters->lowerLimit = limits.lower;
    run.parameters->upperLimit = limits.upper;
    run.parameters->band = BandSettingsOf(recipe, sourceWidth, sourceHeight);
    return run;
}

// The recipe's detection, when it asks for one, added to the run's notches.
void Detect(PreparedRun& run, const Recipe& recipe, const MemoryProbe& probe,
            const std::function<std::vector<Notch>(double thresholdDb)>& detect)
{
    if (!recipe.detectNotchesDb)
        return;
    // Checked before detect is called, so that a shortage ends in a message and not in a failed
    // allocation.
    if (const Qel::Common::Failure shortage = CheckDetectMemory(run.grid, probe))
        throw Qel::Common::QelException(*shortage);
    std::vector<Notch> found = detect(*recipe.detectNotchesDb);
    // Detection works on the image's own grid, while a run that reduces artifacts transforms one
    // twice as wide and high, so the notches are converted first. The count below is taken after
    // this.
    if (recipe.reduceArtifact)
        found = ForMirrorExtension(found);
    run.detectedNotches = static_cast<int>(found.size());
    auto& notches = run.parameters->band.notches;
    // Appended, so notches already in the band settings stay, and stay in front.
    notches.insert(notches.end(), found.begin(), found.end());
}

} // namespace

std::vector<Notch> DetectedNotches(const Qel::Image::DeepImage& source, double thresholdDb)
{
    const Qel::Image::Size grid = IntensityGrid(source.size);
    const int channels = source.ColourPlanes();
    // On the screen's scale, so that the threshold's smallest wave means the
    // grey levels it means for 8 bits, but unrounded: a faint pattern of a
    // deeper image may lie below one level.
    Qel::Image::SimpleImage<float> mean(grid);
    // Each channel adds its share of the mean: levels 30, 60 and 90 add 10, 20 and 30, giving 60.
    // One channel's intensity image is held at a time.
    for (int c = 0; c < channels; ++c) {
        const std::optional<Qel::Image::SimpleImage<float>> image = MakeDeepIntensityImage(source, c);
        if (!image)
            throw Qel::Common::QelException("Not enough memory to look for the spectrum's spikes.");
        // Rows can run in parallel because each writes only its own cells of the mean.
        Qel::Common::ParallelRows(grid.Height, [&](int y) {
            const std::size_t i0 = Cells(y, grid.Width);
            for (std::size_t i = i0; i < i0 + static_cast<std::size_t>(grid.Width); ++i)
                mean.Data()[i] += (float)(Qel::Image::DisplayLevelOf(image->Data()[i], source) / channels);
        });
    }
    DetectSettings settings;
    settings.thresholdDb = thresholdDb;
    return DetectNotches(LogSpectrumOf(mean), settings);
}

PreparedRun PrepareRun(int sourceWidth, int sourceHeight, const IntensityImages& images, const Recipe& recipe,
                       LimitPolicy policy, const MemoryProbe& probe)
{
    PreparedRun run = BeginRun(sourceWidth, sourceHeight, (images.mono ? images.mono : images.r)->PixelSize(),
                               images.mono != nullptr, recipe, policy);
    Detect(run, recipe, probe, [&](double db) { return DetectedNotches(images, db); });
    // The images must be in place before the check: without them RunMemoryNeed returns 0 and any
    // run would seem to fit.
    run.parameters->images = images;
    if (const auto shortage = CheckRunMemory(*run.parameters, probe))
        throw Qel::Common::QelException(*shortage);
    return run;
}

namespace {

PreparedRun PrepareDeepRun(std::shared_ptr<const Qel::Image::DeepImage> source,
                           std::shared_ptr<Qel::Image::DeepImage> taken, const Recipe& recipe, LimitPolicy policy,
                           const MemoryProbe& probe)
{
    // A null source gets an empty grid, so the test below can refuse it without reading through
    // the pointer.
    const Qel::Image::Size grid = source ? IntensityGrid(source->size) : Qel::Image::Size{};
    if (!source || source->ColourPlanes() <= 0 || grid.Width <= 0 || grid.Height <= 0)
        throw Qel::Common::QelException("The image has no intensity images to process.");
    PreparedRun run = BeginRun(source->size.Width, source->size.Height, grid, source->Grey(), recipe, policy);
    Detect(run, recipe, probe, [&](double db) { return DetectedNotches(*source, db); });
    // Moved only now, since the detection above still reads through source.
    run.parameters->deep = std::move(source);
    run.parameters->takenDeep = std::move(taken);
    if (const auto shortage = CheckRunMemory(*run.parameters, probe))
        throw Qel::Common::QelException(*shortage);
    return run;
}

} // namespace

PreparedRun PrepareRun(std::shared_ptr<const Qel::Image::DeepImage> source, const Recipe& recipe, LimitPolicy policy,
                       const MemoryProbe& probe)
{
    // No source is given up, so the memory check counts new planes for the result.
    return PrepareDeepRun(std::move(source), nullptr, recipe, policy, probe);
}

PreparedRun PrepareRunTaking(std::shared_ptr<Qel::Image::DeepImage> source, const Recipe& recipe, LimitPolicy policy,
                             const MemoryProbe& probe)
{
    // The same image goes in as source and as taken, so RunMemoryNeed counts no planes for the
    // result.
    return PrepareDeepRun(source, source, recipe, policy, probe);
}

PreparedRun PrepareRun(const QImage& source, const QString& shownName, const Recipe& recipe, LimitPolicy policy,
                       const MemoryProbe& probe)
{
    // The colour or grey choice made here decides the run's channels; shownName serves only the
    // failure message.
    const std::optional<IntensityImages> images = MakeIntensityImages(source);
    if (!images)
        throw Qel::Common::QelException(
            QStringLiteral("Cannot process \"%1\": not enough memory for its intensity images.")
                .arg(shownName)
                .toStdString());
    return PrepareRun(source.width(), source.height(), *images, recipe, policy, probe);
}

} // namespace Qel::Application
