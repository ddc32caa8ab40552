// Images deeper than 8 bits on their way through the band: their float
// intensity images on the grid, the 8-bit images made deeper, and the
// composition of the processed channels into the deep result.

#include "imaging/Composition.h"
#include "imaging/DeepFromEightBit.h"
#include "imaging/IntensityImages.h"
#include "imaging_signal/Variety.h"

#include <QColorSpace>
#include <QImage>

#include <gtest/gtest.h>

#include "QtPrinters.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace Qel::Application;
using Qel::Image::DeepImage;
using Qel::Image::SampleDepth;
using Qel::Image::SimpleImage;
using Qel::Image::SimpleImage8;
using Qel::Image::Size;

// NaN compares unequal even to itself, so the tests below find it with std::isnan or by comparing
// bytes, never with EXPECT_EQ.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Random bytes in one of the handled formats; a premultiplied colour never
// above its alpha.
QImage RandomHandled(QImage::Format format, int w, int h, unsigned seed)
{
    QImage image(w, h, format);
    // An indexed image needs a colour table before its pixels can be read back as colours, as
    // QImage::pixel does in the tests below.
    if (format == QImage::Format_Indexed8)
        image.setColorTable(Qel::Image::Variety::IdentityGreyPalette());
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    const int step = PixelStep(format);
    for (int y = 0; y < h; ++y) {
        uchar* row = image.scanLine(y);
        // Stops at the pixel bytes, w * step, and leaves the row's padding alone. In a 32-bit
        // format this also gives the fourth byte a random value, so an ARGB32 image gets varied
        // alphas.
        for (int x = 0; x < w * step; ++x)
            row[x] = (uchar)rng();
        if (format == QImage::Format_ARGB32_Premultiplied)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    row[4 * x + c] = (uchar)std::min<int>(row[4 * x + c], row[4 * x + 3]);
    }
    return image;
}

// A deep source of w x h with `planes` planes of values from `value`.
DeepImage Deep(Size size, int planes, bool alpha, SampleDepth depth, float (*value)(int plane, int x, int y))
{
    // `planes` counts the alpha plane too: four planes with `alpha` set are three colours and then
    // alpha. The flag adds no plane of its own. `value` is a plain function pointer, so a lambda
    // passed here cannot capture.
    DeepImage deep;
    deep.depth = depth;
    deep.size = size;
    deep.hasAlpha = alpha;
    for (int p = 0; p < planes; ++p) {
        deep.planes.emplace_back(size);
        for (int y = 0; y < size.Height; ++y)
            for (int x = 0; x < size.Width; ++x)
                deep.planes.back().At(x, y) = value(p, x, y);
    }
    return deep;
}

// Compares bit for bit, so a NaN equals the same NaN, which == on the floats would deny. The sizes
// are compared first because the length handed to memcmp is taken from `a` alone.
bool SameFloats(const SimpleImage<float>& a, const SimpleImage<float>& b)
{
    return a.PixelSize() == b.PixelSize()
           && std::memcmp(a.Data().data(), b.Data().data(), a.Data().size() * sizeof(float)) == 0;
}

// ------------------------------------------------ intensity images

class DeepIntensity : public testing::TestWithParam<std::tuple<QImage::Format, QSize>> { };

// The 8-bit intensity images' grids, positions and channels, at 16 bits.
TEST_P(DeepIntensity, TakesTheGridPositionsOfTheEightBitImages)
{
    const auto& [format, size] = GetParam();
    const QImage source = RandomHandled(format, size.width(), size.height(), 7);
    // At 16 bits a byte b becomes 257 * b, so 255 becomes 65535. Those whole numbers are exact in
    // a float, which lets the loop below compare without a tolerance.
    const DeepImage deep = DeepFromEightBit(source, SampleDepth::sixteen);
    const auto eight = MakeIntensityImages(source);
    ASSERT_TRUE(eight.has_value());
    // Red, green, blue is also the order of the deep planes, so index c means the same channel on
    // both sides. The pointers borrow from `eight`, which has to outlive them.
    const std::vector<const SimpleImage8*> channels =
        eight->mono ? std::vector<const SimpleImage8*>{eight->mono.get()}
                    : std::vector<const SimpleImage8*>{eight->r.get(), eight->g.get(), eight->b.get()};
    // Fatal on a mismatch, since the loop below indexes `channels` by the plane number.
    ASSERT_EQ(deep.ColourPlanes(), (int)channels.size());
    for (int c = 0; c < deep.ColourPlanes(); ++c) {
        const auto grid = MakeDeepIntensityImage(deep, c);
        ASSERT_TRUE(grid.has_value()) << c;
        ASSERT_EQ(grid->PixelSize(), channels[c]->PixelSize());
        EXPECT_EQ(grid->PixelSize(), IntensityGrid(deep.size));
        for (std::size_t i = 0; i < grid->Data().size(); ++i)
            ASSERT_EQ(grid->Data()[i], 257.0f * channels[c]->Data()[i]) << "channel " << c << ", sample " << i;
    }
    // For ARGB32 this index is the alpha plane, and for the other formats it lies just past the
    // last plane. Both must give nothing.
    EXPECT_FALSE(MakeDeepIntensityImage(deep, deep.ColourPlanes())) << "alpha is no intensity";
}

