/*
 * Tests that deep images, of sixteen-bit or floating samples, are written to PNG, TIFF and FITS
 * with the right value in each sample, and that the 8-bit formats and refusals behave as agreed.
 * MakeDeep or Grey builds an image, EncodeDeepImageFile turns it into bytes in memory, and
 * ReadPng, ReadTiff or ReadFits decodes those bytes through libpng, libtiff or cfitsio. The three
 * readers return the same Decoded layout, so one loop can compare any format with Expected.
 * Further tests cover descriptions, colour profiles, resolution, FITS header cards and blanks.
 */
#include "imaging_signal/DeepWrite.h"
#include "imaging_signal/Variety.h"

#include "common/QelException.h"

#include <QColorSpace>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "Described.h"
#include "EncodedImage.h"
#include "NoiseImage.h"
#include "TestFiles.h"

#include <fitsio.h>
#include <png.h>
#include <tiffio.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace Qel::Image;
namespace Variety = Qel::Image::Variety;
using Qel::Common::QelException;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Samples a file holds, decoded by its format's own library: interleaved
// by pixel, top row first, as plain numbers (physical values for FITS).
struct Decoded {
    // A reader that fails returns a Decoded with these zeros, so the size checks in the tests fail
    // too instead of comparing nothing.
    int width = 0, height = 0, channels = 0;
    // FITS keeps the sign here: -32 and -64 mean floating point, so tests compare the absolute
    // value and look at the sign separately.
    int bits = 0; // per sample; FITS: BITPIX
    bool floating = false;
    std::vector<double> samples;
    QByteArray icc;
    double resolutionX = 0, resolutionY = 0; // dots per metre
    std::vector<std::string> cards; // FITS
    // Pixels are interleaved, so the channel moves fastest: with a width of 37 and 3 channels,
    // channel 1 at x 2, y 1 is sample (37 + 2) * 3 + 1 = 118. No bounds are checked.
    double Sample(int c, int x, int y) const { return samples[((std::size_t)y * width + x) * channels + c]; }
};

// The read position for libpng's callback. It only points at the bytes, which must outlive the
// read.
struct PngReading {
    const QByteArray* bytes;
    qsizetype at = 0;
};

// Reads the whole file without asking libpng for any transformation, so the samples are those
// stored. The unpacking at the end handles 8 and 16 bits a sample, not the packed depths below 8.
Decoded ReadPng(const QByteArray& bytes)
{
    Decoded d;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    PngReading reading{&bytes};
    // libpng reports errors by jumping back here, so this stands before the first call that reads.
    // A fresh Decoded is returned because members of d changed after setjmp can't be relied on
    // once the jump is taken.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        ADD_FAILURE() << "libpng refuses the file";
        return {};
    }
    png_set_read_fn(png, &reading, [](png_structp p, png_bytep out, png_size_t n) {
        auto* r = static_cast<PngReading*>(png_get_io_ptr(p));
        // libpng expects exactly n bytes from this callback, so a short file has to end in
        // png_error, which doesn't return; the copy below is then never reached.
        if (r->at + (qsizetype)n > r->bytes->size())
            png_error(p, "cut short");
        std::memcpy(out, r->bytes->constData() + r->at, n);
        r->at += (qsizetype)n;
    });
    png_read_info(png, info);
    d.width = (int)png_get_image_width(png, info);
    d.height = (int)png_get_image_height(png, info);
    d.channels = png_get_channels(png, info);
    d.bits = png_get_bit_depth(png, info);
    png_charp name = nullptr;
    png_bytep profile = nullptr;
    png_uint_32 profileBytes = 0;
    int compression = 0;
    // The profile memory belongs to libpng and goes with the read struct, so it is copied into
    // d.icc now.
    if (png_get_iCCP(png, info, &name, &compression, &profile, &profileBytes))
        d.icc = QByteArray(reinterpret_cast<const char*>(profile), (qsizetype)profileBytes);
    png_uint_32 rx = 0, ry = 0;
    int unit = 0;
    // A pHYs chunk of unknown unit gives only an aspect ratio; the resolution then stays 0.
    if (png_get_pHYs(png, info, &rx, &ry, &unit) && unit == PNG_RESOLUTION_METER) {
        d.resolutionX = rx;
        d.resolutionY = ry;
    }
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    // One block holds all the rows, and the pointers below go into it. It must not be resized
    // while libpng fills it.
    std::vector<png_byte> rows(rowBytes * d.height);
    std::vector<png_bytep> pointers;
    for (int y = 0; y < d.height; ++y)
        pointers.push_back(rows.data() + rowBytes * y);
    png_read_image(png, pointers.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    // Rows of 8 or 16 bits a sample have no padding, so the block can be walked as one run of
    // samples. PNG puts the high byte first: bytes 0x12 and 0x34 give 0x12 << 8 | 0x34 = 4660.
    const std::size_t samples = (std::size_t)d.width * d.height * d.channels;
    for (std::size_t i = 0; i < samples; ++i)
        d.samples.push_back(d.bits == 16 ? rows[2 * i] << 8 | rows[2 * i + 1] : rows[i]);
    return d;
}

struct TiffReading {
    QByteArray bytes;
    toff_t at = 0;
};

