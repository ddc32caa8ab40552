#pragma once

#include <cstdint>

namespace Qel::Application {

// What the worker announces before its counts, so the UI can place them.
enum class FtProcess : std::uint8_t { forward = 0, inverse = 1 };
enum class ColorProcess : std::uint8_t { r = 0, g = 1, b = 2 };

} // namespace Qel::Application
