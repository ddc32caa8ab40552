#pragma once

#include "common/Failure.h"
#include "imaging_signal/DeepImage.h"
#include "imaging_signal/SimpleImage.h"

#include <QImage>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace Qel::Application {

using Qel::Common::Failure;
using Qel::Image::SimpleImage8;

// Leaves the elements that resize() adds uninitialised, so that the pass
// writing them also touches their pages first, on the pool's threads.
template <typename T> struct UninitialisedAllocator : std::allocator<T> {
    template <typename U> struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <typename U> UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept { }
    template <typename U> void construct(U* p) noexcept { ::new ((void*)p) U; }
    template <typename U, typename... Args> void construct(U* p, Args&&... args)
    {
        ::new ((void*)p) U(std::forward<Args>(args)...);
    }
};

// A composed result at the image's own size: pixel (x, y) starts at
// (y * width + x) * channelCount; a colour pixel is blue, green, red.
struct ComposedImage {
    std::int32_t width = 0, height = 0, channelCount = 0;
    std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> pixels;
};

// Resamples the processed channel images to width x height into `out`: a
// mono result when `mono` is given, else a colour result from r, g and b
// (all three of one size). Returns nullopt on success, and also on an
// argument failure (a missing channel, sides not above 0, channels of
// different sizes), when nothing is stored; for any other failure returns
// its message and stores nothing.
Failure ComposeProcessedImage(int width, int height, const SimpleImage8* mono, const SimpleImage8* r,
                              const SimpleImage8* g, const SimpleImage8* b, std::optional<ComposedImage>& out);

// Writes the pending result into the colour bytes of `processed` (the fourth
// byte of a 32-bit pixel and the palette of an indexed image are kept) and
// empties `pending` in every case. A `processed` of another size or of
// another kind than the result (Indexed8 for mono, BGR888, RGB32, ARGB32 or
// ARGB32_Premultiplied for colour) is left untouched and the result dropped.
// Returns nullopt, or the message of a failure.
Failure ApplyProcessedImage(std::optional<ComposedImage>& pending, QImage& processed);

// The result of a deeper source as it starts: the source's depth, size,
// alpha plane (copied, never filtered), FitsForm, profile, resolution and
// display range, and one plane for each of its colour planes, empty until
// ComposeDeepChannel fills it. Returns nullopt, or the message of a failure
// (nothing stored then).
Failure BeginDeepResult(const Qel::Image::DeepImage& source, std::optional<Qel::Image::DeepImage>& out);
// The same from a source nothing reads afterwards: its alpha plane is moved
// into the result, and ComposeDeepChannel given `taken` moves each colour
// plane in and composes it in its place.
Failure BeginDeepResultTaking(Qel::Image::DeepImage& source, std::optional<Qel::Image::DeepImage>& out);

// Resamples the processed grid image of colour plane `channel` to the
// source's size into that plane of `result` (begun by BeginDeepResult), by
// the resampling of ComposeProcessedImage. A pixel whose source sample is
// not finite takes that sample back: a blank pixel is NaN again. Returns
// nullopt, or the message of a failure (the plane is left as it was).
Failure ComposeDeepChannel(const Qel::Image::SimpleImage<float>& processed, int channel,
                           const Qel::Image::DeepImage& source, Qel::Image::DeepImage& result,
                           Qel::Image::DeepImage* taken = nullptr);

} // namespace Qel::Application