Decoded ReadTiff(const QByteArray& bytes)
{
    Decoded d;
    TiffReading reading{bytes};
    // libtiff works on memory through these callbacks: read, write, seek, close, size, map and
    // unmap. Writing fails, as the file is opened for reading, and mapping returns 0, which makes
    // libtiff use read and seek instead.
    TIFF* tiff = TIFFClientOpen(
        "test", "r", &reading,
        [](thandle_t h, void* out, tmsize_t n) -> tmsize_t {
            auto* r = static_cast<TiffReading*>(h);
            // The count is cut to what is left. After a seek beyond the end it is negative:
            // nothing is copied, the position stays, and libtiff gets the negative count as a
            // failure.
            const tmsize_t count = std::min<tmsize_t>(n, (tmsize_t)r->bytes.size() - (tmsize_t)r->at);
            std::memcpy(out, r->bytes.constData() + r->at, (std::size_t)std::max<tmsize_t>(count, 0));
            r->at += (toff_t)std::max<tmsize_t>(count, 0);
            return count;
        },
        [](thandle_t, void*, tmsize_t) -> tmsize_t { return -1; },
        [](thandle_t h, toff_t offset, int whence) -> toff_t {
            auto* r = static_cast<TiffReading*>(h);
            // SEEK_SET falls through to the base 0. The new position is not checked against the
            // size here; the read callback deals with one past the end.
            r->at = (whence == SEEK_CUR ? r->at : whence == SEEK_END ? (toff_t)r->bytes.size() : 0) + offset;
            return r->at;
        },
        [](thandle_t) { return 0; }, [](thandle_t h) { return (toff_t) static_cast<TiffReading*>(h)->bytes.size(); },
        [](thandle_t, void**, toff_t*) { return 0; }, [](thandle_t, void*, toff_t) {});
    if (!tiff) {
        ADD_FAILURE() << "libtiff refuses the file";
        return {};
    }
    std::uint32_t w = 0, h = 0;
    // The sample format, planar layout and compression are read with the defaulted getter, since a
    // TIFF may leave those tags out and still have a defined value for them.
    std::uint16_t spp = 0, bps = 0, format = SAMPLEFORMAT_UINT, planar = 0, compression = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    // The scanline loop below depends on this: it takes each row to hold whole pixels with their
    // channels side by side.
    EXPECT_EQ(planar, PLANARCONFIG_CONTIG);
    EXPECT_EQ(compression, COMPRESSION_NONE);
    std::uint16_t extraCount = 0;
    std::uint16_t* extra = nullptr;
    // Two or four samples mean grey or RGB with alpha. The file must say that the colours are not
    // multiplied by it, or other readers may show them wrongly.
    if (spp == 2 || spp == 4) {
        EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extra));
        EXPECT_TRUE(extraCount == 1 && extra[0] == EXTRASAMPLE_UNASSALPHA) << "alpha is marked unassociated";
    }
    d.width = (int)w;
    d.height = (int)h;
    d.channels = spp;
    d.bits = bps;
    d.floating = format == SAMPLEFORMAT_IEEEFP;
    std::uint32_t iccBytes = 0;
    void* icc = nullptr;
    // The tag's memory is libtiff's own and is freed by TIFFClose, so the profile is copied.
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &iccBytes, &icc))
        d.icc = QByteArray(static_cast<const char*>(icc), (qsizetype)iccBytes);
    float rx = 0, ry = 0;
    std::uint16_t unit = RESUNIT_NONE;
    if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &rx) && TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &ry)) {
        TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
        // Turns the file's unit into dots per metre: 300 per inch is 300 / 0.0254, about 11811,
        // and 118.11 per centimetre is 11811 as well. Without an absolute unit the result is 0.
        const double perMetre = unit == RESUNIT_CENTIMETER ? 100.0 : unit == RESUNIT_INCH ? 1 / 0.0254 : 0.0;
        d.resolutionX = rx * perMetre;
        d.resolutionY = ry * perMetre;
    }
    std::vector<std::uint8_t> row((std::size_t)TIFFScanlineSize(tiff));
    for (std::uint32_t y = 0; y < h; ++y) {
        EXPECT_EQ(TIFFReadScanline(tiff, row.data(), y), 1);
        // A row is read as 4-byte floats or 2-byte integers and nothing else, so this reader suits
        // only the 16-bit and 32-bit floating files of these tests. libtiff has already put the
        // samples in the machine's byte order, and memcpy avoids reading the byte buffer through
        // another type.
        for (std::size_t i = 0; i < (std::size_t)w * spp; ++i) {
            if (d.floating) {
                float v;
                std::memcpy(&v, row.data() + 4 * i, 4);
                d.samples.push_back(v);
            } else {
                std::uint16_t v;
                std::memcpy(&v, row.data() + 2 * i, 2);
                d.samples.push_back(v);
            }
        }
    }
    TIFFClose(tiff);
    return d;
}

Decoded ReadFits(const QByteArray& bytes)
{
    Decoded d;
    // cfitsio wants a pointer to writable memory and keeps using it until the file is closed, so
    // it gets a copy of its own. The address and size variables below must live as long.
    QByteArray copy = bytes;
    void* memory = copy.data();
    std::size_t size = (std::size_t)copy.size();
    fitsfile* fits = nullptr;
    // cfitsio calls do nothing once status is non-zero. That is why one check after closing is
    // enough for all the calls in between.
    int status = 0;
    if (fits_open_memfile(&fits, "test", READONLY, &memory, &size, 0, nullptr, &status)) {
        ADD_FAILURE() << "cfitsio refuses the file: " << status;
        return {};
    }
    int naxis = 0;
    // Axes the file doesn't have keep the length 1, so an image of one axis gets a height of 1.
    long axes[3] = {1, 1, 1};
    // This is BITPIX as the header has it: unsigned sixteen-bit data stored with an offset still
    // shows 16 here.
    fits_get_img_param(fits, 3, &d.bits, &naxis, axes, &status);
    d.width = (int)axes[0];
    d.height = (int)axes[1];
    d.channels = naxis == 3 ? (int)axes[2] : 1;
    int records = 0;
    fits_get_hdrspace(fits, &records, nullptr, &status);
    // Header records are numbered from 1. They are read whole, in file order, so repeated keywords
    // such as COMMENT stay separate entries.
    for (int i = 1; i <= records; ++i) {
        char card[FLEN_CARD] = {};
        fits_read_record(fits, i, card, &status);
        d.cards.push_back(card);
    }
    const std::size_t n = (std::size_t)d.width * d.height * d.channels;
    std::vector<double> planes(n);
    int anyNull = 0;
    // Handing cfitsio a NaN as the null value makes blank pixels come back as NaN, for integer
    // files with BLANK as well as floating ones. Asking for doubles applies BZERO and BSCALE, so
    // the samples are physical values.
    const double null = std::numeric_limits<double>::quiet_NaN();
    fits_read_img(fits, TDOUBLE, 1, (LONGLONG)n, const_cast<double*>(&null), planes.data(), &anyNull, &status);
    fits_close_file(fits, &status);
    EXPECT_EQ(status, 0) << "cfitsio reads it";
    // Reorders planes into pixels and turns the rows over. In a 37 by 5 image of 3 channels, the
    // first value of plane 1 is planes[5 * 37 = 185]; it belongs to the bottom row and goes to
    // samples[(4 * 37) * 3 + 1 = 445].
    d.samples.resize(n);
    // FITS rows run from the bottom up; the planes follow each other.
    for (int c = 0; c < d.channels; ++c)
        for (int j = 0; j < d.height; ++j)
            for (int x = 0; x < d.width; ++x)
                d.samples[((std::size_t)(d.height - 1 - j) * d.width + x) * d.channels + c] =
                    planes[((std::size_t)c * d.height + j) * d.width + x];
    return d;
}

