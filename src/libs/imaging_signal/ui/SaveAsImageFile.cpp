#include "SaveAsImageFile.h"

#include "common/QelException.h"
#include "imaging_signal/Variety.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace Qel::Image::Variety {

bool SaveAsImageFile(const QImage& image, QWidget* parent, const AskSaveFileName& ask, const ReportError& report,
                     const FileDescription& description, const RunWrite& run)
{
    QString filter;
    QString path = ask(parent, SaveDialogFilters(), &filter);
    if (path.isEmpty())
        return false;
    if (QFileInfo(path).suffix().isEmpty()) {
        // "JPEG (*.jpg *.jpeg)" gives "jpg"; PNG when no filter was reported.
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("\\*\\.(\\w+)")).match(filter);
        path += "." + (m.hasMatch() ? m.captured(1) : QString::fromLatin1(kSaveFormats.front().Suffix()));
    }
    try {
        const auto write = [&] { SaveImageFile(image, path, description); };
        if (run)
            run(write);
        else
            write();
        return true;
    } catch (const Qel::Common::QelException& e) {
        report(parent, QString::fromStdString(e.Message()));
        return false;
    }
}

} // namespace Qel::Image::Variety
