#pragma once

// Files the tests write and read back.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

// Writes `bytes` as the whole file at `path`; a failure to open or to write
// all of it fails the test.
inline void WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << qPrintable(path);
    ASSERT_EQ(file.write(bytes), bytes.size()) << qPrintable(path);
}

// Saves `image` at `path` in `format` (by the path's extension when null),
// failing the test when Qt cannot; returns the path.
inline QString WriteImage(const QImage& image, const QString& path, const char* format = nullptr)
{
    EXPECT_TRUE(image.save(path, format)) << qPrintable(path);
    return path;
}

// The file's bytes, or none when it cannot be read.
inline QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every entry of `folder` (hidden and special files too, never . and ..), by name.
inline QStringList Entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// A batch's outputs in `folder`: its entries but the hidden folder that holds
// their records.
inline QStringList Outputs(const QString& folder)
{
    QStringList outputs = Entries(folder);
    outputs.removeAll(QStringLiteral(".spectrel-band"));
    return outputs;
}

// A link to a character device. As root the device is a node of the test's
// own (like /dev/null), so that a save that wrongly replaces it harms
// nothing; others cannot replace /dev/null, so they link to that.
inline void LinkToADevice(const QString& path)
{
    const QString node = path + ".device";
    const QString target =
        mknod(QFile::encodeName(node).constData(), S_IFCHR | 0666, makedev(1, 3)) == 0 ? node : "/dev/null";
    ASSERT_TRUE(QFile::link(target, path));
}
