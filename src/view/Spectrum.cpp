#include "Spectrum.h"

#include <QPainter>

#include "band/BandFactor.h"
#include "common/Cells.h"
#include "common/Parallel.h"
#include "common/QelThread.h"
#include "imaging_signal/FourierTransform.h"

#include <algorithm>
#include <cmath>

namespace Qel::View {

using Qel::Application::BandSettings;
using Qel::Application::MirrorGroup;
using Qel::Common::ParallelRows;
using Qel::Common::Range;
using Qel::Image::SimpleImage8;
using Qel::Image::Size;
using Qel::SignalProcess::FourierTransform;
using Qel::SignalProcess::HalfSpectrum;

namespace {

// Position of cell coordinate u (order u - n / 2) along an axis of length n.
int PositionOf(int u, int n) { return (u + n / 2) % n; }

} // namespace

std::optional<SpectrumView> MakeSpectrum(const Qel::Application::IntensityImages& images, bool reduceArtifact,
                                         int maxSide, Qel::Common::QelThread* thread)
{
    const SimpleImage8* channels[3] = {images.mono ? images.mono.get() : images.r.get(), images.g.get(),
                                       images.b.get()};
    const int count = images.mono ? 1 : 3;
    for (int c = 0; c < count; ++c)
        if (!channels[c])
            return std::nullopt;
    const Size grid = channels[0]->PixelSize();
    const int M = reduceArtifact ? 2 * grid.Width : grid.Width;
    const int N = reduceArtifact ? 2 * grid.Height : grid.Height;
    int bin = 1;
    while (M / bin > std::max(1, maxSide) || N / bin > std::max(1, maxSide))
        bin *= 2;
    const int cw = std::max(1, M / bin), ch = std::max(1, N / bin);
    std::vector<double> sum(Cells(cw, ch), 0.0);

    HalfSpectrum data;
    FourierTransform transform(thread);
    for (int c = 0; c < count; ++c) {
        if (reduceArtifact)
            FourierTransform::ExtendByMirrorQuadrupleReal(*channels[c], data);
        else
            FourierTransform::ByteToReal(*channels[c], data);
        if (!transform.Fft2D(data) || (thread && thread->IsStopRequested()))
            return std::nullopt;
        // Cell rows are independent: each thread sums whole cells.
        ParallelRows(ch, [&](int cv) {
            double* out = &sum[Cells(cv, cw)];
            for (int v = cv * bin; v < std::min(N, cv * bin + bin); ++v) {
                const int q = PositionOf(v, N);
                const std::complex<double>* row = data.SpectrumRow(q);
                const std::complex<double>* mirror = data.SpectrumRow((N - q) % N);
                for (int u = 0; u < M; ++u) {
                    const int p = PositionOf(u, M);
                    // A real image's spectrum is Hermitian: the other half is the mirror's conjugate.
                    out[u / bin] += std::sqrt(std::norm(p <= M / 2 ? row[p] : mirror[M - p]));
                }
            }
        });
    }
    data = {};

    SpectrumView view;
    view.transform = {M, N};
    view.reduceArtifact = reduceArtifact;
    view.bin = bin;
    std::vector<double> level(sum.size());
    const double perCell = (double)count * (double)bin * (double)bin;
    view.amplitude.resize(sum.size());
    const double waveOf = 2.0 / ((double)M * (double)N); // a real wave's energy is split between its twins
    for (std::size_t i = 0; i < sum.size(); ++i) {
        level[i] = std::log1p(sum[i] / perCell);
        view.amplitude[i] = (float)(sum[i] / perCell * waveOf);
    }
    // Order 0 outweighs everything: the stretch leaves its cell out, and the
    // faintest hundredth of the cells too.
    const std::size_t centre = Cells(N / 2 / bin, cw) + M / 2 / bin;
    if (bin == 1)
        view.amplitude[centre] /= 2; // the mean brightness has no twin
    std::vector<double> rest;
    rest.reserve(level.size());
    for (std::size_t i = 0; i < level.size(); ++i)
        if (i != centre || level.size() == 1)
            rest.push_back(level[i]);
    const double high = *std::max_element(rest.begin(), rest.end());
    std::nth_element(rest.begin(), rest.begin() + (std::ptrdiff_t)(rest.size() / 100), rest.end());
    const double low = std::min(rest[rest.size() / 100], high);
    const double span = high > low ? high - low : 1.0;
    view.magnitude = QImage(cw, ch, QImage::Format_Grayscale8);
    if (view.magnitude.isNull())
        throw std::bad_alloc();
    for (int y = 0; y < ch; ++y) {
        uchar* line = view.magnitude.scanLine(y);
        for (int x = 0; x < cw; ++x) {
            const double t = (level[Cells(y, cw) + x] - low) / span;
            line[x] = (uchar)std::lround(255.0 * std::clamp(t, 0.0, 1.0));
        }
    }
    return view;
}

std::vector<float> BandCoverage(Size transform, int bin, Range xRange, Range yRange, const BandSettings& settings)
{
    const int M = transform.Width, N = transform.Height;
    bin = std::max(1, bin);
    const int cw = std::max(1, M / bin), ch = std::max(1, N / bin);
    std::vector<float> coverage(Cells(cw, ch), 0.0f);
    const int halfM = M / 2;
    if (halfM == 0 || N / 2 == 0)
        return coverage; // no mirror groups: the band holds nothing
    const Qel::Application::BandFactor factor(transform, xRange, yRange, settings);
    if (!factor.Hard()) {
        // A soft edge changes slowly: a few positions a side stand for a cell.
        const int step = std::max(1, bin / 4);
        ParallelRows(ch, [&](int cv) {
            for (int cu = 0; cu < cw; ++cu) {
                double sum = 0.0;
                int count = 0;
                for (int v = cv * bin + step / 2; v < std::min(N, cv * bin + bin); v += step)
                    for (int u = cu * bin + step / 2; u < std::min(M, cu * bin + bin); u += step, ++count) {
                        const int gx = MirrorGroup(PositionOf(u, M), M), gy = MirrorGroup(PositionOf(v, N), N);
                        sum += gx >= 0 && gy >= 0 ? factor.Share(gx, gy) : 0.0;
                    }
                coverage[Cells(cv, cw) + cu] = count > 0 ? (float)(sum / count) : 0.0f;
            }
        });
        return coverage;
    }
    ParallelRows(ch, [&](int cv) {
        std::vector<int> counts(static_cast<std::size_t>(cw), 0);
        for (int v = cv * bin; v < std::min(N, cv * bin + bin); ++v) {
            const int gy = MirrorGroup(PositionOf(v, N), N);
            if (gy < 0)
                continue;
            const auto [first, last] = factor.Runs().runs[static_cast<std::size_t>(gy)];
            if (first >= last)
                continue;
            // Groups first..last-1 are positions first..last-1 and M-last..M-1-first.
            const int runs[2][2] = {{first + halfM, last + halfM}, {halfM - last, halfM - first}};
            for (const auto& run : runs)
                for (int u = run[0]; u < run[1];) {
                    const int cell = u / bin;
                    const int end = std::min(run[1], (cell + 1) * bin);
                    counts[static_cast<std::size_t>(cell)] += end - u;
                    u = end;
                }
        }
        const float share = 1.0f / ((float)bin * (float)bin);
        for (int x = 0; x < cw; ++x)
            coverage[Cells(cv, cw) + x] = (float)counts[static_cast<std::size_t>(x)] * share;
    });
    return coverage;
}

QImage SpectrumPicture(const SpectrumView& view, const std::vector<float>& coverage, bool drawEdge)
{
    const int w = view.magnitude.width(), h = view.magnitude.height();
    QImage out(w, h, QImage::Format_RGB32);
    if (out.isNull() || coverage.size() != Cells(w, h))
        return out;
    auto at = [&](int x, int y) { return coverage[Cells(y, w) + x] > 0.0f; };
    constexpr double kTint = 0.45; // of an orange that stands out on grey
    const int tint[3] = {255, 140, 0};
    for (int y = 0; y < h; ++y) {
        const uchar* grey = view.magnitude.constScanLine(y);
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const float share = coverage[Cells(y, w) + x];
            const int g = grey[x];
            if (share <= 0.0f) {
                line[x] = qRgb(g, g, g);
                continue;
            }
            const bool edge = drawEdge
                              && ((x > 0 && !at(x - 1, y)) || (x + 1 < w && !at(x + 1, y)) || (y > 0 && !at(x, y - 1))
                                  || (y + 1 < h && !at(x, y + 1)));
            if (edge) {
                line[x] = qRgb(255, 220, 0);
                continue;
            }
            const double a = kTint * share;
            line[x] = qRgb((int)std::lround(g + a * (tint[0] - g)), (int)std::lround(g + a * (tint[1] - g)),
                           (int)std::lround(g + a * (tint[2] - g)));
        }
    }
    return out;
}