std::string CardValue(const Decoded& d, const std::string& keyword)
{
    // The keyword is padded to 8 columns, so NAXIS doesn't match NAXIS1. The first matching card
    // wins; its value runs from the eleventh column to the first slash, so string values keep
    // their quotes. An absent keyword and an empty value both give an empty string.
    for (const std::string& card : d.cards)
        if (card.compare(0, 8, (keyword + std::string(8, ' ')).substr(0, 8)) == 0 && card.size() > 10)
            return QString::fromStdString(card.substr(10)).section('/', 0, 0).trimmed().toStdString();
    return {};
}

int KeywordCount(const Decoded& d, const std::string& keyword)
{
    // Compares the padded 8-column keyword as CardValue does, but counts each card, which shows a
    // keyword written twice.
    return (int)std::count_if(d.cards.begin(), d.cards.end(), [&](const std::string& c) {
        return c.compare(0, 8, (keyword + std::string(8, ' ')).substr(0, 8)) == 0;
    });
}

int Count(const Decoded& d, const std::string& card)
{
    // Compares whole cards, trimmed on both sides, because a card filled to 80 columns by Card
    // comes back from cfitsio without its trailing blanks.
    return (int)std::count_if(d.cards.begin(), d.cards.end(), [&](const std::string& c) {
        return QString::fromStdString(c).trimmed() == QString::fromStdString(card).trimmed();
    });
}

// Values that round at halves, lie outside the 16-bit range, outside 0..1
// and 0..255, and are blank; then a spread of ordinary ones.
const std::vector<float> kSixteenSpecial = {0.5f, 1.49999f, 2.5f, 65534.5f, -7.0f, 70000.0f, 12345.25f, 65535.0f};
// The last tiny value and the NaN show that floating files keep both; 1e9 lies far outside the
// -1000 to 3000 of the ordinary samples.
const std::vector<float> kFloatSpecial = {-1e6f, -0.5f, 0.25f, 1.5f, 300.75f, 1e9f, kNaN, 3e-8f};

// Builds a repeatable image: the same arguments and seed give the same samples. Two or four
// channels make the last plane alpha. The image needs at least 8 pixels for all the special values
// to get in.
DeepImage MakeDeep(SampleDepth depth, int channels, int width = 37, int height = 5, unsigned seed = 1)
{
    DeepImage image;
    image.depth = depth;
    image.size = {width, height};
    image.hasAlpha = channels == 2 || channels == 4;
    std::mt19937 random(seed);
    for (int c = 0; c < channels; ++c) {
        SimpleImage<float> plane(image.size);
        const bool alpha = image.hasAlpha && c == channels - 1;
        const auto& special = depth == SampleDepth::sixteen ? kSixteenSpecial : kFloatSpecial;
        for (std::size_t i = 0; i < plane.Data().size(); ++i) {
            // A fraction from 0 to 0.999999 in steps of a millionth. It is drawn even where a
            // special value replaces it, so the samples that follow don't depend on the special
            // ones.
            const double u = (double)(random() % 1000000) / 1000000.0;
            float v = 0;
            // Alpha has its own range and never takes special values: whole numbers up to 65535
            // for a sixteen-bit image, 0 to 1 for a floating one. Other sixteen-bit samples keep
            // their fractions, so that rounding is tested.
            if (alpha)
                v = depth == SampleDepth::sixteen ? (float)std::floor(u * 65535) : (float)u;
            else if (i < special.size() && c == 0)
                v = special[i];
            else
                v = depth == SampleDepth::sixteen ? (float)(u * 65535.0) : (float)(u * 4000.0 - 1000.0);
            plane.Data()[i] = v;
        }
        image.planes.push_back(std::move(plane));
    }
    // This comes after the last plane is in place. Expected later reads displayLow and displayHigh
    // from the image.
    SetDisplayRange(image);
    return image;
}

// The sample the file should hold, by the rules written out again here.
double Expected(const DeepImage& image, int c, int x, int y, int bits, bool floating)
{
    const float v = image.planes[c].At(x, y);
    const bool alpha = image.hasAlpha && c == (int)image.planes.size() - 1;
    const bool sixteenSource = image.depth == SampleDepth::sixteen;
    // Sixteen-bit samples become 0 to 1 in a floating file, 65535 giving 1. The division is done
    // in double and then narrowed to float, as the comparison is exact and the file holds 32-bit
    // values. Floating samples pass unchanged.
    if (floating)
        return sixteenSource ? (double)(float)(v / 65535.0) : (double)v;
    if (bits == 8)
        return EightBitOf(v, image);
    if (sixteenSource)
        return RoundToSixteen(v);
    // Alpha of a floating image is already 0 to 1, so it is scaled by 65535 and not stretched over
    // the display range as the colours are.
    if (alpha)
        return RoundToSixteen(v * 65535.0);
    // The display range is spread over 0 to 65535. With a range of -1000 to 3000, a sample of 1000
    // gives 2000 * 65535 / 4000 = 32767.5 before rounding.
    return RoundToSixteen(((double)v - image.displayLow) * 65535.0 / ((double)image.displayHigh - image.displayLow));
}

