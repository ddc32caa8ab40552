#pragma once

// The built batch command, run as a child process by the tests.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

inline QString Command() { return QStringLiteral(SPECTREL_BIN_DIR "/spectrel-band"); }

// How a run ended: its exit code (-1 when it did not exit normally) and what
// it wrote on standard error.
struct Result {
    int exitCode = -1;
    QString error;
};

// Runs `program` (the batch command unless told) with `arguments` and `input`
// on its standard input, which is then closed.
inline Result RunBand(const QStringList& arguments, const QByteArray& input = {}, const QString& program = Command())
{
    QProcess p;
    p.start(program, arguments);
    EXPECT_TRUE(p.waitForStarted());
    p.write(input);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(120000));
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardError())};
}