QString DescribeOrders(const SpectrumView& view, QPointF cell, const BandSettings& settings)
{
    const int M = view.transform.Width, N = view.transform.Height;
    const double ux = std::floor((cell.x() + view.origin.x()) * view.bin);
    const double vy = std::floor((cell.y() + view.origin.y()) * view.bin);
    if (ux < 0 || vy < 0 || ux >= M || vy >= N || !HoldsCell(view, cell))
        return {};
    const int u = (int)ux, v = (int)vy;
    const int kx = u - M / 2, ky = v - N / 2;
    const int p = PositionOf(u, M), q = PositionOf(v, N);
    // The band compares the mirror group's radius in orders of one axis with
    // the limits scaled to that axis; the hint gives it in orders of the
    // source's longer side, the units the limits are typed in.
    const int gx = std::max(0, MirrorGroup(p, M)), gy = std::max(0, MirrorGroup(q, N));
    const double W = std::max(1, settings.sourceWidth), H = std::max(1, settings.sourceHeight);
    const double longSide = std::max(W, H);
    const double ax = gx * (longSide / W), ay = gy * (longSide / H);
    const double radius = settings.circle ? std::hypot(ax, ay) : std::max(ax, ay);
    // Orders count cycles across the transformed extent: the image, or its
    // mirror extension twice as wide and high.
    const double across = view.reduceArtifact ? 2.0 : 1.0;
    const double fx = kx / (across * W), fy = ky / (across * H);
    const double frequency = std::hypot(fx, fy);
    QString text = QStringLiteral("orders (x, y) = (%1, %2), radius %3").arg(kx).arg(ky).arg(radius, 0, 'f', 1);
    text += frequency > 0 ? QStringLiteral(", period %1 px").arg(1.0 / frequency, 0, 'f', 1)
                          : QStringLiteral(", the mean brightness");
    const std::size_t c = Cells(v / view.bin - view.origin.y(), view.magnitude.width())
                          + static_cast<std::size_t>(u / view.bin - view.origin.x());
    if (c < view.amplitude.size())
        text += QStringLiteral(", strength %1 grey levels").arg(view.amplitude[c], 0, 'f', 1);
    return text;
}

