/*
 * Checks the spectrum view against independent calculations: the coverage of a band against the
 * band classes position by position, the picture and its strengths against a double-precision
 * transform, and the progress and stopping of a pass on a worker thread. Spectra are held with
 * order 0 in the middle, so the tests shift positions by half the grid before they compare.
 * Parameter tables carry sizes, bins and limits into the coverage and picture tests. The thread
 * tests share one helper, which pumps the event loop while the worker runs and hands back what was
 * posted.
 */
#include "band/BandFactor.h"
#include "band/HarmonicLimits.h"
#include "common/QelThread.h"
#include "imaging/IntensityImages.h"
#include "imaging_signal/FourierTransform.h"
#include "view/Spectrum.h"

#include "NoiseChannel.h"
#include "Photographs.h"
#include "PumpUntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include <algorithm>
#include <any>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>

using namespace Qel::View;
using Qel::Application::BandEdge;
using Qel::Application::BandFactor;
using Qel::Application::BandSelection;
using Qel::Application::BandSettings;
using Qel::Application::GetLimits;
using Qel::Application::IntensityImages;
using Qel::Common::Range;
using Qel::Image::SimpleImage8;
using Qel::Image::Size;

namespace {

// The grid is given beside the image size because limits are worked out from the image while
// coverage is counted on the grid: a 300 x 200 image has a grid of 512 x 256.
struct TintCase {
    int width, height; // the loaded image
    int gridWidth, gridHeight; // its intensity grid
    bool reduceArtifact = false;
    double lower = 0, upper = 0;
};

class Tint : public ::testing::TestWithParam<TintCase> { };

// Cell (u, v) of a bin-1 spectrum is position ((u + M/2) mod M, (v + N/2) mod N).
TEST_P(Tint, IsExactlyWhereTheBandSelects)
{
    const TintCase& c = GetParam();
    // Reduce Artifact doubles both sides of the transform, so a 16 x 16 grid is checked as 32 x 32
    // cells.
    const int M = c.reduceArtifact ? 2 * c.gridWidth : c.gridWidth;
    const int N = c.reduceArtifact ? 2 * c.gridHeight : c.gridHeight;
    const BandSettings settings{0.0, c.reduceArtifact, true, c.width, c.height};
    Range x, y;
    GetLimits(c.width, c.height, c.lower, c.upper, x, y);
    const std::vector<float> coverage = BandCoverage({M, N}, 1, x, y, settings);
    ASSERT_EQ(coverage.size(), (std::size_t)M * N);
    const BandSelection selection({M, N}, x, y, settings);
    // Folds a position and its mirror into one group. With n = 8, positions 0 to 7 give groups 0,
    // 1, 2, 3, 3, 2, 1, 0.
    auto group = [](int p, int n) { return p < n / 2 ? p : n - 1 - p; };
    int selected = 0;
    for (int v = 0; v < N; ++v)
        for (int u = 0; u < M; ++u) {
            const int p = (u + M / 2) % M, q = (v + N / 2) % N;
            // A side of one position selects nothing. The size checks come first, so the selection
            // is not asked about such a grid; with Reduce Artifact the 1 x 1 case becomes 2 x 2
            // and is asked.
            const bool expected = M >= 2 && N >= 2 && selection.Selected(group(p, M), group(q, N));
            selected += expected;
            ASSERT_EQ(coverage[(std::size_t)v * M + u], expected ? 1.0f : 0.0f) << "cell " << u << ", " << v;
        }
    // Kept in the test report only; no expectation depends on how many cells were selected.
    RecordProperty("selected", selected);

    // Coarser cells hold the share of their positions.
    const std::vector<float> coarse = BandCoverage({M, N}, 2, x, y, settings);
    // With a side of 1, half the side is 0 and the loops do not run, so the 1 x 1 case passes this
    // part without reading a cell.
    for (int v = 0; v < N / 2; ++v)
        for (int u = 0; u < M / 2; ++u) {
            float sum = 0;
            for (int dv = 0; dv < 2; ++dv)
                for (int du = 0; du < 2; ++du)
                    sum += coverage[(std::size_t)(2 * v + dv) * M + 2 * u + du];
            // The share is a mean of four: a coarse cell with three selected positions holds 0.75.
            ASSERT_FLOAT_EQ(coarse[(std::size_t)v * (M / 2) + u], sum / 4) << u << ", " << v;
        }
}

// Crosses 8 sizes with both Reduce Artifact states and 4 bands, which gives 64 cases.
std::vector<TintCase> TintCases()
{
    std::vector<TintCase> cases;
    const TintCase sizes[] = {{16, 16, 16, 16}, {300, 200, 512, 256}, {200, 300, 256, 512}, {64, 48, 64, 64},
                              {48, 64, 64, 64}, {2, 2, 2, 2},         {1, 1, 1, 1},         {90, 10, 128, 16}};
    // The bands include one from order 0, one whose upper limit of 10000 lies beyond the largest
    // grid here, and one with equal limits.
    const std::pair<double, double> bands[] = {{0, 5}, {3, 20}, {20, 10000}, {7, 7}};
    // The size is taken by value because the inner loops overwrite its last three fields before
    // each copy goes into the list.
    for (TintCase size : sizes)
        for (bool reduceArtifact : {false, true})
            for (auto [lower, upper] : bands) {
                size.reduceArtifact = reduceArtifact;
                size.lower = lower;
                size.upper = upper;
                cases.push_back(size);
            }
    return cases;
}

// GoogleTest needs unique names made of letters, digits and underscores, hence the whole-number
// limits, as in 300x200_reduced_20_10000. A new case that differs only in its grid or in a limit's
// fraction would clash.
INSTANTIATE_TEST_SUITE_P(Table, Tint, ::testing::ValuesIn(TintCases()), [](const auto& info) {
    const TintCase& c = info.param;
    return std::to_string(c.width) + "x" + std::to_string(c.height) + (c.reduceArtifact ? "_reduced_" : "_")
           + std::to_string((int)c.lower) + "_" + std::to_string((int)c.upper);
});

TEST(Spectrum, PutsOrderZeroAtTheCentreAndAWaveAtItsOrders)
{
    // A vertical-stripe wave of 8 cycles across a 64 x 32 grey image.
    auto image = std::make_shared<SimpleImage8>(Size{64, 32});
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x)
            image->At(x, y) = (std::uint8_t)(128 + 100 * std::cos(2 * M_PI * 8 * x / 64.0));
    IntensityImages images;
    images.mono = image;
    const std::optional<SpectrumView> view = MakeSpectrum(images, false, 1024, nullptr);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->bin, 1);
    ASSERT_EQ(view->magnitude.size(), QSize(64, 32));
    const int centreX = 32, centreY = 16;
    // A real wave has two orders of equal size, one on either side of order 0, so both cells must
    // be the brightest.
    EXPECT_EQ(view->magnitude.pixelColor(centreX + 8, centreY).value(), 255);
    EXPECT_EQ(view->magnitude.pixelColor(centreX - 8, centreY).value(), 255);
    EXPECT_LT(view->magnitude.pixelColor(centreX + 3, centreY + 5).value(), 100);
    // Half a cell is added to point at the cell's middle. Order 8 on 64 pixels means a period of
    // 64 / 8 = 8 pixels.
    EXPECT_EQ(DescribeOrders(*view, QPointF(centreX + 8.5, centreY + 0.5), {0, false, true, 64, 32}).toStdString(),
              "orders (x, y) = (8, 0), radius 8.0, period 8.0 px, strength 99.9 grey levels");
    EXPECT_EQ(DescribeOrders(*view, QPointF(centreX + 0.5, centreY + 0.5), {0, false, true, 64, 32}).toStdString(),
              "orders (x, y) = (0, 0), radius 0.0, the mean brightness, strength 127.6 grey levels");
    // A point outside the picture has no orders to tell, so the text is empty.
    EXPECT_TRUE(DescribeOrders(*view, QPointF(-1, 3), {0, false, true, 64, 32}).isEmpty());

    // The mirror extension makes the transform 128 x 64. To fit 128 into a side of 32 takes a bin
    // of 4, which leaves 32 x 16 cells.
    const std::optional<SpectrumView> binned = MakeSpectrum(images, true, 32, nullptr);
    ASSERT_TRUE(binned);
    EXPECT_EQ(binned->transform, (Size{128, 64}));
    EXPECT_EQ(binned->bin, 4);
    EXPECT_EQ(binned->magnitude.size(), QSize(32, 16));
}

