/*
 * Paints shapes over a vertical gradient, adds grain to each channel, and can turn the result into
 * an indexed grey picture. The shapes and the grain draw from one generator seeded by the caller,
 * so an added or moved draw changes everything after it.
 */
#pragma once

// Photograph-like test images: smooth light, soft and hard-edged shapes,
// fine texture; the noisy kind adds strong per-pixel noise on top.

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>

#include <random>

namespace ViewTest {

inline QImage Photograph(int width, int height, bool noisy, unsigned seed = 7)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, height);
    sky.setColorAt(0, QColor(90, 140, 215));
    sky.setColorAt(0.55, QColor(170, 190, 200));
    sky.setColorAt(0.6, QColor(120, 105, 70));
    sky.setColorAt(1, QColor(160, 130, 80));
    painter.fillRect(image.rect(), sky);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 12; ++i) {
        const QPointF c(unit(rng) * width, unit(rng) * height);
        // From 5 to 25 % of the shorter side: 24 to 120 pixels at 640 x 480.
        const double r = (0.05 + 0.2 * unit(rng)) * std::min(width, height);
        const QColor colour = QColor::fromHsvF(unit(rng), 0.3 + 0.5 * unit(rng), 0.3 + 0.6 * unit(rng));
        // i = 0, 3, 6 and 9 give hard-edged rectangles, the other eight soft discs.
        if (i % 3 == 0) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            painter.drawRect(QRectF(c, QSizeF(r, r * 0.7)));
        } else {
            QRadialGradient blob(c, r);
            blob.setColorAt(0, colour);
            // Fully transparent at radius r, so the disc's outline leaves no edge.
            blob.setColorAt(1, QColor(colour.red(), colour.green(), colour.blue(), 0));
            painter.setPen(Qt::NoPen);
            painter.setBrush(blob);
            painter.drawEllipse(c, r, r);
        }
    }
    painter.end();
    std::normal_distribution<double> grain(0.0, noisy ? 10.0 : 2.0);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Each channel gets its own grain. Without the clamp 260 would wrap to 4 in qRgb, a
            // dark speck in a bright area.
            auto add = [&](int v) { return std::clamp((int)std::lround(v + grain(rng)), 0, 255); };
            line[x] = qRgb(add(qRed(line[x])), add(qGreen(line[x])), add(qBlue(line[x])));
        }
    }
    return image;
}

// The same image as 8-bit greys with the identity palette, as the loader gives them.
inline QImage Grey(const QImage& colour)
{
    QImage grey = colour.convertToFormat(QImage::Format_Grayscale8).convertToFormat(QImage::Format_Indexed8);
    QList<QRgb> palette;
    for (int i = 0; i < 256; ++i)
        palette << qRgb(i, i, i);
    // Replaces the palette but not the indices, so index v reads as grey v.
    grey.setColorTable(palette);
    return grey;
}

} // namespace ViewTest
