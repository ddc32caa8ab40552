/*
 * Tests the search for periodic patterns in an image's spectrum, and the notches it proposes to
 * remove them. Most tests build a picture from a seeded random scene plus cosine waves of known
 * order, round it to bytes, take its log spectrum and compare the notches found with the waves put
 * in. Others check the log spectrum against a plain FFTW transform, the conversion of notches to
 * the mirror-extended image, and pictures or sample photographs that must yield no notch. The last
 * one runs the whole chain, from detection through the notch table to the filtered image, and
 * measures what is left of the pattern.
 */
#include "band/DetectNotches.h"
#include "band/Notch.h"
#include "imaging_signal/FourierTransform.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace Qel::Application;
using Qel::Image::SimpleImage8;
using Qel::Image::Size;
using Qel::SignalProcess::FilterSteps;
using Qel::SignalProcess::FourierTransform;
using Qel::SignalProcess::HalfSpectrum;

namespace {

// A wave at orders (kx, ky) of the image's own grid, any of them between cells.
struct Wave {
    // Orders are signed counts of periods across the full width and height; the amplitude is the
    // peak deviation in grey levels. Covers reads only the orders, so some callers pass an
    // amplitude of 0.
    double kx, ky, amplitude;
};

double WaveAt(const Wave& w, Size size, int x, int y)
{
    // A whole order closes at the picture's border and fills one cell and its twin. A fractional
    // one, such as 61.5, does not close, so its energy spreads over neighbouring cells.
    return w.amplitude * std::cos(2 * M_PI * (w.kx * x / size.Width + w.ky * y / size.Height) + 0.4);
}

// A picture without periodic content: a smooth random field, sharp-edged
// discs and mild noise, so that its spectrum falls from the centre as a
// photograph's does.
std::vector<double> Scene(Size size, unsigned seed)
{
    // The fixed seed makes runs repeatable, but the standard leaves the distributions' algorithms
    // open, so another standard library may draw a different scene.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 2.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // One node every 16 pixels, and two more because the interpolation also reads node ix + 1. At
    // width 256 the last pixel has ix = 15 and reads node 16, within the 18 allocated.
    const int cw = size.Width / 16 + 2, ch = size.Height / 16 + 2;
    std::vector<double> coarse((std::size_t)cw * ch);
    for (double& c : coarse)
        c = u(rng);
    struct Disc {
        double x, y, r, v;
    };
    std::vector<Disc> discs(12);
    // Braces evaluate their elements from left to right, so the draws go to x, y, r and v in a
    // fixed order. At width 256 the radius runs from 5 to about 47.7 pixels, and the step in
    // brightness from -30 to 30.
    for (Disc& d : discs)
        d = {u(rng) * size.Width, u(rng) * size.Height, 5 + u(rng) * size.Width / 6, u(rng) * 60 - 30};
    std::vector<double> out((std::size_t)size.Width * size.Height);
    for (int y = 0; y < size.Height; ++y)
        for (int x = 0; x < size.Width; ++x) {
            // Bilinear upscaling of the coarse field.
            const double fx = x / 16.0, fy = y / 16.0;
            const int ix = (int)fx, iy = (int)fy;
            const double tx = fx - ix, ty = fy - iy;
            auto c = [&](int i, int j) { return coarse[(std::size_t)j * cw + i]; };
            // The smooth field alone spans 60 to 160 grey levels; the discs below then add their
            // steps, which sum up where discs overlap.
            double v = 60
                       + 100
                             * ((1 - ty) * ((1 - tx) * c(ix, iy) + tx * c(ix + 1, iy))
                                + ty * ((1 - tx) * c(ix, iy + 1) + tx * c(ix + 1, iy + 1)));
            for (const Disc& d : discs)
                if (std::hypot(x - d.x, y - d.y) < d.r)
                    v += d.v;
            out[(std::size_t)y * size.Width + x] = v + noise(rng);
        }
    return out;
}

// Adds all waves in doubles and converts to a byte once per pixel, so rounding does not build up
// with the number of waves. The scene must hold size.Width * size.Height values row by row; an
// empty wave list gives the scene alone.
SimpleImage8 WithWaves(const std::vector<double>& scene, Size size, const std::vector<Wave>& waves)
{
    SimpleImage8 image(size);
    for (int y = 0; y < size.Height; ++y)
        for (int x = 0; x < size.Width; ++x) {
            double v = scene[(std::size_t)y * size.Width + x];
            for (const Wave& w : waves)
                v += WaveAt(w, size, x, y);
            image.At(x, y) = FourierTransform::ToByte(v);
        }
    return image;
}

// Whether a notch (or its twin) lies within `tolerance` orders of the wave.
bool Covers(const Notch& n, const Wave& w, double tolerance)
{
    // The spectrum of a real image is symmetric about its centre, so (kx, ky) and (-kx, -ky) are
    // the same wave. A wave at (-61.5, 30.5) is therefore matched by a notch at (61.5, -30.5)
    // through the second distance.
    return std::hypot(n.x - w.kx, n.y - w.ky) <= tolerance || std::hypot(n.x + w.kx, n.y + w.ky) <= tolerance;
}

std::string Describe(const std::vector<Notch>& notches)
{
    std::string s;
    for (const Notch& n : notches)
        s += " (" + std::to_string(n.x) + ", " + std::to_string(n.y) + ") R " + std::to_string(n.radius);
    return s.empty() ? " none" : s;
}

// The length of `waves` is also the exact number of notches expected, so a notch on an `ignored`
// wave shows up as one too many.
struct SpikeCase {
    const char* name;
    Size size;
    std::vector<Wave> waves; // the spikes that are to be found
    std::vector<Wave> ignored; // spikes that are to be left alone
    bool axes;
    double protectedRadius;
};

// GoogleTest finds this overload through the parameter's namespace, so it has to stay beside the
// type. Without it, failures would show the struct as raw bytes.
void PrintTo(const SpikeCase& c, std::ostream* os) { *os << c.name; }

class DetectSpikesTest : public testing::TestWithParam<SpikeCase> { };

// Each wave gives one notch at its true order (its twin being the same
// notch), a Gaussian removing it; the others are not found.
TEST_P(DetectSpikesTest, FindsEachSpikeOnceAtItsOrder)
{
    const SpikeCase& c = GetParam();
    std::vector<Wave> all = c.waves;
    all.insert(all.end(), c.ignored.begin(), c.ignored.end());
    const SimpleImage8 image = WithWaves(Scene(c.size, 7), c.size, all);
    DetectSettings settings;
    settings.axes = c.axes;
    settings.protectedRadius = c.protectedRadius;
    const std::vector<Notch> notches = DetectNotches(LogSpectrumOf(image, false), settings);
    // Stops on a wrong count, which the loop below relies on. With equal counts, and waves too far
    // apart to share a notch, one notch per wave leaves none over for an ignored wave.
    ASSERT_EQ(notches.size(), c.waves.size()) << Describe(notches);
    for (const Wave& w : c.waves) {
        int covering = 0;
        // The tolerance of 0.2 demands a position finer than the grid. For the wave at (90.33,
        // -47.67) the nearest cell (90, -48) is about 0.47 away and would fail.
        for (const Notch& n : notches)
            covering += Covers(n, w, 0.2);
        EXPECT_EQ(covering, 1) << "wave at " << w.kx << ", " << w.ky << ":" << Describe(notches);
    }
    for (const Notch& n : notches) {
        EXPECT_EQ(n.profile, NotchProfile::Gaussian);
        EXPECT_EQ(n.gainPercent, 0.0);
        EXPECT_TRUE(n.enabled);
        EXPECT_GE(n.radius, 1.0);
        // Of the two twins the one with positive x is reported, or the one with positive y when x
        // is exactly 0, so that a wave has a single representation.
        EXPECT_TRUE(n.x > 0 || (n.x == 0 && n.y > 0)) << n.x << ", " << n.y;
    }
}

// Orders reach 128 across and 96 down. The sides differ, so exchanging width and height would move
// the spikes.
const Size kSize{256, 192};
// The protected radius is a distance from the centre in orders. With 16, the wave at (9.5, 9) lies
// 13.1 out and is ignored, while (12, 13.5) at 18.1 is found; with 40, (30, 20) at 36.1 is ignored
// as well.
INSTANTIATE_TEST_SUITE_P(
    Spectra, DetectSpikesTest,
    testing::Values(
        SpikeCase{"OnACell", kSize, {{40, 25, 8}}, {}, false, 16},
        SpikeCase{"BetweenCells", kSize, {{-61.5, 30.5, 8}}, {}, false, 16},
        SpikeCase{"ThirdOfACell", kSize, {{90.33, -47.67, 8}}, {}, false, 16},
        SpikeCase{"Several", kSize, {{40, 25, 8}, {-61.5, 30.5, 6}, {100.25, -70.5, 5}, {17.5, 60, 7}}, {}, false, 16},
        SpikeCase{"NearTheEdges", kSize, {{126.5, 50, 8}, {30, -94.5, 8}}, {}, false, 16},
        SpikeCase{"OnTheAxesLeftAlone", kSize, {{70.5, 40.5, 8}}, {{0, 33.4, 8}, {52.5, 0, 8}}, false, 16},
        SpikeCase{"OnTheAxesWhenAsked", kSize, {{0, 33.4, 8}, {52.5, 0, 8}, {70.5, 40.5, 8}}, {}, true, 16},
        SpikeCase{"InsideTheProtectedDisc", kSize, {{30, 20, 8}}, {{9.5, 9, 8}}, false, 16},
        SpikeCase{"JustOutsideTheProtectedDisc", kSize, {{12, 13.5, 8}, {30, 20, 8}}, {}, false, 16},
        SpikeCase{"ALargerProtectedDisc", kSize, {{60, 50, 8}}, {{30, 20, 8}}, false, 40},
        SpikeCase{"OddSides", {255, 191}, {{-61.5, 30.5, 8}, {100, 80.5, 6}}, {}, false, 16}),
    [](const testing::TestParamInfo<SpikeCase>& info) { return std::string(info.param.name); });

// The log spectrum is 20 log10 |F| in the FFT's own layout, every column
// (those past M/2 from the conjugates), and the mean magnitude of channels.
TEST(LogSpectrumTest, HoldsTheMagnitudeOfEveryCellInTheFftLayout)
{
    // One size has an even width and odd height, the other the reverse, because the columns
    // rebuilt from conjugates, and the rows they pair with, depend on parity.
    for (Size size : {Size{12, 9}, Size{11, 8}}) {
        const SimpleImage8 a = WithWaves(Scene(size, 1), size, {}), b = WithWaves(Scene(size, 2), size, {});
        // The reference is a full complex transform, which computes every column directly and
        // needs no symmetry.
        auto direct = [&](const SimpleImage8& image) {
            std::vector<std::complex<double>> data((std::size_t)size.Width * size.Height);
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = image.Data()[i];
            auto* c = reinterpret_cast<fftw_complex*>(data.data());
            // FFTW takes the slowest-varying dimension first, hence height before width.
            // FFTW_ESTIMATE leaves the array untouched while planning; a measuring plan would
            // overwrite the pixels already loaded.
            fftw_plan plan = fftw_plan_dft_2d(size.Height, size.Width, c, c, FFTW_FORWARD, FFTW_ESTIMATE);
            fftw_execute(plan);
            fftw_destroy_plan(plan);
            return data;
        };
        const auto fa = direct(a), fb = direct(b);
        const LogSpectrum one = LogSpectrumOf(a, false);
        ASSERT_EQ(one.transform, size);
        ASSERT_EQ(one.values.size(), fa.size());
        HalfSpectrum ha = FourierTransform::ByteToReal(a), hb = FourierTransform::ByteToReal(b);
        FourierTransform transform(nullptr);
        ASSERT_TRUE(transform.Fft2D(ha));
        ASSERT_TRUE(transform.Fft2D(hb));
        const LogSpectrum both = MakeLogSpectrum({&ha, &hb});
        for (std::size_t i = 0; i < fa.size(); ++i) {
            EXPECT_NEAR(one.values[i], 20 * std::log10(std::abs(fa[i])), 1e-3) << i;
            // Magnitudes are averaged before the logarithm, not the decibels. For magnitudes 10
            // and 1000 the mean 505 gives about 54.1 dB, where averaging 20 dB and 60 dB would
            // give 40.
            EXPECT_NEAR(both.values[i], 20 * std::log10((std::abs(fa[i]) + std::abs(fb[i])) / 2), 1e-3) << i;
        }
    }
}

// The strongest spike masks a weaker one less than minDistance away.
TEST(DetectNotchesTest, SpikesCloserThanTheMinimumDistanceGiveOneNotch)
{
    // The two waves are hypot(2, 2) = 2.83 orders apart, between the two minimum distances tried
    // below. The amplitudes differ so that it is certain which one has to survive.
    const SimpleImage8 image = WithWaves(Scene(kSize, 3), kSize, {{40, 25, 10}, {42, 27, 5}});
    DetectSettings settings;
    settings.minDistance = 4;
    const std::vector<Notch> notches = DetectNotches(LogSpectrumOf(image, false), settings);
    ASSERT_EQ(notches.size(), 1u) << Describe(notches);
    EXPECT_NEAR(notches[0].x, 40, 0.2);
    settings.minDistance = 2;
    EXPECT_EQ(DetectNotches(LogSpectrumOf(image, false), settings).size(), 2u);
}

// A threshold above the spike's height finds nothing; the default finds it.
TEST(DetectNotchesTest, ThresholdDecides)
{
    const SimpleImage8 image = WithWaves(Scene(kSize, 5), kSize, {{50.5, -33.5, 3}});
    const LogSpectrum spectrum = LogSpectrumOf(image, false);
    EXPECT_EQ(DetectNotches(spectrum).size(), 1u);
    DetectSettings high;
    // The wave's coefficient is near 3 * 256 * 192 / 2, about 97 dB, less some 8 dB for lying
    // midway between cells in both directions. The noise alone sits near 53 dB, so the spike
    // cannot rise 80 dB above its surroundings.
    high.thresholdDb = 80;
    EXPECT_TRUE(DetectNotches(spectrum, high).empty());
}

// The mirror extension holds the wave and its mirror image at twice the
// orders: the notches found on the image's own grid cover both.
TEST(DetectNotchesTest, NotchesForTheMirrorExtensionCoverTheWaveAndItsMirror)
{
    const SimpleImage8 image = WithWaves(Scene(kSize, 9), kSize, {{40.5, 25, 10}});
    // The extension doubles both sides, so a wave makes twice as many periods across it: 40.5
    // becomes 81 and 25 becomes 50. Mirroring one axis flips the sign of one order, which gives
    // the second notch.
    const std::vector<Notch> notches = ForMirrorExtension(DetectNotches(LogSpectrumOf(image, false)));
    ASSERT_EQ(notches.size(), 2u) << Describe(notches);
    EXPECT_TRUE(Covers(notches[0], {81, 50, 0}, 0.3)) << Describe(notches);
    EXPECT_TRUE(Covers(notches[1], {81, -50, 0}, 0.3)) << Describe(notches);
    // The radius is counted in orders too, so it has to double to cover the same band of
    // frequencies.
    EXPECT_NEAR(notches[0].radius, 2 * DetectNotches(LogSpectrumOf(image, false))[0].radius, 1e-12);
    // The strongest cells of the extension's spectrum, past the centre, are theirs.
    const LogSpectrum doubled = LogSpectrumOf(image, true);
    const int M = doubled.transform.Width, N = doubled.transform.Height;
    // The first pass may land on either notch. The second skips the cells near notches[0], so its
    // maximum has to belong to notches[1].
    for (int pass = 0; pass < 2; ++pass) {
        float best = -1e30f;
        int bx = 0, by = 0;
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < M; ++x) {
                // Turns an FFT index into a signed order: with M = 512, 255 stays 255, 256 becomes
                // -256 and 511 becomes -1. Writing M - M / 2 keeps this right for odd sides.
                const int kx = x < M - M / 2 ? x : x - M, ky = y < N - N / 2 ? y : y - N;
                const bool taken = pass == 1 && Covers(notches[0], {(double)kx, (double)ky, 0}, 3);
                // Order 32 of the doubled grid is order 16 of the image; the picture's own strong
                // low orders lie inside and would otherwise win.
                if (std::hypot(kx, ky) > 32 && !taken && doubled.values[(std::size_t)y * M + x] > best) {
                    best = doubled.values[(std::size_t)y * M + x];
                    bx = kx;
                    by = ky;
                }
            }
        EXPECT_TRUE(Covers(notches[0], {(double)bx, (double)by, 0}, 3)
                    || Covers(notches[1], {(double)bx, (double)by, 0}, 3))
            << bx << ", " << by;
    }
    // The mirror image of a notch on an axis is its own twin, so only one may come back; a second
    // would repeat the same notch.
    const std::vector<Notch> onAxis = ForMirrorExtension({Notch{0, 12.5, 2}});
    ASSERT_EQ(onAxis.size(), 1u);
    EXPECT_EQ(onAxis[0].y, 25.0);
}

