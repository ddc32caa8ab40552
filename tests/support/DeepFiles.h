#pragma once

// TIFF and FITS files deeper than 8 bits, made in memory by libtiff and
// cfitsio themselves, so that a reader's test does not lean on the
// program's own writers.

#include <QByteArray>

#include <fitsio.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace DeepFiles {

// ------------------------------------------------------------------ TIFF

struct TiffSpec {
    int bits = 16;
    int sampleFormat = SAMPLEFORMAT_UINT;
    int samples = 1;
    int photometric = PHOTOMETRIC_MINISBLACK;
    int extraSample = -1; // EXTRASAMPLE_ kind of the sample past the colour; -1: no ExtraSamples tag
    int planar = PLANARCONFIG_CONTIG;
    int compression = COMPRESSION_NONE;
    int predictor = PREDICTOR_NONE;
    int rowsPerStrip = 2;
    int tileSide = 0; // tiles of this side (a multiple of 16) instead of strips
    bool bigEndian = false;
    int orientation = 0; // 0: no tag
    QByteArray icc;
    float resolutionX = 0, resolutionY = 0; // 0: no tags
    int resolutionUnit = RESUNIT_INCH;
};

namespace detail {

struct Memory {
    std::vector<char> bytes;
    std::uint64_t pos = 0;
};

inline tmsize_t Read(thandle_t h, void* data, tmsize_t n)
{
    auto* m = static_cast<Memory*>(h);
    const std::uint64_t left = m->pos < m->bytes.size() ? m->bytes.size() - m->pos : 0;
    const std::uint64_t count = std::min<std::uint64_t>(left, (std::uint64_t)n);
    std::memcpy(data, m->bytes.data() + m->pos, count);
    m->pos += count;
    return (tmsize_t)count;
}

inline tmsize_t Write(thandle_t h, void* data, tmsize_t n)
{
    auto* m = static_cast<Memory*>(h);
    if (m->pos + (std::uint64_t)n > m->bytes.size())
        m->bytes.resize(m->pos + (std::uint64_t)n);
    std::memcpy(m->bytes.data() + m->pos, data, (std::size_t)n);
    m->pos += (std::uint64_t)n;
    return n;
}

inline toff_t Seek(thandle_t h, toff_t off, int whence)
{
    auto* m = static_cast<Memory*>(h);
    m->pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? m->pos + off : m->bytes.size() + off;
    return m->pos;
}

inline int Close(thandle_t) { return 0; }
inline toff_t Size(thandle_t h) { return static_cast<Memory*>(h)->bytes.size(); }
inline int Map(thandle_t, void**, toff_t*) { return 0; }
inline void Unmap(thandle_t, void*, toff_t) { }

} // namespace detail

