// The loader's readers of files deeper than 8 bits, on files made here by
// libpng, libtiff and cfitsio themselves: every sample comes back as the
// file means it (16 bits exactly, floating point to the bit, FITS with
// BZERO and BSCALE applied and blanks as NaN), turned as the picture is,
// with its profile, resolution, description and FITS cards.

#include "imaging_signal/DeepImage.h"
#include "imaging_signal/Variety.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QTemporaryDir>
#include <QImageWriter>

#include <gtest/gtest.h>

#include <png.h>

#include "DeepFiles.h"
#include "Described.h"
#include "EncodedImage.h"
#include "NoiseImage.h"
#include "SmallGif.h"

#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Qel::Image::DeepImage;
using Qel::Image::SampleDepth;
namespace Variety = Qel::Image::Variety;
using DeepFiles::TiffSpec;

using Planes = std::vector<std::vector<float>>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------- samples

// 16-bit samples of a w x h image with `channels` channels, interleaved by
// pixel: both ends of the range first, then levels spread over it.
std::vector<std::uint16_t> Sixteen(int w, int h, int channels)
{
    std::vector<std::uint16_t> v((std::size_t)w * h * channels);
    // The factor is odd, so it shares no divisor with 65536 and the formula gives no level twice
    // within 65536 samples in a row. Sample 2, for example, is 81013 % 65536 = 15477. A swapped or
    // shifted sample is therefore seen at once.
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = (std::uint16_t)((i * 40503u + 7u) % 65536u);
    // Both ends overwrite what the formula gave, so the image needs at least two samples.
    v[0] = 0;
    v[1] = 65535;
    return v;
}

// Floating-point samples far outside 0..1 and 0..255, negative zero, the
// least subnormal number, NaN and both infinities, then a spread of values.
std::vector<float> Floats(int w, int h, int channels)
{
    // Sixteen values, so an image needs sixteen samples or more to hold them all; a smaller one
    // gets only the first of them.
    const float special[] = {-1e30f,    -273.15f, -0.0f, 0.0f, 1e-45f, 0.5f,  1.0f, 255.5f,
                             65535.25f, 3.4e38f,  kNaN,  kInf, -kInf,  1e-3f, 1e7f, -0.25f};
    std::vector<float> v((std::size_t)w * h * channels);
    // The spread runs from -37.5 to 87.375 in steps of an eighth, which a float holds exactly.
    // Sample 16 is the first of it: 16 * 37 % 1000 = 592, less 300 is 292, times 0.125 is 36.5.
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = i < std::size(special) ? special[i] : (float)((int)(i * 37 % 1000) - 300) * 0.125f;
    return v;
}

// Sample c of pixel i lies at i * channels + c: with three channels, the green of pixel 2 is
// sample 7. A float holds every 16-bit integer exactly, so the cast loses nothing for either
// sample type.
template <typename T> Planes PlanesOf(const std::vector<T>& interleaved, int w, int h, int channels)
{
    Planes planes((std::size_t)channels, std::vector<float>((std::size_t)w * h));
    for (std::size_t i = 0; i < (std::size_t)w * h; ++i)
        for (int c = 0; c < channels; ++c)
            planes[(std::size_t)c][i] = (float)interleaved[i * channels + c];
    return planes;
}

// Bit for bit, but any NaN for any NaN.
bool Same(float a, float b) { return std::isnan(a) ? std::isnan(b) : std::memcmp(&a, &b, sizeof a) == 0; }

// The size and the number of planes are asserted before the samples, because the loop indexes the
// image's planes by the expected ones. A failed ASSERT leaves only this function, so the calling
// test goes on with its next check.
void ExpectPlanes(const DeepImage& image, const Planes& expected, int w, int h)
{
    ASSERT_EQ(image.size.Width, w);
    ASSERT_EQ(image.size.Height, h);
    ASSERT_EQ(image.planes.size(), expected.size());
    for (std::size_t p = 0; p < expected.size(); ++p) {
        const auto& data = image.planes[p].Data();
        ASSERT_EQ(data.size(), expected[p].size());
        for (std::size_t i = 0; i < data.size(); ++i)
            if (!Same(data[i], expected[p][i])) {
                // Only the first difference is reported, as one shift would otherwise print a line
                // for nearly each sample. The index is turned back into a position: in a picture 7
                // wide, sample 16 is at (2, 2).
                ADD_FAILURE() << "plane " << p << " at (" << i % w << ", " << i / w << "): " << data[i] << ", not "
                              << expected[p][i];
                return;
            }
    }
}

// ---------------------------------------------------------------- libpng

