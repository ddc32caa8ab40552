#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <gtest/gtest.h>

// The file Qt writes for `image` in `format` ("PNG", "bmp", ...), in memory.
inline QByteArray Encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format));
    return bytes;
}
