#pragma once

#include "common/Cells.h"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace Qel::Image {

struct Size {
    int Width = 0;
    int Height = 0;
    constexpr bool operator==(const Size&) const = default;
};

// Default-initialises the elements a vector adds without a value (for bytes:
// leaves them as they are), so that a pass writing every element is also the
// first to touch its pages, on the threads that run it.
template <typename T> struct DefaultInitAllocator : std::allocator<T> {
    template <typename U> struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <typename U> DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept { }
    template <typename U> void construct(U* p) noexcept(noexcept(::new ((void*)p) U)) { ::new ((void*)p) U; }
    template <typename U, typename... Args> void construct(U* p, Args&&... args)
    {
        ::new ((void*)p) U(std::forward<Args>(args)...);
    }
};

// Asks a SimpleImage constructor to leave the values unset.
struct Uninitialised {
    explicit Uninitialised() = default;
};
inline constexpr Uninitialised uninitialised{};

// Single-channel image, row by row, Width values a row, no gaps.
template <typename T> class SimpleImage {
public:
    // Its resize() leaves the values it adds unset, as the tagged constructor does.
    using Storage = std::vector<T, DefaultInitAllocator<T>>;

    SimpleImage() = default;
    // Sides must not be negative; the data is zero-filled.
    explicit SimpleImage(Size size) : size_(size), data_(Count(size), T{}) { }
    // The same without the fill: the values are indeterminate (for a class
    // type T, default-constructed) until the caller writes every one of them.
    SimpleImage(Size size, Uninitialised) : size_(size), data_(Count(size)) { }
    Size PixelSize() const { return size_; }
    Storage& Data() { return data_; }
    const Storage& Data() const { return data_; }
    T& At(int x, int y) { return data_[Cells(y, size_.Width) + x]; }
    const T& At(int x, int y) const { return data_[Cells(y, size_.Width) + x]; }

private:
    static std::size_t Count(Size size)
    {
        return size.Width > 0 && size.Height > 0 ? Cells(size.Width, size.Height) : 0;
    }

    Size size_;
    Storage data_;
};

// The values of an image equal those of a plain vector.
template <typename T> bool operator==(const std::vector<T, DefaultInitAllocator<T>>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

using SimpleImage8 = SimpleImage<std::uint8_t>;
using SimpleImageC = SimpleImage<std::complex<double>>;

} // namespace Qel::Image
