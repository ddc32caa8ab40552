#pragma once

#include <stdexcept>
#include <string>

namespace Qel::Common {

// A failure meant for the user: Message() is shown unchanged.
class QelException : public std::runtime_error {
public:
    explicit QelException(const std::string& message) : std::runtime_error(message) { }
    std::string Message() const { return what(); }
};

} // namespace Qel::Common