// NaN never equals itself, so two blanks need a case of their own. Everything else must match
// exactly, without a tolerance.
bool Same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Gives the bytes to the pngcheck program as a second opinion beside libpng. The temporary folder
// goes when the function ends. An ASSERT here leaves only this function; the calling test carries
// on, marked as failed.
void RunPngcheck(const QByteArray& png)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("out.png");
    ASSERT_NO_FATAL_FAILURE(WriteFile(path, png));
    QProcess check;
    check.start("pngcheck", {"-q", path});
    // This is false both when the program can't be started and when it takes over 30 seconds.
    ASSERT_TRUE(check.waitForFinished(30000)) << "pngcheck is missing (./run installs it)";
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();
}

// One row of the table below: what goes in (source, channels, depth asked for) and what the file
// must then hold.
struct WriteCase {
    const char* name;
    const char* suffix;
    SampleDepth source;
    int channels;
    OutputDepth depth;
    int bits; // the file's bits a sample (FITS: |BITPIX|)
    bool floating; // the file's samples are floating point
    int fileChannels;
};

// googletest finds this by its name and signature and prints the case by its name when a test
// fails, instead of as raw bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class DeepWrite : public testing::TestWithParam<WriteCase> { };

TEST_P(DeepWrite, HoldsEverySampleAtItsDepth)
{
    const WriteCase& c = GetParam();
    const DeepImage image = MakeDeep(c.source, c.channels);
    // Starts with text so that the check further down also proves that the encoder clears the note
    // when nothing was converted.
    QString converted = "unset";
    const QByteArray bytes =
        Variety::EncodeDeepImageFile(image, QString("out.") + c.suffix, {}, c.depth, nullptr, &converted);
    // The reader is chosen by the format the library derives from the suffix, so tif and tiff, or
    // fit, fts and fits, take the same path. Anything but PNG and TIFF goes to ReadFits.
    const QByteArray format = Variety::SaveFormatFor(QString("out.") + c.suffix);
    const Decoded d = format == "png" ? ReadPng(bytes) : format == "tiff" ? ReadTiff(bytes) : ReadFits(bytes);
    // These stop the test on a mismatch, because the loops below use the file's sizes to index the
    // image's planes and would run past them.
    ASSERT_EQ(d.width, image.size.Width);
    ASSERT_EQ(d.height, image.size.Height);
    ASSERT_EQ(d.channels, c.fileChannels);
    EXPECT_EQ(std::abs(d.bits), c.bits);
    if (format == "tiff") {
        EXPECT_EQ(d.floating, c.floating);
    }
    if (format == "fits") {
        EXPECT_EQ(d.bits < 0, c.floating);
    }
    int mismatches = 0;
    for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
            for (int ch = 0; ch < d.channels; ++ch) {
                // Grey with alpha may be stored as RGBA. Channels 0, 1 and 2 then all come from
                // plane 0 and channel 3 from plane 1; otherwise channel and plane numbers agree.
                const int from = image.planes.size() == 2 && d.channels == 4 ? (ch == 3 ? 1 : 0) : ch;
                const double expected = Expected(image, from, x, y, c.bits, c.floating);
                // Counts each mismatch but reports only the first five, which keeps a wholly wrong
                // file from flooding the log.
                if (!Same(d.Sample(ch, x, y), expected) && mismatches++ < 5)
                    ADD_FAILURE() << "sample " << ch << " at " << x << ", " << y << ": " << d.Sample(ch, x, y)
                                  << " instead of " << expected << " (from " << image.planes[from].At(x, y) << ")";
            }
    EXPECT_EQ(mismatches, 0);

    // A note is due when FITS loses the alpha, or when floating samples become 16 bits in a PNG
    // though the caller asked for the same depth. Asking for sixteen outright makes it no
    // surprise, so no note is expected.
    const bool dropsAlpha = format == "fits" && image.hasAlpha;
    const bool pngOfFloat = format == "png" && c.source == SampleDepth::floating && c.depth == OutputDepth::same;
    EXPECT_EQ(converted.isEmpty(), !dropsAlpha && !pngOfFloat) << converted.toStdString();

    if (format == "png")
        RunPngcheck(bytes);
    if (c.bits == 16 && format != "fits") {
        // Qt reads the same values: Grayscale16 for grey, RGBA64 for the rest.
        QImage back;
        ASSERT_TRUE(back.loadFromData(bytes)) << "Qt reads it";
        if (c.channels == 1) {
            ASSERT_EQ(back.format(), QImage::Format_Grayscale16);
            for (int y = 0; y < d.height; ++y)
                for (int x = 0; x < d.width; ++x)
                    ASSERT_EQ(reinterpret_cast<const quint16*>(back.constScanLine(y))[x], d.Sample(0, x, y));
        } else {
            // RGBA64 holds colours not multiplied by alpha, so the values can be compared directly
            // with the file's own.
            const QImage rgba = back.convertToFormat(QImage::Format_RGBA64);
            for (int y = 0; y < d.height; ++y)
                for (int x = 0; x < d.width; ++x) {
                    const QRgba64 p = reinterpret_cast<const QRgba64*>(rgba.constScanLine(y))[x];
                    // Only a PNG gets here with two channels; grey with alpha in a TIFF already
                    // has four. Qt repeats the grey in red, green and blue, so all three are
                    // compared with sample 0.
                    const bool grey = d.channels == 2;
                    ASSERT_EQ(p.red(), d.Sample(0, x, y));
                    ASSERT_EQ(p.green(), d.Sample(grey ? 0 : 1, x, y));
                    ASSERT_EQ(p.blue(), d.Sample(grey ? 0 : 2, x, y));
                    // Alpha is the file's last channel, whether that is 1 or 3. Without one, Qt
                    // must report fully opaque, 65535.
                    ASSERT_EQ(p.alpha(), image.hasAlpha ? d.Sample(d.channels - 1, x, y) : 65535);
                }
        }
    }
}