// The sizes mix sides that grow with sides that are powers of two already: 3 x 5 lies on a 4 x 8
// grid and 17 x 8 on 32 x 8, while 64 x 32 is its own grid.
INSTANTIATE_TEST_SUITE_P(Formats, DeepIntensity,
                         testing::Combine(testing::Values(QImage::Format_Indexed8, QImage::Format_BGR888,
                                                          QImage::Format_RGB32, QImage::Format_ARGB32),
                                          testing::Values(QSize(1, 1), QSize(3, 5), QSize(5, 3), QSize(17, 8),
                                                          QSize(64, 32))),
                         [](const auto& info) {
                             // gtest takes letters, digits and underscores in a test name, hence
                             // names such as 17x8 joined by an underscore.
                             const QSize s = std::get<1>(info.param);
                             return FormatName(std::get<0>(info.param)) + "_" + std::to_string(s.width()) + "x"
                                    + std::to_string(s.height());
                         });

// A 3 x 2 source lies on a 4 x 2 grid whose columns take 0, 1, 1, 2: the
// blank at (1, 0) comes twice, the infinity at (2, 1) once, and each takes
// the mean of the five finite samples of the grid (its own 1.5 counted twice).
TEST(DeepIntensity, SamplesThatAreNotFiniteTakeTheMeanOfTheFiniteOnesOnTheGrid)
{
    const float values[2][3] = {{-10.0f, kNaN, 20.0f}, {4.0f, 1.5f, kInfinity}};
    DeepImage deep =
        Deep({3, 2}, 1, false, SampleDepth::floating, [](int, int x, int y) { return (float)(x + 3 * y); });
    // Replaces all six values the lambda put in, since a captureless lambda cannot reach the local
    // table.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            deep.planes[0].At(x, y) = values[y][x];
    const auto grid = MakeDeepIntensityImage(deep, 0);
    ASSERT_TRUE(grid.has_value());
    // 17 / 5 = 3.4. A mean over the source pixels, with 1.5 counted once, would be 15.5 / 4 =
    // 3.875 and fail the comparison.
    const float m = (-10.0f + 20.0f + 4.0f + 1.5f + 1.5f) / 5.0f;
    const std::vector<float> expected = {-10.0f, m, m, 20.0f, 4.0f, 1.5f, 1.5f, m};
    EXPECT_EQ(grid->Data(), expected);

    // With no finite sample left the mean would be 0 / 0, a NaN again, so the grid must fall back
    // to 0 and still be built.
    for (float& v : deep.planes[0].Data())
        v = kNaN;
    const auto blank = MakeDeepIntensityImage(deep, 0);
    ASSERT_TRUE(blank.has_value());
    EXPECT_EQ(blank->Data(), std::vector<float>(8, 0.0f)) << "no finite sample: 0";
}

// Shares its suite name with the parameterised tests without a clash, because gtest registers
// those under the prefix of their instantiation, as Formats/DeepIntensity.
TEST(DeepIntensity, NoImageOfNothing)
{
    EXPECT_FALSE(MakeDeepIntensityImage(DeepImage{}, 0));
    DeepImage mismatched = Deep({4, 4}, 1, false, SampleDepth::sixteen, [](int, int, int) { return 1.0f; });
    // Changes the stated size alone: the plane stays 4 x 4 while the image claims 5 x 4, so going
    // by the claim would read past the plane's rows.
    mismatched.size = {5, 4};
    EXPECT_FALSE(MakeDeepIntensityImage(mismatched, 0)) << "a plane of another size than the image";
    EXPECT_FALSE(MakeDeepIntensityImage(mismatched, -1));
}

// ------------------------------------------------ 8-bit images made deeper

class EightBitMadeDeeper : public testing::TestWithParam<std::tuple<QImage::Format, SampleDepth>> { };

