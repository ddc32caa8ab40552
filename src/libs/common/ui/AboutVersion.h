#pragma once

class QWidget;

namespace Qel::Common {

// Shows the program's name and version information in a modal dialog;
// returns the dialog's result.
int AboutVersion(QWidget* parent = nullptr);

} // namespace Qel::Common