TEST(Spectrum, PictureTintsTheBandAndDrawsItsEdge)
{
    SpectrumView view;
    view.transform = {8, 8};
    view.magnitude = QImage(8, 8, QImage::Format_Grayscale8);
    view.magnitude.fill(100);
    std::vector<float> coverage(64, 0.0f);
    // The band is the square from 2 to 5 in both directions. Cell (2, 3) has an uncovered
    // neighbour and takes the edge colour, while (3, 3) is covered on all sides and is only
    // tinted.
    for (int y = 2; y < 6; ++y)
        for (int x = 2; x < 6; ++x)
            coverage[(std::size_t)y * 8 + x] = 1.0f;
    const QImage picture = SpectrumPicture(view, coverage);
    EXPECT_EQ(picture.pixel(0, 0), qRgb(100, 100, 100));
    EXPECT_EQ(picture.pixel(2, 3), qRgb(255, 220, 0)) << "edge";
    const QRgb inside = picture.pixel(3, 3);
    // The tint is a mix towards yellow: red rises above the grey of 100 and blue falls below it.
    EXPECT_GT(qRed(inside), 100);
    EXPECT_LT(qBlue(inside), 100);
}

// A soft edge is tinted as its share falls, with no ring drawn anywhere.
TEST(Spectrum, ASoftEdgeIsAGradientAndNoRing)
{
    const int M = 64, N = 64;
    for (const BandEdge edge : {BandEdge::gaussian, BandEdge::butterworth}) {
        const BandSettings settings{0.0, false, true, M, N, edge, 3};
        const Range x(0, 12), y(0, 12);
        const std::vector<float> coverage = BandCoverage({M, N}, 1, x, y, settings);
        ASSERT_EQ(coverage.size(), (std::size_t)M * N);
        const BandFactor factor({M, N}, x, y, settings);
        auto group = [](int p, int n) { return p < n / 2 ? p : n - 1 - p; };
        for (int v = 0; v < N; ++v)
            for (int u = 0; u < M; ++u) {
                const int p = (u + M / 2) % M, q = (v + N / 2) % N;
                // For a soft edge a cell holds the factor's share, a fraction, where the hard band
                // of the first test gives just 0 or 1.
                ASSERT_FLOAT_EQ(coverage[(std::size_t)v * M + u], (float)factor.Share(group(p, M), group(q, N)))
                    << u << ", " << v;
            }
        // Order 0 is wholly in the band, order 12 (the upper limit, group 12) at the profile's value there.
        EXPECT_FLOAT_EQ(coverage[(std::size_t)(N / 2) * M + M / 2], 1.0f);
        // At the upper limit itself the Gaussian share is exp(-0.5), about 0.607, and the
        // Butterworth share is one half.
        EXPECT_NEAR(coverage[(std::size_t)(N / 2) * M + M / 2 + 12], edge == BandEdge::gaussian ? std::exp(-0.5) : 0.5,
                    1e-6);

        SpectrumView view;
        view.transform = {M, N};
        view.magnitude = QImage(M, N, QImage::Format_Grayscale8);
        view.magnitude.fill(100);
        const QImage picture = SpectrumPicture(view, coverage, false);
        // One above the largest red a pixel can have, so the first comparison in the loop holds
        // for whatever colour the centre has.
        int previousRed = 256;
        for (int u = M / 2; u < M; ++u) { // from the centre outwards along a row
            const QRgb c = picture.pixel(u, N / 2);
            EXPECT_NE(c, qRgb(255, 220, 0)) << u;
            // The grey beneath is the same everywhere, so red can fall only because the share of
            // the band falls.
            EXPECT_LE(qRed(c), previousRed) << u;
            previousRed = qRed(c);
        }
        EXPECT_GT(qRed(picture.pixel(M / 2, N / 2)), 150);
        // At the rim the share is almost gone, so red must be back within 5 of the plain grey of
        // 100.
        EXPECT_LE(qRed(picture.pixel(M - 1, N / 2)), 105);
    }
}

