// Writes the fuzzer's seed corpus into the folder given: small valid images
// of every format Qt writes, in the pixel layouts the loader converts from,
// and a GIF and a TGA, which Qt reads but cannot write. The loader reads
// only JPEG, PNG, GIF, TIFF and BMP; the others reach its refusal.

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QCoreApplication>
#include <QImage>
#include <QImageWriter>

#include <cstdio>

namespace {

// 12 x 8, eight colours, LZW codes of 4 bits (the one the bad-file tests use).
const unsigned char kGif[] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x0c, 0x00, 0x08, 0x00, 0xf2, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x00,
    0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x00, 0xff, 0xff, 0xff, 0x80, 0x40, 0x20, 0x20, 0x40,
    0x80, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x08, 0x00, 0x00, 0x03, 0x3b, 0x08, 0x63, 0x41, 0x78, 0x52,
    0x30, 0x68, 0x51, 0x51, 0x68, 0x62, 0x37, 0x78, 0x40, 0x20, 0x78, 0x31, 0x20, 0x48, 0x31, 0x25, 0x48, 0x27,
    0x05, 0x38, 0x16, 0x74, 0x28, 0x05, 0x04, 0x48, 0x15, 0x65, 0x28, 0x76, 0x73, 0x18, 0x06, 0x72, 0x18, 0x03,
    0x42, 0x18, 0x63, 0x41, 0x78, 0x52, 0x30, 0x68, 0x41, 0x37, 0x78, 0x43, 0x40, 0x58, 0x51, 0x26, 0x68, 0x09,
    0x00, 0x3b};

QImage Picture(int w, int h, QImage::Format format)
{
    QImage image(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgba(x * 255 / w, y * 255 / h, (x * y * 7) & 255, x % 3 ? 255 : 96));
    return image.convertToFormat(format);
}

bool Write(const QString& folder, const QString& name, const QByteArray& bytes)
{
    QFile file(QDir(folder).filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "make_seeds: cannot write %s\n", qPrintable(file.fileName()));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);

    struct Layout {
        const char* name;
        QImage::Format format;
    } layouts[] = {
        {"rgb", QImage::Format_RGB32},   {"argb", QImage::Format_ARGB32}, {"grey", QImage::Format_Grayscale8},
        {"grey16", QImage::Format_Grayscale16}, {"indexed", QImage::Format_Indexed8}, {"mono", QImage::Format_Mono},
        {"rgb16", QImage::Format_RGB16}, {"rgb64", QImage::Format_RGBA64},
    };
    int written = 0;
    for (const QByteArray& format : QImageWriter::supportedImageFormats()) {
        for (const Layout& layout : layouts) {
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            QImageWriter writer(&buffer, format);
            if (format == "jpeg" || format == "jpg")
                writer.setQuality(50);
            if (!writer.write(Picture(9, 7, layout.format)) || bytes.size() > 4096)
                continue;
            written += Write(folder, QString("%1-%2.%3").arg(layout.name, QString(format), QString(format)), bytes);
        }
    }
    // A progressive JPEG and a compressed TIFF follow other paths in their readers.
    {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setProgressiveScanWrite(true);
        if (writer.write(Picture(20, 12, QImage::Format_RGB32)))
            written += Write(folder, "progressive.jpeg", bytes);
    }
    {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "tiff");
        writer.setCompression(1);
        if (writer.write(Picture(20, 12, QImage::Format_ARGB32)))
            written += Write(folder, "lzw.tiff", bytes);
    }
    // Qt reads TGA, uncompressed and with the version 2 footer only, but
    // does not write it: 4 x 3, 24 bits. An identification byte, since a
    // file that begins 0 0 2 0 is taken for a cursor.
    {
        QByteArray tga("\x01\0\x02\0\0\0\0\0\0\0\0\0\x04\0\x03\0\x18\0S", 19);
        for (int i = 0; i < 12; ++i)
            tga += QByteArray(1, (char)(i * 20)) + QByteArray(1, (char)(255 - i * 20)) + QByteArray(1, (char)(i * 7));
        tga += QByteArray(8, '\0') + QByteArray("TRUEVISION-XFILE.", 18);
        written += Write(folder, "small.tga", tga);
    }
    written += Write(folder, "colours.gif", QByteArray(reinterpret_cast<const char*>(kGif), sizeof kGif));
    std::printf("%d seed files in %s\n", written, qPrintable(folder));
    return written > 0 ? 0 : 1;
}
