/*
 * Checks the way of a picture into 8-bit intensity channels, through composition into one packed
 * pixel buffer, and back into a QImage. A test makes a source with RandomImage, splits it with
 * MakeIntensityImages or fills channels itself, composes them into an optional ComposedImage and
 * applies that to an image, which empties the optional. Pictures are mostly compared by their raw
 * bytes, so that the fourth byte of a pixel counts and row padding does not. Unusable arguments
 * and results that do not fit the image are expected to pass without a message, while a result too
 * large for memory gives one.
 */
#include "imaging/Composition.h"
#include "imaging/IntensityImages.h"

#include <QColorSpace>
#include <QImage>
#include <QPoint>

#include <gtest/gtest.h>

#include "QtPrinters.h"

#include <climits>
#include <cstring>
#include <ostream>
#include <random>
#include <string>

namespace {

using Qel::Application::ApplyProcessedImage;
using Qel::Application::ComposedImage;
using Qel::Application::ComposeProcessedImage;
using Qel::Application::MakeIntensityImages;
using Qel::Image::SimpleImage8;
using Qel::Image::Size;

// 1 for Indexed8, 3 for BGR888 and 4 for the 32-bit formats. Formats of less than a byte per pixel
// would give 0.
int PixelBytes(QImage::Format format) { return QImage::toPixelFormat(format).bitsPerPixel() / 8; }

// Random bytes in every pixel (the fourth byte too); Indexed8 gets a palette
// of colours.
QImage RandomImage(QImage::Format format, int w, int h, unsigned seed = 1)
{
    // A new QImage is not initialised and the loop below skips the padding, so padding bytes are
    // undefined: 7 pixels of BGR888 fill 21 bytes of a 24-byte row.
    QImage image(w, h, format);
    if (format == QImage::Format_Indexed8) {
        // All 256 entries are filled, so that any random byte is a valid index.
        QList<QRgb> table;
        for (int i = 0; i < 256; ++i)
            table.append(qRgb(i, 255 - i, (i * 13) & 255));
        image.setColorTable(table);
    }
    // The standard fixes the output of mt19937 for a given seed, so a failing case can be repeated
    // exactly.
    std::mt19937 random(seed);
    for (int y = 0; y < h; ++y) {
        uchar* row = image.scanLine(y);
        // Bytes are written directly, not through setPixel, so premultiplied images also get
        // colours larger than their alpha, which have to survive unchanged.
        for (int i = 0; i < w * PixelBytes(format); ++i)
            row[i] = (uchar)random();
    }
    return image;
}

// The colour bytes of a pixel row set to 0, the fourth byte kept.
QImage WithColoursCleared(const QImage& image)
{
    QImage out = image.copy();
    const int n = PixelBytes(image.format());
    for (int y = 0; y < out.height(); ++y) {
        uchar* row = out.scanLine(y);
        // One byte, the index, for Indexed8; three for the others, which leaves the alpha or
        // unused byte of a 32-bit pixel alone.
        for (int x = 0; x < out.width(); ++x)
            std::memset(row + x * n, 0, std::min(n, 3));
    }
    return out;
}

// The pixel bytes of each row (no padding) are equal.
bool SamePixelBytes(const QImage& a, const QImage& b)
{
    // This has to come first: the memcmp below reads rows of `b` with the width and format of `a`.
    if (a.size() != b.size() || a.format() != b.format())
        return false;
    const int n = a.width() * PixelBytes(a.format());
    for (int y = 0; y < a.height(); ++y)
        if (std::memcmp(a.constScanLine(y), b.constScanLine(y), (std::size_t)n) != 0)
            return false;
    return true;
}

// `size` lends only its width and height. Channels the images do not have go in as null pointers:
// an Indexed8 source has mono, the colour formats have r, g and b.
Qel::Common::Failure Compose(const QImage& size, const Qel::Application::IntensityImages& images,
                             std::optional<ComposedImage>& out)
{
    return ComposeProcessedImage(size.width(), size.height(), images.mono.get(), images.r.get(), images.g.get(),
                                 images.b.get(), out);
}

// `value` is a plain function pointer, so a lambda passed here cannot capture anything.
SimpleImage8 Filled(Size size, std::uint8_t (*value)(int x, int y))
{
    SimpleImage8 image(size);
    for (int y = 0; y < size.Height; ++y)
        for (int x = 0; x < size.Width; ++x)
            image.At(x, y) = value(x, y);
    return image;
}

// ------------------------------------------------ extraction and back

class RoundTripTest : public testing::TestWithParam<std::tuple<QImage::Format, QSize>> { };

TEST_P(RoundTripTest, GivesEveryPixelBack)
{
    const auto& [format, size] = GetParam();
    const QImage source = RandomImage(format, size.width(), size.height());
    const auto images = MakeIntensityImages(source);
    ASSERT_TRUE(images.has_value());

    std::optional<ComposedImage> composed;
    // No failure does not yet mean a result, as ArgumentFailureTest shows, so the optional is
    // checked as well.
    ASSERT_EQ(Compose(source, *images, composed), std::nullopt);
    ASSERT_TRUE(composed.has_value());
    const int channels = format == QImage::Format_Indexed8 ? 1 : 3;
    EXPECT_EQ(composed->width, size.width());
    EXPECT_EQ(composed->height, size.height());
    EXPECT_EQ(composed->channelCount, channels);
    // The buffer has no row padding: 3 x 5 pixels in colour take 45 bytes. A wrong size stops the
    // test here, before the loop indexes into it.
    ASSERT_EQ(composed->pixels.size(), (std::size_t)size.width() * size.height() * channels);
    // Blue, green, red for colour: the byte order of the source's pixels.
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            ASSERT_EQ(std::memcmp(&composed->pixels[((std::size_t)y * size.width() + x) * channels],
                                  source.constScanLine(y) + x * PixelBytes(format), (std::size_t)channels),
                      0)
                << x << "," << y;

    // With the colours cleared, equality at the end can only come from the apply step writing
    // them. The fourth byte is left in place because the apply step has to keep it, not restore
    // it.
    QImage processed = WithColoursCleared(source);
    EXPECT_EQ(ApplyProcessedImage(composed, processed), std::nullopt);
    // Applying uses up the result, so it cannot be applied a second time.
    EXPECT_FALSE(composed.has_value());
    EXPECT_TRUE(SamePixelBytes(processed, source));
}

INSTANTIATE_TEST_SUITE_P(
    FormatsAndSizes, RoundTripTest,
    testing::Combine(testing::Values(QImage::Format_Indexed8, QImage::Format_BGR888, QImage::Format_RGB32,
                                     QImage::Format_ARGB32, QImage::Format_ARGB32_Premultiplied),
                     testing::Values(QSize(1, 1), QSize(1, 7), QSize(7, 1), QSize(2, 3), QSize(3, 5), QSize(300, 200),
                                     QSize(257, 129), QSize(256, 256))),
    [](const auto& info) {
        // The size is part of the name because gtest needs a different name for each case.
        const QSize s = std::get<1>(info.param);
        return FormatName(std::get<0>(info.param)) + "_" + std::to_string(s.width()) + "x" + std::to_string(s.height());
    });

// ------------------------------------------------ composition and apply

TEST(CompositionTest, ColourResultIsWrittenWithStepThreeIntoRowsOf300Bytes)
{
    // The channels are larger than the 100 x 60 picture composed from them, so the width of a
    // channel row must not be taken for that of the picture.
    const Size grid{128, 64};
    const SimpleImage8 r = Filled(grid, [](int x, int) { return (std::uint8_t)x; });
    const SimpleImage8 g = Filled(grid, [](int, int y) { return (std::uint8_t)(y + 1); });
    const SimpleImage8 b = Filled(grid, [](int x, int y) { return (std::uint8_t)(x ^ y); });
    std::optional<ComposedImage> composed;
    ASSERT_EQ(ComposeProcessedImage(100, 60, nullptr, &r, &g, &b, composed), std::nullopt);
    ASSERT_TRUE(composed.has_value());
    ASSERT_EQ(composed->pixels.size(), 100u * 60u * 3u);
    // A copy, because the apply step below empties `composed`.
    const ComposedImage expected = *composed;

    QImage processed(100, 60, QImage::Format_BGR888);
    // 300 is a multiple of the four bytes Qt aligns rows to, so there is no padding and a single
    // memcmp can cover all 18000 bytes.
    ASSERT_EQ(processed.bytesPerLine(), 300);
    processed.fill(0);
    ASSERT_EQ(ApplyProcessedImage(composed, processed), std::nullopt);
    EXPECT_EQ(std::memcmp(processed.constBits(), expected.pixels.data(), expected.pixels.size()), 0);
}

TEST(CompositionTest, Argb32KeepsItsAlphaThroughRuns)
{
    const QImage source = RandomImage(QImage::Format_ARGB32, 37, 21);
    const auto images = MakeIntensityImages(source);
    ASSERT_TRUE(images.has_value());
    // The same image goes through all three runs, while the channels start from the source each
    // time. Run 2 therefore has to give source + 34, not the sum of both runs, 51.
    QImage processed = source.copy();
    for (int run = 1; run <= 3; ++run) {
        // Each run brightens its channels differently.
        auto shifted = [run](const SimpleImage8& c) {
            // The sum wraps at 256, as the expected values below do: 250 + 17 = 267 becomes 11.
            SimpleImage8 out = c;
            for (auto& v : out.Data())
                v = (std::uint8_t)(v + 17 * run);
            return out;
        };
        const SimpleImage8 r = shifted(*images->r), g = shifted(*images->g), b = shifted(*images->b);
        std::optional<ComposedImage> composed;
        ASSERT_EQ(ComposeProcessedImage(37, 21, nullptr, &r, &g, &b, composed), std::nullopt);
        ASSERT_EQ(ApplyProcessedImage(composed, processed), std::nullopt);
        for (int y = 0; y < 21; ++y) {
            for (int x = 0; x < 37; ++x) {
                const uchar* s = source.constScanLine(y) + 4 * x;
                const uchar* p = processed.constScanLine(y) + 4 * x;
                // Byte 3 is the alpha, which no channel carries; it has to stay as it was in the
                // source after each run.
                ASSERT_EQ(p[3], s[3]) << "run " << run;
                ASSERT_EQ(p[0], (uchar)(s[0] + 17 * run));
                ASSERT_EQ(p[2], (uchar)(s[2] + 17 * run));
            }
        }
    }
}

TEST(CompositionTest, Indexed8KeepsItsPaletteAndTakesTheValuesAsIndices)
{
    const QImage source = RandomImage(QImage::Format_Indexed8, 10, 6);
    const auto images = MakeIntensityImages(source);
    ASSERT_TRUE(images.has_value());
    // A copy to change, since `images` is const.
    SimpleImage8 inverted = *images->mono;
    for (auto& v : inverted.Data())
        v = (std::uint8_t)(255 - v);
    std::optional<ComposedImage> composed;
    ASSERT_EQ(ComposeProcessedImage(10, 6, &inverted, nullptr, nullptr, nullptr, composed), std::nullopt);

    QImage processed = source.copy();
    ASSERT_EQ(ApplyProcessedImage(composed, processed), std::nullopt);
    // The palette must not be inverted along with the indices, so the two are checked apart, and
    // the indices as raw bytes rather than as colours.
    EXPECT_EQ(processed.colorTable(), source.colorTable());
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 10; ++x)
            EXPECT_EQ(processed.constScanLine(y)[x], 255 - source.constScanLine(y)[x]);
}

