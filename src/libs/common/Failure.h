#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace Qel::Common {

// What a step that can fail returns: the failure's message, or std::nullopt
// when the step worked. Dropping it would drop the failure, hence nodiscard.
template <typename Text> struct [[nodiscard]] BasicFailure : std::optional<Text> {
    using std::optional<Text>::optional;
};

using Failure = BasicFailure<std::string>;

// The message, or "no failure", so that a failed test expectation shows it.
inline std::ostream& operator<<(std::ostream& os, const Failure& failure)
{
    return failure ? os << '"' << *failure << '"' : os << "no failure";
}

} // namespace Qel::Common
