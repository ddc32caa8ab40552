/*
 * Checks how samples deeper than eight bits are rounded, given a display range and reduced to an
 * eight-bit picture. Planes builds an image in memory from one list of samples per plane and sets
 * its display range last, so that EightBitPicture and EightBitOf can be tried on values at the
 * edges of rounding. No file is read here, and the expected numbers are written out by hand.
 */
#include "imaging_signal/DeepImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Qel::Image;

namespace {

// The height comes from the first list alone, so width must divide its length, and no list may be
// longer than that one, since the copy does not check the plane's end.
DeepImage Planes(SampleDepth depth, std::vector<std::vector<float>> values, int width, bool alpha = false)
{
    DeepImage image;
    image.depth = depth;
    image.size = {width, (int)values[0].size() / width};
    for (auto& v : values) {
        SimpleImage<float> plane(image.size);
        std::copy(v.begin(), v.end(), plane.Data().begin());
        image.planes.push_back(std::move(plane));
    }
    image.hasAlpha = alpha;
    SetDisplayRange(image);
    return image;
}

} // namespace

TEST(DeepImage, SixteenBitsRoundHalfAwayFromZeroAndClip)
{
    // 0.49999999999999994 is the largest double below 0.5: adding 0.5 and taking the floor would
    // round the sum to 1 and give 1, not 0.
    const struct {
        double in;
        std::uint16_t out;
    } cases[] = {{-3.0, 0},
                 {0.49999999999999994, 0},
                 {0.5, 1},
                 {1.5, 2},
                 {2.5, 3},
                 {65534.5, 65535},
                 {65535.4, 65535},
                 {1e30, 65535},
                 {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const auto& c : cases)
        EXPECT_EQ(RoundToSixteen(c.in), c.out) << c.in;
}

TEST(DeepImage, EightBitPictureMapsSixteenBitsBy257AndKeepsAlpha)
{
    // 128.5 * 257 is 33024.5, half way between two levels, and goes up to 129, while 7.49 falls to
    // 7.
    const auto grey = Planes(SampleDepth::sixteen, {{0, 128.5f * 257, 65535, 257 * 7.49f}}, 2);
    const QImage picture = EightBitPicture(grey);
    ASSERT_EQ(picture.format(), QImage::Format_Indexed8);
    EXPECT_EQ(picture.pixelIndex(0, 0), 0);
    EXPECT_EQ(picture.pixelIndex(1, 0), 129);
    EXPECT_EQ(picture.pixelIndex(0, 1), 255);
    EXPECT_EQ(picture.pixelIndex(1, 1), 7);

    const auto rgba = Planes(SampleDepth::sixteen, {{257 * 10}, {257 * 20}, {257 * 30}, {257 * 40}}, 1, true);
    const QImage colour = EightBitPicture(rgba);
    ASSERT_EQ(colour.format(), QImage::Format_ARGB32);
    EXPECT_EQ(colour.pixel(0, 0), qRgba(10, 20, 30, 40));
}

TEST(DeepImage, FloatingPointIsShownByItsOwnRangeWithoutChangingTheData)
{
    // 1000 values from -500 to 499 and one far outlier: the range leaves the outlier out.
    std::vector<float> values;
    for (int i = 0; i < 1000; ++i)
        values.push_back((float)(i - 500));
    values.push_back(1e9f);
    values.push_back(std::numeric_limits<float>::quiet_NaN());
    values.push_back(-1e9f);
    values.push_back(0.0f);
    const auto image = Planes(SampleDepth::floating, {values}, 4);
    EXPECT_NEAR(image.displayLow, -499.0f, 1.0f);
    EXPECT_NEAR(image.displayHigh, 498.0f, 1.0f);
    EXPECT_EQ(EightBitOf(1e9f, image), 255);
    EXPECT_EQ(EightBitOf(-1e9f, image), 0);
    EXPECT_EQ(EightBitOf(std::numeric_limits<float>::quiet_NaN(), image), 0);
    EXPECT_EQ(image.planes[0].Data()[1000], 1e9f);

    const auto flat = Planes(SampleDepth::floating, {{3.0f, 3.0f}}, 2);
    EXPECT_LT(flat.displayLow, 3.0f);
    EXPECT_GT(flat.displayHigh, 3.0f);
    EXPECT_EQ(EightBitOf(3.0f, flat), 128);
    // Floats near 1e9 lie 64 apart, so a range widened by 1 on each side would collapse to a
    // single value.
    const auto large = Planes(SampleDepth::floating, {{1e9f, 1e9f}}, 2);
    EXPECT_LT(large.displayLow, large.displayHigh) << "a constant far beyond a float's unit step";
    EXPECT_EQ(EightBitOf(1e9f, large), 128);
}
