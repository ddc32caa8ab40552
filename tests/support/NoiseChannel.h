#pragma once

// A channel for the transforms and the band operation.

#include "imaging_signal/SimpleImage.h"

#include <cstdint>
#include <random>

// A channel of `size` whose bytes are uniformly random, the same for the same seed.
inline Qel::Image::SimpleImage8 NoiseChannel(Qel::Image::Size size, unsigned seed)
{
    Qel::Image::SimpleImage8 channel(size);
    std::mt19937 rng(seed);
    for (auto& v : channel.Data())
        v = (std::uint8_t)(rng() & 0xff);
    return channel;
}