// A w x h TIFF of `spec` holding `samples` (interleaved by pixel, each of
// spec.bits / 8 bytes in this machine's order); empty when libtiff fails.
inline QByteArray Tiff(int w, int h, const TiffSpec& spec, const void* samples)
{
    detail::Memory memory;
    TIFF* t = TIFFClientOpen("test", spec.bigEndian ? "wb" : "wl", &memory, detail::Read, detail::Write, detail::Seek,
                             detail::Close, detail::Size, detail::Map, detail::Unmap);
    if (!t)
        return {};
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, (std::uint32_t)w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, (std::uint32_t)h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, (std::uint16_t)spec.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, (std::uint16_t)spec.samples);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, (std::uint16_t)spec.sampleFormat);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, (std::uint16_t)spec.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, (std::uint16_t)spec.planar);
    TIFFSetField(t, TIFFTAG_COMPRESSION, (std::uint16_t)spec.compression);
    if (spec.predictor != PREDICTOR_NONE)
        TIFFSetField(t, TIFFTAG_PREDICTOR, (std::uint16_t)spec.predictor);
    if (spec.extraSample >= 0) {
        const std::uint16_t kind = (std::uint16_t)spec.extraSample;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, (std::uint16_t)1, &kind);
    }
    if (spec.orientation)
        TIFFSetField(t, TIFFTAG_ORIENTATION, (std::uint16_t)spec.orientation);
    if (!spec.icc.isEmpty())
        TIFFSetField(t, TIFFTAG_ICCPROFILE, (std::uint32_t)spec.icc.size(), spec.icc.constData());
    if (spec.resolutionX > 0) {
        TIFFSetField(t, TIFFTAG_XRESOLUTION, spec.resolutionX);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, spec.resolutionY);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, (std::uint16_t)spec.resolutionUnit);
    }
    const std::size_t bytes = (std::size_t)spec.bits / 8;
    const bool separate = spec.planar == PLANARCONFIG_SEPARATE;
    const int perPixel = separate ? 1 : spec.samples;
    const auto* in = static_cast<const unsigned char*>(samples);
    // The sample `s` of pixel (x, y) into `out`.
    const auto put = [&](unsigned char* out, int x, int y, int s) {
        std::memcpy(out, in + (((std::size_t)y * w + x) * spec.samples + s) * bytes, bytes);
    };
    bool ok = true;
    if (spec.tileSide) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, (std::uint32_t)spec.tileSide);
        TIFFSetField(t, TIFFTAG_TILELENGTH, (std::uint32_t)spec.tileSide);
        std::vector<unsigned char> tile((std::size_t)spec.tileSide * spec.tileSide * perPixel * bytes);
        for (int s = 0; s < (separate ? spec.samples : 1); ++s)
            for (int y0 = 0; y0 < h; y0 += spec.tileSide)
                for (int x0 = 0; x0 < w; x0 += spec.tileSide) {
                    std::fill(tile.begin(), tile.end(), 0);
                    for (int y = y0; y < std::min(h, y0 + spec.tileSide); ++y)
                        for (int x = x0; x < std::min(w, x0 + spec.tileSide); ++x)
                            for (int k = 0; k < perPixel; ++k)
                                put(&tile[(((std::size_t)(y - y0) * spec.tileSide + (x - x0)) * perPixel + k) * bytes],
                                    x, y, separate ? s : k);
                    ok = ok
                         && TIFFWriteTile(t, tile.data(), (std::uint32_t)x0, (std::uint32_t)y0, 0, (std::uint16_t)s)
                                >= 0;
                }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, (std::uint32_t)spec.rowsPerStrip);
        std::vector<unsigned char> row((std::size_t)w * perPixel * bytes);
        for (int s = 0; s < (separate ? spec.samples : 1); ++s)
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x)
                    for (int k = 0; k < perPixel; ++k)
                        put(&row[((std::size_t)x * perPixel + k) * bytes], x, y, separate ? s : k);
                ok = ok && TIFFWriteScanline(t, row.data(), (std::uint32_t)y, (std::uint16_t)s) >= 0;
            }
    }
    TIFFClose(t);
    return ok ? QByteArray(memory.bytes.data(), (qsizetype)memory.bytes.size()) : QByteArray();
}

// ------------------------------------------------------------------ FITS

struct FitsSpec {
    int bitpix = 16;
    std::vector<long long> axes; // NAXIS1, NAXIS2, ...
    std::optional<double> bzero, bscale; // written when given
    std::optional<long long> blank;
    std::vector<std::string> cards; // written as they are, after the structural ones
};

// One HDU of a FITS file: an image of `spec` holding `stored` (see Fits
// below; a primary without axes is empty), written tile-compressed by
// cfitsio when `compression` names its scheme (RICE_1, GZIP_1, ...) in
// tiles of `tile`, or,
// when `table`, a binary table of one column of `stored` (spec.cards in its
// header too).
struct FitsHdu {
    FitsSpec spec;
    std::vector<double> stored;
    int compression = 0;
    std::vector<long> tile; // the compression's tile sides; none: rows
    bool table = false;
};

