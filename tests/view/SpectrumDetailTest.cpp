// Parts of the spectrum in finer cells: cut from the fine spectrum, the
// whole grid at the whole's bin is the whole spectrum again; at one order a
// cell a spike has its own cell; their band shares are BandCoverage's.

#include "band/HarmonicLimits.h"
#include "imaging/IntensityImages.h"
#include "view/SpectrumDetail.h"

#include "Photographs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

using namespace Qel::View;
using Qel::Application::BandEdge;
using Qel::Application::BandSettings;
using Qel::Application::IntensityImages;
using Qel::Common::Range;

namespace {

// One photograph and the limit for its whole spectrum. maxSide is kept well below the picture's
// size, since the test needs several orders in each cell.
struct FineCase {
    const char* name;
    int width, height;
    bool colour, reduceArtifact;
    int maxSide; // of the whole spectrum's cells
};

void PrintTo(const FineCase& c, std::ostream* os) { *os << c.name; }

class FineParts : public ::testing::TestWithParam<FineCase> {
protected:
    IntensityImages Images(const FineCase& c) const
    {
        QImage photo = ViewTest::Photograph(c.width, c.height, true);
        if (!c.colour)
            photo = photo.convertToFormat(QImage::Format_Grayscale8).convertToFormat(QImage::Format_Indexed8);
        return *Qel::Application::MakeIntensityImages(photo);
    }
};

TEST_P(FineParts, TheWholeGridAtTheWholesBinIsTheWholeSpectrum)
{
    const FineCase& c = GetParam();
    const IntensityImages images = Images(c);
    const std::optional<SpectrumView> whole = MakeSpectrum(images, c.reduceArtifact, c.maxSide, nullptr);
    ASSERT_TRUE(whole);
    // At bin 1 the comparison would say nothing about how orders are gathered into cells.
    ASSERT_GT(whole->bin, 1);
    const std::optional<FineSpectrum> fine = MakeFineSpectrum(images, *whole, nullptr);
    ASSERT_TRUE(fine);
    // The rectangle overshoots the grid on every side, so this also checks the clipping: the
    // origin must come back as 0, 0 and not -5, -5.
    const SpectrumView part = SpectrumPart(*fine, whole->bin, QRect(-5, -5, 100000, 100000));
    EXPECT_EQ(part.origin, QPoint(0, 0)) << "clipped to the grid";
    ASSERT_EQ(part.magnitude.size(), whole->magnitude.size());
    // Counts the cells that differ at all. Each may be one level off, but fewer than one in twenty
    // may be: of 64 x 32 cells, at most 101.
    int off = 0;
    for (int y = 0; y < part.magnitude.height(); ++y)
        for (int x = 0; x < part.magnitude.width(); ++x) {
            const int a = part.magnitude.constScanLine(y)[x], b = whole->magnitude.constScanLine(y)[x];
            EXPECT_LE(std::abs(a - b), 1) << x << "," << y;
            off += a != b;
            const std::size_t i = (std::size_t)y * part.magnitude.width() + x;
            // The tolerance is 0.2 % of the amplitude; the small constant keeps it above zero
            // where the amplitude vanishes.
            EXPECT_NEAR(part.amplitude[i], whole->amplitude[i], 2e-3 * whole->amplitude[i] + 1e-6) << x << "," << y;
        }
    EXPECT_LT(off, part.magnitude.width() * part.magnitude.height() / 20) << "the odd level's rounding apart";

    // A part at one order a cell: its cells' orders read as the whole's do.
    const SpectrumView single = SpectrumPart(*fine, 1, QRect(fine->transform.Width / 2 - 3, 7, 10, 6));
    EXPECT_EQ(single.origin, QPoint(fine->transform.Width / 2 - 3, 7));
    EXPECT_EQ(single.magnitude.size(), QSize(10, 6));
    // The part starts three columns left of the middle, so its column 3 is order 0 across, and its
    // row 0 is grid row 7, order 7 - Height / 2 down. The halves address the middle of a cell. The
    // next check goes the opposite way.
    EXPECT_EQ(OrdersOfCell(single, QPointF(3.5, 0.5)), QPointF(0, 7 - fine->transform.Height / 2));
    EXPECT_EQ(CellOfOrders(single, QPointF(0, 7 - fine->transform.Height / 2)), QPointF(3.5, 0.5));
}

INSTANTIATE_TEST_SUITE_P(Table, FineParts,
                         ::testing::Values(FineCase{"Mono", 300, 200, false, false, 64},
                                           FineCase{"Colour", 300, 200, true, false, 128},
                                           FineCase{"ColourReduceArtifact", 200, 120, true, true, 64},
                                           FineCase{"MonoReduceArtifactWide", 500, 60, false, true, 128}),
                         [](const auto& info) { return std::string(info.param.name); });

// A wave between no cells of a binned spectrum: its spike is one cell of
// its own order in a part at one order a cell, and the click snaps onto it.
TEST(SpectrumPart, HoldsASpikeOnItsOwnOrder)
{
    auto image = std::make_shared<Qel::Image::SimpleImage8>(Qel::Image::Size{256, 128});
    // Whole numbers of periods, 37 across and -13 down, put the wave on a single order and its
    // mirror without leakage. The levels stay within 68 to 188, so nothing clips and adds
    // harmonics.
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 256; ++x)
            image->At(x, y) = (std::uint8_t)(128 + 60 * std::cos(2 * M_PI * (37.0 * x / 256 - 13.0 * y / 128)));
    IntensityImages images;
    images.mono = image;
    const std::optional<SpectrumView> whole = MakeSpectrum(images, false, 32, nullptr);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->bin, 8);
    // Order 37 is grid column 128 + 37 = 165, in cell 20, which holds orders 32 to 39; the binned
    // view cannot tell them apart.
    const QPointF coarse = *SnappedOrders(*whole, CellOfOrders(*whole, QPointF(37, -13)), 1);
    EXPECT_NE(coarse, QPointF(37, -13)) << "the middle of a cell of 8 x 8 orders";

    const std::optional<FineSpectrum> fine = MakeFineSpectrum(images, *whole, nullptr);
    ASSERT_TRUE(fine);
    // Orders count from the grid's middle at 128, 64, so the spike is at column 165, row 51.
    // Starting 8 before it puts it in cell 8, 8 of the part.
    const QRect around(128 + 37 - 8, 64 - 13 - 8, 16, 16);
    const SpectrumView part = SpectrumPart(*fine, 1, around);
    const QPointF spike = CellOfOrders(part, QPointF(37, -13));
    EXPECT_EQ(part.magnitude.pixelColor((int)spike.x(), (int)spike.y()).value(), 255);
    EXPECT_LT(part.magnitude.pixelColor((int)spike.x() + 2, (int)spike.y()).value(), 128);
    // The click is 3 orders across and 2 down from the spike, about 3.6 away, and must still find
    // it.
    EXPECT_EQ(*SnappedOrders(part, CellOfOrders(part, QPointF(40, -11)), 4), QPointF(37, -13));
    // Amplitudes lie row by row, 16 to a row here, and are in grey levels: the cosine's own 60,
    // with some room for its samples being cut to whole numbers.
    EXPECT_NEAR(part.amplitude[(std::size_t)spike.y() * 16 + (std::size_t)spike.x()], 60, 0.5);
}

