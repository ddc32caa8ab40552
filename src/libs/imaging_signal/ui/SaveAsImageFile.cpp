/*
 * Takes a save from the file question to the written file: ask, complete the name, write, report.
 * A cancelled question returns false without a report.
 */
#include "SaveAsImageFile.h"

#include "common/QelException.h"
#include "imaging_signal/SaveFormats.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace Qel::Image::Variety {

bool SaveAsImageFile(QWidget* parent, const AskSaveFileName& ask, const ReportError& report, const WriteAt& write,
                     const RunWrite& run)
{
    QString filter;
    QString path = ask(parent, SaveDialogFilters(), &filter);
    if (path.isEmpty())
        return false;
    // The suffix is what follows the last dot, so "scan.v2" is kept as it is.
    if (QFileInfo(path).suffix().isEmpty()) {
        // "JPEG (*.jpg *.jpeg)" gives "jpg"; PNG when no filter was reported.
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("\\*\\.(\\w+)")).match(filter);
        path += "." + (m.hasMatch() ? m.captured(1) : QString::fromLatin1(kSaveFormats.front().Suffix()));
    }
    try {
        // An exception from write passes through run and reaches the catch below.
        const auto written = [&] { write(path); };
        if (run)
            run(written);
        else
            written();
        return true;
    } catch (const Qel::Common::QelException& e) {
        report(parent, QString::fromStdString(e.Message()));
        return false;
    }
}

} // namespace Qel::Image::Variety
