#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace Qel::Image::Variety {

// How the save command asks for a file: the chosen path (empty when
// cancelled) for the given filters, writing the chosen filter back.
using AskSaveFileName = std::function<QString(QWidget* parent, const QString& filters, QString* selectedFilter)>;
// How it reports a failure to the user.
using ReportError = std::function<void(QWidget* parent, const QString& message)>;
// How the chosen file is written: the format named by the path's suffix; a
// failure throws QelException with its one-line reason and leaves any
// earlier file at the path whole (as SaveImageFile and WriteImageFile do).
using WriteAt = std::function<void(const QString& path)>;
// How the file is written: calls `write` once and lets its exception through.
using RunWrite = std::function<void(const std::function<void()>& write)>;

// Asks for a file and writes it with `write`, through `run` when given; the
// chosen filter's extension is added when the name has none. Reports its own
// failures; returns true when the file was written.
bool SaveAsImageFile(QWidget* parent, const AskSaveFileName& ask, const ReportError& report, const WriteAt& write,
                     const RunWrite& run = {});

} // namespace Qel::Image::Variety
