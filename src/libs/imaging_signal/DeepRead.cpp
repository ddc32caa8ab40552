/*
 * Reads 16-bit and floating-point pictures into one float plane per channel. A picture Qt has
 * already decoded is copied sample by sample; a TIFF is decoded through libtiff. For a TIFF the
 * header alone settles whether it is taken, then the memory is checked, the planes are allocated
 * and filled batch by batch, associated alpha is divided out and the orientation applied. The
 * display range is left at its defaults, so a floating-point image still needs SetDisplayRange
 * afterwards.
 */
#include "DeepRead.h"

#include "ReadFailures.h"

#include "common/Parallel.h"

#include <QColorSpace>
#include <QRgba64>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <tiffio.h>

namespace Qel::Image::Variety::Deep {

namespace {

// SetDisplayRange sorts at most this many samples (and one more).
constexpr double kRangeSamples = (1 << 22) + 1;
// Strips or tiles are decoded this many bytes at a time, then taken into the
// planes on every core: the planes' first touch is most of a load's time.
constexpr std::size_t kBatchBytes = 8u << 20;

} // namespace

// The planes count in full, and on top of them only the larger of the decoder's bytes and the
// later work. A grey image of 1000 x 1000 has a plane of 4,000,000 bytes, a picture of 1,000,000,
// a turning plane of 4,000,000 and range samples of 4,000,000: 13,000,000 with a small decoder.
// The sums are in double, so huge sizes do not overflow.
double PeakBytes(qint64 w, qint64 h, int planes, double decoderBytes)
{
    const double pixels = (double)w * (double)h;
    const double plane = 4 * pixels;
    // One plane means grey without alpha, whose 8-bit rows are padded to a multiple of four bytes:
    // a width of 5 takes 8. Other pictures take four bytes a pixel.
    const double picture = planes == 1 ? (double)((w + 3) / 4 * 4) * (double)h : 4 * pixels;
    const double range = 4 * std::min(pixels * planes, kRangeSamples);
    return planes * plane + std::max(decoderBytes, picture + plane + range);
}

// Qt's transformations are flags, and the combined ones are made of the three tested here:
// Rotate180 is mirror and flip, Rotate270 those two and the quarter turn. The order matters, as a
// flip after the turn would act on the other axis. If a plane cannot be allocated, earlier ones
// may be turned already, so the image is not to be used after a throw.
void Orient(DeepImage& image, QImageIOHandler::Transformations applied)
{
    if (applied == QImageIOHandler::TransformationNone)
        return;
    const int w = image.size.Width, h = image.size.Height;
    for (SimpleImage<float>& plane : image.planes) {
        auto& data = plane.Data();
        if (applied & QImageIOHandler::TransformationMirror)
            for (int y = 0; y < h; ++y)
                std::reverse(data.begin() + (std::ptrdiff_t)y * w, data.begin() + (std::ptrdiff_t)(y + 1) * w);
        // Rows swap in pairs from the outside in; with an odd height the middle row stays where it
        // is.
        if (applied & QImageIOHandler::TransformationFlip)
            for (int y = 0; y < h / 2; ++y)
                std::swap_ranges(data.begin() + (std::ptrdiff_t)y * w, data.begin() + (std::ptrdiff_t)(y + 1) * w,
                                 data.begin() + (std::ptrdiff_t)(h - 1 - y) * w);
        if (applied & QImageIOHandler::TransformationRotate90) {
            // Clockwise: the left column becomes the top row.
            SimpleImage<float> turned(Size{h, w}, uninitialised);
            // An image 3 wide and 2 high becomes 2 wide and 3 high: its bottom left pixel (0, 1)
            // goes to (0, 0), and its top left (0, 0) to (1, 0).
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    turned.At(h - 1 - y, x) = plane.At(x, y);
            plane = std::move(turned);
        }
    }
    // The size changes only once all planes are turned, since the loop above works from the old
    // width and height.
    if (applied & QImageIOHandler::TransformationRotate90)
        image.size = Size{h, w};
}

std::shared_ptr<DeepImage> FromSixteenBitPicture(const QImage& decoded, bool grey)
{
    QImage image = decoded;
    const QImage::Format format = image.format();
    // The three formats listed are read directly. The others are converted to one of the 64-bit
    // formats, where alpha is straight, not multiplied into the colour.
    if (format != QImage::Format_Grayscale16 && format != QImage::Format_RGBX64 && format != QImage::Format_RGBA64)
        image = decoded.convertToFormat(decoded.hasAlphaChannel() ? QImage::Format_RGBA64 : QImage::Format_RGBX64);
    // A conversion that runs out of memory gives a null image, not an exception.
    if (image.isNull())
        throw std::bad_alloc();
    const bool alpha = image.format() == QImage::Format_RGBA64;
    const bool sixteenGrey = image.format() == QImage::Format_Grayscale16;
    auto deep = std::make_shared<DeepImage>();
    deep->depth = SampleDepth::sixteen;
    deep->size = Size{image.width(), image.height()};
    deep->hasAlpha = alpha;
    // A grey picture in a 64-bit format repeats its grey in red, green and blue, so one plane from
    // red keeps it all.
    const int colour = grey || sixteenGrey ? 1 : 3;
    for (int p = 0; p < colour + (alpha ? 1 : 0); ++p)
        deep->planes.emplace_back(deep->size, uninitialised);
    for (int y = 0; y < image.height(); ++y) {
        if (sixteenGrey) {
            const auto* row = reinterpret_cast<const std::uint16_t*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x)
                deep->planes[0].At(x, y) = row[x];
            continue;
        }
        // The 16-bit values go into float unchanged, as a float holds every whole number up to
        // 16,777,216.
        const auto* row = reinterpret_cast<const QRgba64*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            deep->planes[0].At(x, y) = row[x].red();
            if (colour == 3) {
                deep->planes[1].At(x, y) = row[x].green();
                deep->planes[2].At(x, y) = row[x].blue();
            }
            if (alpha)
                deep->planes.back().At(x, y) = row[x].alpha();
        }
    }
    // A picture without a valid colour space gives an empty array here, which leaves iccProfile
    // meaning none.
    const QByteArray profile = decoded.colorSpace().iccProfile();
    deep->iccProfile.assign(profile.begin(), profile.end());
    return deep;
}