TEST(CompositionTest, ApplyDetachesAnImageThatSharesItsData)
{
    const QImage source = RandomImage(QImage::Format_RGB32, 8, 8);
    const QImage before = source.copy();
    QImage processed = source; // shares the pixel data
    const auto images = MakeIntensityImages(source);
    ASSERT_TRUE(images.has_value());
    // The size is taken from an extracted channel and not from the picture, as the two may differ.
    SimpleImage8 zero(images->r->PixelSize());
    std::optional<ComposedImage> composed;
    ASSERT_EQ(ComposeProcessedImage(8, 8, nullptr, &zero, &zero, &zero, composed), std::nullopt);
    ASSERT_EQ(ApplyProcessedImage(composed, processed), std::nullopt);
    EXPECT_TRUE(SamePixelBytes(source, before));
    // Shows that the apply step did write something; without it the check above would also pass if
    // nothing had happened.
    EXPECT_FALSE(SamePixelBytes(processed, before));
}

class SharedApplyTest : public testing::TestWithParam<QImage::Format> { };

// The copy the apply step makes of a shared image is the one Qt's detach
// would make: every byte a run does not write, the palette and the metadata.
TEST_P(SharedApplyTest, GivesWhatAnUnsharedImageGets)
{
    QImage source = RandomImage(GetParam(), 7, 5);
    // Values that differ from Qt's defaults and, for the resolutions, from each other, so that a
    // lost or swapped one shows.
    source.setDotsPerMeterX(3780);
    source.setDotsPerMeterY(2000);
    source.setOffset({3, -2});
    source.setText("Comment", "kept");
    source.setColorSpace(QColorSpace(QColorSpace::AdobeRgb));
    const QImage before = source.copy();
    const auto images = MakeIntensityImages(source);
    ASSERT_TRUE(images.has_value());
    // Only one kind of channel is there: mono for Indexed8, r, g and b otherwise.
    SimpleImage8 zero(images->mono ? images->mono->PixelSize() : images->r->PixelSize());
    // ASSERT_EQ returns from the lambda only, so after a failure in here the checks further down
    // still run.
    auto apply = [&](QImage& processed) {
        std::optional<ComposedImage> composed;
        ASSERT_EQ(images->mono ? ComposeProcessedImage(7, 5, &zero, nullptr, nullptr, nullptr, composed)
                               : ComposeProcessedImage(7, 5, nullptr, &zero, &zero, &zero, composed),
                  std::nullopt);
        ASSERT_EQ(ApplyProcessedImage(composed, processed), std::nullopt);
    };
    // copy() owns its pixels, so this is the reference. `shared` below still points to the pixels
    // of `source` and makes the apply step take its own copy.
    QImage unshared = source.copy();
    apply(unshared);
    QImage shared = source;
    apply(shared);

    EXPECT_TRUE(SamePixelBytes(source, before)) << "the sharing image was written";
    EXPECT_FALSE(SamePixelBytes(shared, before));
    ASSERT_EQ(shared.format(), unshared.format());
    // Whole rows are compared, padding included, unlike in SamePixelBytes: at width 7 an Indexed8
    // row has one such byte and a BGR888 row three.
    for (int y = 0; y < 5; ++y)
        EXPECT_EQ(std::memcmp(shared.constScanLine(y), unshared.constScanLine(y), (std::size_t)shared.bytesPerLine()),
                  0)
            << "row " << y;
    EXPECT_EQ(shared.colorTable(), unshared.colorTable());
    EXPECT_EQ(shared.dotsPerMeterX(), 3780);
    EXPECT_EQ(shared.dotsPerMeterY(), 2000);
    EXPECT_EQ(shared.offset(), QPoint(3, -2));
    EXPECT_EQ(shared.text("Comment"), "kept");
    EXPECT_EQ(shared.colorSpace(), unshared.colorSpace());
    EXPECT_EQ(shared.devicePixelRatio(), unshared.devicePixelRatio());
}