std::optional<QPointF> SnappedOrders(const SpectrumView& view, QPointF cell, int reach)
{
    const QImage& m = view.magnitude;
    const int cx = (int)std::floor(cell.x()), cy = (int)std::floor(cell.y());
    if (m.isNull() || cx < 0 || cy < 0 || cx >= m.width() || cy >= m.height())
        return std::nullopt;
    const int middleX = view.transform.Width / 2 / view.bin - view.origin.x();
    const int middleY = view.transform.Height / 2 / view.bin - view.origin.y();
    int best = -1, bestX = cx, bestY = cy;
    for (int y = std::max(0, cy - reach); y <= std::min(m.height() - 1, cy + reach); ++y)
        for (int x = std::max(0, cx - reach); x <= std::min(m.width() - 1, cx + reach); ++x) {
            if (std::abs(x - middleX) <= 1 && std::abs(y - middleY) <= 1)
                continue;
            const int v = m.constScanLine(y)[x];
            if (v > best) {
                best = v;
                bestX = x;
                bestY = y;
            }
        }
    return OrdersOfCell(view, QPointF(bestX + 0.5, bestY + 0.5)); // the middle order of the cell's bin x bin
}

QPointF OrdersOfCell(const SpectrumView& view, QPointF cell)
{
    return QPointF((cell.x() + view.origin.x()) * view.bin - view.transform.Width / 2 - 0.5,
                   (cell.y() + view.origin.y()) * view.bin - view.transform.Height / 2 - 0.5);
}

QPointF CellOfOrders(const SpectrumView& view, QPointF orders)
{
    return QPointF((orders.x() + view.transform.Width / 2 + 0.5) / view.bin - view.origin.x(),
                   (orders.y() + view.transform.Height / 2 + 0.5) / view.bin - view.origin.y());
}

bool HoldsCell(const SpectrumView& view, QPointF cell)
{
    return cell.x() >= 0 && cell.y() >= 0 && cell.x() < view.magnitude.width() && cell.y() < view.magnitude.height();
}

void DrawNotches(QImage& picture, const SpectrumView& view, const std::vector<Qel::Application::Notch>& notches)
{
    if (notches.empty() || picture.isNull())
        return;
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    for (const Qel::Application::Notch& n : notches) {
        QPen pen(QColor(0, 230, 255), 1.5, n.enabled ? Qt::SolidLine : Qt::DotLine);
        painter.setPen(pen);
        const double r = std::max(n.radius / view.bin, 1.5);
        for (const double sign : {1.0, -1.0}) {
            const QPointF centre = CellOfOrders(view, QPointF(sign * n.x, sign * n.y));
            painter.drawEllipse(centre, r, r);
        }
    }
}

void DrawLines(QImage& picture, const SpectrumView& view, const std::vector<Qel::Application::LineNotch>& lines)
{
    if (lines.empty() || picture.isNull())
        return;
    QPainter painter(&picture);
    const double halfM = view.transform.Width / 2, halfN = view.transform.Height / 2;
    for (const Qel::Application::LineNotch& l : lines) {
        painter.setPen(QPen(QColor(0, 230, 255), 1.0, l.enabled ? Qt::SolidLine : Qt::DotLine));
        const bool along = l.axis == Qel::Application::LineAxis::Horizontal;
        const double reach = along ? halfM : halfN, across = along ? halfN : halfM;
        const double from = std::min(l.from, reach), to = std::min(l.to, reach), width = std::min(l.halfWidth, across);
        for (const double sign : {1.0, -1.0}) {
            // From the outer edge of the first order covered to that of the last.
            const double a = sign > 0 ? from - 0.5 : -to - 0.5, b = sign > 0 ? to + 0.5 : -from + 0.5;
            const QPointF first = CellOfOrders(view, along ? QPointF(a, -width - 0.5) : QPointF(-width - 0.5, a));
            const QPointF last = CellOfOrders(view, along ? QPointF(b, width + 0.5) : QPointF(width + 0.5, b));
            painter.drawRect(QRectF(first, last));
        }
    }
}

} // namespace Qel::View