namespace detail {

inline void WriteHdu(fitsfile* f, const FitsHdu& hdu, int& status)
{
    const FitsSpec& spec = hdu.spec;
    if (hdu.table) {
        char type[] = "VALUE", form[] = "1D";
        char* types[] = {type};
        char* forms[] = {form};
        fits_create_tbl(f, BINARY_TBL, (LONGLONG)hdu.stored.size(), 1, types, forms, nullptr, "TABLE", &status);
        for (const std::string& card : spec.cards)
            fits_write_record(f, card.c_str(), &status);
        std::vector<double> values = hdu.stored;
        fits_write_col(f, TDOUBLE, 1, 1, 1, (LONGLONG)values.size(), values.data(), &status);
        return;
    }
    if (hdu.compression) {
        fits_set_compression_type(f, hdu.compression, &status);
        std::vector<long> tile = hdu.tile;
        if (!tile.empty())
            fits_set_tile_dim(f, (int)tile.size(), tile.data(), &status);
    }
    std::vector<long long> axes = spec.axes;
    fits_create_imgll(f, spec.bitpix, (int)axes.size(), axes.data(), &status);
    if (spec.bscale) {
        double v = *spec.bscale;
        fits_write_key(f, TDOUBLE, "BSCALE", &v, nullptr, &status);
    }
    if (spec.bzero) {
        double v = *spec.bzero;
        fits_write_key(f, TDOUBLE, "BZERO", &v, nullptr, &status);
    }
    if (spec.blank) {
        long long v = *spec.blank;
        fits_write_key(f, TLONGLONG, "BLANK", &v, nullptr, &status);
    }
    for (const std::string& card : spec.cards)
        fits_write_record(f, card.c_str(), &status);
    long long count = 1;
    for (long long a : axes)
        count *= a;
    // An empty primary (cfitsio crashes setting its scaling).
    if (axes.empty())
        return;
    // The values go in as stored, not scaled once more.
    fits_set_bscale(f, 1.0, 0.0, &status);
    std::vector<long long> first(axes.size(), 1);
    const auto write = [&](int type, auto values) {
        fits_write_pixll(f, type, first.data(), count, values.data(), &status);
    };
    if (spec.bitpix == -32)
        write(TFLOAT, std::vector<float>(hdu.stored.begin(), hdu.stored.end()));
    // cfitsio compresses only values of the image's own type.
    else if (hdu.compression && spec.bitpix == 8)
        write(TBYTE, std::vector<unsigned char>(hdu.stored.begin(), hdu.stored.end()));
    else if (hdu.compression && spec.bitpix == 16)
        write(TSHORT, std::vector<short>(hdu.stored.begin(), hdu.stored.end()));
    else if (hdu.compression && spec.bitpix == 32)
        write(TINT, std::vector<int>(hdu.stored.begin(), hdu.stored.end()));
    else
        write(TDOUBLE, hdu.stored);
    if (hdu.compression)
        fits_set_compression_type(f, NOCOMPRESS, &status);
}

} // namespace detail

// A FITS file of `hdus`, the first the primary. Empty when cfitsio fails.
inline QByteArray Fits(const std::vector<FitsHdu>& hdus)
{
    std::size_t size = 2880;
    void* memory = std::malloc(size);
    fitsfile* f = nullptr;
    int status = 0;
    fits_create_memfile(&f, &memory, &size, 2880, std::realloc, &status);
    for (const FitsHdu& hdu : hdus)
        detail::WriteHdu(f, hdu, status);
    long long headerStart = 0, dataStart = 0, dataEnd = 0;
    fits_flush_file(f, &status);
    fits_get_hduaddrll(f, &headerStart, &dataStart, &dataEnd, &status);
    fits_close_file(f, &status);
    QByteArray bytes;
    if (status == 0)
        bytes = QByteArray(static_cast<const char*>(memory), (qsizetype)std::min<long long>(dataEnd, (long long)size));
    std::free(memory);
    return bytes;
}

// A FITS file of `spec` whose pixels hold `stored`, the values as stored
// (before BZERO and BSCALE), in the file's order: row 1 first, each row
// from the left, plane after plane. Empty when cfitsio fails.
inline QByteArray Fits(const FitsSpec& spec, const std::vector<double>& stored)
{
    return Fits({FitsHdu{spec, stored, 0, {}, false}});
}

// A card of 80 characters: `text` padded with spaces.
inline std::string Card(const std::string& text) { return (text + std::string(80, ' ')).substr(0, 80); }

// A FITS file written out by hand, for headers cfitsio would not write:
// `cards` (END is not added), blanks to the end of the block, then `data`
// and, when `padded`, zeros to the end of its block.
inline QByteArray FitsByHand(const std::vector<std::string>& cards, const QByteArray& data, bool padded = true)
{
    QByteArray bytes;
    for (const std::string& card : cards)
        bytes += QByteArray::fromStdString(Card(card));
    bytes += QByteArray((2880 - bytes.size() % 2880) % 2880, ' ');
    bytes += data;
    if (padded)
        bytes += QByteArray((2880 - bytes.size() % 2880) % 2880, '\0');
    return bytes;
}

// `values` as big-endian 32-bit floating-point numbers.
inline QByteArray BigEndianFloats(const std::vector<float>& values)
{
    QByteArray bytes;
    for (float f : values) {
        std::uint32_t v;
        std::memcpy(&v, &f, sizeof v);
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.append((char)(v >> shift));
    }
    return bytes;
}

// `values` as big-endian 16-bit integers.
inline QByteArray BigEndian16(const std::vector<int>& values)
{
    QByteArray bytes;
    for (int v : values)
        bytes.append((char)(v >> 8)).append((char)v);
    return bytes;
}

} // namespace DeepFiles
