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
    QStringList inputs; // "-" stands for the paths on standard input, one a line, taken as they come
    bool nullSeparated = false; // the paths on standard input each end in a NUL instead
    // The inputs' folders below this one are kept under outputDir; an input
    // elsewhere fails.
    std::optional<QString> treeRoot;
};

// Processes every input into outputDir/<base name>.<extension> (with
// treeRoot, into the input's folders below it), in order, and returns the
// exit status: 0 when none failed, 1 when one did. Each output gets a record
// of the input, recipe and version it was made from; an output that exists
// is skipped when its record proves it made so, fails otherwise (a folder
// always), and with `overwrite` is replaced (a link at its name as a link).
// An output that is one of the inputs, or that an earlier input already
// takes, fails its file; each failure is one line on standard error and the
// batch goes on; a summary line ends it. On an interrupt the write in
// progress is left undone, the summary printed and the process ended with
// Interrupts::kExitStatus. Throws QelException when the folder cannot be
// made.
int RunBatch(QCoreApplication& app, const BatchSettings& settings, Interrupts& interrupts);

} // namespace SpectrelBand