// Long straight edges along the axes (the picture's borders, which do not
// meet, and the sides of rectangles) leak along the axes and a few orders
// across them, in lobes: no spike there.
TEST(DetectNotchesTest, EdgesLeakingNearTheAxesGiveNoSpike)
{
    for (Size size : {Size{1024, 768}, Size{768, 1024}}) {
        const std::vector<double> scene = Scene(size, 11);
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        struct Box {
            double x0, y0, x1, y1, v;
        };
        std::vector<Box> boxes(6);
        for (Box& b : boxes) {
            // A box starts within the first 70% of each side and covers 10% to 40% of it, so it
            // may run past the border, where the pixel loop cuts it off.
            b.x0 = u(rng) * size.Width * 0.7;
            b.y0 = u(rng) * size.Height * 0.7;
            b.x1 = b.x0 + (0.1 + 0.3 * u(rng)) * size.Width;
            b.y1 = b.y0 + (0.1 + 0.3 * u(rng)) * size.Height;
            b.v = 80 * u(rng) - 40;
        }
        SimpleImage8 image(size);
        for (int y = 0; y < size.Height; ++y)
            for (int x = 0; x < size.Width; ++x) {
                // The ramp climbs by almost 100 levels from left to right. The transform treats
                // the picture as periodic, so this is a jump at the border that leaks along the
                // horizontal axis.
                double v = 0.6 * scene[(std::size_t)y * size.Width + x] + 100.0 * x / size.Width;
                for (const Box& b : boxes)
                    if (x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1)
                        v += b.v;
                image.At(x, y) = FourierTransform::ToByte(v);
            }
        const LogSpectrum spectrum = LogSpectrumOf(image, false);
        for (bool axes : {false, true}) {
            DetectSettings settings;
            settings.axes = axes;
            const std::vector<Notch> notches = DetectNotches(spectrum, settings);
            EXPECT_TRUE(notches.empty()) << size.Width << "x" << size.Height << ", axes " << axes << ":"
                                         << Describe(notches);
        }
    }
}