constexpr SampleDepth k16 = SampleDepth::sixteen, kFloat = SampleDepth::floating;
constexpr OutputDepth kSame = OutputDepth::same;

// The case names become part of the test names, so they must be unique and made of letters and
// digits. Two rows change the channel count: grey with alpha becomes RGBA in TIFF, and FITS leaves
// the alpha of RGBA out.
INSTANTIATE_TEST_SUITE_P(
    Table, DeepWrite,
    testing::Values(WriteCase{"Png16Grey", "png", k16, 1, kSame, 16, false, 1},
                    WriteCase{"Png16GreyAlpha", "png", k16, 2, kSame, 16, false, 2},
                    WriteCase{"Png16Rgb", "png", k16, 3, kSame, 16, false, 3},
                    WriteCase{"Png16Rgba", "png", k16, 4, kSame, 16, false, 4},
                    WriteCase{"PngOfFloatGreyOverItsRange", "png", kFloat, 1, kSame, 16, false, 1},
                    WriteCase{"PngOfFloatRgbOverItsRange", "png", kFloat, 3, kSame, 16, false, 3},
                    WriteCase{"PngSixteenOfFloatRgba", "png", kFloat, 4, OutputDepth::sixteen, 16, false, 4},
                    WriteCase{"Tiff16Grey", "tif", k16, 1, kSame, 16, false, 1},
                    WriteCase{"Tiff16GreyAlphaAsRgba", "tiff", k16, 2, kSame, 16, false, 4},
                    WriteCase{"Tiff16Rgb", "tif", k16, 3, kSame, 16, false, 3},
                    WriteCase{"Tiff16Rgba", "tif", k16, 4, kSame, 16, false, 4},
                    WriteCase{"TiffFloatGrey", "tif", kFloat, 1, kSame, 32, true, 1},
                    WriteCase{"TiffFloatRgb", "tif", kFloat, 3, kSame, 32, true, 3},
                    WriteCase{"TiffFloatRgba", "tif", kFloat, 4, kSame, 32, true, 4},
                    WriteCase{"TiffFloatOf16Rgb", "tif", k16, 3, OutputDepth::floating, 32, true, 3},
                    WriteCase{"TiffSixteenOfFloatGrey", "tif", kFloat, 1, OutputDepth::sixteen, 16, false, 1},
                    WriteCase{"Fits16Grey", "fits", k16, 1, kSame, 16, false, 1},
                    WriteCase{"Fits16Rgb", "fit", k16, 3, kSame, 16, false, 3},
                    WriteCase{"FitsFloatGrey", "fts", kFloat, 1, kSame, 32, true, 1},
                    WriteCase{"FitsFloatRgb", "fits", kFloat, 3, kSame, 32, true, 3},
                    WriteCase{"FitsFloatRgbaLeavesAlphaOut", "fits", kFloat, 4, kSame, 32, true, 3},
                    WriteCase{"FitsFloatOf16Grey", "fits", k16, 1, OutputDepth::floating, 32, true, 1},
                    WriteCase{"FitsSixteenOfFloatRgb", "fits", kFloat, 3, OutputDepth::sixteen, 16, false, 3},
                    WriteCase{"FitsEightOf16Rgb", "fits", k16, 3, OutputDepth::eight, 8, false, 3}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// Makes a single row without alpha, so that sample i of the decoded file is values[i] and expected
// results can be written as a plain list.
DeepImage Grey(SampleDepth depth, const std::vector<float>& values)
{
    DeepImage image;
    image.depth = depth;
    image.size = {(int)values.size(), 1};
    SimpleImage<float> plane(image.size);
    std::copy(values.begin(), values.end(), plane.Data().begin());
    image.planes.push_back(std::move(plane));
    SetDisplayRange(image);
    return image;
}

TEST(DeepWrite, SixteenBitsRoundHalfAwayFromZeroAndClip)
{
    const DeepImage image = Grey(k16, {0.5f, 1.5f, 2.4999f, 65534.5f, -3.0f, 1e6f, kNaN, 7.0f});
    // 0.5 must give 1; rounding halves to even would give 0. Values below 0 and NaN become 0, and
    // 1e6 stops at 65535.
    const std::vector<double> expected = {1, 2, 2, 65535, 0, 65535, 0, 7};
    for (const char* path : {"a.png", "a.tif"}) {
        const QByteArray bytes = Variety::EncodeDeepImageFile(image, path, {}, kSame);
        EXPECT_EQ((QByteArray(path).endsWith("png") ? ReadPng(bytes) : ReadTiff(bytes)).samples, expected) << path;
    }
    const Decoded fits = ReadFits(Variety::EncodeDeepImageFile(image, "a.fits", {}, kSame));
    EXPECT_EQ(fits.samples, expected);
    // FITS has only signed 16-bit integers. With this offset 0 is stored as -32768 and 65535 as
    // 32767, and cfitsio adds it back on reading.
    EXPECT_EQ(CardValue(fits, "BZERO"), "32768");
}

TEST(DeepWrite, FloatingPointIsNeitherClippedNorRoundedAndKeepsNaN)
{
    const std::vector<float> values = {-1e6f, -0.5f, 0.1f, 1.5f, 255.5f, 300.75f, 1e30f, kNaN, -3e-30f};
    const DeepImage image = Grey(kFloat, values);
    for (const char* path : {"a.tif", "a.fits"}) {
        SCOPED_TRACE(path);
        const QByteArray bytes = Variety::EncodeDeepImageFile(image, path, {}, kSame);
        const Decoded d = QByteArray(path).endsWith("tif") ? ReadTiff(bytes) : ReadFits(bytes);
        ASSERT_EQ(d.samples.size(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Going back to float loses nothing, since the double came from a 32-bit sample. The
            // comparison of bytes is then stricter than ==, while a NaN may come back with other
            // bits.
            const float back = (float)d.samples[i];
            EXPECT_TRUE(std::memcmp(&back, &values[i], sizeof back) == 0 || (std::isnan(back) && std::isnan(values[i])))
                << values[i] << " came back as " << back;
        }
    }
}

TEST(DeepWrite, EightBitFormatsTakeTheEightBitPictureAndSaySo)
{
    const DeepImage image = MakeDeep(k16, 3, 40, 30);
    const QImage picture = EightBitPicture(image);
    for (const char* path : {"out.jpg", "out.jpeg", "out.bmp"}) {
        SCOPED_TRACE(path);
        QString converted;
        const QByteArray bytes = Variety::EncodeDeepImageFile(image, path, {}, kSame, nullptr, &converted);
        // The bytes must be identical, so the deep path for these formats has to give the same
        // picture to the same encoder, with nothing added.
        EXPECT_EQ(bytes, Variety::EncodeImageFile(picture, path)) << "the 8-bit writer's own file";
        const QString label = QString(path).endsWith("bmp") ? "BMP" : "JPEG";
        EXPECT_EQ(converted, "saved at 8 bits: " + label + " holds no more");
        // The note from the previous call is still in converted, so this also checks that it is
        // cleared.
        Variety::EncodeDeepImageFile(image, path, {}, OutputDepth::eight, nullptr, &converted);
        EXPECT_EQ(converted, "") << "8 bits asked for are no conversion";
    }
    EXPECT_EQ(Variety::EncodeDeepImageFile(image, "out.png", {}, OutputDepth::eight),
              Variety::EncodeImageFile(picture, "out.png"));
}

TEST(DepthRefusal, NamesWhatTheFormatCannotHold)
{
    const struct {
        OutputDepth depth;
        const char* format;
        const char* refusal; // empty: written
    } cases[] = {
        {kSame, "png", ""},
        {kSame, "jpeg", ""},
        {kSame, "bmp", ""},
        {kSame, "tiff", ""},
        {kSame, "fits", ""},
        {OutputDepth::eight, "png", ""},
        {OutputDepth::eight, "jpeg", ""},
        {OutputDepth::eight, "bmp", ""},
        {OutputDepth::eight, "tiff", ""},
        {OutputDepth::eight, "fits", ""},
        {OutputDepth::sixteen, "png", ""},
        {OutputDepth::sixteen, "jpeg", "JPEG holds 8 bits a sample: save as PNG, TIFF or FITS."},
        {OutputDepth::sixteen, "bmp", "BMP holds 8 bits a sample: save as PNG, TIFF or FITS."},
        {OutputDepth::sixteen, "tiff", ""},
        {OutputDepth::sixteen, "fits", ""},
        {OutputDepth::floating, "png", "PNG holds no floating point: save as TIFF or FITS."},
        {OutputDepth::floating, "jpeg", "JPEG holds no floating point: save as TIFF or FITS."},
        {OutputDepth::floating, "bmp", "BMP holds no floating point: save as TIFF or FITS."},
        {OutputDepth::floating, "tiff", ""},
        {OutputDepth::floating, "fits", ""},
    };
    // A floating image is used for all combinations, so the written ones also cover bringing the
    // depth down.
    const DeepImage image = MakeDeep(kFloat, 1, 4, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " at depth " << (int)c.depth);
        const std::optional<QString> refusal = Variety::DepthRefusal(c.depth, c.format);
        // No refusal is compared as empty text. A refusal that exists but is empty would pass here
        // and fail in the check after encoding.
        EXPECT_EQ(refusal.value_or(""), c.refusal);
        const QString path = QString("out.") + (QByteArray(c.format) == "jpeg" ? "jpg" : c.format);
        // Ties the answer of DepthRefusal to what the encoder does. If encoding returns, there
        // must be no refusal; if it throws, the message must carry the refusal's words. A throw
        // without a refusal fails, as the "?" doesn't match.
        try {
            EXPECT_FALSE(Variety::EncodeDeepImageFile(image, path, {}, c.depth).isEmpty());
            EXPECT_FALSE(refusal);
        } catch (const QelException& e) {
            EXPECT_EQ(e.Message(), QString("Cannot save \"%1\": %2").arg(path, refusal.value_or("?")).toStdString());
        }
    }
}

TEST(DeepWrite, RefusesWhatItCannotWrite)
{
    // Three kinds of refusal: a format that isn't written, an image without planes, and a plane
    // count that fits no layout.
    EXPECT_THROW(Variety::EncodeDeepImageFile(MakeDeep(k16, 1), "out.gif", {}, kSame), QelException);
    EXPECT_THROW(Variety::EncodeDeepImageFile(DeepImage{}, "out.png", {}, kSame), QelException);
    DeepImage twoPlanes = MakeDeep(k16, 2);
    // Without the alpha flag the two planes are both colour, which is neither grey nor RGB.
    twoPlanes.hasAlpha = false;
    EXPECT_THROW(Variety::EncodeDeepImageFile(twoPlanes, "out.tif", {}, kSame), QelException);
}

void PutBigEndian(QByteArray& out, quint32 v)
{
    // Highest byte first, as ICC profiles store numbers: 5 becomes 0, 0, 0, 5.
    for (int i = 3; i >= 0; --i)
        out.append(char((v >> (8 * i)) & 0xff));
}

// A small display profile of `model` ("GRAY", "RGB ", "CMYK") that libpng takes.
QByteArray Profile(const char* model)
{
    // The length is given because the text holds zero bytes, which would otherwise end it at
    // "desc".
    QByteArray desc("desc\0\0\0\0", 8);
    PutBigEndian(desc, 5);
    // The length 5 takes in the zero that ends "test", agreeing with the count written just
    // before.
    desc.append("test", 5).append(QByteArray(4 + 2 + 1 + 67 + 2, '\0'));
    QByteArray wtpt("XYZ \0\0\0\0", 8);
    for (quint32 v : {63190u, 65536u, 54061u})
        PutBigEndian(wtpt, v);
    QByteArray curv("curv\0\0\0\0\0\0\0\1\x02\x33\0\0", 16);
    std::vector<std::pair<const char*, QByteArray>> tags = {{"desc", desc}, {"wtpt", wtpt}};
    if (QByteArray(model) == "GRAY")
        tags.push_back({"kTRC", curv});
    QByteArray table, data;
    PutBigEndian(table, (quint32)tags.size());
    // Tag offsets count from the start of the profile: 128 bytes of header, 4 for the tag count
    // and 12 for each table entry. Three tags make the data start at 168, two at 156.
    const quint32 start = 128 + 4 + 12 * (quint32)tags.size();
    for (const auto& [signature, content] : tags) {
        table.append(signature, 4);
        PutBigEndian(table, start + (quint32)data.size());
        PutBigEndian(table, (quint32)content.size());
        data.append(content);
        // The table has the length without padding, while the next tag starts at a multiple of 4.
        // For "GRAY", desc is 93 bytes at 168, padded to 96; wtpt follows at 264 with 20 bytes and
        // kTRC at 284 with 16, so the profile is 300 bytes long.
        while (data.size() % 4)
            data.append('\0');
    }
    QByteArray header(128, '\0');
    QByteArray size;
    PutBigEndian(size, 128 + (quint32)(table.size() + data.size()));
    // Each replacement is as long as what it replaces, so the header stays at 128 bytes and the
    // offsets hold. For this the model must have exactly four characters, hence the space in "RGB
    // ".
    header.replace(0, 4, size).replace(4, 4, "none").replace(8, 4, QByteArray("\x02\x10\0\0", 4));
    header.replace(12, 4, "mntr").replace(16, 4, model).replace(20, 4, "XYZ ").replace(36, 4, "acsp");
    header.replace(68, 12, wtpt.mid(8));
    return header + table + data;
}

std::vector<std::uint8_t> Bytes(const QByteArray& b) { return {b.begin(), b.end()}; }

TEST(DeepWrite, KeepsTheDescriptionProfileAndResolution)
{
    const QByteArray described = Described(Encoded(ProfiledImage(), "png"));
    const Variety::FileDescription description =
        Variety::FileDescription::Read(described, QImageIOHandler::TransformationNone);
    // An empty description would let the comparisons below pass without testing anything.
    ASSERT_FALSE(description.IsEmpty());
    const QByteArray rgbProfile = QColorSpace(QColorSpace::AdobeRgb).iccProfile();
    struct Case {
        const char* path;
        SampleDepth depth;
        int channels;
        QByteArray profile;
        // True when the profile's colour model suits the pixels. Otherwise the file must hold no
        // profile at all.
        bool kept;
    } cases[] = {
        {"out.png", k16, 3, rgbProfile, true},
        {"out.tif", k16, 4, rgbProfile, true},
        {"out.tif", kFloat, 3, rgbProfile, true},
        {"out.png", k16, 1, Profile("GRAY"), true},
        {"out.tif", kFloat, 1, Profile("GRAY"), true},
        {"out.png", k16, 1, rgbProfile, false}, // an RGB profile describes no grey pixels
        {"out.tif", k16, 3, Profile("GRAY"), false},
        {"out.png", k16, 3, Profile("CMYK"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << ", " << c.channels << " channels, profile "
                                        << c.profile.mid(16, 4).toStdString());
        DeepImage image = MakeDeep(c.depth, c.channels, 6, 4);
        image.iccProfile = Bytes(c.profile);
        // The two resolutions differ, so exchanged axes would be noticed.
        image.dotsPerMeterX = 11811;
        image.dotsPerMeterY = 5000;
        QString leftOut;
        const QByteArray bytes = Variety::EncodeDeepImageFile(image, c.path, description, kSame, &leftOut);
        EXPECT_EQ(leftOut, "");
        // The 8-bit writer serves as the reference, with another picture but the same path and
        // description. The artist is checked by name so that two equally empty results can't pass.
        const SeenDescription eightBit = DescriptionIn(Variety::EncodeImageFile(ProfiledImage(), c.path, description));
        EXPECT_EQ(eightBit.artist, "Ada Example");
        EXPECT_EQ(DescriptionIn(bytes), eightBit) << "as the 8-bit writer keeps it";
        const Decoded d = QByteArray(c.path).endsWith("png") ? ReadPng(bytes) : ReadTiff(bytes);
        EXPECT_EQ(d.icc, c.kept ? c.profile : QByteArray());
        // TIFF stores resolution in another form than whole dots per metre, so a small tolerance
        // is needed.
        EXPECT_NEAR(d.resolutionX, 11811, 0.01);
        EXPECT_NEAR(d.resolutionY, 5000, 0.01);
        EXPECT_EQ(d.samples.size(), 6u * 4u * c.channels) << "the description changes no pixel";
        if (QByteArray(c.path).endsWith("png"))
            RunPngcheck(bytes);
    }
}

std::string Card(const char* text)
{
    // FITS header cards are 80 columns wide. Shorter text is filled with blanks; longer text would
    // be cut.
    std::string card = text;
    card.resize(80, ' ');
    return card;
}

TEST(DeepWrite, FitsKeepsTheSourcesFormAndCards)
{
    // Beside cards to keep, the source has some that would be untrue of the new file: DATAMIN,
    // CHECKSUM, and a NAXIS1 and BITPIX that don't fit the image. The writer must not copy these.
    std::vector<std::string> cards = {Card("OBJECT  = 'M 31    '           / the galaxy"),
                                      Card("EXPTIME =                 30.5 / seconds"),
                                      Card("HISTORY dark frame taken away"),
                                      Card("COMMENT first of two"),
                                      Card("COMMENT first of two"),
                                      Card("DATAMIN =                    0"),
                                      Card("CHECKSUM= 'kN3bkM3akM3akM3a'"),
                                      Card("NAXIS1  =                  999"),
                                      Card("BITPIX  =                  -64")};
    // The comment cards cfitsio puts in every file it makes, as a source made by it holds them.
    std::vector<std::string> standard;
    // Taken from a file written just now rather than spelled out here, so the test follows the
    // wording of the cfitsio in use.
    for (const std::string& card : ReadFits(Variety::EncodeDeepImageFile(Grey(kFloat, {1}), "a.fits", {}, kSame)).cards)
        if (card.compare(0, 7, "COMMENT") == 0)
            standard.push_back(card);
    ASSERT_FALSE(standard.empty());
    // With these in the source too, they reach the file by two ways, and the check for a count of
    // 1 shows that they aren't doubled.
    cards.insert(cards.end(), standard.begin(), standard.end());
    // Integer forms store (value - bzero) / bscale, rounded. In Scaled32WithBlank 100.25 gives
    // 0.5, stored as 1 and read as 100.5. 99.75 gives -0.5, rounded to -1; that is the blank, so
    // it moves to 0 and reads as 100. In Byte, 254.6 rounds to 255 and 300 is clipped to 255, the
    // blank, so both become 254.
    struct Case {
        const char* name;
        int bitpix;
        double bzero, bscale;
        std::optional<long long> blank;
        OutputDepth depth;
        int writtenBitpix;
        std::vector<float> values;
        std::vector<double> expected;
    } cases[] = {
        {"Unsigned16", 16, 32768, 1, std::nullopt, kSame, 16, {0, 1.5f, 65535, 40000.4f}, {0, 2, 65535, 40000}},
        {"Scaled32WithBlank",
         32,
         100,
         0.5,
         -1,
         kSame,
         32,
         {kNaN, 100.25f, 99.75f, 99.5f, 1000.1f},
         // 99.75 rounds away from zero; 99.5 stores as -1, the blank, and moves a step
         {NAN, 100.5, 100.0, 100.0, 1000.0}},
        {"Byte", 8, 0, 1, 255, kSame, 8, {0, 254.6f, kNaN, 300}, {0, 254, NAN, 254}},
        {"Double", -64, 0, 1, std::nullopt, OutputDepth::floating, -64, {kNaN, 1e-30f, -2}, {NAN, 1e-30f, -2}},
        {"FloatFromScaled16", 16, 5, 2, std::nullopt, OutputDepth::floating, -32, {7, kNaN}, {7, NAN}},
        // A blank no byte holds is left out: the blank pixel becomes 0.
        {"ByteWithABlankItCannotHold", 8, 0, 1, 300, kSame, 8, {kNaN, 5}, {0, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeepImage image = Grey(kFloat, c.values);
        // The image carries its source's form; with the depth kept, the writer must use this
        // BITPIX, offset, scale and blank. When floating point is asked for, a source of -64 stays
        // at -64 and an integer one becomes -32.
        image.fits = FitsForm{c.bitpix, c.bzero, c.bscale, c.blank, cards};
        const Decoded d = ReadFits(Variety::EncodeDeepImageFile(image, "out.fits", {}, c.depth));
        EXPECT_EQ(d.bits, c.writtenBitpix);
        ASSERT_EQ(d.samples.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_TRUE(Same(d.samples[i], c.expected[i])) << i << ": " << d.samples[i] << " for " << c.expected[i];
        EXPECT_EQ(CardValue(d, "OBJECT"), "'M 31    '");
        EXPECT_EQ(CardValue(d, "EXPTIME"), "30.5");
        EXPECT_EQ(Count(d, "HISTORY dark frame taken away"), 1);
        EXPECT_EQ(Count(d, "COMMENT first of two"), 2) << "a card repeated in the source is kept as often";
        EXPECT_EQ(CardValue(d, "DATAMIN"), "") << "the source's data range no longer holds";
        EXPECT_EQ(CardValue(d, "CHECKSUM"), "");
        // Grey makes one row, so the true width is the number of values and not the 999 of the
        // source card.
        EXPECT_EQ(CardValue(d, "NAXIS1"), std::to_string(c.values.size()));
        EXPECT_EQ(CardValue(d, "BITPIX"), std::to_string(c.writtenBitpix));
        EXPECT_EQ(KeywordCount(d, "BITPIX"), 1);
        for (const std::string& card : standard)
            EXPECT_EQ(Count(d, card), 1) << "cfitsio's own comment, also in the source, is there once: " << card;
        if (c.depth == kSame && c.bitpix > 0) {
            // BLANK is expected only if the stored type can hold it. The limit of 256 is enough
            // for this table, where the only larger blank, 300, belongs to an 8-bit case; a wider
            // type with a large blank would need another test here.
            EXPECT_EQ(CardValue(d, "BLANK"), c.blank && *c.blank < 256 ? std::to_string(*c.blank) : "");
        }
    }
}

TEST(EncodeImageFile, WritesEightBitImagesAsFitsOfBitpix8)
{
    QImage grey(5, 3, QImage::Format_Indexed8);
    // With this palette a pixel's colour equals its index, so image.pixel below gives back the
    // number stored.
    grey.setColorTable(Variety::IdentityGreyPalette());
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            grey.scanLine(y)[x] = (uchar)(50 * y + x);
    const QImage colour = NoiseImage(7, 4, 3).convertToFormat(QImage::Format_ARGB32);
    // The colour formats lay out their bytes in different orders, and one has an alpha channel
    // that FITS must not gain as a fourth plane. QImage::pixel hides the layout, so one comparison
    // serves them all.
    for (const QImage& image : {grey, colour, colour.convertToFormat(QImage::Format_BGR888)}) {
        SCOPED_TRACE(image.format());
        // The suffix in capitals must select FITS as well.
        const Decoded d = ReadFits(Variety::EncodeImageFile(image, "out.FITS"));
        const bool isGrey = image.format() == QImage::Format_Indexed8;
        ASSERT_EQ(d.bits, 8);
        ASSERT_EQ(d.channels, isGrey ? 1 : 3);
        ASSERT_EQ(d.width, image.width());
        ASSERT_EQ(d.height, image.height());
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb p = image.pixel(x, y);
                EXPECT_EQ(d.Sample(0, x, y), qRed(p));
                if (!isGrey) {
                    EXPECT_EQ(d.Sample(1, x, y), qGreen(p));
                    EXPECT_EQ(d.Sample(2, x, y), qBlue(p));
                }
            }
    }
}

} // namespace
