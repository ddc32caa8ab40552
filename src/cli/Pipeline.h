#pragma once

// The one way the command takes files through the band operation: a file is
// loaded while the one before it is processed and the one before that saved.
// Both forms run it; a Report puts what happens into each form's own words.

#include "Paths.h"

#include "run/PrepareRun.h"
#include "run/Recipe.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include <optional>
#include <vector>

namespace SpectrelBand {

class Interrupts;

// One input as planned before it is loaded.
struct PlannedFile {
    QString input, output;
    QString refusal; // not empty: the file fails with this line
    QString skip; // not empty: the file is skipped with this note
    bool last = false; // known to be the run's last file
};

// The run's files, as they become known: a list on standard input is taken
// while the first files are processed.
class PlanSource {
public:
    virtual ~PlanSource() = default;
    // The next file; none at the end. From the loader's thread only; may wait
    // for the list.
    virtual std::optional<PlannedFile> Next() = 0;
    // The input listed so far that is the file `id`, if one is; no output may
    // replace it. From any thread.
    virtual std::optional<QString> InputAt(const Identity& id) const = 0;
    // Ends a wait of Next for the list, which then gives none; from any thread.
    virtual void Stop() { }
};

struct PipelineSettings {
    Qel::Application::Recipe recipe;
    Qel::Application::LimitPolicy limits = Qel::Application::LimitPolicy::clamp;
    bool overwrite = false; // an output that exists is replaced, not skipped
    // The saving thread, not the main one, takes the interrupt signals while
    // it saves, so that its write sees one at its next block however late the
    // main thread runs. For a run of one file, where nothing else goes on.
    bool savesTakeInterrupts = false;
    // Each output written gets its record (OutputRecord.h), and an output
    // that exists is skipped only when its record proves it made from this
    // input with this recipe by this version; a link at an output's name is
    // replaced, never followed. For the batch, whose outputs are its own.
    bool recorded = false;
    QByteArray recipeDigest = {};
    QString version = {};
};

// How long a file took, stage by stage.
struct FileTimes {
    double readSeconds = 0.0; // the file's decoding
    double prepareSeconds = 0.0; // the intensity images and the run's checks
    double processingSeconds = 0.0, transformSeconds = 0.0, saveSeconds = 0.0;
};

// What the pipeline tells of its files, from any of its threads; each call is
// about one file and the implementation serialises its own output.
class Report {
public:
    virtual ~Report() = default;
    // The file's failure; `refused` when the recipe's limits do not fit its
    // image under the refuse policy.
    virtual void Failed(const QString& input, const QString& message, bool refused) = 0;
    virtual void Skipped(const QString& line) = 0;
    // A line beside the run's outcome, such as a limit taken into the image's orders.
    virtual void Note(const QString& line) = 0;
    // Why the input's description, or part of it, does not reach the output
    // ("its XMP is left out: ..."); the picture is saved all the same.
    virtual void DescriptionNote(const QString& input, const QString& note) = 0;
    virtual void Read(const QString& input, double seconds) = 0;
    virtual void Processed(const QString& input, const FileTimes& times) = 0;
    virtual void Written(const QString& input, const QString& output, const FileTimes& times) = 0;
    // An interrupt stopped a write and the output was left as it was.
    virtual void WriteStopped() = 0;
    // How far the run is: its files finished, the one processed (empty when
    // none) and, while one is, the percentage of its processing.
    virtual void Progress(const QString& processing, std::optional<int> percent) = 0;
    // An interrupt reached the main thread; the report ends the process or
    // leaves the write under way to decide.
    virtual void Interrupted() = 0;
};

// Takes every file of `plan` through load, processing and save, into its
// output, in order, telling `report`; returns once all are through. Outputs
// are written by the write's rules of `interrupts`.
void RunPipeline(QCoreApplication& app, const PipelineSettings& settings, PlanSource& plan, Report& report,
                 Interrupts& interrupts);

} // namespace SpectrelBand