namespace {

// `samples` is what the file stores for a pixel, while Planes() is what is kept of it; the two
// differ when there are extra samples that are not read.
struct TiffLayout {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, sampleFormat = SAMPLEFORMAT_UINT, samples = 1, photometric = 0;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    int colour = 1;
    bool alpha = false, associated = false;
    bool floating() const { return sampleFormat == SAMPLEFORMAT_IEEEFP; }
    int Planes() const { return colour + (alpha ? 1 : 0); }
};

// The layouts of deep samples read here; others are left to Qt's reader.
std::optional<TiffLayout> DeepLayout(TIFF* t)
{
    TiffLayout l;
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l.width) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l.height)
        || !TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &l.photometric))
        return std::nullopt;
    // The defaulted calls supply the TIFF standard's values for absent tags. Bits per sample then
    // comes out as 1, so a file without that tag is not taken as deep.
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &l.sampleFormat);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &l.planar);
    const bool sixteen = l.sampleFormat == SAMPLEFORMAT_UINT && l.bits == 16;
    if (!sixteen && !(l.floating() && l.bits == 32))
        return std::nullopt;
    // White-is-zero is taken only at 16 bits, where Take can turn it round as 65535 - v; floating
    // point has no such fixed white.
    if (l.photometric == PHOTOMETRIC_MINISBLACK || (l.photometric == PHOTOMETRIC_MINISWHITE && sixteen))
        l.colour = 1;
    else if (l.photometric == PHOTOMETRIC_RGB)
        l.colour = 3;
    else
        return std::nullopt;
    if (l.samples < l.colour)
        return std::nullopt;
    // Only the first extra sample can become alpha. An untagged one is assumed to be alpha, one
    // tagged as unspecified is not. RGB with five samples, the fourth being alpha, gives four
    // planes, and the fifth sample is stepped over.
    if (l.samples > l.colour) {
        std::uint16_t count = 0;
        std::uint16_t* kinds = nullptr;
        const bool told = TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count > 0 && kinds;
        l.alpha = !told || kinds[0] != EXTRASAMPLE_UNSPECIFIED;
        l.associated = told && kinds[0] == EXTRASAMPLE_ASSOCALPHA;
    }
    return l;
}

