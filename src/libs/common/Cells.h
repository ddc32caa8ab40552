#pragma once

#include <concepts>
#include <cstddef>

namespace Qel {

// The product of sides, counts and positions held in int (or any integer) as
// std::size_t, for buffer sizes and offsets that int would overflow in large
// images; none may be negative. Cells(y, width) + x is the offset of (x, y).
template <std::integral... T> constexpr std::size_t Cells(T... values)
{
    return (std::size_t{1} * ... * static_cast<std::size_t>(values));
}

} // namespace Qel
