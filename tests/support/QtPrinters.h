#pragma once

// Readable GoogleTest failure messages for the Qt values the tests compare.

#include <QImage>
#include <QKeySequence>
#include <QRect>
#include <QSize>
#include <QString>
#include <QUrl>

#include <ostream>
#include <string>

// A string in quotes.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
// "W x H".
inline void PrintTo(const QSize& s, std::ostream* os) { *os << s.width() << " x " << s.height(); }
// "X, Y W x H".
inline void PrintTo(const QRect& r, std::ostream* os)
{
    *os << r.x() << ", " << r.y() << " " << r.width() << " x " << r.height();
}
// The address as text.
inline void PrintTo(const QUrl& u, std::ostream* os) { *os << u.toString().toStdString(); }
// The key sequence as text, in quotes.
inline void PrintTo(const QKeySequence& k, std::ostream* os) { *os << '"' << k.toString().toStdString() << '"'; }
// Its size and pixel format, not its pixels.
inline void PrintTo(const QImage& i, std::ostream* os)
{
    *os << i.width() << " x " << i.height() << " image of format " << i.format();
}

// The name of one of the five handled formats, for test names; "Format<N>"
// for another.
inline std::string FormatName(QImage::Format format)
{
    switch (format) {
    case QImage::Format_Indexed8: return "Indexed8";
    case QImage::Format_BGR888: return "BGR888";
    case QImage::Format_RGB32: return "RGB32";
    case QImage::Format_ARGB32: return "ARGB32";
    case QImage::Format_ARGB32_Premultiplied: return "ARGB32Premultiplied";
    default: return "Format" + std::to_string((int)format);
    }
}