INSTANTIATE_TEST_SUITE_P(Formats, SharedApplyTest,
                         testing::Values(QImage::Format_Indexed8, QImage::Format_BGR888, QImage::Format_RGB32,
                                         QImage::Format_ARGB32, QImage::Format_ARGB32_Premultiplied));

// ------------------------------------------------ argument failures

struct ArgumentCase {
    const char* label;
    int width, height;
    Size mono, r, g, b; // {-1, -1}: not given
};

// gtest finds this overload through the namespace of the type and prints the label instead of the
// bytes of the struct.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.label; }

class ArgumentFailureTest : public testing::TestWithParam<ArgumentCase> { };

TEST_P(ArgumentFailureTest, StoresNothingAndReportsNothing)
{
    const ArgumentCase& c = GetParam();
    // A negative width gives no image at all, whereas a size of 0 x 0 or 0 x 8 gives an image
    // without pixels; the cases need both.
    auto make = [](Size s) { return s.Width < 0 ? std::optional<SimpleImage8>() : SimpleImage8(s); };
    const auto mono = make(c.mono), r = make(c.r), g = make(c.g), b = make(c.b);
    auto ptr = [](const std::optional<SimpleImage8>& i) { return i ? &*i : nullptr; };

    // A recognisable earlier result, so that the test can tell an untouched optional from one that
    // was emptied or overwritten.
    std::optional<ComposedImage> out = ComposedImage{1, 1, 1, {42}};
    EXPECT_EQ(ComposeProcessedImage(c.width, c.height, ptr(mono), ptr(r), ptr(g), ptr(b), out), std::nullopt);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->width, 1);
    EXPECT_EQ(out->pixels, decltype(out->pixels){42});
}

