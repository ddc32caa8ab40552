#pragma once

// spectrel-band INPUT OUTPUT: the window's Exec on one file.

#include "UsageError.h"

#include "run/Recipe.h"

#include <QCoreApplication>
#include <QString>

namespace SpectrelBand {

class Interrupts;

struct SingleFileSettings {
    Qel::Application::Recipe recipe; // limits as given, refused when the image cannot take them
    bool verbose = false; // the time of each stage on standard error
    QString input, output; // the output's extension gives its format
};

// Loads the input, runs the band operation and saves the output, replacing
// it if it exists; shows the processing percentage when standard error is a
// terminal. Returns 0, or Interrupts::kExitStatus when an interrupt stopped
// the write and the output was left as it was; an interrupt before the
// output is opened ends the process with that status. Throws UsageError for
// a limit outside the image's orders or a lower above the upper, and
// QelException for any other failure.
int RunSingleFile(QCoreApplication& app, const SingleFileSettings& settings, Interrupts& interrupts);

} // namespace SpectrelBand
