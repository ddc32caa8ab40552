/*
 * Builds the exceptions that tell why an image file could not be read, and checks the memory a
 * read would take. The read failures all pass through Failure to FileFailure, which alone puts the
 * text together, so their wording and line breaks are settled in one place. The builders return
 * the exception for the caller to throw; only CheckMemory throws by itself.
 */
#include "ReadFailures.h"

#include "Variety.h"
#include "common/AvailableMemory.h"

#include <QDir>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace Qel::Image::Variety {

Qel::Common::QelException FileFailure(const char* verb, const QString& path, const QString& reason)
{
    // One arg call fills all three places in a single pass, so a "%1" inside a path or reason
    // stays as it is.
    QString message =
        QStringLiteral("Cannot %1 \"%2\": %3").arg(QLatin1String(verb), QDir::toNativeSeparators(path), reason);
    // Done on the finished message, so line breaks in the path go too; "\r\n" becomes two spaces.
    message.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    return Qel::Common::QelException(message.toStdString());
}

} // namespace Qel::Image::Variety

namespace Qel::Image::Variety::Reading {

using Qel::Common::QelException;

QelException Failure(const QString& name, const QString& reason) { return FileFailure("read", name, reason); }

QelException MemoryFailure(const QString& name)
{
    return Failure(name, QStringLiteral("there is not enough memory to read the image."));
}

QelException DamageFailure(const QString& name, const QString& detail)
{
    return Failure(name, QStringLiteral("the image data is damaged or incomplete (%1).").arg(detail));
}

QelException RefusalFailure(const QString& name, const Guards::Refusal& refusal)
{
    if (refusal.kind == Guards::Refusal::Kind::damaged)
        return DamageFailure(name, refusal.reason);
    return Failure(name, QStringLiteral("the image is not supported: %1.").arg(refusal.reason));
}

QelException TooLargeFailure(const QString& name, qint64 w, qint64 h)
{
    return Failure(name, QStringLiteral("the image is too large to be read (%1 x %2 pixels).").arg(w).arg(h));
}

namespace {

QString Readable(double bytes)
{
    // Converting a double beyond the integer's range is undefined, so 1e20 bytes are shown as
    // 1.8e19.
    const double most = 1.8e19; // below 2^64
    return QString::fromStdString(Qel::Common::ReadableSize((std::uint64_t)std::min(bytes, most)));
}

} // namespace

void CheckMemory(const QString& name, qint64 w, qint64 h, double limited, double needed)
{
    if (limited > (double)kReadAllocationLimitMB * 1024 * 1024)
        throw TooLargeFailure(name, w, h);
    const std::optional<std::uint64_t> available = Qel::Common::AvailableMemory();
    // When the available memory is unknown, this check is skipped; a need exactly equal to it
    // passes.
    if (available && needed > (double)*available)
        throw Failure(name, QStringLiteral("there is not enough memory to read the image (%1 x %2 pixels): it needs "
                                           "%3 and %4 is available.")
                                .arg(w)
                                .arg(h)
                                .arg(Readable(needed), Readable((double)*available)));
}

} // namespace Qel::Image::Variety::Reading