// A notch is outlined around its centre and its twin, in the cells whose
// orders the hover tells, with the bin the picture is made in.
TEST(NotchOutline, RingsTheCentreAndItsTwin)
{
    for (const int bin : {1, 2}) {
        SpectrumView view{.transform = {64, 32}, .bin = bin, .magnitude = {}};
        view.magnitude = QImage(64 / bin, 32 / bin, QImage::Format_Grayscale8);
        view.magnitude.fill(0);
        // The outline needs colour, which an 8-bit grey image cannot hold.
        QImage picture = view.magnitude.convertToFormat(QImage::Format_RGB32);
        const Qel::Application::Notch notch{.x = 12, .y = -6, .radius = 4};
        DrawNotches(picture, view, {notch});
        auto cyanNear = [&](double x, double y) {
            // The ring passes within a pixel of this point.
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const QColor c = picture.pixelColor((int)std::floor(x) + dx, (int)std::floor(y) + dy);
                    // Relative to blue, so that a ring pixel blended with the black ground still
                    // counts as cyan, down to a blue of 61.
                    if (c.blue() > 60 && c.red() < c.blue() / 2)
                        return true;
                }
            return false;
        };
        for (const double sign : {1.0, -1.0}) {
            // Moves an order to the picture: half the transform puts order 0 in the middle, 0.5
            // aims at the cell's middle, and the division by the bin comes last. With bin 1 the
            // notch at (12, -6) lies at (44.5, 10.5) and its twin at (20.5, 22.5).
            const double cx = (sign * notch.x + 32 + 0.5) / bin, cy = (sign * notch.y + 16 + 0.5) / bin;
            EXPECT_TRUE(cyanNear(cx + notch.radius / bin, cy)) << "bin " << bin << ", sign " << sign;
            // The search looks one pixel to each side, so on a small ring it could meet the ring
            // from the centre. The check therefore runs with bin 1, where the radius is 4, and not
            // with bin 2, where it is 2.
            if (notch.radius / bin >= 3) {
                EXPECT_FALSE(cyanNear(cx, cy)) << "the centre itself stays visible";
            }
        }
    }
}