// Qt's reading of the orientation tag.
QImageIOHandler::Transformations TransformationOf(int orientation)
{
    // The names pair with the order of steps in Orient. For LEFTTOP, a flip and then a quarter
    // turn clockwise send the stored (x, y) to (y, x), a swap of rows and columns. Top left and
    // values outside the standard fall to the default and leave the planes alone.
    switch (orientation) {
    case ORIENTATION_TOPRIGHT: return QImageIOHandler::TransformationMirror;
    case ORIENTATION_BOTRIGHT: return QImageIOHandler::TransformationRotate180;
    case ORIENTATION_BOTLEFT: return QImageIOHandler::TransformationFlip;
    case ORIENTATION_LEFTTOP: return QImageIOHandler::TransformationFlipAndRotate90;
    case ORIENTATION_RIGHTTOP: return QImageIOHandler::TransformationRotate90;
    case ORIENTATION_RIGHTBOT: return QImageIOHandler::TransformationMirrorAndRotate90;
    case ORIENTATION_LEFTBOT: return QImageIOHandler::TransformationRotate270;
    default: return QImageIOHandler::TransformationNone;
    }
}

// Dots per metre as Qt's reader makes them of a resolution (in inches
// unless the unit says centimetres); 0 for none, or one past an int.
int DotsPerMeter(float resolution, int unit)
{
    // 300 to the inch gives 300 * 39.37, about 11811.02, and so 11811. NaN fails the first
    // comparison and gives 0.
    const double perMetre = unit == RESUNIT_CENTIMETER ? resolution * 100.0 : resolution * (100 / 2.54);
    return perMetre >= 0.5 && perMetre < INT_MAX ? (int)std::lround(perMetre) : 0;
}

// The samples of strips or tiles, decoded a batch at a time into a buffer
// (serially: libtiff's handle is not shared) and from there into the planes.
class TiffPlanes {
public:
    // The layout and the image are held by reference, so both must outlive this object.
    TiffPlanes(TIFF* t, const TiffLayout& l, DeepImage& image) : t_(t), l_(l), image_(image) { }

    // The buffer's bytes for pieces of `pieceBytes`: a batch of them.
    static std::size_t BufferBytes(std::size_t pieceBytes, std::size_t pieces)
    {
        // Pieces of 65,536 bytes go 128 to a batch of 8 MiB, or fewer if the image has fewer; a
        // piece larger than the batch still gets room for one. `pieces` must be at least 1, or the
        // clamp's bounds would cross.
        return pieceBytes * std::clamp<std::size_t>(kBatchBytes / std::max<std::size_t>(pieceBytes, 1), 1, pieces);
    }

