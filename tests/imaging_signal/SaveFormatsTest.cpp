/*
 * Checks that the table of save formats, the save dialog's filters, the suffix lists and the
 * lookups by name agree with each other. EverySuffix turns the table into one test case per
 * suffix, so a new entry is covered without a change here, while the exact texts shown to users
 * are spelled out and must be updated with the table.
 */
#include "imaging_signal/SaveFormats.h"
#include "imaging_signal/Variety.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

namespace Variety = Qel::Image::Variety;

struct SuffixCase {
    const Variety::SaveFormat* format;
    QString suffix;
};

void PrintTo(const SuffixCase& c, std::ostream* os) { *os << c.suffix.toStdString(); }

// Each case points into the table itself, so the lookup below can be compared by address. Empty
// suffixes are skipped as unused places.
std::vector<SuffixCase> EverySuffix()
{
    std::vector<SuffixCase> cases;
    for (const Variety::SaveFormat& format : Variety::kSaveFormats)
        for (std::string_view suffix : format.suffixes)
            if (!suffix.empty())
                cases.push_back({&format, QString::fromLatin1(suffix)});
    return cases;
}

class SaveSuffix : public testing::TestWithParam<SuffixCase> { };

// Each suffix names its format in any case, is offered by the save dialog
// under that format's name, and is listed where the messages name them all.
TEST_P(SaveSuffix, NamesItsFormatEverywhere)
{
    const SuffixCase& c = GetParam();
    const QByteArray writer = c.format->WriterName();
    EXPECT_EQ(Variety::SaveFormatFor("out." + c.suffix), writer);
    EXPECT_EQ(Variety::SaveFormatFor("OUT." + c.suffix.toUpper()), writer);
    EXPECT_EQ(Variety::SaveFormatOfSuffix(c.suffix), c.format);

    const QString label = QString::fromLatin1(c.format->label);
    QString offered;
    for (const QString& filter : Variety::SaveDialogFilters().split(";;"))
        if (filter.startsWith(label + " ("))
            offered = filter;
    // The pattern must be followed by a space or a bracket; otherwise *.tif would be found inside
    // *.tiff.
    const QString pattern = "*." + c.suffix;
    EXPECT_TRUE(offered.contains(pattern + " ") || offered.contains(pattern + ")")) << offered.toStdString();
    EXPECT_TRUE(Variety::SaveSuffixes().contains(c.suffix));
}

INSTANTIATE_TEST_SUITE_P(Table, SaveSuffix, testing::ValuesIn(EverySuffix()),
                         [](const auto& info) { return info.param.suffix.toStdString(); });

TEST(SaveFormatTexts, AreTheOnesShownToUsers)
{
    EXPECT_EQ(Variety::SaveDialogFilters(),
              "PNG (*.png);;JPEG (*.jpg *.jpeg);;BMP (*.bmp);;TIFF (*.tif *.tiff);;FITS (*.fits *.fit *.fts)");
    EXPECT_EQ(Variety::ListInWords(Variety::SaveSuffixes(), "or"), "png, jpg, jpeg, bmp, tif, tiff, fits, fit or fts");
    EXPECT_EQ(Variety::ListInWords(Variety::OwnSaveSuffixes(), "and"), "png, jpg, bmp, tif and fits");
    EXPECT_EQ(Variety::ListInWords({"png"}, "or"), "png");
    EXPECT_EQ(Variety::ListInWords({}, "or"), "");
}

TEST(SaveFormatOfSuffix, IsNoneForOtherSuffixes)
{
    // Near misses: nothing, a cut suffix, one with its dot, a longer one and a double one must all
    // find no format.
    for (const char* suffix : {"", "gif", "jp", "png.txt", ".png", "tiffs"})
        EXPECT_EQ(Variety::SaveFormatOfSuffix(suffix), nullptr) << suffix;
}

} // namespace
