#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace Qel::Image {

struct Size {
    int Width = 0;
    int Height = 0;
    constexpr bool operator==(const Size&) const = default;
};

// Single-channel image, row by row, Width values a row, no gaps.
template <typename T>
class SimpleImage {
public:
    SimpleImage() = default;
    // Sides must not be negative; the data is zero-filled.
    explicit SimpleImage(Size size)
        : size_(size), data_(size.Width > 0 && size.Height > 0 ? (std::size_t)size.Width * (std::size_t)size.Height : 0)
    {
    }
    Size PixelSize() const { return size_; }
    std::vector<T>& Data() { return data_; }
    const std::vector<T>& Data() const { return data_; }
    T& At(int x, int y) { return data_[(std::size_t)y * (std::size_t)size_.Width + (std::size_t)x]; }
    const T& At(int x, int y) const { return data_[(std::size_t)y * (std::size_t)size_.Width + (std::size_t)x]; }

private:
    Size size_;
    std::vector<T> data_;
};

using SimpleImage8 = SimpleImage<std::uint8_t>;
using SimpleImageC = SimpleImage<std::complex<double>>;

} // namespace Qel::Image
