#pragma once

// Images and bytes that do not compress away and differ for every seed.

#include <QByteArray>
#include <QImage>

#include <random>

// A w x h RGB32 colour image whose pixels differ from each other, so that any
// band operation changes it and any mix-up of files shows; the same seed
// gives the same pixels.
inline QImage NoiseImage(int width, int height, unsigned seed = 1)
{
    QImage image(width, height, QImage::Format_RGB32);
    unsigned v = seed * 2654435761u + 12345u;
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            v = v * 1664525u + 1013904223u;
            row[x] = qRgb((v >> 8) & 0xff, (v >> 16) & 0xff, (v >> 24) & 0xff);
        }
    }
    return image;
}

// `n` random bytes, the same for the same seed.
inline QByteArray RandomBytes(int n, unsigned seed)
{
    std::mt19937 random(seed);
    QByteArray bytes(n, '\0');
    for (char& b : bytes)
        b = (char)random();
    return bytes;
}
