/*
 * Keeps a small JSON file for each output and makes the SHA-256 digests that go into it. Reading
 * is lenient: a file that cannot be opened, is too long or lacks the format mark counts as no
 * record, while digesting and writing throw. Nothing here compares a record with the files; that
 * is left to the caller.
 */
#include "OutputRecord.h"

#include "common/QelException.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace SpectrelBand {

namespace {

constexpr const char* kRecordFolder = ".spectrel-band";
constexpr const char* kFormat = "spectrel-band-output";
constexpr qint64 kLargestRecord = 4096; // a record is some 300 bytes

[[noreturn]] void Fail(const QString& what, const QString& path, const QString& reason)
{
    throw Qel::Common::QelException(
        QStringLiteral("Cannot %1 \"%2\": %3").arg(what, QDir::toNativeSeparators(path), reason).toStdString());
}

} // namespace

QByteArray FileDigest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        Fail(QStringLiteral("read"), path, file.errorString() + QLatin1Char('.'));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads the open file to its end in blocks, so a large image is never held whole; false means
    // that a read failed.
    if (!hash.addData(&file))
        Fail(QStringLiteral("read"), path, file.errorString() + QLatin1Char('.'));
    return hash.result().toHex();
}

QString RecordPathOf(const QString& output)
{
    const QFileInfo info(output);
    // For "out/a.png" this gives "out/.spectrel-band/a.png". The extension stays, so "a.png" and
    // "a.tif" have separate records.
    return info.dir().filePath(QString::fromLatin1(kRecordFolder) + QLatin1Char('/') + info.fileName());
}

std::optional<OutputRecord> ReadOutputRecord(const QString& output)
{
    QFile file(RecordPathOf(output));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // One byte more than allowed is asked for: a file of 4096 bytes passes, a longer one yields
    // 4097 and is refused without being read whole.
    const QByteArray bytes = file.read(kLargestRecord + 1);
    if (bytes.size() > kLargestRecord)
        return std::nullopt;
    // Malformed JSON gives an empty object, which then fails the format test.
    const QJsonObject o = QJsonDocument::fromJson(bytes).object();
    if (o.value("format").toString() != QLatin1String(kFormat))
        return std::nullopt;
    // A missing field or one that is not a string comes out empty, not as a refusal.
    return OutputRecord{.input = o.value("input").toString().toLatin1(),
                        .recipe = o.value("recipe").toString().toLatin1(),
                        .version = o.value("version").toString(),
                        .output = o.value("output").toString().toLatin1()};
}

void WriteOutputRecord(const QString& output, const OutputRecord& record)
{
    const QString path = RecordPathOf(output);
    const QString folder = QFileInfo(path).path();
    // Looked at again after a failed mkdir, since another process may have made the folder in
    // between.
    if (!QFileInfo(folder).isDir() && !QDir().mkdir(folder) && !QFileInfo(folder).isDir())
        Fail(QStringLiteral("make the folder"), folder, QStringLiteral("it is needed for the outputs' records."));
    const QJsonObject o{{"format", kFormat},
                        {"input", QString::fromLatin1(record.input)},
                        {"recipe", QString::fromLatin1(record.recipe)},
                        {"version", record.version},
                        {"output", QString::fromLatin1(record.output)}};
    // The bytes go to a temporary file that commit renames into place, so a failure before that
    // leaves the earlier record whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        Fail(QStringLiteral("write"), path, file.errorString() + QLatin1Char('.'));
    const QByteArray bytes = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    if (file.write(bytes) != bytes.size() || !file.commit())
        Fail(QStringLiteral("write"), path, file.errorString() + QLatin1Char('.'));
}

} // namespace SpectrelBand
