/*
 * Encodes a deep image as the bytes of a file whose format follows from the path. The depth asked
 * for, the source's depth and the format together settle how samples are written; then the work
 * goes to the FITS, PNG or TIFF encoder, or through an 8-bit QImage to the ordinary image writer.
 * The deep encoders ask for their rows through callbacks, which map each source sample to the
 * written scale as it is needed. Failures leave as exceptions naming the path, and a change of
 * depth the caller did not ask for comes back as a note.
 */
#include "DeepWrite.h"

#include "FitsWrite.h"
#include "PngWriter.h"
#include "ReadFailures.h"
#include "TiffWrite.h"
#include "Variety.h"
#include "common/Cells.h"
#include "common/QelException.h"

#include <QDir>
#include <QtEndian>

#include <cmath>
#include <new>
#include <stdexcept>
#include <vector>

namespace Qel::Image::Variety {

namespace {

using Qel::Common::QelException;

QelException SaveFailure(const QString& path, const QString& reason) { return FileFailure("save", path, reason); }
// A format missing from the table is shown by its own name in capitals.
QString LabelOf(const QByteArray& format)
{
    for (const SaveFormat& f : kSaveFormats)
        if (f.WriterName() == format)
            return QString::fromLatin1(f.label.data(), (qsizetype)f.label.size());
    return QString::fromLatin1(format.toUpper());
}

bool EightBitsOnly(const QByteArray& format) { return format == "jpeg" || format == "bmp"; }

// The depth the samples are written at.
enum class Written { eight, sixteen, floating };

// A depth asked for by name is passed on without a look at the format, so DepthRefusal has to come
// first. Only `same` can lead to a conversion the user did not choose, and so only it sets the
// note.
Written WrittenDepth(OutputDepth depth, SampleDepth source, const QByteArray& format, QString& note)
{
    switch (depth) {
    case OutputDepth::eight: return Written::eight;
    case OutputDepth::sixteen: return Written::sixteen;
    case OutputDepth::floating: return Written::floating;
    case OutputDepth::same: break;
    }
    if (EightBitsOnly(format)) {
        note = QStringLiteral("saved at 8 bits: %1 holds no more").arg(LabelOf(format));
        return Written::eight;
    }
    if (source == SampleDepth::floating && format == "png") {
        note = QStringLiteral("saved at 16 bits over the display range: PNG holds no floating point");
        return Written::sixteen;
    }
    return source == SampleDepth::sixteen ? Written::sixteen : Written::floating;
}

// The encoders' callbacks index planes by the image's width and height with no check of their own,
// so each plane must have exactly that size. An image without planes counts 0 colour planes and is
// refused as well.
bool Whole(const DeepImage& image)
{
    const int colour = image.ColourPlanes();
    if (image.size.Width <= 0 || image.size.Height <= 0 || (colour != 1 && colour != 3))
        return false;
    for (const auto& plane : image.planes)
        if (plane.PixelSize() != image.size)
            return false;
    return true;
}

// How a source sample becomes one written at 16 bits or in floating point
// (before rounding): see EncodeDeepImageFile.
struct Linear {
    // Factor and divisor are kept apart so that full scale comes out exact: 65535 * 1 / 65535 is
    // 1.
    double low = 0.0, scale = 1.0, span = 1.0;
    double operator()(float v) const { return ((double)v - low) * scale / span; }
    bool Identity() const { return low == 0.0 && scale == 1.0 && span == 1.0; }
};

// Floating point written from 16 bits runs from 0 to 1, and a floating-point source stays as it
// is. Going from floating point to 16 bits, alpha is multiplied by 65535 and colour spreads over
// the display range: from 10 to 20, the value 15 gives 5 * 65535 / 10 = 32767.5, which rounds to
// 32768.
Linear MapOf(const DeepImage& image, Written written, bool alpha)
{
    const bool sixteenSource = image.depth == SampleDepth::sixteen;
    if (written == Written::floating)
        return sixteenSource ? Linear{0.0, 1.0, 65535.0} : Linear{};
    if (sixteenSource)
        return {};
    if (alpha)
        return {0.0, 65535.0, 1.0};
    // A range that is empty, reversed or not finite is replaced by 1, which keeps the map from
    // dividing by zero.
    const double span = (double)image.displayHigh - (double)image.displayLow;
    return {image.displayLow, 65535.0, span > 0.0 && std::isfinite(span) ? span : 1.0};
}

// The planes written, one a channel, and how each is mapped.
struct Channels {
    std::vector<int> from; // the source plane of each channel written
    std::vector<Linear> maps;
};

// Alpha is recognised by its source plane, the last one, not by the channel's position. Grey can
// therefore be listed several times and each copy still gets the colour map.
Channels ChannelsOf(const DeepImage& image, Written written, std::vector<int> from)
{
    Channels channels{std::move(from), {}};
    for (const int plane : channels.from)
        channels.maps.push_back(MapOf(image, written, image.hasAlpha && plane == (int)image.planes.size() - 1));
    return channels;
}

// Row y of every channel, interleaved into `out`, each sample through its
// channel's map and `round`.
template <typename T, typename Round>
void PutRow(const DeepImage& image, const Channels& channels, int y, T* out, Round round)
{
    // `out` must have room for width * n samples. Each channel is written in a pass of its own, to
    // every n-th place: with four channels, the second goes to 1, 5, 9 and so on.
    const std::size_t width = Cells(image.size.Width), n = channels.from.size();
    for (std::size_t c = 0; c < n; ++c) {
        const float* in = image.planes[channels.from[c]].Data().data() + Cells(y, image.size.Width);
        const Linear map = channels.maps[c];
        T* to = out + c;
        if (map.Identity()) // a 16-bit source written at 16 bits: no division a sample
            for (std::size_t x = 0; x < width; ++x)
                to[x * n] = round((double)in[x]);
        else
            for (std::size_t x = 0; x < width; ++x)
                to[x * n] = round(map(in[x]));
    }
}

std::vector<int> EveryPlane(const DeepImage& image)
{
    std::vector<int> planes(image.planes.size());
    for (std::size_t i = 0; i < planes.size(); ++i)
        planes[i] = (int)i;
    return planes;
}

// The profile when it describes the pixels written: laid out as a profile,
// of the grey model for grey, of RGB for colour (as the 8-bit writers keep it).
QByteArray FittingProfile(const DeepImage& image)
{
    const QByteArray profile(reinterpret_cast<const char*>(image.iccProfile.data()),
                             (qsizetype)image.iccProfile.size());
    // An ICC header is 128 bytes long, starts with the profile's size in big-endian order and has
    // its signature at byte 36. The length is tested first, so the reads that follow stay inside
    // the array.
    if (profile.size() < 128 || qFromBigEndian<quint32>(profile.constData()) != (quint32)profile.size()
        || profile.mid(36, 4) != "acsp")
        return {};
    // Bytes 16 to 19 name the colour model. A profile for the other model is dropped and the image
    // is saved without one.
    return profile.mid(16, 4) == (image.Grey() ? "GRAY" : "RGB ") ? profile : QByteArray();
}

QByteArray Png(const DeepImage& image)
{
    const Channels channels = ChannelsOf(image, Written::sixteen, EveryPlane(image));
    Png16 png;
    png.width = image.size.Width;
    png.height = image.size.Height;
    png.channels = (int)image.planes.size();
    // Captures locals by reference, so the callback can be used only until this function returns.
    png.row = [&](int y, std::uint16_t* out) {
        PutRow(image, channels, y, out, [](double v) { return RoundToSixteen(v); });
    };
    png.iccProfile = FittingProfile(image);
    png.dotsPerMeterX = image.dotsPerMeterX;
    png.dotsPerMeterY = image.dotsPerMeterY;
    // An empty result becomes a runtime_error, which EncodeDeepImageFile turns into a save failure
    // with this text in brackets.
    std::optional<QByteArray> bytes = EncodePng16(png);
    if (!bytes)
        throw std::runtime_error("no PNG holds it");
    return std::move(*bytes);
}

QByteArray Tiff(const DeepImage& image, Written written)
{
    TiffImage tiff;
    tiff.width = image.size.Width;
    tiff.height = image.size.Height;
    // Grey with alpha goes as RGBA: the readers that take 16-bit TIFF (Qt's
    // among them) read RGBA whole, grey and alpha at 8 bits or not at all.
    const Channels channels =
        ChannelsOf(image, written, image.planes.size() == 2 ? std::vector<int>{0, 0, 0, 1} : EveryPlane(image));
    tiff.channels = (int)channels.from.size();
    tiff.floating = written == Written::floating;
    // The untyped row is cast by the same flag the encoder is given, so `floating` and the sample
    // type cannot disagree.
    tiff.row = [&](int y, void* out) {
        if (tiff.floating)
            PutRow(image, channels, y, static_cast<float*>(out), [](double v) { return (float)v; });
        else
            PutRow(image, channels, y, static_cast<std::uint16_t*>(out), [](double v) { return RoundToSixteen(v); });
    };
    tiff.iccProfile = FittingProfile(image);
    tiff.dotsPerMeterX = image.dotsPerMeterX;
    tiff.dotsPerMeterY = image.dotsPerMeterY;
    return EncodeTiff(tiff);
}

QByteArray Fits(const DeepImage& image, OutputDepth depth, Written written)
{
    // Only the colour planes are written, and alpha comes last among the planes, so the colour map
    // fits every plane the callback is asked for.
    const Linear map = MapOf(image, written, false);
    FitsImage fits;
    fits.width = image.size.Width;
    fits.height = image.size.Height;
    fits.planes = image.ColourPlanes();
    if (image.fits)
        fits.cards = image.fits->cards;
    // A FITS source kept at its own depth gets back its stored form. The callback still hands over
    // physical values; bzero, bscale and blank go along to describe the stored ones.
    if (depth == OutputDepth::same && image.fits) {
        fits.bitpix = image.fits->bitpix;
        fits.bzero = image.fits->bzero;
        fits.bscale = image.fits->bscale;
        fits.blank = image.fits->blank;
    } else if (written == Written::eight) {
        fits.bitpix = 8;
    } else if (written == Written::sixteen) {
        fits.bitpix = 16;
        // FITS has signed 16-bit integers only, so 0..65535 is stored less 32768: 0 as -32768 and
        // 65535 as 32767.
        fits.bzero = 32768.0;
    } else {
        fits.bitpix = image.fits && image.fits->bitpix == -64 ? -64 : -32;
    }
    // A blank pixel, NaN, comes out as 0 from the two rounding branches and passes through the
    // last one as NaN.
    fits.row = [&](int plane, int y, double* out) {
        const float* in = image.planes[plane].Data().data() + Cells(y, fits.width);
        for (int x = 0; x < fits.width; ++x) {
            if (written == Written::eight)
                out[x] = EightBitOf(in[x], image);
            else if (written == Written::sixteen)
                out[x] = RoundToSixteen(map(in[x]));
            else
                out[x] = map(in[x]);
        }
    };
    return EncodeFits(fits);
}

} // namespace

// Eight bits and the source's own depth are never refused; for the latter WrittenDepth finds a
// depth the format can hold.
std::optional<QString> DepthRefusal(OutputDepth depth, const QByteArray& format)
{
    if (depth == OutputDepth::floating && (format == "png" || EightBitsOnly(format)))
        return QStringLiteral("%1 holds no floating point: save as TIFF or FITS.").arg(LabelOf(format));
    if (depth == OutputDepth::sixteen && EightBitsOnly(format))
        return QStringLiteral("%1 holds 8 bits a sample: save as PNG, TIFF or FITS.").arg(LabelOf(format));
    return std::nullopt;
}

QByteArray EncodeDeepImageFile(const DeepImage& image, const QString& path, const FileDescription& description,
                               OutputDepth depth, QString* leftOut, QString* converted)
{
    const QByteArray format = SaveFormatOfPath(path).WriterName();
    // Tested before anything is encoded, as the code below relies on whole planes.
    if (!Whole(image))
        throw SaveFailure(path, QStringLiteral("there is no image to save."));
    if (const std::optional<QString> refusal = DepthRefusal(depth, format))
        throw SaveFailure(path, *refusal);
    QString note;
    const Written written = WrittenDepth(depth, image.depth, format, note);
    QByteArray bytes;
    try {
        if (format == "fits") {
            if (image.hasAlpha && note.isEmpty())
                note = QStringLiteral("saved without its alpha: FITS holds none");
            bytes = Fits(image, depth, written);
        } else if (written == Written::eight) {
            const QImage picture = EightBitPicture(image);
            // Whole has already ruled out an empty image, so a null picture can only mean that
            // memory ran out.
            if (picture.isNull())
                throw std::bad_alloc();
            bytes = EncodeImageFile(picture, path, description, leftOut);
        } else {
            bytes = description.WrittenInto(format == "png" ? Png(image) : Tiff(image, written), leftOut);
        }
    } catch (const std::bad_alloc&) {
        throw SaveFailure(path, QStringLiteral("there is not enough memory to encode the image."));
    } catch (const QelException&) {
        // Failures that already carry their own message pass unchanged, ahead of the clause that
        // would wrap a runtime_error in a new one.
        throw;
    } catch (const std::runtime_error& e) {
        throw SaveFailure(path, QStringLiteral("the image cannot be encoded as %1 (%2).")
                                    .arg(LabelOf(format), QString::fromLocal8Bit(e.what())));
    }
    // Set only when the encoding succeeded, and to an empty string when there is nothing to tell.
    if (converted)
        *converted = note;
    return bytes;
}

} // namespace Qel::Image::Variety
