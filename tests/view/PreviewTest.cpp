#include "Photographs.h"

#include "band/DetectNotches.h"
#include "band/HarmonicLimits.h"
#include "run/PrepareRun.h"
#include "view/Preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <string>

using namespace Qel::View;
using namespace ViewTest;
using Qel::Application::HarmonicMaximum;

namespace {

TEST(PreviewFactor, IsTheLeastPowerOfTwoWithinTwiceTheShownSize)
{
    EXPECT_EQ(PreviewFactor({4000, 3000}, {526, 394}), 4);
    EXPECT_EQ(PreviewFactor({1052, 788}, {526, 394}), 1);
    EXPECT_EQ(PreviewFactor({1053, 788}, {526, 394}), 2);
    EXPECT_EQ(PreviewFactor({12000, 9000}, {526, 394}), 16);
    EXPECT_EQ(PreviewFactor({300, 200}, {0, 0}), 256);
}

TEST(BoxReduce, AveragesEachByteOverItsBoxAndKeepsTheFormat)
{
    QImage image(5, 3, QImage::Format_Indexed8);
    QList<QRgb> palette;
    for (int i = 0; i < 256; ++i)
        palette << qRgb(i, i, i);
    image.setColorTable(palette);
    const uchar rows[3][5] = {{0, 10, 20, 30, 40}, {2, 12, 22, 32, 41}, {100, 101, 200, 201, 255}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            image.setPixel(x, y, rows[y][x]);
    const QImage reduced = BoxReduce(image, 2);
    ASSERT_EQ(reduced.size(), QSize(3, 2));
    EXPECT_EQ(reduced.format(), QImage::Format_Indexed8);
    EXPECT_EQ(reduced.colorTable(), palette);
    EXPECT_EQ(reduced.pixelIndex(0, 0), 6); // (0 + 10 + 2 + 12) / 4
    EXPECT_EQ(reduced.pixelIndex(2, 0), 41); // (40 + 41) / 2, rounded
    EXPECT_EQ(reduced.pixelIndex(1, 1), 201); // (200 + 201) / 2, rounded
    EXPECT_EQ(reduced.pixelIndex(2, 1), 255);

    QImage argb(4, 2, QImage::Format_ARGB32);
    argb.fill(qRgba(10, 20, 30, 40));
    argb.setPixel(1, 1, qRgba(50, 60, 70, 80));
    const QImage a = BoxReduce(argb, 2);
    EXPECT_EQ(a.format(), QImage::Format_ARGB32);
    EXPECT_EQ(a.pixel(0, 0), qRgba(20, 30, 40, 50));
    EXPECT_TRUE(BoxReduce(QImage(4, 4, QImage::Format_RGB16), 2).isNull());
}

// One case of the faithfulness table.
struct Band {
    const char* name;
    double lower, upper; // upper < 0: the image's maximum
    double gain;
    Qel::Application::BandEdge edge = Qel::Application::BandEdge::hard;
    // The notches Detect places on the image as loaded, and a line over the
    // vertical axis where scan lines every kScanPeriod rows lie.
    bool notched = false;
};
struct Case {
    Band band;
    bool reduceArtifact, colour, square, noisy;
    int factor = 2; // the reduction; the picture shows half the reduced size
    // A scikit-image sample photograph under a dot screen and scan lines
    // (then square and noisy say nothing); null: the synthetic photograph.
    const char* photo = nullptr;
};

std::string CaseName(const Case& c)
{
    std::string photo;
    if (c.photo)
        for (const char* p = c.photo; *p && *p != '.'; ++p)
            photo += std::isalnum((unsigned char)*p) ? *p : '_';
    return std::string(c.band.name) + (c.reduceArtifact ? "_reduced" : "") + (c.colour ? "_colour" : "_grey")
           + (c.photo ? "_" + photo : std::string(c.square ? "_square" : "_wide") + (c.noisy ? "_noisy" : "_smooth"))
           + (c.factor != 2 ? "_by" + std::to_string(c.factor) : "");
}

const char* const kSamples = "/usr/lib/python3/dist-packages/skimage/data/";
constexpr double kScanPeriod = 5.3; // rows

// The sample, its levels brought into 20..235, under a dot screen (cos u cos v
// along axes turned by 15 degrees, 6 px a period, with a round dot's second
// harmonics) and scan lines every kScanPeriod rows; none of their waves lies
// on a cell of the grid. Null when the sample cannot be read.
QImage PhotographUnderPatterns(const char* name, bool colour)
{
    QImage photo(QString(kSamples) + name);
    if (photo.isNull())
        return photo;
    photo = photo.convertToFormat(QImage::Format_RGB32);
    const double p = 6.0, t = 15.0 * std::numbers::pi / 180.0;
    const double ax = std::cos(t) / p, ay = std::sin(t) / p, bx = -std::sin(t) / p, by = std::cos(t) / p;
    struct Wave {
        double fx, fy, amplitude, phase;
    };
    const Wave waves[] = {{ax + bx, ay + by, 7.0, 0.0},
                          {ax - bx, ay - by, 7.0, 0.0},
                          {2 * ax, 2 * ay, 2.5, 0.5},
                          {2 * bx, 2 * by, 2.5, 0.5},
                          {0.0, 1.0 / kScanPeriod, 8.0, 0.0}};
    for (int y = 0; y < photo.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(photo.scanLine(y));
        for (int x = 0; x < photo.width(); ++x) {
            double pattern = 0.0;
            for (const Wave& w : waves)
                pattern += w.amplitude * std::cos(2 * std::numbers::pi * (w.fx * x + w.fy * y) + w.phase);
            auto level = [&](int v) { return std::clamp((int)std::lround(20 + v * 215.0 / 255.0 + pattern), 0, 255); };
            line[x] = qRgb(level(qRed(line[x])), level(qGreen(line[x])), level(qBlue(line[x])));
        }
    }
    return colour ? photo : Grey(photo);
}

void PrintTo(const Case& c, std::ostream* os) { *os << CaseName(c); }

// Per-byte comparison of two images of one size and format.
struct Agreement {
    double meanAbsolute = 0.0, psnr = 0.0;
};
Agreement Compare(const QImage& a, const QImage& b)
{
    const int step = a.format() == QImage::Format_Indexed8 ? 1 : 4;
    const int channels = step == 1 ? 1 : 3;
    double absSum = 0.0, squares = 0.0;
    long long n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            for (int c = 0; c < channels; ++c) {
                const double d = (double)a.constScanLine(y)[x * step + c] - b.constScanLine(y)[x * step + c];
                absSum += std::abs(d);
                squares += d * d;
                ++n;
            }
    const double mse = squares / (double)n;
    return {absSum / (double)n, mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 99.0};
}

// Share of the colour bytes at 0 or 255.
double Clipped(const QImage& image)
{
    const int step = image.format() == QImage::Format_Indexed8 ? 1 : 4;
    const int channels = step == 1 ? 1 : 3;
    long long clipped = 0, n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            for (int c = 0; c < channels; ++c, ++n) {
                const uchar v = image.constScanLine(y)[x * step + c];
                clipped += v == 0 || v == 255;
            }
    return (double)clipped / (double)n;
}

// The run's grid of a source at factor 1.
Qel::Image::Size FullGrid(const PreviewSource& full)
{
    return (full.intensity.r ? full.intensity.r : full.intensity.mono)->PixelSize();
}

class Faithful : public ::testing::TestWithParam<Case> { };

// The preview, worked at twice the shown size, against the full result, both
// brought to the shown size by the same box reduction: what the picture
// draws either way. The non-square image lies on its grid with repeated
// pixels, square sides need none.
TEST_P(Faithful, PreviewAgreesWithTheFullResultWhereItClipsLittle)
{
    const Case& c = GetParam();
    QImage photo;
    if (c.photo) {
        photo = PhotographUnderPatterns(c.photo, c.colour);
        ASSERT_FALSE(photo.isNull()) << "scikit-image's sample images (python3-skimage) are missing";
    } else {
        photo = Photograph(c.square ? 512 : 640, c.square ? 512 : 480, c.noisy);
        if (!c.colour)
            photo = Grey(photo);
    }
    const QSize size = photo.size();
    const auto half = [](int n, int by) { return (n + by - 1) / by; };
    const QSize shown(half(half(size.width(), c.factor), 2), half(half(size.height(), c.factor), 2));

    const std::optional<PreviewSource> full = MakePreviewSource(photo, 1);
    const int factor = PreviewFactor(size, shown);
    ASSERT_EQ(factor, c.factor);
    const std::optional<PreviewSource> reduced = MakePreviewSource(photo, factor);
    ASSERT_TRUE(full && reduced);

    const int maximum = HarmonicMaximum({size.width(), size.height()}, FullGrid(*full), c.reduceArtifact);
    const double scale = c.reduceArtifact ? 2.0 : 1.0;
    Qel::Application::Recipe settings{.lowerLimit = c.band.lower * scale,
                                      .upperLimit = c.band.upper < 0 ? maximum : c.band.upper * scale,
                                      .gainPercent = c.band.gain,
                                      .reduceArtifact = c.reduceArtifact,
                                      .edge = c.band.edge};
    if (c.band.notched) {
        settings.notches = Qel::Application::DetectedNotches(full->intensity, 18.0);
        if (c.reduceArtifact)
            settings.notches = Qel::Application::ForMirrorExtension(settings.notches);
        if (c.photo) {
            ASSERT_FALSE(settings.notches.empty()) << "Detect finds the dot screen";
        }
        const double scan = FullGrid(*full).Height / kScanPeriod * scale;
        settings.lines = {{.axis = Qel::Application::LineAxis::Vertical,
                           .from = scan - 3 * scale,
                           .to = scan + 3 * scale,
                           .halfWidth = scale}};
    }

    const std::optional<QImage> fullResult = RunPreview(*full, settings, nullptr);
    const std::optional<QImage> preview = RunPreview(*reduced, settings, nullptr);
    ASSERT_TRUE(fullResult && preview);
    ASSERT_EQ(preview->size(), QSize(half(size.width(), factor), half(size.height(), factor)));

    const QImage fullShown = BoxReduce(*fullResult, 2 * factor);
    const QImage previewShown = BoxReduce(*preview, 2);
    ASSERT_EQ(fullShown.size(), previewShown.size());
    const Agreement shownAgreement = Compare(fullShown, previewShown);
    const Agreement atPreview = Compare(BoxReduce(*fullResult, factor), *preview);
    const double clipped = Clipped(*fullResult);
    RecordProperty("mean_abs_shown", std::to_string(shownAgreement.meanAbsolute));
    RecordProperty("psnr_shown", std::to_string(shownAgreement.psnr));
    RecordProperty("mean_abs_preview", std::to_string(atPreview.meanAbsolute));
    RecordProperty("psnr_preview", std::to_string(atPreview.psnr));
    RecordProperty("clipped", std::to_string(clipped));
    RecordProperty("notches", std::to_string(settings.notches.size()));
    if (clipped >= 0.01)
        return; // clipping differs by nature: figures only
    const std::string figures = "mean absolute " + std::to_string(shownAgreement.meanAbsolute) + ", PSNR "
                                + std::to_string(shownAgreement.psnr) + " dB, "
                                + std::to_string(settings.notches.size()) + " notches";
    EXPECT_LE(shownAgreement.meanAbsolute, 2.0) << figures;
    EXPECT_GE(shownAgreement.psnr, 35.0) << figures;
}

const Band kBands[] = {
    {"lowpass", 20, -1, 0},
    {"highpass", 0, 8, 0},
    {"middle", 20, 120, 0},
    {"kept", 20, 120, 100},
    {"middle300", 20, 120, 300},
    {"middle500", 20, 120, 500},
    {"lowpassGaussian", 20, -1, 0, Qel::Application::BandEdge::gaussian},
    {"highpassButterworth", 0, 8, 0, Qel::Application::BandEdge::butterworth},
    {"middle300Gaussian", 20, 120, 300, Qel::Application::BandEdge::gaussian},
    {"notchedGaussian", 20, -1, 100, Qel::Application::BandEdge::gaussian, true},
    {"middle300GaussianNotched", 20, 120, 300, Qel::Application::BandEdge::gaussian, true},
    {"middle150ButterworthNotched", 20, 120, 150, Qel::Application::BandEdge::butterworth, true},
    {"smoothedButterworthNotched", 60, -1, 40, Qel::Application::BandEdge::butterworth, true},
};

std::vector<Case> AllCases()
{
    std::vector<Case> cases;
    for (const Band& band : kBands)
        for (bool reduceArtifact : {false, true})
            for (bool colour : {true, false})
                for (bool square : {false, true})
                    for (bool noisy : {false, true})
                        cases.push_back({band, reduceArtifact, colour, square, noisy});
    // Larger reductions, the larger one through a box first, on the noisy
    // photograph with the bands that amplify or remove the most.
    for (int factor : {4, 8})
        for (const Band& band : {kBands[0], kBands[1], kBands[5]})
            for (bool reduceArtifact : {false, true})
                cases.push_back({band, reduceArtifact, true, false, true, factor});
    // Photographs under periodic patterns, cleaned by Detect's notches and a
    // line, with a soft edge; at larger reductions the patterns' waves lie
    // beyond the reduced grid's orders. On a grid stretched from the
    // photograph's own size Detect also notches the stretch's copies of each
    // spike.
    struct Photo {
        const char* name;
        bool colour;
        std::vector<int> factors;
    };
    const Photo photos[] = {{"astronaut.png", true, {2, 4}},
                            {"camera.png", false, {2, 4}},
                            {"coffee.png", true, {2, 4}},
                            {"motorcycle_left.png", true, {2, 4}},
                            {"hubble_deep_field.jpg", true, {2, 4, 8}}};
    for (const Photo& photo : photos)
        for (int factor : photo.factors)
            for (const Band& band : {kBands[9], kBands[11], kBands[12]}) // the 300 % band clips them

                for (bool reduceArtifact : {false, true})
                    cases.push_back({band, reduceArtifact, photo.colour, false, false, factor, photo.name});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, Faithful, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) { return CaseName(info.param); });

} // namespace