const char* const kSamples = "/usr/lib/python3/dist-packages/skimage/data/";

// A file that cannot be loaded gives a null QImage of width and height 0, hence an empty image and
// no error here. Callers must check the width before using the result.
SimpleImage8 Sample(const std::string& name)
{
    const QImage grey = QImage(QString::fromStdString(kSamples + name)).convertToFormat(QImage::Format_Grayscale8);
    // Copied row by row through constScanLine, since QImage pads its rows to a multiple of four
    // bytes and a single block copy would shift the rows of other widths.
    SimpleImage8 image({grey.width(), grey.height()});
    for (int y = 0; y < grey.height(); ++y)
        for (int x = 0; x < grey.width(); ++x)
            image.At(x, y) = grey.constScanLine(y)[x];
    return image;
}

class CleanPhotographTest : public testing::TestWithParam<const char*> { };

// A false notch is damage: photographs without a periodic pattern give none,
// with the axes searched or not.
TEST_P(CleanPhotographTest, FindsNoSpike)
{
    const SimpleImage8 photo = Sample(GetParam());
    ASSERT_GT(photo.PixelSize().Width, 0) << "scikit-image's sample images (python3-skimage) are missing";
    const LogSpectrum spectrum = LogSpectrumOf(photo, false);
    for (bool axes : {false, true}) {
        DetectSettings settings;
        settings.axes = axes;
        const std::vector<Notch> notches = DetectNotches(spectrum, settings);
        EXPECT_EQ(notches.size(), 0u) << "axes " << axes << ":" << Describe(notches);
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, CleanPhotographTest,
                         testing::Values("astronaut.png", "camera.png", "chelsea.png", "coffee.png",
                                         "motorcycle_left.png", "rocket.jpg", "hubble_deep_field.jpg", "moon.png",
                                         "coins.png", "retina.jpg"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             // GoogleTest does not allow a dot in a test name, so the extension is
                             // cut off: "rocket.jpg" becomes "rocket". The names must differ
                             // before the dot.
                             return name.substr(0, name.find('.'));
                         });

// The amplitude of a wave in `image - reference`, by projection.
double Amplitude(const SimpleImage8& image, const SimpleImage8& reference, const Wave& w)
{
    const Size size = image.PixelSize();
    double c = 0, s = 0;
    for (int y = 0; y < size.Height; ++y)
        for (int x = 0; x < size.Width; ++x) {
            const double d = (double)image.At(x, y) - reference.At(x, y);
            const double a = 2 * M_PI * (w.kx * x / size.Width + w.ky * y / size.Height);
            c += d * std::cos(a);
            s += d * std::sin(a);
        }
    // For A cos(a + p) the sums are close to A/2 cos p and -A/2 sin p times the pixel count, so
    // twice their length over that count gives A whatever the phase. This is exact for most whole
    // orders and approximate between cells.
    return 2 * std::hypot(c, s) / ((double)size.Width * size.Height);
}

// The proposed notches through the project's FFT take a pattern added to a
// photograph down by at least 15 dB and leave it nearer the photograph.
TEST(DetectNotchesTest, ProposedNotchesRemoveAPatternFromAPhotograph)
{
    const SimpleImage8 photo = Sample("camera.png");
    ASSERT_GT(photo.PixelSize().Width, 0) << "scikit-image's sample images (python3-skimage) are missing";
    const Size size = photo.PixelSize();
    SimpleImage8 clean(size), noisy(size);
    const std::vector<Wave> waves = {{47.3, -26.5, 10}, {-120.5, 81.7, 8}, {0, 97.2, 8}};
    for (int y = 0; y < size.Height; ++y)
        for (int x = 0; x < size.Width; ++x) {
            // Squeezes 0..255 into 20..235 to leave room for the waves, whose amplitudes add up to
            // 26. This rescaled picture, not the photograph as loaded, is the reference for all
            // later measurements.
            clean.At(x, y) = (std::uint8_t)std::lround(20 + photo.At(x, y) * 215.0 / 255.0);
            double v = clean.At(x, y);
            for (const Wave& w : waves)
                v += WaveAt(w, size, x, y);
            noisy.At(x, y) = FourierTransform::ToByte(v);
        }
    DetectSettings settings;
    // The third wave lies on the vertical axis and is found only when the axes are searched.
    settings.axes = true;
    const std::vector<Notch> notches = DetectNotches(LogSpectrumOf(noisy, false), settings);
    const NotchTable table = MakeNotchTable(size, notches, {}, true);

    HalfSpectrum data(size);
    SimpleImage8 result(size);
    FilterSteps steps;
    steps.fill = [&](int y, double* row) { FourierTransform::BytesToReals(&noisy.At(0, y), row, size.Width); };
    // The block holds `count` adjacent columns beginning at x0, over every row. Its own column is
    // j, while the table's is x0 + j.
    steps.scale = [&](int x0, int count, std::complex<double>* block) {
        for (int ky = 0; ky < size.Height; ++ky)
            for (int j = 0; j < count; ++j)
                block[(std::size_t)ky * count + j] *= table.At(x0 + j, ky);
    };
    // FFTW's forward and backward transforms together multiply by the number of pixels, which is
    // divided out here, before the rounding to bytes.
    steps.take = [&](int y, const double* row) {
        FourierTransform::ScaledToBytes(row, 1.0 / ((double)size.Width * size.Height), &result.At(0, y), size.Width);
    };
    FourierTransform transform(nullptr);
    ASSERT_TRUE(transform.Filter2D(data, false, steps));

    // 15 dB is a factor of about 5.6, so the wave of amplitude 10 may keep at most about 1.8.
    for (const Wave& w : waves)
        EXPECT_GE(20 * std::log10(Amplitude(noisy, clean, w) / Amplitude(result, clean, w)), 15.0)
            << w.kx << ", " << w.ky << ":" << Describe(notches);
    auto rmse = [&](const SimpleImage8& a) {
        double sum = 0;
        for (std::size_t i = 0; i < a.Data().size(); ++i)
            sum += std::pow((double)a.Data()[i] - clean.Data()[i], 2);
        return std::sqrt(sum / (double)a.Data().size());
    };
    // The three waves alone give an error near sqrt((100 + 64 + 64) / 2) = 10.7. Halving it also
    // rules out notches that remove the pattern at the cost of much of the picture.
    EXPECT_LE(rmse(result), 0.5 * rmse(noisy));
}

} // namespace
