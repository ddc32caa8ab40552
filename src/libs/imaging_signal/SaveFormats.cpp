/*
 * Derives from the constant table kSaveFormats the entry that owns a suffix, the suffix lists and
 * the save dialog's filters. Nothing is cached: each call walks the table anew, so results keep
 * its order and an added entry appears in all of them.
 */
#include "SaveFormats.h"

namespace Qel::Image::Variety {

namespace {

QString Text(std::string_view s) { return QString::fromLatin1(s.data(), (qsizetype)s.size()); }

// Drops the empty places of the fixed array, which would otherwise match an empty suffix in
// SaveFormatOfSuffix and put a bare "*." in the filters.
QStringList SuffixesOf(const SaveFormat& format)
{
    QStringList suffixes;
    for (std::string_view s : format.suffixes)
        if (!s.empty())
            suffixes << Text(s);
    return suffixes;
}

} // namespace

const SaveFormat* SaveFormatOfSuffix(const QString& suffix)
{
    for (const SaveFormat& format : kSaveFormats)
        if (SuffixesOf(format).contains(suffix.toLower()))
            return &format;
    return nullptr;
}

QStringList SaveSuffixes()
{
    QStringList all;
    for (const SaveFormat& format : kSaveFormats)
        all << SuffixesOf(format);
    return all;
}

QStringList OwnSaveSuffixes()
{
    QStringList own;
    for (const SaveFormat& format : kSaveFormats)
        own << Text(format.Suffix());
    return own;
}

QString ListInWords(const QStringList& items, const QString& last)
{
    if (items.size() < 2)
        return items.join(QString());
    return items.first(items.size() - 1).join(QStringLiteral(", ")) + QLatin1Char(' ') + last + QLatin1Char(' ')
           + items.last();
}

QString SaveDialogFilters()
{
    QStringList filters;
    for (const SaveFormat& format : kSaveFormats) {
        // join() puts " *." only between suffixes, so the first gets its "*." here.
        const QString patterns = QStringLiteral("*.") + SuffixesOf(format).join(QStringLiteral(" *."));
        filters << Text(format.label) + QStringLiteral(" (") + patterns + QLatin1Char(')');
    }
    return filters.join(QStringLiteral(";;"));
}

} // namespace Qel::Image::Variety
