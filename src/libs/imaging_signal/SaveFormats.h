#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <string_view>

namespace Qel::Image::Variety {

// PNG "quality" handed to QImageWriter: -1 is Qt's default, for which Qt's
// PNG handler leaves libpng at its own default, zlib level 6
// (Z_DEFAULT_COMPRESSION). Any other value q in 0..100 would become zlib
// level (100 - q) * 9 / 91. A benchmark comparing output sizes or times
// must compress at zlib level 6 too.
inline constexpr int kPngQuality = -1;
// JPEG quality handed to QImageWriter (0..100).
inline constexpr int kJpegQuality = 95;

// A format images are saved in.
struct SaveFormat {
    std::string_view writer; // QImageWriter's name of the format
    std::string_view label; // its name in the save dialog
    std::array<std::string_view, 3> suffixes; // lower case, the format's own first; the others may be empty
    int quality; // handed to QImageWriter

    // The format's own suffix, the one added to a name that has none.
    constexpr std::string_view Suffix() const { return suffixes[0]; }
    QByteArray WriterName() const { return QByteArray(writer.data(), (qsizetype)writer.size()); }
};

// Every format a save may write, in the order they are offered (PNG first).
// FITS is written by the program itself, not by QImageWriter.
inline constexpr std::array<SaveFormat, 5> kSaveFormats{{
    {"png", "PNG", {"png", "", ""}, kPngQuality},
    {"jpeg", "JPEG", {"jpg", "jpeg", ""}, kJpegQuality},
    {"bmp", "BMP", {"bmp", "", ""}, -1},
    {"tiff", "TIFF", {"tif", "tiff", ""}, -1},
    {"fits", "FITS", {"fits", "fit", "fts"}, -1},
}};

// The format whose suffixes hold `suffix` (any case); null when none does.
const SaveFormat* SaveFormatOfSuffix(const QString& suffix);

// Every suffix of every format, in table order: png, jpg, jpeg, bmp, tif, tiff, fits, fit, fts.
QStringList SaveSuffixes();
// Each format's own suffix, in table order: png, jpg, bmp, tif, fits.
QStringList OwnSaveSuffixes();

// `items` as a list in words: "a, b, c or d" with `last` "or"; the one item
// alone, empty for none.
QString ListInWords(const QStringList& items, const QString& last);

// The save dialog's filters in Qt's form, one a format: "PNG (*.png);;JPEG (*.jpg *.jpeg);;...".
QString SaveDialogFilters();

} // namespace Qel::Image::Variety