    // False with the number of the strip or tile libtiff could not decode.
    // `buffer` holds a whole number of pieces of `pieceBytes`.
    bool Read(std::vector<unsigned char>& buffer, std::size_t pieceBytes, std::uint32_t& failed)
    {
        const bool separate = l_.planar == PLANARCONFIG_SEPARATE;
        // Separate planes are stored as one set of pieces per channel, read one after the other;
        // interleaved samples form a single set. Only the planes kept are asked for, so further
        // separate channels are not decoded.
        const int sets = separate ? l_.Planes() : 1;
        const int step = separate ? 1 : l_.samples; // samples from one pixel to the next
        std::uint32_t pieceW = l_.width, pieceH = 0;
        const bool tiled = TIFFIsTiled(t_);
        if (tiled) {
            TIFFGetField(t_, TIFFTAG_TILEWIDTH, &pieceW);
            TIFFGetField(t_, TIFFTAG_TILELENGTH, &pieceH);
        } else {
            // Without the tag libtiff's default is the largest 32-bit number, meaning one strip
            // for the whole image; the height caps it.
            TIFFGetFieldDefaulted(t_, TIFFTAG_ROWSPERSTRIP, &pieceH);
            pieceH = std::min(std::max<std::uint32_t>(pieceH, 1), l_.height);
        }
        if (pieceW == 0 || pieceH == 0 || pieceBytes == 0)
            return failed = 0, false;
        const std::size_t bytes = l_.bits / 8;
        // A piece's rows lie a full piece width apart, even in a tile at the right edge of which
        // only some columns belong to the image.
        const std::size_t rowBytes = (std::size_t)pieceW * step * bytes;
        const std::size_t atOnce = std::max<std::size_t>(1, buffer.size() / pieceBytes);
        struct Piece {
            int set;
            std::uint32_t x0, y0, rows, cols;
        };
        std::vector<Piece> batch;
        // The pieces of a batch cover different parts of the planes, so the workers can write
        // without locks. The batch is cleared at the end so that decoding starts again at the
        // front of the buffer.
        const auto take = [&] {
            Qel::Common::ParallelChunks((int)batch.size(), [&](int i, int) {
                const Piece& p = batch[(std::size_t)i];
                const unsigned char* at = buffer.data() + (std::size_t)i * pieceBytes;
                for (std::uint32_t r = 0; r < p.rows; ++r)
                    Take(at + r * rowBytes, p.set, separate, step, (int)p.x0, (int)p.cols, (int)(p.y0 + r));
            });
            batch.clear();
        };
        for (int set = 0; set < sets; ++set) {
            for (std::uint32_t y0 = 0; y0 < l_.height; y0 += pieceH) {
                for (std::uint32_t x0 = 0; x0 < l_.width; x0 += pieceW) {
                    const std::uint32_t piece = tiled ? TIFFComputeTile(t_, x0, y0, 0, (std::uint16_t)set)
                                                      : TIFFComputeStrip(t_, y0, (std::uint16_t)set);
                    // Pieces at the right and bottom edges are cut to the image, so that Take does
                    // not write past a plane.
                    const std::uint32_t rows = std::min(pieceH, l_.height - y0);
                    const std::uint32_t cols = std::min(pieceW, l_.width - x0);
                    // The slot follows from the batch's length, the same index that `take` uses to
                    // find the piece again.
                    unsigned char* into = buffer.data() + batch.size() * pieceBytes;
                    const tmsize_t got = tiled ? TIFFReadEncodedTile(t_, piece, into, (tmsize_t)pieceBytes)
                                               : TIFFReadEncodedStrip(t_, piece, into, (tmsize_t)pieceBytes);
                    // The last row counts only as far as its used columns. For 10 rows and 100
                    // columns of a 256-wide grey tile at 16 bits that is 9 * 512 + 200 = 4808
                    // bytes. A piece that decodes to less is a failure, as the rest would be
                    // whatever the buffer held before.
                    const std::size_t needed = ((std::size_t)rows - 1) * rowBytes + (std::size_t)cols * step * bytes;
                    if (got < 0 || (std::size_t)got < needed)
                        return failed = piece, false;
                    batch.push_back({set, x0, y0, rows, cols});
                    if (batch.size() == atOnce)
                        take();
                }
            }
        }
        // Takes the last batch, which is often not full; without this its pixels would stay unset.
        take();
        return true;
    }

private:
    // One row of a piece: `cols` pixels from x0 on row y.
    void Take(const unsigned char* row, int set, bool separate, int step, int x0, int cols, int y)
    {
        // A separate piece carries just the plane of its set; an interleaved one carries all, each
        // starting p samples into the pixel.
        const int first = separate ? set : 0;
        const int last = separate ? set + 1 : l_.Planes();
        const std::size_t bytes = l_.bits / 8;
        for (int p = first; p < last; ++p) {
            const unsigned char* at = row + (separate ? 0 : (std::size_t)p * bytes);
            float* out = &image_.planes[p].At(x0, y);
            if (l_.floating()) {
                // Copied by bytes, so the row needs no particular alignment.
                for (int x = 0; x < cols; ++x, at += step * bytes)
                    std::memcpy(&out[x], at, sizeof(float));
            } else {
                // Only colour is turned round: a stored 0 becomes 65535, while alpha keeps its
                // meaning.
                const bool inverted = l_.photometric == PHOTOMETRIC_MINISWHITE && p < l_.colour;
                for (int x = 0; x < cols; ++x, at += step * bytes) {
                    std::uint16_t v;
                    std::memcpy(&v, at, sizeof v);
                    out[x] = inverted ? (float)(65535 - v) : (float)v;
                }
            }
        }
    }

    TIFF* t_;
    const TiffLayout& l_;
    DeepImage& image_;
};

// Colour stored multiplied by alpha, as the file means it: divided out
// (16-bit values rounded to the nearest level); nothing where alpha is 0.
void Unpremultiply(DeepImage& image)
{
    // At 16 bits, 16384 under an alpha of 32768 gives 32767.5, rounded to 32768; in floating point
    // 0.25 under 0.5 gives 0.5. Colour greater than its alpha is capped at 65535 for 16 bits only.
    const float full = image.depth == SampleDepth::sixteen ? 65535.0f : 1.0f;
    const auto& alpha = image.planes.back().Data();
    for (int p = 0; p < image.ColourPlanes(); ++p) {
        auto& data = image.planes[p].Data();
        for (std::size_t i = 0; i < data.size(); ++i) {
            // Written as a negation so that a NaN alpha also ends here and not in the division.
            if (!(alpha[i] > 0)) {
                data[i] = 0;
                continue;
            }
            const double v = (double)data[i] * full / alpha[i];
            data[i] = image.depth == SampleDepth::sixteen ? (float)std::min(65535.0, std::round(v)) : (float)v;
        }
    }
}

} // namespace