// The spectrum the straightforward way, in double precision: each channel's
// transform (of its mirror extension with Reduce Artifact) through the
// project's own FFT, every position's magnitude added to its cell.
struct Reference {
    // Cells across and down, at least 1 each; the sums are stored row by row and added over all
    // channels without any division.
    int cw, ch;
    std::vector<double> sums;
};

Reference ReferenceSpectrum(const std::vector<const SimpleImage8*>& channels, bool reduceArtifact, int bin)
{
    using Qel::SignalProcess::FourierTransform;
    using Qel::SignalProcess::HalfSpectrum;
    const Size grid = channels[0]->PixelSize();
    const int M = reduceArtifact ? 2 * grid.Width : grid.Width, N = reduceArtifact ? 2 * grid.Height : grid.Height;
    Reference r{std::max(1, M / bin), std::max(1, N / bin), {}};
    r.sums.assign((std::size_t)r.cw * r.ch, 0.0);
    for (const SimpleImage8* channel : channels) {
        HalfSpectrum data = reduceArtifact ? FourierTransform::ExtendByMirrorQuadrupleReal(*channel)
                                           : FourierTransform::ByteToReal(*channel);
        // A fatal assertion cannot be used in a function that returns a value, so a failed
        // transform is reported and the sum goes on.
        EXPECT_TRUE(FourierTransform(nullptr).Fft2D(data));
        for (int v = 0; v < N; ++v)
            for (int u = 0; u < M; ++u) {
                const int p = (u + M / 2) % M, q = (v + N / 2) % N;
                // The transform of real data keeps columns 0 to M/2 only. The others are
                // conjugates of the opposite position: with M = 64, column 40 is read from column
                // 24 and row q from row N - q, where the modulo keeps row 0 at 0.
                const std::complex<double> f =
                    p <= M / 2 ? data.SpectrumRow(q)[p] : std::conj(data.SpectrumRow((N - q) % N)[M - p]);
                // Positions left over when the bin does not divide a side belong to no cell and
                // are dropped.
                if (u / bin < r.cw && v / bin < r.ch)
                    r.sums[(std::size_t)(v / bin) * r.cw + u / bin] += std::abs(f);
            }
    }
    return r;
}

struct FaithfulCase {
    const char* name;
    Size grid;
    bool colour;
    bool reduceArtifact;
    int maxSide;
};

class FaithfulSpectrum : public ::testing::TestWithParam<FaithfulCase> { };

