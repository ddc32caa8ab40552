/*
 * Asks the system about paths through stat and mkdir, and prepares names for messages. Paths are
 * Qt text, turned into the system's bytes by QFile::encodeName just before each call, which is why
 * a name must survive that conversion.
 */
#include "Paths.h"

#include "common/QelException.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace SpectrelBand {

std::optional<Identity> IdentityOf(const QString& path)
{
    struct stat st { };
    if (stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

QString Shown(const QString& path) { return QDir::toNativeSeparators(path); }

bool NameSurvivesText(const QByteArray& bytes)
{
    // An invalid byte such as 0xff decodes to a replacement character and encodes back
    // differently. NUL is tested apart, because a system call would end the name there.
    return !bytes.contains('\0') && QFile::encodeName(QFile::decodeName(bytes)) == bytes;
}

QByteArray EscapedBytes(const QByteArray& bytes)
{
    QByteArray shown;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f)
            shown += c;
        else
            shown += "\\x" + QByteArray::number(b, 16).rightJustified(2, '0');
    }
    return shown;
}

void MakeFolder(const QString& path)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString made;
    // For "/a/b/c" this tries "/a", "/a/b" and "/a/b/c" in turn, so each parent exists before its
    // child is made.
    for (const QString& part : absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        made += QLatin1Char('/') + part;
        const QByteArray name = QFile::encodeName(made);
        struct stat st { };
        if (stat(name.constData(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                continue;
            throw Qel::Common::QelException(QStringLiteral("Cannot make the folder \"%1\": \"%2\" is a file.")
                                                .arg(Shown(path), Shown(made))
                                                .toStdString());
        }
        // EEXIST is let through: another process may have made the folder since the stat.
        if (mkdir(name.constData(), 0777) != 0 && errno != EEXIST)
            throw Qel::Common::QelException(QStringLiteral("Cannot make the folder \"%1\": %2.")
                                                .arg(Shown(path), QString::fromLocal8Bit(std::strerror(errno)))
                                                .toStdString());
    }
}

} // namespace SpectrelBand