// A 16-bit PNG of colour type `type` (0 grey, 4 grey and alpha, 2 RGB, 6
// RGBA) holding `samples`, interleaved by pixel.
QByteArray Png16(int w, int h, int type, const std::vector<std::uint16_t>& samples, bool interlaced = false,
                 const QByteArray& icc = {}, int dotsPerMeter = 0)
{
    const int channels = type == 0 ? 1 : type == 4 ? 2 : type == 2 ? 3 : 4;
    std::vector<png_byte> rows((std::size_t)w * h * channels * 2);
    // PNG stores 16-bit samples with the high byte first, and libpng takes the rows in that order
    // unless told to swap. Writing the bytes by shifts gives the same file on any machine: 15477
    // becomes 0x3C, 0x75. There must be no more samples than w * h * channels, the room in rows.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        rows[2 * i] = (png_byte)(samples[i] >> 8);
        rows[2 * i + 1] = (png_byte)samples[i];
    }
    // png_write_image wants the whole picture as row pointers, because an interlaced file passes
    // over the rows several times. They point into rows, which must not be resized from here on.
    std::vector<png_bytep> pointers((std::size_t)h);
    for (int y = 0; y < h; ++y)
        pointers[(std::size_t)y] = &rows[(std::size_t)y * w * channels * 2];
    QByteArray out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // No error handler was given to libpng, so it reports a failure by jumping back to this point,
    // where setjmp then returns non-zero. The empty array returned is caught by the test that
    // asked for the file, or fails to load as a deep image.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng failed";
        return {};
    }
    // libpng hands over the file piece by piece, with the address of out as its own pointer. The
    // empty flush function is needed: given null, libpng would fall back to its default one, which
    // takes that pointer for a FILE.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            static_cast<QByteArray*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), (qsizetype)n);
        },
        [](png_structp) {});
    png_set_IHDR(png, info, (png_uint_32)w, (png_uint_32)h, 16, type,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The profile and the resolution have to be set before png_write_info, which writes the chunks
    // that stand ahead of the pixels. With an empty profile or a resolution of 0 the chunk is left
    // out altogether, which is how a file that states nothing is made.
    if (!icc.isEmpty())
        png_set_iCCP(png, info, "profile", PNG_COMPRESSION_TYPE_BASE,
                     reinterpret_cast<png_const_bytep>(icc.constData()), (png_uint_32)icc.size());
    if (dotsPerMeter)
        png_set_pHYs(png, info, (png_uint_32)dotsPerMeter, (png_uint_32)dotsPerMeter, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// ---------------------------------------------------------------- loading

struct Loaded {
    QImage picture;
    // Null when the loader found no more than eight bits to a sample, so the tests assert it
    // before they look inside.
    std::shared_ptr<DeepImage> deep;
    Variety::FileDescription description;
};

// Asks for the picture, the description and the deep image in one call, so the three can be
// compared as results of the same reading.
Loaded LoadDeep(const QByteArray& bytes)
{
    Loaded l;
    l.picture = Variety::LoadImageData(bytes, QStringLiteral("deep"), &l.description, &l.deep);
    return l;
}

// Passes no place for a description or a deep image, which is the other way into the loader; the
// tests compare its picture with that of LoadDeep.
QImage LoadPlain(const QByteArray& bytes) { return Variety::LoadImageData(bytes, QStringLiteral("plain")); }

// ---------------------------------------------------------------- every sample

// What loading without a DeepImage gives for the file.
enum class Plain {
    samePicture, // the deep image's picture: 16 bits reduced as Qt does, or a reader of ours
    qtsOwn, // Qt's own reading, as before (floating-point colour clipped to 0..1)
};

// One file and what must come out of it. The file and the expected planes are functions, so they
// are built when the test runs and not while the list of cases is put together, which happens
// before any test starts.
struct ReadCase {
    const char* name;
    std::function<QByteArray()> file;
    SampleDepth depth;
    int w, h;
    bool alpha;
    std::function<Planes()> planes;
    Plain plain = Plain::samePicture;
};

// GoogleTest finds this by its name and the type of its argument, and names the case in its
// messages; without it, the parameter would be printed as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadEverySample : public testing::TestWithParam<ReadCase> { };

// Loads one file in three ways: from memory with a deep image, from memory without one, and from
// disk with the picture skipped. The planes of the first and the last must match the expected
// samples, and the pictures of the first two are compared as far as the case allows.
TEST_P(ReadEverySample, AsTheFileMeansIt)
{
    const ReadCase& c = GetParam();
    const QByteArray file = c.file();
    ASSERT_FALSE(file.isEmpty());
    const Loaded loaded = LoadDeep(file);
    ASSERT_TRUE(loaded.deep);
    const DeepImage& deep = *loaded.deep;
    EXPECT_EQ(deep.depth, c.depth);
    EXPECT_EQ(deep.hasAlpha, c.alpha);
    ExpectPlanes(deep, c.planes(), c.w, c.h);

    // SetDisplayRange is run again on a copy, so equal limits show that the loader had already set
    // the range from the final samples. The limits must be finite even where the samples hold NaN
    // and infinities, as those of Floats do.
    DeepImage ranged = deep;
    Qel::Image::SetDisplayRange(ranged);
    EXPECT_EQ(deep.displayLow, ranged.displayLow);
    EXPECT_EQ(deep.displayHigh, ranged.displayHigh);
    EXPECT_TRUE(std::isfinite(deep.displayLow) && std::isfinite(deep.displayHigh));
    EXPECT_EQ(loaded.picture, Qel::Image::EightBitPicture(deep));

    const QImage plain = LoadPlain(file);
    // Where Qt reads the file by its own rules its levels can differ from ours, so only the size
    // is compared then.
    if (c.plain == Plain::samePicture)
        EXPECT_EQ(plain, loaded.picture) << "formats " << plain.format() << " and " << loaded.picture.format();
    else
        EXPECT_EQ(plain.size(), loaded.picture.size());

    // Asked to skip the picture, the file gives the same deep image and none.
    QTemporaryDir dir;
    // LoadImageFile takes a path, so the bytes go to a file in a directory that is removed when
    // dir goes out of scope.
    ASSERT_TRUE(dir.isValid());
    QFile out(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly) && out.write(file) == file.size());
    // Closed before the loader opens it by name, since bytes still in QFile's buffer would be
    // missing from what it reads.
    out.close();
    std::shared_ptr<DeepImage> skipped;
    EXPECT_TRUE(Variety::LoadImageFile(out.fileName(), nullptr, &skipped, Variety::DeepPicture::skipped).isNull());
    ASSERT_TRUE(skipped);
    ExpectPlanes(*skipped, c.planes(), c.w, c.h);
}

// Width and height differ, so a picture with its sides swapped fails on its size, and the 35
// pixels are enough to hold all sixteen special values of Floats in a single channel.
constexpr int kW = 7, kH = 5;

// Interlacing changes only how the file is laid out, so the expected planes do not depend on it.
// The lambdas copy what they use, because they run long after this function has returned.
ReadCase PngCase(const char* name, int type, bool interlaced = false)
{
    const int channels = type == 0 ? 1 : type == 4 ? 2 : type == 2 ? 3 : 4;
    return {name,
            [=] { return Png16(kW, kH, type, Sixteen(kW, kH, channels), interlaced); },
            SampleDepth::sixteen,
            kW,
            kH,
            type == 4 || type == 6,
            [=] { return PlanesOf(Sixteen(kW, kH, channels), kW, kH, channels); }};
}

// A TIFF of `spec` with Sixteen's or Floats' samples of its layout, which
// the loader reads plane for sample.
ReadCase TiffCase(const char* name, TiffSpec spec, int w = kW, int h = kH, Plain plain = Plain::samePicture)
{
    const bool floating = spec.sampleFormat == SAMPLEFORMAT_IEEEFP;
    // Only alpha that has not been multiplied into the colour is expected here. With the
    // associated kind the planes would not equal the stored samples, which is why
    // AssociatedAlphaCase works them out itself.
    const bool alpha = spec.extraSample == EXTRASAMPLE_UNASSALPHA;
    return {name,
            [=] {
                // File and planes call the same generator with the same arguments, so they agree
                // without sharing a buffer. Tiff gets a bare pointer to the samples, so the bits
                // in spec must fit the type chosen here; Spec sees to that by making 32 bits
                // floating point and anything else unsigned integers.
                if (floating) {
                    const std::vector<float> v = Floats(w, h, spec.samples);
                    return DeepFiles::Tiff(w, h, spec, v.data());
                }
                const std::vector<std::uint16_t> v = Sixteen(w, h, spec.samples);
                return DeepFiles::Tiff(w, h, spec, v.data());
            },
            floating ? SampleDepth::floating : SampleDepth::sixteen,
            w,
            h,
            alpha,
            [=] {
                return floating ? PlanesOf(Floats(w, h, spec.samples), w, h, spec.samples)
                                : PlanesOf(Sixteen(w, h, spec.samples), w, h, spec.samples);
            },
            plain};
}

// Fills in what follows from the depth and the number of samples: 1 is grey, 2 grey and alpha, 3
// RGB, 4 RGB and alpha. The change is applied last, so it can replace any of these defaults, as
// MinIsWhiteCase does with the photometric tag.
TiffSpec Spec(int bits, int samples, std::function<void(TiffSpec&)> change = {})
{
    TiffSpec spec;
    spec.bits = bits;
    spec.sampleFormat = bits == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT;
    spec.samples = samples;
    spec.photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    if (samples == 2 || samples == 4)
        spec.extraSample = EXTRASAMPLE_UNASSALPHA;
    // Calling an empty std::function throws, and most plain cases pass none.
    if (change)
        change(spec);
    return spec;
}

// Colour stored multiplied by alpha: alpha full, a third (16 bits) or a half
// (floating point), and none, so that dividing it out is exact.
ReadCase AssociatedAlphaCase(const char* name, bool floating)
{
    const auto file = [=] {
        TiffSpec spec = Spec(floating ? 32 : 16, 4, [](TiffSpec& s) { s.extraSample = EXTRASAMPLE_ASSOCALPHA; });
        if (floating) {
            std::vector<float> v((std::size_t)kW * kH * 4);
            for (std::size_t i = 0; i < v.size() / 4; ++i) {
                // Alpha goes round in threes by pixel. Halving a float and dividing by a half are
                // both exact: pixel 1 has red (13 - 20) * 0.75 = -5.25, is stored as -2.625 and
                // must come back as -5.25 to the bit.
                const float a = i % 3 == 0 ? 1.0f : i % 3 == 1 ? 0.5f : 0.0f;
                for (int c = 0; c < 3; ++c)
                    v[4 * i + c] = a * (float)((int)(i * 13 + c * 5) - 20) * 0.75f;
                v[4 * i + 3] = a;
            }
            return DeepFiles::Tiff(kW, kH, spec, v.data());
        }
        std::vector<std::uint16_t> v((std::size_t)kW * kH * 4);
        for (std::size_t i = 0; i < v.size() / 4; ++i) {
            // 65535 is 3 * 21845, so with m the remainder below 21846, full alpha stores 3 * m and
            // a third of alpha stores m. Either way the colour divided out is 3 * m. Pixel 1 has m
            // = 997 for red, is stored as 997, and comes back as 997 * 65535 / 21845 = 2991. No
            // stored colour exceeds its alpha.
            const int a = i % 3 == 0 ? 65535 : i % 3 == 1 ? 21845 : 0;
            for (int c = 0; c < 3; ++c)
                v[4 * i + c] = (std::uint16_t)(a == 0 ? 0 : ((i * 997 + c * 3001) % 21846) * (a / 21845));
            v[4 * i + 3] = (std::uint16_t)a;
        }
        return DeepFiles::Tiff(kW, kH, spec, v.data());
    };
    // Works out the colours from the same formulas as the file, but before the multiplication. The
    // two must be changed together. Where alpha is 0 nothing is left to divide out, and the colour
    // is expected to be zero.
    const auto planes = [=] {
        Planes p(4, std::vector<float>((std::size_t)kW * kH));
        for (std::size_t i = 0; i < (std::size_t)kW * kH; ++i) {
            if (floating) {
                const float a = i % 3 == 0 ? 1.0f : i % 3 == 1 ? 0.5f : 0.0f;
                for (int c = 0; c < 3; ++c)
                    p[c][i] = a == 0 ? 0.0f : (float)((int)(i * 13 + c * 5) - 20) * 0.75f;
                p[3][i] = a;
            } else {
                const int a = i % 3 == 0 ? 65535 : i % 3 == 1 ? 21845 : 0;
                for (int c = 0; c < 3; ++c)
                    p[c][i] = a == 0 ? 0.0f : (float)(((i * 997 + c * 3001) % 21846) * 3);
                p[3][i] = (float)a;
            }
        }
        return p;
    };
    return {name, file, floating ? SampleDepth::floating : SampleDepth::sixteen, kW, kH, true, planes, Plain::qtsOwn};
}

ReadCase MinIsWhiteCase()
{
    return {"Tiff16MinIsWhite",
            [] {
                const std::vector<std::uint16_t> v = Sixteen(kW, kH, 1);
                return DeepFiles::Tiff(kW, kH, Spec(16, 1, [](TiffSpec& s) { s.photometric = PHOTOMETRIC_MINISWHITE; }),
                                       v.data());
            },
            SampleDepth::sixteen,
            kW,
            kH,
            false,
            [] {
                // With this photometric tag 0 is white, so the loader must turn the levels round:
                // a stored 15477 is expected as 65535 - 15477 = 50058.
                Planes p = PlanesOf(Sixteen(kW, kH, 1), kW, kH, 1);
                for (float& v : p[0])
                    v = 65535 - v;
                return p;
            },
            Plain::qtsOwn};
}

// ---------------------------------------------------------------- FITS cases

// Where a FITS case's image lies in its file.
enum class Placed {
    primary,
    extension, // after an empty primary
    riceTiles, // tile-compressed in an extension, a row a tile
    gzipTiles,
    riceTilesOf16x16,
    afterATableAndACube, // an extension after a table and a cube of 5 planes, which cannot be read
};

struct FitsCase {
    int bitpix;
    // Width, height and, if present, the number of planes. FitsPlanes reads the first two without
    // checking, so there must be at least two; a fourth axis is not looked at and has to be 1 for
    // the sizes to agree.
    std::vector<long long> axes;
    // An absent value differs from the default: FitsPlanes does no arithmetic at all when both are
    // absent.
    std::optional<double> bzero, bscale;
    std::optional<long long> blank;
    // One value for each sample: x runs fastest, then the rows from the bottom up, then the
    // planes.
    std::vector<double> stored; // the file's order
    Placed placed = Placed::primary;
};

// Writes the image alone when it is the primary one. Otherwise it builds a list that starts with
// an empty primary, since a FITS extension can only follow a primary header, and puts the image
// last, so the loader has to go past what stands before it.
QByteArray FitsFile(const FitsCase& f)
{
    DeepFiles::FitsSpec spec;
    spec.bitpix = f.bitpix;
    spec.axes = f.axes;
    spec.bzero = f.bzero;
    spec.bscale = f.bscale;
    spec.blank = f.blank;
    if (f.placed == Placed::primary)
        return DeepFiles::Fits(spec, f.stored);
    DeepFiles::FitsSpec empty, cube;
    empty.bitpix = cube.bitpix = 8;
    cube.axes = {2, 2, 5};
    std::vector<DeepFiles::FitsHdu> hdus = {{empty, {}, 0, {}, false}};
    // The loader must pass over both of these to reach the image. The cube takes 2 * 2 * 5 = 20
    // values, one for each of its samples.
    if (f.placed == Placed::afterATableAndACube) {
        hdus.push_back({{}, {1, 2, 3}, 0, {}, true});
        hdus.push_back({cube, std::vector<double>(20, 9.0), 0, {}, false});
    }
    const int compression = f.placed == Placed::gzipTiles                                           ? GZIP_1
                            : f.placed == Placed::riceTiles || f.placed == Placed::riceTilesOf16x16 ? RICE_1
                                                                                                    : 0;
    // A tile shape is given only for the 16 x 16 case; the other compressed cases leave it empty
    // and get a row to a tile.
    hdus.push_back({spec, f.stored, compression,
                    f.placed == Placed::riceTilesOf16x16 ? std::vector<long>{16, 16} : std::vector<long>{}, false});
    return DeepFiles::Fits(hdus);
}

// The planes a FITS file means: BZERO and BSCALE applied, blanks NaN, its
// first row at the bottom.
Planes FitsPlanes(const FitsCase& f)
{
    const long long w = f.axes[0], h = f.axes[1];
    const long long planes = f.axes.size() > 2 ? f.axes[2] : 1;
    Planes p((std::size_t)planes, std::vector<float>((std::size_t)(w * h)));
    for (long long k = 0; k < planes; ++k)
        for (long long row = 0; row < h; ++row)
            for (long long x = 0; x < w; ++x) {
                // The place in the file's own order: plane k, then row, then x. With 7 x 5 pixels,
                // the first value of the second plane is value 35.
                const double stored = f.stored[(std::size_t)((k * h + row) * w + x)];
                // BLANK is compared with the stored value, before scaling. In
                // Fits16ScaledWithBlank a stored -32768 would otherwise pass for the plain number
                // -32768 * 0.5 - 100 = -16484.
                const bool blank = f.blank && stored == (double)*f.blank;
                // Unscaled values are the stored ones, negative zero too.
                const double physical =
                    f.bscale || f.bzero ? stored * f.bscale.value_or(1.0) + f.bzero.value_or(0.0) : stored;
                // Row 0 of the file goes to the last row of the plane: with 7 x 5 pixels, value 0
                // lands at index 28. The scaling is done in double and rounded to float once,
                // here. Applying a scale of 1 and a zero of 0 would turn -0.0 into +0.0, which
                // Same tells apart.
                p[(std::size_t)k][(std::size_t)((h - 1 - row) * w + x)] = blank ? kNaN : (float)physical;
            }
    return p;
}

// Whatever the BITPIX, the samples are expected as floating point, without alpha, and with the
// same picture whether or not a deep image is asked for.
ReadCase MakeFitsCase(const char* name, FitsCase f)
{
    return {name,  [=] { return FitsFile(f); },  SampleDepth::floating, (int)f.axes[0], (int)f.axes[1],
            false, [=] { return FitsPlanes(f); }};
}

// `count` stored values from `low` in steps of `step`, wrapping below `high`.
std::vector<double> Stored(long long count, double low, double high, double step)
{
    std::vector<double> v((std::size_t)count);
    // The remainder stays below high - low, so high itself never comes up here and is put in by
    // hand afterwards. For 16 bits with a step of 4099, value 16 is 65584 - 65535 = 49 above low,
    // that is -32719. The count must be at least 1, as the first value is written without a check.
    for (long long i = 0; i < count; ++i)
        v[(std::size_t)i] = low + std::fmod((double)i * step, high - low);
    v[0] = low;
    if (count > 1)
        v[1] = high;
    return v;
}

// Each float is exact as a double, so a file of 32-bit samples made from these can still be
// compared to the bit.
std::vector<double> StoredFloats(long long count)
{
    std::vector<double> v;
    for (float f : Floats((int)count, 1, 1))
        v.push_back(f);
    return v;
}

// Runs while the tests are being registered, so the stored FITS values, unlike the files, are all
// made up front.
std::vector<ReadCase> ReadCases()
{
    const long long n = kW * kH;
    std::vector<double> doubles = StoredFloats(n);
    // The first value lies closer to 1 than half the step between floats, so 1 is expected. The
    // planes are made by a cast from double to float, and the loader must round, overflow and
    // underflow in the same way.
    doubles[3] = 1.0000000001; // rounded to the nearest float
    doubles[4] = 1e300; // past float: infinity
    doubles[5] = -1e-300; // below float: negative zero
    // Stored puts low in first place, so value 0 is blank too, besides values 7 and 12.
    std::vector<double> blanked16 = Stored(n, -32768, 32767, 1234);
    blanked16[7] = blanked16[12] = -32768;
    // Here the blank is the upper end, which Stored puts in second place, so values 1 and 9 are
    // blank.
    std::vector<double> blanked32 = Stored(n, -2147483648.0, 2147483647.0, 98765431);
    blanked32[9] = 2147483647.0;
    // The sizes are picked to reach different paths. 20 x 18 pixels in tiles of 16 take 2 x 2
    // tiles, with the right and bottom ones only partly filled. The large cases decode to
    // 9,000,000 bytes in 1000 strips, and to 14,520,000 bytes in 3 x 324 tiles. The FITS cases
    // with a zero of 32768 are the usual way to store unsigned 16 bits: -32768 means 0 and 32767
    // means 65535.
    return {
        PngCase("Png16Grey", 0),
        PngCase("Png16GreyAlpha", 4),
        PngCase("Png16Rgb", 2),
        PngCase("Png16Rgba", 6),
        PngCase("Png16GreyInterlaced", 0, true),
        PngCase("Png16RgbaInterlaced", 6, true),
        TiffCase("Tiff16Grey", Spec(16, 1)),
        TiffCase("Tiff16GreyAlpha", Spec(16, 2), kW, kH, Plain::qtsOwn),
        TiffCase("Tiff16Rgb", Spec(16, 3)),
        TiffCase("Tiff16Rgba", Spec(16, 4)),
        // Qt's reader takes the first plane alone.
        TiffCase("Tiff16RgbSeparatePlanes", Spec(16, 3, [](TiffSpec& s) { s.planar = PLANARCONFIG_SEPARATE; }), kW, kH,
                 Plain::qtsOwn),
        TiffCase("Tiff16RgbTiled", Spec(16, 3, [](TiffSpec& s) { s.tileSide = 16; }), 20, 18),
        TiffCase("Tiff16GreyDeflateWithPredictor", Spec(16, 1,
                                                        [](TiffSpec& s) {
                                                            // The predictor stores differences between
                                                            // neighbouring samples and works as part of the
                                                            // compression, so the two are set together. The
                                                            // samples read must be the sums again, not the
                                                            // differences.
                                                            s.compression = COMPRESSION_ADOBE_DEFLATE;
                                                            s.predictor = PREDICTOR_HORIZONTAL;
                                                        })),
        TiffCase("Tiff16RgbLzw", Spec(16, 3, [](TiffSpec& s) { s.compression = COMPRESSION_LZW; })),
        TiffCase("Tiff16RgbBigEndian", Spec(16, 3, [](TiffSpec& s) { s.bigEndian = true; })),
        AssociatedAlphaCase("Tiff16RgbaAssociatedAlpha", false),
        MinIsWhiteCase(),
        TiffCase("TiffFloatGrey", Spec(32, 1)),
        TiffCase("TiffFloatGreyAlpha", Spec(32, 2)),
        TiffCase("TiffFloatRgb", Spec(32, 3), kW, kH, Plain::qtsOwn),
        TiffCase("TiffFloatRgba", Spec(32, 4), kW, kH, Plain::qtsOwn),
        TiffCase("TiffFloatGreyBigEndian", Spec(32, 1, [](TiffSpec& s) { s.bigEndian = true; })),
        TiffCase("TiffFloatRgbTiledSeparatePlanes",
                 Spec(32, 3,
                      [](TiffSpec& s) {
                          s.tileSide = 16;
                          s.planar = PLANARCONFIG_SEPARATE;
                      }),
                 20, 18),
        // Larger than one batch of decoded pieces: strips of a row, and tiles
        // of planes whose batches end inside a plane.
        TiffCase("Tiff16RgbInBatches", Spec(16, 3, [](TiffSpec& s) { s.rowsPerStrip = 1; }), 1500, 1000),
        TiffCase("TiffFloatRgbTiledSeparatePlanesInBatches",
                 Spec(32, 3,
                      [](TiffSpec& s) {
                          s.tileSide = 64;
                          s.planar = PLANARCONFIG_SEPARATE;
                      }),
                 1100, 1100),
        TiffCase("TiffFloatGreyDeflateWithFloatingPointPredictor", Spec(32, 1,
                                                                        [](TiffSpec& s) {
                                                                            // This predictor splits the floats into their bytes
                                                                            // before taking differences, so a reader that undid
                                                                            // it as the horizontal one would get wrong numbers
                                                                            // everywhere.
                                                                            s.compression = COMPRESSION_ADOBE_DEFLATE;
                                                                            s.predictor = PREDICTOR_FLOATINGPOINT;
                                                                        })),
        AssociatedAlphaCase("TiffFloatRgbaAssociatedAlpha", true),
        MakeFitsCase("Fits8", {8, {kW, kH}, {}, {}, {}, Stored(n, 0, 255, 37)}),
        MakeFitsCase("Fits16", {16, {kW, kH}, {}, {}, {}, Stored(n, -32768, 32767, 4099)}),
        MakeFitsCase("Fits16Unsigned", {16, {kW, kH}, 32768.0, {}, {}, Stored(n, -32768, 32767, 4099)}),
        MakeFitsCase("Fits16ScaledWithBlank", {16, {kW, kH}, -100.0, 0.5, -32768, blanked16}),
        MakeFitsCase("Fits32Scaled",
                     {32, {kW, kH}, 1000.0, 0.25, {}, Stored(n, -2147483648.0, 2147483647.0, 98765431)}),
        MakeFitsCase("Fits32WithBlank", {32, {kW, kH}, {}, {}, 2147483647, blanked32}),
        MakeFitsCase("FitsFloat", {-32, {kW, kH}, {}, {}, {}, StoredFloats(n)}),
        MakeFitsCase("FitsFloatScaled", {-32, {kW, kH}, 1.0, 2.0, {}, StoredFloats(n)}),
        MakeFitsCase("FitsDouble", {-64, {kW, kH}, {}, {}, {}, doubles}),
        MakeFitsCase("FitsCubeOfThreePlanes", {16, {kW, kH, 3}, 32768.0, {}, {}, Stored(3 * n, -32768, 32767, 2111)}),
        MakeFitsCase("FitsCubeWithATrailingAxisOfOne", {-32, {kW, kH, 3, 1}, {}, {}, {}, StoredFloats(3 * n)}),
        MakeFitsCase("FitsCubeOfOnePlane", {-64, {kW, kH, 1}, {}, {}, {}, doubles}),
        MakeFitsCase("FitsOnePixel", {-32, {1, 1}, {}, {}, {}, {42.5}}),
        MakeFitsCase("FitsExtension16Unsigned",
                     {16, {kW, kH}, 32768.0, {}, {}, Stored(n, -32768, 32767, 4099), Placed::extension}),
        MakeFitsCase("FitsExtensionFloatWithNan", {-32, {kW, kH}, {}, {}, {}, StoredFloats(n), Placed::extension}),
        MakeFitsCase("FitsExtensionCubeOfThreePlanes",
                     {-64, {kW, kH, 3}, {}, {}, {}, StoredFloats(3 * n), Placed::extension}),
        MakeFitsCase("FitsExtensionAfterATableAndACubeOfFivePlanes",
                     {16, {kW, kH}, 32768.0, {}, {}, Stored(n, -32768, 32767, 977), Placed::afterATableAndACube}),
        MakeFitsCase("FitsRiceTiles16Unsigned",
                     {16, {kW, kH}, 32768.0, {}, {}, Stored(n, -32768, 32767, 4099), Placed::riceTiles}),
        MakeFitsCase("FitsGzipTiles16ScaledWithBlank",
                     {16, {kW, kH}, -100.0, 0.5, -32768, blanked16, Placed::gzipTiles}),
        MakeFitsCase("FitsRiceTilesCubeOfThreePlanes",
                     {16, {kW, kH, 3}, 32768.0, {}, {}, Stored(3 * n, -32768, 32767, 2111), Placed::riceTiles}),
        // Tiles of 16 rows, and rows read a chunk at a time.
        MakeFitsCase("FitsRiceTilesOf16x16",
                     {16, {700, 300}, {}, {}, {}, Stored(700 * 300, -32768, 32767, 3), Placed::riceTilesOf16x16}),
    };
}

// GoogleTest builds the test names from the case names, so each must be unique in this list and
// made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Files, ReadEverySample, testing::ValuesIn(ReadCases()),
                         [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- 8-bit files

struct EightBitCase {
    const char* name;
    std::function<QByteArray()> file;
};

void PrintTo(const EightBitCase& c, std::ostream* os) { *os << c.name; }

class EightBitFiles : public testing::TestWithParam<EightBitCase> { };

TEST_P(EightBitFiles, LeaveTheDeepImageNullAndLoadAsWithoutIt)
{
    const QByteArray file = GetParam().file();
    // Starts out pointing at an image, so the test fails if the loader merely leaves the pointer
    // alone for a file that is not deep: it has to clear it, or a caller that reuses the pointer
    // would keep the last file's samples.
    auto deep = std::make_shared<DeepImage>();
    Variety::FileDescription description;
    const QImage picture = Variety::LoadImageData(file, QStringLiteral("eight"), &description, &deep);
    EXPECT_EQ(deep, nullptr);
    EXPECT_EQ(picture, LoadPlain(file));
}

// Besides plain files of each format there is a grey PNG, and a TIFF with a profile and a
// description, so that neither one channel nor added metadata makes an eight-bit file count as
// deep.
INSTANTIATE_TEST_SUITE_P(
    Formats, EightBitFiles,
    testing::Values(EightBitCase{"Png", [] { return Encoded(NoiseImage(9, 7), "png"); }},
                    EightBitCase{
                        "PngGrey",
                        [] { return Encoded(NoiseImage(9, 7).convertToFormat(QImage::Format_Grayscale8), "png"); }},
                    EightBitCase{"Jpeg", [] { return Encoded(NoiseImage(9, 7), "jpeg"); }},
                    EightBitCase{"Bmp", [] { return Encoded(NoiseImage(9, 7), "bmp"); }},
                    EightBitCase{"Gif", [] { return SmallGif(); }},
                    EightBitCase{"Tiff", [] { return Encoded(NoiseImage(9, 7), "tiff"); }},
                    EightBitCase{"TiffDescribed", [] { return Described(Encoded(ProfiledImage(), "tiff")); }}),
    [](const testing::TestParamInfo<EightBitCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- turning

class TiffOrientation : public testing::TestWithParam<int> { };

// Qt's reader turns the 16-bit picture by the tag when the loader reads
// without a DeepImage; the planes must turn the same way.
TEST_P(TiffOrientation, TurnsThePlanesAsThePicture)
{
    // RGB is used because its picture is the same with and without a deep image, as the case
    // Tiff16Rgb checks; any difference here then comes from the turning.
    const std::vector<std::uint16_t> v = Sixteen(kW, kH, 3);
    const QByteArray file =
        DeepFiles::Tiff(kW, kH, Spec(16, 3, [](TiffSpec& s) { s.orientation = GetParam(); }), v.data());
    const Loaded loaded = LoadDeep(file);
    ASSERT_TRUE(loaded.deep);
    // Orientations 5 to 8 swap the sides, so the 7 x 5 pixels become 5 x 7; 1 to 4 only mirror the
    // picture or turn it by half.
    const bool across = GetParam() >= 5;
    EXPECT_EQ(loaded.deep->size.Width, across ? kH : kW);
    // The picture is made from the turned planes, so comparing it with Qt's own turning checks
    // where the samples went, and not just the size.
    EXPECT_EQ(loaded.picture, LoadPlain(file));
}

// The end of Range is left out, so this gives 1 to 8, the full set of orientations TIFF defines.
INSTANTIATE_TEST_SUITE_P(Tags, TiffOrientation, testing::Range(1, 9));

// Checks one orientation against positions worked out by hand, so it does not lean on Qt's turning
// as the test above does.
TEST(DeepOrientation, AQuarterTurnClockwisePutsTheTopLeftSampleTopRight)
{
    const std::vector<std::uint16_t> v = Sixteen(kW, kH, 1);
    const QByteArray file =
        DeepFiles::Tiff(kW, kH, Spec(16, 1, [](TiffSpec& s) { s.orientation = ORIENTATION_RIGHTTOP; }), v.data());
    const Loaded loaded = LoadDeep(file);
    ASSERT_TRUE(loaded.deep);
    ASSERT_EQ(loaded.deep->size.Width, kH);
    EXPECT_EQ(loaded.deep->planes[0].At(kH - 1, 0), v[0]);
    // The new top left is the old bottom left, the first sample of the last stored row: (5 - 1) *
    // 7 = 28.
    EXPECT_EQ(loaded.deep->planes[0].At(0, 0), v[(std::size_t)(kH - 1) * kW]);
}

// ---------------------------------------------------------------- what a file says of itself

class DescribedDeepFiles : public testing::TestWithParam<const char*> { };

// Described's EXIF turns the 6 x 4 pixels a quarter clockwise: the PNG's
// by the loader, the TIFF's by its own tag, which exiv2 writes.
TEST_P(DescribedDeepFiles, KeepTheDescriptionAndTheProfileAndTurnThePlanes)
{
    const QByteArray profile = QColorSpace(QColorSpace::AdobeRgb).iccProfile();
    const std::vector<std::uint16_t> v = Sixteen(6, 4, 3);
    // The parameter is a character pointer, and comparing it directly with a literal would compare
    // addresses instead of text.
    const bool png = std::string(GetParam()) == "png";
    // The profile goes in when the file is made and the description is added to the finished bytes
    // afterwards, so both have to survive side by side. Capturing by reference is fine here,
    // because Spec calls the lambda before it returns.
    const QByteArray bare = png ? Png16(6, 4, 2, v, false, profile)
                                : DeepFiles::Tiff(6, 4, Spec(16, 3, [&](TiffSpec& s) { s.icc = profile; }), v.data());
    const QByteArray file = Described(bare);
    const Loaded loaded = LoadDeep(file);
    ASSERT_TRUE(loaded.deep);
    // 6 x 4 turned by a quarter is 4 x 6. Turning twice, by the tag and again by the EXIF, would
    // give 6 x 4 and fail.
    EXPECT_EQ(loaded.deep->size.Width, 4);
    EXPECT_EQ(loaded.deep->size.Height, 6);
    EXPECT_EQ(loaded.picture, LoadPlain(file));
    // The profile is compared byte for byte, so one that was parsed and written anew with other
    // bytes would not do.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(loaded.deep->iccProfile.data()),
                         (qsizetype)loaded.deep->iccProfile.size()),
              profile);
    EXPECT_EQ(loaded.picture.colorSpace(), QColorSpace(QColorSpace::AdobeRgb));
    ASSERT_FALSE(loaded.description.IsEmpty());
    // The description is checked by a round trip: it is written into a fresh PNG of the loaded
    // picture, then read back from there.
    EXPECT_EQ(DescriptionIn(loaded.description.WrittenInto(Encoded(loaded.picture, "png"))), GivenDescription(true));
}

INSTANTIATE_TEST_SUITE_P(Formats, DescribedDeepFiles, testing::Values("png", "tiff"));

// A file and the resolution it should give, the same across and down.
struct ResolutionCase {
    const char* name;
    std::function<QByteArray()> file;
    int dotsPerMeter; // 0: none stated
};

void PrintTo(const ResolutionCase& c, std::ostream* os) { *os << c.name; }

class DeepResolution : public testing::TestWithParam<ResolutionCase> { };

TEST_P(DeepResolution, IsTheFilesOwn)
{
    const Loaded loaded = LoadDeep(GetParam().file());
    ASSERT_TRUE(loaded.deep);
    EXPECT_EQ(loaded.deep->dotsPerMeterX, GetParam().dotsPerMeter);
    EXPECT_EQ(loaded.deep->dotsPerMeterY, GetParam().dotsPerMeter);
    // The deep image keeps 0 for a resolution that is not stated, but a QImage always has one. A
    // new image is asked for Qt's default, so the test does not fix a number for it.
    const QImage unstated(1, 1, QImage::Format_Mono);
    EXPECT_EQ(loaded.picture.dotsPerMeterX(),
              GetParam().dotsPerMeter ? GetParam().dotsPerMeter : unstated.dotsPerMeterX());
}

QByteArray TiffAt(float resolution, int unit)
{
    const std::vector<std::uint16_t> v = Sixteen(kW, kH, 1);
    return DeepFiles::Tiff(kW, kH,
                           Spec(16, 1,
                                [&](TiffSpec& s) {
                                    // Both directions get the same value, as the test expects a
                                    // single number for the two.
                                    s.resolutionX = s.resolutionY = resolution;
                                    s.resolutionUnit = unit;
                                }),
                           v.data());
}

// 300 per inch is 300 / 0.0254 = 11811 per metre, rounded, and 100 per centimetre is 10000.
// Without a unit, 300 gives only the ratio of the sides, so it counts as not stated. 3780 is 96
// per inch rounded, and must still be kept as the file's own value.
INSTANTIATE_TEST_SUITE_P(
    Files, DeepResolution,
    testing::Values(
        ResolutionCase{"PngStated", [] { return Png16(kW, kH, 0, Sixteen(kW, kH, 1), false, {}, 3937); }, 3937},
        // 96 dpi is also what a picture gets when nothing is stated.
        ResolutionCase{"PngStating96Dpi", [] { return Png16(kW, kH, 0, Sixteen(kW, kH, 1), false, {}, 3780); }, 3780},
        ResolutionCase{"PngUnstated", [] { return Png16(kW, kH, 0, Sixteen(kW, kH, 1)); }, 0},
        ResolutionCase{"TiffInInches", [] { return TiffAt(300, RESUNIT_INCH); }, 11811},
        ResolutionCase{"TiffInCentimetres", [] { return TiffAt(100, RESUNIT_CENTIMETER); }, 10000},
        ResolutionCase{"TiffWithoutUnit", [] { return TiffAt(300, RESUNIT_NONE); }, 0},
        ResolutionCase{"TiffUnstated", [] { return TiffAt(0, RESUNIT_INCH); }, 0}),
    [](const testing::TestParamInfo<ResolutionCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- FITS's own

TEST(FitsForm, KeepsBitpixScalingBlankAndTheOtherCardsInOrder)
{
    // What must be left once the loader has taken out the cards it interprets. These go through
    // Card and the rest below do not, so the loader must return each kept card in the form Card
    // gives it, the blank one too.
    const std::vector<std::string> others = {DeepFiles::Card("OBJECT  = 'M 31    '           / the galaxy"),
                                             DeepFiles::Card("EXPTIME =                 30.0 / seconds"),
                                             DeepFiles::Card("COMMENT   taken through a red filter"),
                                             DeepFiles::Card("HISTORY   flat-fielded"),
                                             DeepFiles::Card(""),
                                             DeepFiles::Card("DATE-OBS= '2024-01-02T03:04:05'")};
    // The scaling cards and EXTEND stand between the others, so the test sees whether taking them
    // out keeps the order and loses no neighbour.
    std::vector<std::string> cards = {"SIMPLE  =                    T",
                                      "BITPIX  =                   16",
                                      "NAXIS   =                    2",
                                      "NAXIS1  =                    4",
                                      "NAXIS2  =                    3",
                                      others[0],
                                      "EXTEND  =                    T",
                                      others[1],
                                      "BZERO   =                32768",
                                      others[2],
                                      "BSCALE  =                  1.5",
                                      others[3],
                                      "BLANK   =               -32768",
                                      others[4],
                                      others[5],
                                      "END"};
    // Twelve values for 4 x 3 pixels, from the bottom row up. The first one equals BLANK.
    const QByteArray file =
        DeepFiles::FitsByHand(cards, DeepFiles::BigEndian16({-32768, -1000, 0, 1000, 2, 3, 4, 5, 6, 7, 8, 32767}));
    const Loaded loaded = LoadDeep(file);
    ASSERT_TRUE(loaded.deep);
    ASSERT_TRUE(loaded.deep->fits);
    const Qel::Image::FitsForm& form = *loaded.deep->fits;
    EXPECT_EQ(form.bitpix, 16);
    EXPECT_EQ(form.bzero, 32768.0);
    EXPECT_EQ(form.bscale, 1.5);
    EXPECT_EQ(form.blank, -32768);
    EXPECT_EQ(form.cards, others);
    EXPECT_TRUE(loaded.description.IsEmpty());
    EXPECT_TRUE(std::isnan(loaded.deep->planes[0].At(0, 2))) << "the first stored value is the blank";
    // The second stored value is in the bottom row, y = 2: -1000 * 1.5 + 32768 = 31268.
    EXPECT_EQ(loaded.deep->planes[0].At(1, 2), -1000 * 1.5f + 32768);
    // The last stored value ends the top row: 32767 * 1.5 + 32768 = 81918.5. It lies above 65535
    // and has a fraction, so it would not survive being held as 16 bits.
    EXPECT_EQ(loaded.deep->planes[0].At(3, 0), 32767 * 1.5f + 32768);
}

// BLANK belongs to integers; in a floating-point image NaN is the blank.
TEST(FitsForm, OfAFloatingPointImageHasNoBlank)
{
    // The first sample is 5, the same as the BLANK card, and must still be read as the number 5;
    // only the real NaN comes back as NaN.
    const QByteArray file = DeepFiles::FitsByHand(
        {"SIMPLE  =                    T", "BITPIX  =                  -32", "NAXIS   =                    2",
         "NAXIS1  =                    2", "NAXIS2  =                    1", "BLANK   =                    5", "END"},
        DeepFiles::BigEndianFloats({5, kNaN}));
    const Loaded loaded = LoadDeep(file);
    ASSERT_TRUE(loaded.deep && loaded.deep->fits);
    EXPECT_EQ(loaded.deep->fits->bitpix, -32);
    // Neither card is in the header, so these are the values FITS gives them when absent: they
    // leave the samples as stored.
    EXPECT_EQ(loaded.deep->fits->bzero, 0.0);
    EXPECT_EQ(loaded.deep->fits->bscale, 1.0);
    EXPECT_FALSE(loaded.deep->fits->blank);
    // The BLANK card is not handed on among the others either, so it cannot come back through them
    // when the cards are used again.
    EXPECT_TRUE(loaded.deep->fits->cards.empty());
    EXPECT_EQ(loaded.deep->planes[0].At(0, 0), 5.0f);
    EXPECT_TRUE(std::isnan(loaded.deep->planes[0].At(1, 0)));
}

// Astronomy counts rows from the bottom: the first row written is shown last.
TEST(FitsRows, TheFirstRowIsTheBottomOne)
{
    DeepFiles::FitsSpec spec;
    spec.bitpix = 8;
    spec.axes = {2, 3};
    // Three rows of two, so 10 and 11 form the bottom row and 30 and 31 the top one.
    const Loaded loaded = LoadDeep(DeepFiles::Fits(spec, {10, 11, 20, 21, 30, 31}));
    ASSERT_TRUE(loaded.deep);
    EXPECT_EQ(loaded.deep->planes[0].At(0, 2), 10.0f);
    EXPECT_EQ(loaded.deep->planes[0].At(1, 0), 31.0f);
    // The picture must be turned like the plane. The lowest sample, 10, is shown as 0 and the
    // highest, 31, as 255, because the display range comes from the samples and not from the 0 to
    // 255 of BITPIX 8.
    EXPECT_EQ(loaded.picture.pixelIndex(0, 2), 0);
    EXPECT_EQ(loaded.picture.pixelIndex(1, 0), 255);
}

} // namespace
