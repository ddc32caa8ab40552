#pragma once

#include <string>

namespace Qel::Common::General {

// The folder of the running executable, without a trailing separator.
// Throws QelException when the system cannot tell it.
std::string GetExecutingPath();

} // namespace Qel::Common::General