constexpr Size kNone{-1, -1};
// Larger than the 5 x 5 picture asked for, so a grid of this size is never itself the reason for a
// refusal.
constexpr Size kGrid{8, 8};

// Each case is meant to have one thing wrong. In EmptyColour, for example, the three sizes agree,
// so it is the emptiness that counts and not a difference in size.
INSTANTIATE_TEST_SUITE_P(Cases, ArgumentFailureTest,
                         testing::Values(ArgumentCase{"NoChannel", 5, 5, kNone, kNone, kNone, kNone},
                                         ArgumentCase{"GreenMissing", 5, 5, kNone, kGrid, kNone, kGrid},
                                         ArgumentCase{"RedMissing", 5, 5, kNone, kNone, kGrid, kGrid},
                                         ArgumentCase{"SizesDiffer", 5, 5, kNone, kGrid, Size{8, 4}, kGrid},
                                         ArgumentCase{"ZeroWidth", 0, 5, kGrid, kNone, kNone, kNone},
                                         ArgumentCase{"NegativeHeight", 5, -1, kNone, kGrid, kGrid, kGrid},
                                         ArgumentCase{"EmptyMono", 5, 5, Size{0, 0}, kNone, kNone, kNone},
                                         ArgumentCase{"EmptyColour", 5, 5, kNone, Size{0, 8}, Size{0, 8}, Size{0, 8}}),
                         [](const auto& info) { return std::string(info.param.label); });

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines the two macros above when it builds with the address or the thread sanitizer.
#define SPECTREL_HUGE_ALLOCATIONS_ABORT 1
#endif