// Null means the TIFF is left to Qt; once the layout is accepted, trouble is thrown instead.
// `applied` is set only when the image is returned, and the planes are already turned by then.
std::shared_ptr<DeepImage> ReadTiff(QIODevice& device, const QString& name, bool wanted,
                                    const Guards::ReaderMessages& messages, QImageIOHandler::Transformations& applied)
{
    const Guards::TiffFile file = Guards::OpenTiff(device);
    if (!file)
        return nullptr;
    TIFF* t = file.get();
    const std::optional<TiffLayout> layout = DeepLayout(t);
    // Qt reads 16-bit images and floating-point colour in one plane, as it
    // always has, and refuses other floating-point layouts.
    if (!layout || (!wanted && (!layout->floating() || (layout->colour == 3 && layout->planar == PLANARCONFIG_CONTIG))))
        return nullptr;
    const TiffLayout& l = *layout;
    if (l.width == 0 || l.height == 0)
        throw Reading::Failure(name, QStringLiteral("the image has no pixels."));
    // The planes' sizes and coordinates are int, so a larger side could not be cast below.
    if (l.width > INT_MAX || l.height > INT_MAX)
        throw Reading::TooLargeFailure(name, l.width, l.height);
    const tmsize_t pieceBytes = TIFFIsTiled(t) ? TIFFTileSize(t) : TIFFStripSize(t);
    if (pieceBytes <= 0)
        throw Reading::DamageFailure(name, messages.Damage().value_or(QStringLiteral("its strips cannot be sized")));
    const std::size_t pieces =
        (std::size_t)std::max<tmsize_t>(1, TIFFIsTiled(t) ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t));
    const std::size_t bufferBytes = TiffPlanes::BufferBytes((std::size_t)pieceBytes, pieces);
    // Checked before the planes are allocated, so that a header claiming a huge size is refused
    // first.
    Reading::CheckMemory(name, l.width, l.height, 0, PeakBytes(l.width, l.height, l.Planes(), (double)bufferBytes));

    auto image = std::make_shared<DeepImage>();
    image->depth = l.floating() ? SampleDepth::floating : SampleDepth::sixteen;
    image->size = Size{(int)l.width, (int)l.height};
    image->hasAlpha = l.alpha;
    // The planes start unset, which is sound only because Read either fills every sample or
    // returns false.
    for (int p = 0; p < l.Planes(); ++p)
        image->planes.emplace_back(image->size, uninitialised);
    std::vector<unsigned char> buffer(bufferBytes);
    std::uint32_t failed = 0;
    if (!TiffPlanes(t, l, *image).Read(buffer, (std::size_t)pieceBytes, failed))
        throw Reading::DamageFailure(
            name,
            messages.Damage().value_or(
                QStringLiteral("its %1 %2 cannot be decoded").arg(TIFFIsTiled(t) ? "tile" : "strip").arg(failed)));
    // libtiff can report damage and still return data, so the messages are asked again after a
    // read that succeeded.
    if (const auto damage = messages.Damage())
        throw Reading::DamageFailure(name, *damage);
    buffer = {};
    if (l.alpha && l.associated)
        Unpremultiply(*image);

    std::uint32_t profileBytes = 0;
    void* profile = nullptr;
    // libtiff owns the profile's memory, so the bytes are copied while the file is open.
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &profileBytes, &profile) && profile && profileBytes > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(profile);
        image->iccProfile.assign(bytes, bytes + profileBytes);
    }
    float resolutionX = 0, resolutionY = 0;
    std::uint16_t unit = RESUNIT_INCH;
    TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    // With no unit the two numbers give only a ratio, so the resolution stays at 0, none stated.
    if (unit != RESUNIT_NONE && TIFFGetField(t, TIFFTAG_XRESOLUTION, &resolutionX)
        && TIFFGetField(t, TIFFTAG_YRESOLUTION, &resolutionY)) {
        image->dotsPerMeterX = DotsPerMeter(resolutionX, unit);
        image->dotsPerMeterY = DotsPerMeter(resolutionY, unit);
        // Both directions or neither, the rule EightBitPicture follows too.
        if (image->dotsPerMeterX == 0 || image->dotsPerMeterY == 0)
            image->dotsPerMeterX = image->dotsPerMeterY = 0;
    }
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetField(t, TIFFTAG_ORIENTATION, &orientation);
    applied = TransformationOf(orientation);
    Orient(*image, applied);
    return image;
}

} // namespace Qel::Image::Variety::Deep
