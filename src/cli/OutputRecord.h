#pragma once

// What proves that a batch's output was made from its input with the run's
// settings: a small record beside each output, in the hidden folder
// ".spectrel-band" of the output's folder, under the output's name. It holds
// digests and the program's version only, never a path.

#include <QByteArray>
#include <QString>

#include <optional>

namespace SpectrelBand {

struct OutputRecord {
    QByteArray input; // SHA-256 of the input file, in hex
    QByteArray recipe; // the recipe's digest
    QString version; // of the program that made the output
    QByteArray output; // SHA-256 of the output file as written, in hex

    bool operator==(const OutputRecord&) const = default;
};

// SHA-256 of the file's bytes, in hex. Throws QelException naming the file
// when it cannot be read.
QByteArray FileDigest(const QString& path);

// Where the record of `output` lies.
QString RecordPathOf(const QString& output);

// The record of `output`; none when there is none or it cannot be read as one.
std::optional<OutputRecord> ReadOutputRecord(const QString& output);

// Writes the record of `output`, replacing an earlier one whole. Throws
// QelException when it cannot.
void WriteOutputRecord(const QString& output, const OutputRecord& record);

} // namespace SpectrelBand
