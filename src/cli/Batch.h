#pragma once

// spectrel-band -o DIR INPUT...: one band over many files, loading the next
// and saving the previous while one is processed.

#include "run/Recipe.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <optional>

namespace SpectrelBand {

class Interrupts;

struct BatchSettings {
    Qel::Application::Recipe recipe; // limits checked: 0 or more, lower not above upper
    bool verbose = false;
    bool overwrite = false;
    QString outputDir;
    QString extension; // of the outputs: png, jpg, bmp or tif
    QStringList inputs; // "-" stands for the paths on standard input, one a line
};

// Processes every input into outputDir/<base name>.<extension>, in order, and
// returns the exit status: 0 when none failed, 1 when one did. Outputs that
// exist are skipped unless `overwrite`; an output that is one of the inputs,
// or that an earlier input already takes, fails its file; each failure is one
// line on standard error and the batch goes on; a summary line ends it. On
// an interrupt the write in progress is left undone, the summary printed and
// the process ended with Interrupts::kExitStatus. Throws QelException when
// the folder cannot be made.
int RunBatch(QCoreApplication& app, const BatchSettings& settings, Interrupts& interrupts);

} // namespace SpectrelBand