struct TooLargeCase {
    const char* label;
    int width, height;
    bool mono;
    bool allocates; // tries the allocation, which a sanitizer's allocator aborts
};

void PrintTo(const TooLargeCase& c, std::ostream* os) { *os << c.label; }

class TooLargeTest : public testing::TestWithParam<TooLargeCase> { };

TEST_P(TooLargeTest, ReturnsTheMemoryMessageAndStoresNothing)
{
    const TooLargeCase& c = GetParam();
#ifdef SPECTREL_HUGE_ALLOCATIONS_ABORT
    // The other case stays on under a sanitizer, since it is refused before any memory is asked
    // for.
    if (c.allocates)
        GTEST_SKIP() << "the sanitizer's allocator aborts instead of throwing";
#endif
    // One pixel will do: the failure is to come from the size of the result, not from the
    // channels.
    const SimpleImage8 channel(Size{1, 1});
    const SimpleImage8* mono = c.mono ? &channel : nullptr;
    const SimpleImage8* colour = c.mono ? nullptr : &channel;
    std::optional<ComposedImage> out;
    // The exact text is compared, so a change of the message has to be made here too.
    EXPECT_EQ(ComposeProcessedImage(c.width, c.height, mono, colour, colour, colour, out),
              std::string("Not enough memory for the processed image."));
    EXPECT_FALSE(out.has_value());
}