// Goes both ways: the bytes are scaled up into planes and compared one by one, then
// EightBitPicture turns the planes back into a picture that must show the same pixels.
TEST_P(EightBitMadeDeeper, ScalesEachByteAndShowsAsTheImageItself)
{
    const auto& [format, depth] = GetParam();
    QImage source = RandomHandled(format, 13, 6, 3);
    // The two resolutions differ so that swapping x and y would show.
    source.setDotsPerMeterX(5000);
    source.setDotsPerMeterY(4000);
    source.setColorSpace(QColorSpace::SRgbLinear);
    const DeepImage deep = DeepFromEightBit(source, depth);
    ASSERT_EQ(deep.size, (Size{13, 6}));
    EXPECT_EQ(deep.depth, depth);
    // RGB32 has a fourth byte as well, but it is no alpha and must not become a plane.
    const bool alpha = format == QImage::Format_ARGB32;
    EXPECT_EQ(deep.hasAlpha, alpha);
    ASSERT_EQ(deep.planes.size(), (format == QImage::Format_Indexed8 ? 1u : 3u) + (alpha ? 1u : 0u));
    // The expected value of a byte: 128 becomes 32896 at 16 bits and 128 / 255, about 0.502, as a
    // float. The division is done in double and rounded to float once, and the comparison is
    // exact, so the code under test has to round to the same float.
    const auto deeper = [&](int byte) {
        return depth == SampleDepth::sixteen ? (float)(byte * 257) : (float)(byte / 255.0);
    };
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 13; ++x) {
            const QRgb pixel = source.pixel(x, y);
            // Listed in plane order. An indexed image has a single plane, so just the red of its
            // grey palette entry is compared.
            const int bytes[] = {qRed(pixel), qGreen(pixel), qBlue(pixel), qAlpha(pixel)};
            for (std::size_t p = 0; p < deep.planes.size(); ++p)
                ASSERT_EQ(deep.planes[p].At(x, y), deeper(bytes[p])) << x << "," << y << " plane " << p;
        }
    EXPECT_EQ(deep.dotsPerMeterX, 5000);
    EXPECT_EQ(deep.dotsPerMeterY, 4000);
    const QByteArray icc = source.colorSpace().iccProfile();
    EXPECT_EQ(deep.iccProfile, std::vector<std::uint8_t>(icc.begin(), icc.end()));
    // Keeps the comparison above from passing with two empty profiles.
    EXPECT_FALSE(deep.iccProfile.empty());

    const QImage shown = Qel::Image::EightBitPicture(deep);
    // Checked before the loop, which asks both images for the same positions.
    ASSERT_EQ(shown.size(), source.size());
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 13; ++x)
            ASSERT_EQ(shown.pixel(x, y), source.pixel(x, y)) << x << "," << y;
}

// Premultiplied images are not among the formats: their planes hold the colour divided by its
// alpha, which is not the stored byte times 257.
INSTANTIATE_TEST_SUITE_P(Formats, EightBitMadeDeeper,
                         testing::Combine(testing::Values(QImage::Format_Indexed8, QImage::Format_BGR888,
                                                          QImage::Format_RGB32, QImage::Format_ARGB32),
                                          testing::Values(SampleDepth::sixteen, SampleDepth::floating)),
                         [](const auto& info) {
                             return FormatName(std::get<0>(info.param))
                                    + (std::get<1>(info.param) == SampleDepth::sixteen ? "_16" : "_float");
                         });

// A premultiplied colour is divided by its alpha first: 64 under an alpha
// of 128 is 127.5 of 255.
TEST(EightBitMadeDeeper, PremultipliedColoursAreDividedByTheirAlpha)
{
    QImage source(2, 1, QImage::Format_ARGB32_Premultiplied);
    auto* row = reinterpret_cast<QRgb*>(source.scanLine(0));
    // Red is half of its alpha, and green equals its alpha and so must come out full. The second
    // pixel has an alpha of 0, by which nothing can be divided.
    row[0] = qRgba(64, 128, 0, 128);
    row[1] = qRgba(0, 0, 0, 0);
    const DeepImage sixteen = DeepFromEightBit(source, SampleDepth::sixteen);
    ASSERT_EQ(sixteen.planes.size(), 4u);
    // Shows that the quotient is not rounded to a byte on the way: 128 x 257 would give 32896, and
    // 127 x 257 would give 32639.
    EXPECT_EQ(sixteen.planes[0].At(0, 0), 32768.0f) << "127.5 x 257 rounded half away from zero";
    EXPECT_EQ(sixteen.planes[1].At(0, 0), 65535.0f);
    // Alpha itself is scaled like a plain byte, to 32896, and not divided.
    EXPECT_EQ(sixteen.planes[3].At(0, 0), 128.0f * 257);
    EXPECT_EQ(sixteen.planes[0].At(1, 0), 0.0f) << "nothing under an alpha of 0";
    const DeepImage floating = DeepFromEightBit(source, SampleDepth::floating);
    // 64 / 128 is exactly 0.5, so no tolerance is needed.
    EXPECT_EQ(floating.planes[0].At(0, 0), 0.5f);
    EXPECT_EQ(floating.displayHigh, 1.0f);
}