// Single precision, the cosine transform for the mirror extension and the
// sums made as the columns come show the same picture and the same
// strengths as the definition in double precision.
TEST_P(FaithfulSpectrum, ShowsTheDefinitionsPicture)
{
    const FaithfulCase& c = GetParam();
    IntensityImages images;
    std::vector<const SimpleImage8*> channels;
    if (c.colour) {
        // The photograph is made smaller than the grid, 385 x 193 for 512 x 256, and the assertion
        // on the channel size confirms that its intensity images come out at the grid the case
        // names.
        const std::optional<IntensityImages> made = Qel::Application::MakeIntensityImages(
            ViewTest::Photograph(c.grid.Width * 3 / 4 + 1, c.grid.Height * 3 / 4 + 1, true));
        ASSERT_TRUE(made);
        images = *made;
        ASSERT_EQ(images.r->PixelSize(), c.grid);
        channels = {images.r.get(), images.g.get(), images.b.get()};
    } else {
        // Noise on a gradient and a wave between the grid's orders.
        auto mono = std::make_shared<SimpleImage8>(c.grid);
        // A fixed seed gives the same noise in each run. The wave of 0.7 radians a pixel makes
        // about 7.1 cycles across 64 pixels, so it falls between orders 7 and 8.
        std::mt19937 rng(5);
        for (int y = 0; y < c.grid.Height; ++y)
            for (int x = 0; x < c.grid.Width; ++x)
                mono->At(x, y) = (std::uint8_t)std::clamp(
                    60.0 + 0.3 * x + 0.2 * y + 30 * std::cos(0.7 * x + 0.4 * y) + (double)(rng() % 40), 0.0, 255.0);
        images.mono = mono;
        channels = {mono.get()};
    }
    const std::optional<SpectrumView> view = MakeSpectrum(images, c.reduceArtifact, c.maxSide, nullptr);
    ASSERT_TRUE(view);
    const Reference r = ReferenceSpectrum(channels, c.reduceArtifact, view->bin);
    ASSERT_EQ(view->magnitude.size(), QSize(r.cw, r.ch));
    ASSERT_EQ(view->amplitude.size(), r.sums.size());

    const int M = view->transform.Width, N = view->transform.Height, bin = view->bin;
    // A cell stands for the mean over its channels and positions: three channels with a bin of 4
    // give 3 * 16 = 48 magnitudes.
    const double perCell = (double)channels.size() * bin * bin;
    const std::size_t centre = (std::size_t)(N / 2 / bin) * r.cw + M / 2 / bin;
    // Single precision's error, beside the largest wave: a millionth of it.
    const double largest = *std::max_element(r.sums.begin(), r.sums.end()) / perCell * 2.0 / ((double)M * N);
    std::vector<double> level(r.sums.size()), rest;
    for (std::size_t i = 0; i < r.sums.size(); ++i) {
        level[i] = std::log1p(r.sums[i] / perCell);
        double amplitude = r.sums[i] / perCell * 2.0 / ((double)M * N);
        // Order 0 has no twin, so its magnitude is already the whole mean and the factor 2 must be
        // undone. In a coarser cell it is mixed with other orders and is left as it is.
        if (bin == 1 && i == centre)
            amplitude /= 2;
        ASSERT_NEAR(view->amplitude[i], amplitude, 1e-4 * amplitude + 1e-6 * largest)
            << "cell " << i % r.cw << ", " << i / r.cw;
        // The mean brightness would outshine the rest, so it takes no part in the scale. A
        // spectrum of one cell keeps it, since the list would otherwise be empty and have no
        // maximum.
        if (i != centre || r.sums.size() == 1)
            rest.push_back(level[i]);
    }
    const double high = *std::max_element(rest.begin(), rest.end());
    // Black is the level one hundredth of the way up the sorted cells: of the 2047 in a 64 x 32
    // spectrum, the one at index 20. The maximum is taken before this line, which reorders the
    // list.
    std::nth_element(rest.begin(), rest.begin() + (std::ptrdiff_t)(rest.size() / 100), rest.end());
    const double low = std::min(rest[rest.size() / 100], high);
    int differing = 0;
    for (int y = 0; y < r.ch; ++y)
        for (int x = 0; x < r.cw; ++x) {
            // When all levels are equal the divisor becomes 1, which avoids a division by zero.
            const double t = (level[(std::size_t)y * r.cw + x] - low) / (high > low ? high - low : 1.0);
            const int want = (int)std::lround(255.0 * std::clamp(t, 0.0, 1.0));
            const int got = view->magnitude.constScanLine(y)[x];
            ASSERT_LE(std::abs(got - want), 1) << "cell " << x << ", " << y;
            differing += got != want;
        }
    // One cell in a thousand may round the other way: 2 of the 2048 in a 64 x 32 picture, and none
    // of the 595 in a 35 x 17 one.
    EXPECT_LE(differing, r.cw * r.ch / 1000) << "grey levels off by one";
}

