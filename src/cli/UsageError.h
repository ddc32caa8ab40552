#pragma once

#include <QString>

namespace SpectrelBand {

// The command was given what it cannot take; its exit status is 2.
struct UsageError {
    QString message;
};

} // namespace SpectrelBand
