// Draws the manual's own pictures into a folder: sample.png, from which the
// examples are made (broad gradients for the low harmonic orders, edges and
// text for the middle ones, fine stripes and a zone plate for the high ones),
// and orders.png, a plane of harmonic orders with a Circle band marked.
// Deterministic; reads no files.
//
// usage: make_sample FOLDER

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace {

constexpr int kWidth = 512;
constexpr int kHeight = 384;

// Concentric rings whose frequency rises from the centre to the edge, where
// it nearly reaches one cycle per two pixels.
QImage ZonePlate(int side)
{
    QImage plate(side, side, QImage::Format_RGB32);
    const double half = side / 2.0;
    for (int y = 0; y < side; ++y) {
        auto* line = reinterpret_cast<QRgb*>(plate.scanLine(y));
        for (int x = 0; x < side; ++x) {
            const double dx = x + 0.5 - half, dy = y + 0.5 - half;
            const double phase = std::numbers::pi * (dx * dx + dy * dy) / (2.0 * half);
            const int v = static_cast<int>(std::lround(127.5 + 127.5 * std::cos(phase)));
            line[x] = qRgb(v, v, v);
        }
    }
    return plate;
}

void DrawSample(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing);

    // The dark sky above and the light ground below differ on purpose: a
    // periodic transform joins the top edge to the bottom one, which shows.
    QLinearGradient sky(0, 0, 0, kHeight);
    sky.setColorAt(0.0, QColor(8, 16, 64));
    sky.setColorAt(0.65, QColor(150, 190, 235));
    sky.setColorAt(1.0, QColor(235, 240, 250));
    p.fillRect(0, 0, kWidth, kHeight, sky);

    QRadialGradient sun(QPointF(400, 90), 62);
    sun.setColorAt(0.0, QColor(255, 250, 200));
    sun.setColorAt(0.7, QColor(255, 190, 40));
    sun.setColorAt(1.0, QColor(230, 110, 20));
    p.setPen(Qt::NoPen);
    p.setBrush(sun);
    p.drawEllipse(QPointF(400, 90), 60, 60);

    QPainterPath hills;
    hills.moveTo(0, 300);
    hills.cubicTo(90, 240, 170, 250, 260, 290);
    hills.cubicTo(340, 320, 430, 250, kWidth, 270);
    hills.lineTo(kWidth, kHeight);
    hills.lineTo(0, kHeight);
    hills.closeSubpath();
    QLinearGradient grass(0, 250, 0, kHeight);
    grass.setColorAt(0.0, QColor(40, 120, 40));
    grass.setColorAt(1.0, QColor(210, 225, 130));
    p.setBrush(grass);
    p.drawPath(hills);

    p.drawImage(QPoint(24, 24), ZonePlate(150));

    // Vertical stripes of periods 2, 4 and 8 pixels.
    const int periods[] = {2, 4, 8};
    for (int i = 0; i < 3; ++i) {
        const int left = 196 + i * 52, top = 24, period = periods[i];
        for (int x = 0; x < 44; ++x)
            p.fillRect(left + x, top, 1, 70, (x % period) < period / 2 ? Qt::white : Qt::black);
    }

    // A checkerboard of 6-pixel squares, tilted, so that its edges are not aligned to the grid.
    p.save();
    p.translate(330, 215);
    p.rotate(20);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            p.fillRect(QRectF(x * 6 - 30, y * 6 - 30, 6, 6), (x + y) % 2 ? QColor(30, 30, 30) : QColor(250, 250, 250));
    p.restore();

    const QColor swatches[] = {QColor(220, 30, 30), QColor(30, 170, 50), QColor(40, 70, 220)};
    for (int i = 0; i < 3; ++i)
        p.fillRect(196 + i * 52, 110, 44, 44, swatches[i]);

    QFont title(QStringLiteral("DejaVu Sans"), 1, QFont::Bold);
    title.setPixelSize(54);
    QPainterPath text;
    text.addText(QPointF(40, 360), title, QStringLiteral("Spectrel"));
    p.setBrush(Qt::white);
    p.setPen(QPen(QColor(10, 20, 40), 2.5));
    p.drawPath(text);

    QFont small(QStringLiteral("DejaVu Sans"));
    small.setPixelSize(12);
    p.setFont(small);
    p.setPen(QColor(20, 40, 20));
    p.drawText(QPointF(330, 372), QStringLiteral("harmonic orders 0 to 425"));
}