// A refusal shows as an image without planes, as the function returns no optional. RGB888 has the
// three bytes of BGR888 in the other order, so the format alone has to turn it away.
TEST(EightBitMadeDeeper, NothingOfAnotherFormat)
{
    EXPECT_TRUE(DeepFromEightBit(QImage(), SampleDepth::sixteen).planes.empty());
    EXPECT_TRUE(DeepFromEightBit(QImage(4, 4, QImage::Format_RGB888), SampleDepth::sixteen).planes.empty());
}

// ------------------------------------------------ composition

class DeepComposition : public testing::TestWithParam<QSize> { };

// The deep result's pixels are the grid positions the 8-bit composition takes.
TEST_P(DeepComposition, ResamplesAsTheEightBitComposition)
{
    const QSize size = GetParam();
    const Size grid = IntensityGrid({size.width(), size.height()});
    std::mt19937 rng(9);
    std::vector<SimpleImage8> bytes;
    std::vector<SimpleImage<float>> processed;
    for (int c = 0; c < 3; ++c) {
        bytes.emplace_back(grid);
        processed.emplace_back(grid);
        for (std::size_t i = 0; i < bytes.back().Data().size(); ++i) {
            bytes.back().Data()[i] = (std::uint8_t)rng();
            // The quarter is exact in a float and would be lost if the deep composition rounded to
            // whole numbers on its way.
            processed.back().Data()[i] = bytes.back().Data()[i] + 0.25f;
        }
    }
    for (const bool mono : {true, false}) {
        std::optional<ComposedImage> eight;
        // The mono pointer selects the kind of result: the three colour images are passed in both
        // rounds, and a null mono asks for colour. An empty return means success, and the result
        // arrives through the last argument.
        ASSERT_EQ(ComposeProcessedImage(size.width(), size.height(), mono ? &bytes[0] : nullptr, &bytes[0], &bytes[1],
                                        &bytes[2], eight),
                  std::nullopt);
        ASSERT_TRUE(eight);
        // The source gives the size and the number of planes. Its zeros are finite, so no pixel
        // counts as a blank to be put back.
        const DeepImage source = Deep({size.width(), size.height()}, mono ? 1 : 3, false, SampleDepth::floating,
                                      [](int, int, int) { return 0.0f; });
        std::optional<DeepImage> result;
        // Has to come first: it sets up the result that ComposeDeepChannel then fills one channel
        // at a time.
        ASSERT_EQ(BeginDeepResult(source, result), std::nullopt);
        for (int c = 0; c < source.ColourPlanes(); ++c)
            ASSERT_EQ(ComposeDeepChannel(processed[c], c, source, *result), std::nullopt);
        // 8-bit colour pixels are blue, green, red.
        const int channels = mono ? 1 : 3;
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                for (int c = 0; c < channels; ++c) {
                    // The 8-bit pixels are interleaved without row padding, while the deep planes
                    // run red, green, blue. In a colour image 3 wide, red at (1, 2) is at (2 * 3 +
                    // 1) * 3 + 2 = 23.
                    const std::size_t at = ((std::size_t)y * size.width() + x) * channels + (mono ? 0 : 2 - c);
                    ASSERT_EQ(result->planes[c].At(x, y), eight->pixels[at] + 0.25f) << x << "," << y << " " << c;
                }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DeepComposition,
                         testing::Values(QSize(1, 1), QSize(3, 5), QSize(17, 8), QSize(64, 32), QSize(33, 65)),
                         [](const auto& info) {
                             return std::to_string(info.param.width()) + "x" + std::to_string(info.param.height());
                         });

TEST(DeepComposition, KeepsWhatTheSourceSaysBesidesItsColoursAndItsBlanks)
{
    DeepImage source = Deep({5, 3}, 4, true, SampleDepth::floating,
                            [](int p, int x, int y) { return (float)(p * 100 + x - 7 * y) / 3.0f; });
    // Three samples that are not finite, each in another plane and at another place, so that
    // mixing up planes or positions shows.
    source.planes[0].At(1, 1) = kNaN;
    source.planes[2].At(4, 0) = -kInfinity;
    source.planes[3].At(2, 2) = kNaN; // alpha is carried as it is
    source.displayLow = -2.5f;
    source.displayHigh = 41.0f;
    source.fits = Qel::Image::FitsForm{
        .bitpix = 16, .bzero = 32768, .bscale = 1, .blank = -32768, .cards = {std::string(80, ' ')}};
    source.iccProfile = {1, 2, 3};
    source.dotsPerMeterX = 100;
    source.dotsPerMeterY = 200;
    const SimpleImage<float> processed = [] {
        // 8 x 4 is the grid of a 5 x 3 image. No two samples are equal, so a value tells which
        // grid position it came from.
        SimpleImage<float> image({8, 4});
        for (std::size_t i = 0; i < image.Data().size(); ++i)
            image.Data()[i] = 1000.0f + (float)i;
        return image;
    }();

    std::optional<DeepImage> result;
    ASSERT_EQ(BeginDeepResult(source, result), std::nullopt);
    // The same processed image serves the three colours, so they may differ only where a blank of
    // the source is put back.
    for (int c = 0; c < 3; ++c)
        ASSERT_EQ(ComposeDeepChannel(processed, c, source, *result), std::nullopt);
    EXPECT_EQ(result->depth, source.depth);
    EXPECT_EQ(result->size, source.size);
    EXPECT_TRUE(result->hasAlpha);
    EXPECT_EQ(result->displayLow, -2.5f);
    EXPECT_EQ(result->displayHigh, 41.0f);
    ASSERT_TRUE(result->fits);
    EXPECT_EQ(result->fits->bitpix, 16);
    EXPECT_EQ(result->fits->blank, -32768);
    EXPECT_EQ(result->fits->cards, source.fits->cards);
    EXPECT_EQ(result->iccProfile, source.iccProfile);
    EXPECT_EQ(result->dotsPerMeterX, 100);
    EXPECT_EQ(result->dotsPerMeterY, 200);
    ASSERT_EQ(result->planes.size(), 4u);
    // Compared by bytes because the plane holds a NaN.
    EXPECT_TRUE(SameFloats(result->planes[3], source.planes[3])) << "alpha untouched";
    EXPECT_TRUE(std::isnan(result->planes[0].At(1, 1))) << "a blank is blank again";
    // The source's own value returns, here an infinity, and not one common mark for blanks.
    EXPECT_EQ(result->planes[2].At(4, 0), -kInfinity);
    EXPECT_EQ(result->planes[0].At(0, 0), 1000.0f) << "its neighbour is processed";
    EXPECT_TRUE(std::isfinite(result->planes[1].At(1, 1))) << "a blank of one channel is no blank of another";
    // Both planes are finite in the source at this pixel and come from the same processed image,
    // so they must agree.
    EXPECT_EQ(result->planes[1].At(1, 1), result->planes[2].At(1, 1));
}

TEST(DeepComposition, RefusesWhatDoesNotMatchAndKeepsThePlane)
{
    // Two planes with alpha: plane 0 is the single colour and plane 1 the alpha.
    const DeepImage source =
        Deep({5, 3}, 2, true, SampleDepth::sixteen, [](int, int x, int y) { return (float)(x + y); });
    std::optional<DeepImage> result;
    ASSERT_EQ(BeginDeepResult(source, result), std::nullopt);
    EXPECT_TRUE(result->planes[0].Data().empty()) << "colours are composed, not copied";
    // The right grid for 5 x 3, so a refusal below that uses it cannot be due to its size.
    const SimpleImage<float> processed({8, 4});
    EXPECT_TRUE(ComposeDeepChannel(processed, 1, source, *result)) << "the alpha plane";
    EXPECT_TRUE(ComposeDeepChannel(SimpleImage<float>(), 0, source, *result)) << "nothing processed";
    // A copy, so that dropping its alpha plane leaves `result` whole for the checks at the end.
    DeepImage other = *result;
    other.planes.pop_back();
    EXPECT_TRUE(ComposeDeepChannel(processed, 0, source, other)) << "a result of another source";
    // The refused calls must leave no trace: the colour plane is still unfilled and the alpha is
    // still the source's.
    EXPECT_TRUE(result->planes[0].Data().empty());
    EXPECT_TRUE(SameFloats(result->planes[1], source.planes[1]));
}

} // namespace