struct CoverageCase {
    const char* name;
    BandEdge edge;
    QRect cells; // of the part, in cells of bin
    int bin;
};

void PrintTo(const CoverageCase& c, std::ostream* os) { *os << c.name; }

class PartShares : public ::testing::TestWithParam<CoverageCase> { };

TEST_P(PartShares, AreBandCoveragesCells)
{
    const CoverageCase& c = GetParam();
    const Qel::Image::Size transform{256, 128};
    // 129 = 256 / 2 + 1 columns: a real image's spectrum mirrors itself, so half is enough. The
    // levels stay zero, as the shares compared here depend on the grid and the band, not on the
    // picture.
    const FineSpectrum fine{.transform = transform, .columns = 129, .level = std::vector<std::uint16_t>(129 * 128)};
    // The source is smaller than the 256 x 128 transform, so the limits and the shares must take
    // both sizes into account.
    const BandSettings settings{.sourceWidth = 250, .sourceHeight = 120, .edge = c.edge};
    Range x, y;
    Qel::Application::GetLimits(250, 120, 10, 50, x, y);
    const SpectrumView part = SpectrumPart(fine, c.bin, c.cells);
    const std::vector<float> shares = PartCoverage(part, x, y, settings);
    const std::vector<float> whole = BandCoverage(transform, c.bin, x, y, settings);
    const int wholeWidth = transform.Width / c.bin;
    ASSERT_EQ(shares.size(), (std::size_t)c.cells.width() * c.cells.height());
    // Cell u, v of the part is the whole's cell shifted by the part's corner. In
    // HardAcrossTheCentre a whole row has 256 / 4 = 64 cells, so the part's first cell is entry 10
    // * 64 + 20 = 660.
    for (int v = 0; v < c.cells.height(); ++v)
        for (int u = 0; u < c.cells.width(); ++u)
            EXPECT_FLOAT_EQ(shares[(std::size_t)v * c.cells.width() + u],
                            whole[(std::size_t)(v + c.cells.y()) * wholeWidth + u + c.cells.x()])
                << u << "," << v;
}