// Orders 0 to 20 in both directions; those whose radius lies from L = 7 to
// U = 14 form the band. Drawn in logical pixels on an image of twice that
// resolution, which is marked as such, so that it prints sharply.
QImage DrawOrders(int side)
{
    constexpr int kScale = 2, kOrders = 20, kLower = 7, kUpper = 14;
    constexpr double kMargin = 30.0;
    const double step = (side - 2 * kMargin) / kOrders, left = kMargin, bottom = side - kMargin;
    auto at = [&](double x, double y) { return QPointF(left + x * step, bottom - y * step); };

    QImage image(side * kScale, side * kScale, QImage::Format_RGB32);
    image.setDotsPerMeterX(qRound(kScale * 96 / 0.0254));
    image.setDotsPerMeterY(qRound(kScale * 96 / 0.0254));
    QPainter p(&image);
    p.scale(kScale, kScale);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(0, 0, side, side, Qt::white);

    QPainterPath ring;
    ring.addEllipse(at(0, 0), (kUpper + 0.5) * step, (kUpper + 0.5) * step);
    QPainterPath hole;
    hole.addEllipse(at(0, 0), (kLower - 0.5) * step, (kLower - 0.5) * step);
    QPainterPath quadrant;
    quadrant.addRect(QRectF(at(-0.5, kOrders + 0.5), at(kOrders + 0.5, -0.5)));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 226, 170));
    p.drawPath(ring.subtracted(hole).intersected(quadrant));

    for (int y = 0; y <= kOrders; ++y)
        for (int x = 0; x <= kOrders; ++x) {
            const double r = std::hypot(x, y);
            const bool inBand = r >= kLower && r <= kUpper;
            p.setBrush(inBand ? QColor(230, 140, 0) : QColor(170, 178, 190));
            const double dot = inBand ? 2.8 : 1.7;
            p.drawEllipse(at(x, y), dot, dot);
        }

    p.setPen(QPen(QColor(26, 58, 110), 1.4));
    p.drawLine(at(0, 0), at(kOrders + 1.2, 0));
    p.drawLine(at(0, 0), at(0, kOrders + 1.2));
    p.setPen(QPen(QColor(26, 58, 110), 1.0, Qt::DashLine));
    p.setBrush(Qt::NoBrush);
    for (int r : {kLower, kUpper})
        p.drawArc(QRectF(at(-r, r), at(r, -r)), 0, 90 * 16);

    QFont label(QStringLiteral("DejaVu Sans"), 1, QFont::Bold);
    label.setPixelSize(13);
    p.setFont(label);
    p.setPen(QColor(26, 58, 110));
    const struct {
        double x, y;
        const char* text;
    } labels[] = {
        {0, -1.5, "0"},      {kLower, -1.5, "L"}, {kUpper, -1.5, "U"},        {kOrders + 1.2, -1.5, "x"},
        {-1.7, kLower, "L"}, {-1.7, kUpper, "U"}, {-1.7, kOrders + 1.2, "y"},
    };
    for (const auto& l : labels)
        p.drawText(QRectF(at(l.x, l.y) - QPointF(12, 10), QSizeF(24, 20)), Qt::AlignCenter,
                   QString::fromLatin1(l.text));
    return image;
}

// The sample with a periodic pattern over it, as a scan picks up a halftone
// screen or a camera electrical interference: a diagonal wave of 7.3 by 11.1
// pixels, 30 grey levels strong.
QImage WithPattern(const QImage& sample)
{
    QImage patterned = sample.convertToFormat(QImage::Format_RGB32);
    constexpr double kPi = 3.14159265358979323846;
    for (int y = 0; y < patterned.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(patterned.scanLine(y));
        for (int x = 0; x < patterned.width(); ++x) {
            const int d = (int)std::lround(30 * std::cos(2 * kPi * (x / 7.3 + y / 11.1)));
            auto add = [d](int v) { return std::clamp(v + d, 0, 255); };
            row[x] = qRgb(add(qRed(row[x])), add(qGreen(row[x])), add(qBlue(row[x])));
        }
    }
    return patterned;
}

bool Save(const QImage& image, const QString& path)
{
    if (image.save(path, "PNG"))
        return true;
    std::fprintf(stderr, "make_sample: cannot write %s\n", qUtf8Printable(path));
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: make_sample FOLDER\n", stderr);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);

    QImage sample(kWidth, kHeight, QImage::Format_RGB32);
    {
        QPainter painter(&sample);
        DrawSample(painter);
    }
    const QImage orders = DrawOrders(260);
    const QImage patterned = WithPattern(sample);
    return Save(sample, folder + QStringLiteral("/sample.png")) && Save(orders, folder + QStringLiteral("/orders.png"))
                   && Save(patterned, folder + QStringLiteral("/patterned.png"))
               ? 0
               : 1;
}