// The two cases fail in different ways. 2^60 bytes is a size a vector accepts but the allocator
// cannot supply; INT_MAX * INT_MAX * 3 is about 3 * 2^62, beyond the vector's limit of 2^63 - 1,
// though it still fits a 64-bit size_t.
INSTANTIATE_TEST_SUITE_P(Cases, TooLargeTest,
                         testing::Values(TooLargeCase{"CannotBeAllocated", 1 << 30, 1 << 30, true, true}, // 2^60 bytes
                                         TooLargeCase{"BeyondWhatAVectorHolds", INT_MAX, INT_MAX, false, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// ------------------------------------------------ apply onto another image

struct MismatchCase {
    const char* label;
    bool monoResult;
    QImage::Format format;
    int width, height; // of processed; the result is 6 x 4
};

void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.label; }

class ApplyMismatchTest : public testing::TestWithParam<MismatchCase> { };

TEST_P(ApplyMismatchTest, DropsTheResultAndLeavesTheImage)
{
    const MismatchCase& c = GetParam();
    ComposedImage result{6, 4, c.monoResult ? 1 : 3, {}};
    // The buffer is complete for its own size, 24 bytes for mono and 72 for colour, so only the
    // target image can be the reason for dropping it.
    result.pixels.assign((std::size_t)6 * 4 * result.channelCount, 200);
    std::optional<ComposedImage> pending = result;

    // Format_Invalid stands for a null image, which RandomImage cannot make, as it has no rows to
    // fill.
    QImage processed = c.format == QImage::Format_Invalid ? QImage() : RandomImage(c.format, c.width, c.height);
    const QImage before = processed.copy();
    EXPECT_EQ(ApplyProcessedImage(pending, processed), std::nullopt);
    // The result is dropped although no failure is reported, so it cannot land on a later image
    // that happens to fit.
    EXPECT_FALSE(pending.has_value());
    EXPECT_TRUE(processed.isNull() ? before.isNull() : SamePixelBytes(processed, before));
}

// RGB888 has three bytes per pixel like BGR888 but in the other order, and Grayscale8 has one like
// Indexed8. Both have to be refused, so matching the bytes per pixel is not enough.
INSTANTIATE_TEST_SUITE_P(Cases, ApplyMismatchTest,
                         testing::Values(MismatchCase{"MonoOntoColour", true, QImage::Format_BGR888, 6, 4},
                                         MismatchCase{"ColourOntoIndexed", false, QImage::Format_Indexed8, 6, 4},
                                         MismatchCase{"Wider", false, QImage::Format_RGB32, 7, 4},
                                         MismatchCase{"Lower", true, QImage::Format_Indexed8, 6, 3},
                                         MismatchCase{"Smaller", false, QImage::Format_ARGB32, 3, 2},
                                         MismatchCase{"OtherFormat", false, QImage::Format_RGB888, 6, 4},
                                         MismatchCase{"GreyFormat", true, QImage::Format_Grayscale8, 6, 4},
                                         MismatchCase{"NullImage", false, QImage::Format_Invalid, 0, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

// A plain TEST beside the parameterised ones; gtest lists those under Cases/ApplyMismatchTest, so
// the suites stay apart.
TEST(ApplyMismatchTest, NothingPendingChangesNothing)
{
    // An empty optional is a normal input for the apply step: no failure, and the image keeps its
    // pixels.
    std::optional<ComposedImage> pending;
    QImage processed = RandomImage(QImage::Format_RGB32, 4, 4);
    const QImage before = processed.copy();
    EXPECT_EQ(ApplyProcessedImage(pending, processed), std::nullopt);
    EXPECT_TRUE(SamePixelBytes(processed, before));
}

} // namespace