// The largest side allowed sets the bin: 64 into 16 gives 4, and the doubled 128 into 16 gives 8.
// Odd sides, single lines and a single pixel try the shift by half and the conjugate lookup where
// halves are not whole.
INSTANTIATE_TEST_SUITE_P(Table, FaithfulSpectrum,
                         ::testing::Values(FaithfulCase{"Mono64x32", {64, 32}, false, false, 1024},
                                           FaithfulCase{"Mono64x32Reduced", {64, 32}, false, true, 1024},
                                           FaithfulCase{"Mono64x32Bin4", {64, 32}, false, false, 16},
                                           FaithfulCase{"Mono64x32ReducedBin8", {64, 32}, false, true, 16},
                                           FaithfulCase{"Colour512x256Bin4", {512, 256}, true, false, 128},
                                           FaithfulCase{"Colour512x256ReducedBin8", {512, 256}, true, true, 128},
                                           FaithfulCase{"Colour1024x512Bin16", {1024, 512}, true, false, 64},
                                           FaithfulCase{"Colour256x1024Reduced", {256, 1024}, true, true, 4096},
                                           FaithfulCase{"Odd35x17", {35, 17}, false, false, 1024},
                                           FaithfulCase{"Odd35x17Reduced", {35, 17}, false, true, 1024},
                                           FaithfulCase{"Line1x8Reduced", {1, 8}, false, true, 1024},
                                           FaithfulCase{"Line8x1", {8, 1}, false, false, 1024},
                                           FaithfulCase{"Single1x1Reduced", {1, 1}, false, true, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// MakeSpectrum inside a pass of a real worker thread, and what reached the
// UI thread.
struct SpectrumPass {
    bool finished = false, made = false;
    std::vector<std::int32_t> counts;
};

SpectrumPass SpectrumInAPass(Size grid, bool stopAtFirstCount)
{
    IntensityImages images;
    images.r = std::make_shared<SimpleImage8>(NoiseChannel(grid, 1));
    images.g = std::make_shared<SimpleImage8>(NoiseChannel(grid, 2));
    images.b = std::make_shared<SimpleImage8>(NoiseChannel(grid, 3));
    SpectrumPass record;
    QObject sync;
    std::atomic<bool> done{false};
    // The worker and the message handler both reach the thread through this pointer, which can be
    // set only once the thread object exists. It must be set before the thread is activated.
    Qel::Common::QelThread* self = nullptr;
    Qel::Common::QelThread thread(
        "spectrum",
        [&] {
            while (self->WaitStart()) {
                record.made = MakeSpectrum(images, false, 1024, self).has_value();
                self->Complete();
                // Set last, after the result is stored and the pass completed, so the waiting side
                // reads the result only when it is there.
                done = true;
            }
        },
        2, 500,
        [&] {
            const std::any message = self->GetMsg();
            // A message of another type gives a null pointer and is not counted, but the stop
            // below is asked for on whatever message comes.
            if (const auto* n = std::any_cast<std::int32_t>(&message))
                record.counts.push_back(*n);
            if (stopAtFirstCount)
                self->Stop();
        },
        &sync);
    self = &thread;
    thread.Activate();
    thread.Start();
    PumpUntil([&] { return done.load(); }, 30000);
    // Counts posted just before the pass ended may still be queued; they are delivered here,
    // before the thread goes and the record is returned.
    QCoreApplication::sendPostedEvents();
    thread.TerminateThread();
    record.finished = done;
    return record;
}

// Each channel's transform posts its counts as the band operation's do.
TEST(SpectrumOnAThread, CountsRiseToTheGoalOfEachChannel)
{
    const Size grid{512, 256};
    const SpectrumPass r = SpectrumInAPass(grid, false);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.made);
    std::vector<std::vector<std::int32_t>> runs(1);
    for (const std::int32_t n : r.counts) {
        // A count that does not rise starts the next channel's run: 10, 20, 30, 10, 20 splits
        // after 30. The list begins with one empty run, so there is always a last one to look at.
        if (!runs.back().empty() && n <= runs.back().back())
            runs.emplace_back();
        runs.back().push_back(n);
    }
    ASSERT_EQ(runs.size(), 3u);
    for (const auto& run : runs) {
        EXPECT_EQ(run.back(), Qel::SignalProcess::FourierTransform::GetProgressGoalCount(grid));
        EXPECT_LE(run.size(), 600u) << "a few hundred posts at most";
    }
}

TEST(SpectrumOnAThread, AStoppedPassGivesNone)
{
    // The stop is asked for from the UI thread when the first count is delivered, so the grid must
    // be large enough that the worker is still busy by then.
    const SpectrumPass r = SpectrumInAPass({2048, 2048}, true);
    // A stopped pass still runs to its end and reports itself done; only the spectrum is missing.
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(r.made);
    EXPECT_EQ(r.counts.size(), 1u) << "nothing is delivered after the stop";
}

} // namespace