// Each rectangle lies inside its grid, as clipping would break the size check, and each contains
// the grid's centre. The last one is the entire grid, 64 x 32 cells of 4.
INSTANTIATE_TEST_SUITE_P(Table, PartShares,
                         ::testing::Values(CoverageCase{"HardSingleOrders", BandEdge::hard, {100, 40, 60, 50}, 1},
                                           CoverageCase{"HardAcrossTheCentre", BandEdge::hard, {20, 10, 30, 20}, 4},
                                           CoverageCase{
                                               "GaussianSingleOrders", BandEdge::gaussian, {120, 50, 30, 30}, 1},
                                           CoverageCase{"ButterworthBinned", BandEdge::butterworth, {0, 0, 64, 32}, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ScaleCase {
    double pixelsPerOrder;
    int bin; // 0: no part
};

class PartOfScale : public ::testing::TestWithParam<ScaleCase> { };

// The least bin whose cells are a screen pixel or more, finer than the whole's.
TEST_P(PartOfScale, HasTheLeastBinOfAPixelOrMore)
{
    SpectrumView whole;
    // The fields must agree with each other: 4096 / 8 = 512 and 2048 / 8 = 256 cells.
    whole.transform = {4096, 2048};
    whole.bin = 8;
    whole.magnitude = QImage(512, 256, QImage::Format_Grayscale8);
    const QRectF visible(1000, 500, 400, 300);
    const std::optional<WantedPart> wanted = PartFor(whole, visible, GetParam().pixelsPerOrder);
    if (GetParam().bin == 0) {
        EXPECT_FALSE(wanted);
        return;
    }
    ASSERT_TRUE(wanted);
    EXPECT_EQ(wanted->bin, GetParam().bin);
    const int b = wanted->bin;
    // Orders 1000 to 1400 and 500 to 800, rounded outwards to whole cells; QRect's second corner
    // is inclusive, hence the - 1. With b = 4 the corners are 250, 125 and 349, 199.
    EXPECT_EQ(wanted->needed, QRect(QPoint(1000 / b, 500 / b), QPoint((1400 + b - 1) / b - 1, (800 + b - 1) / b - 1)));
    // A quarter of the 400 x 300 view is 100 x 75 orders. One cell less is accepted for rounding:
    // with b = 4, at least 24 cells at the sides and 17 above and below.
    EXPECT_TRUE(wanted->cells.contains(wanted->needed.adjusted(-100 / b + 1, -75 / b + 1, 100 / b - 1, 75 / b - 1)))
        << "and a quarter of the view on every side";
}

// At 0.3 pixels an order, bin 2 gives cells of 0.6 pixels and bin 4 gives 1.2, so 4 is chosen. At
// 0.13, bin 4 gives only 0.52, and 8 is no finer than the whole, so no part is wanted.
INSTANTIATE_TEST_SUITE_P(Table, PartOfScale,
                         ::testing::Values(ScaleCase{0.1, 0}, ScaleCase{0.125, 0}, ScaleCase{0.13, 0},
                                           ScaleCase{0.25, 4}, ScaleCase{0.3, 4}, ScaleCase{0.5, 2}, ScaleCase{1, 1},
                                           ScaleCase{16, 1}));

} // namespace
