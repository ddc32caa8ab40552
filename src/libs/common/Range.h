#pragma once

namespace Qel::Common {

// Closed integer interval [lower, upper]; Contains holds both ends.
class Range {
public:
    constexpr Range() = default;
    constexpr Range(int lower, int upper) : lower_(lower), upper_(upper) { }
    constexpr int Lower() const { return lower_; }
    constexpr int Upper() const { return upper_; }
    constexpr bool Contains(int v) const { return lower_ <= v && v <= upper_; }
    // Number of integers in the range (0 when upper < lower).
    constexpr long long Count() const { return upper_ < lower_ ? 0 : (long long)upper_ - lower_ + 1; }
    constexpr bool operator==(const Range&) const = default;

private:
    int lower_ = 0;
    int upper_ = 0;
};

// Closed floating interval [lower, upper]; Contains holds both ends.
class RangeD {
public:
    constexpr RangeD() = default;
    constexpr RangeD(double lower, double upper) : lower_(lower), upper_(upper) { }
    constexpr double Lower() const { return lower_; }
    constexpr double Upper() const { return upper_; }
    constexpr bool Contains(double v) const { return lower_ <= v && v <= upper_; }
    constexpr bool operator==(const RangeD&) const = default;

private:
    double lower_ = 0.0;
    double upper_ = 0.0;
};

} // namespace Qel::Common
