#pragma once

// Files and folders as the command meets them.

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/types.h>

namespace SpectrelBand {

// A file as the file system knows it, whatever the path that names it.
struct Identity {
    dev_t device;
    ino_t inode;
    auto operator<=>(const Identity&) const = default;
};

// The identity of what `path` names now, links followed; none when it
// cannot be examined.
std::optional<Identity> IdentityOf(const QString& path);

// `path` as messages show it.
QString Shown(const QString& path);

// Whether the name `bytes` comes back from Qt's text as the same bytes (it
// is valid UTF-8 without a NUL); one that does not would name another file.
bool NameSurvivesText(const QByteArray& bytes);

// `bytes` with every byte outside printable ASCII as \xHH, for a message
// about a name that is not valid UTF-8.
QByteArray EscapedBytes(const QByteArray& bytes);

// Makes the folder `path` and those above it that are missing. Throws
// QelException with the reason (a file in the way, the system's own).
void MakeFolder(const QString& path);

} // namespace SpectrelBand
