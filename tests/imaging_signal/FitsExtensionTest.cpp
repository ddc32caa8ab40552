// FITS files whose image lies in an extension after an empty primary, as
// telescopes write them: what is refused, with one line, and the cards the
// image keeps. Reading their samples is in DeepReadTest's table.

#include "common/QelException.h"
#include "imaging_signal/DeepImage.h"
#include "imaging_signal/Variety.h"

#include <gtest/gtest.h>

#include "DeepFiles.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using DeepFiles::Card;
using DeepFiles::FitsHdu;
using DeepFiles::FitsSpec;
namespace Variety = Qel::Image::Variety;

FitsHdu EmptyPrimary(std::vector<std::string> cards = {})
{
    FitsSpec spec;
    spec.bitpix = 8;
    spec.cards = std::move(cards);
    return {spec, {}, 0, {}, false};
}

FitsHdu Table() { return {{}, {1, 2, 3}, 0, {}, true}; }

// A w x h (x planes) 16-bit image holding a ramp, stored unsigned.
FitsHdu Image(int w, int h, int planes = 1, int compression = 0, std::vector<std::string> cards = {})
{
    FitsSpec spec;
    spec.bitpix = 16;
    spec.axes = {w, h};
    if (planes != 1)
        spec.axes.push_back(planes);
    spec.bzero = 32768.0;
    spec.cards = std::move(cards);
    std::vector<double> stored((std::size_t)w * h * planes);
    for (std::size_t i = 0; i < stored.size(); ++i)
        stored[i] = (double)(i * 97 % 65536) - 32768.0;
    return {spec, stored, compression, {}, false};
}

QByteArray File(std::vector<FitsHdu> hdus)
{
    const QByteArray bytes = DeepFiles::Fits(hdus);
    EXPECT_FALSE(bytes.isEmpty()) << "cfitsio wrote no file";
    return bytes;
}

// An empty primary, then an extension header that cfitsio cannot open.
QByteArray ExtensionOfAxes(int axes)
{
    std::vector<std::string> header = {"XTENSION= 'IMAGE   '", "BITPIX  =                    8",
                                       "NAXIS   = " + std::string(20 - std::to_string(axes).size(), ' ')
                                           + std::to_string(axes)};
    for (int a = 1; a <= axes; ++a) {
        std::string keyword = "NAXIS" + std::to_string(a);
        keyword.resize(8, ' ');
        header.push_back(keyword + "=                    1");
    }
    header.insert(header.end(), {"PCOUNT  =                    0", "GCOUNT  =                    1", "END"});
    return DeepFiles::FitsByHand({"SIMPLE  =                    T", "BITPIX  =                    8",
                                  "NAXIS   =                    0", "EXTEND  =                    T", "END"},
                                 {})
           + DeepFiles::FitsByHand(header, QByteArray(1, '\1'));
}

// ---------------------------------------------------------------- refused

struct RefusedCase {
    const char* name;
    std::function<QByteArray()> file;
    const char* reason;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedExtensions : public testing::TestWithParam<RefusedCase> { };

TEST_P(RefusedExtensions, WithOneLineNamingWhy)
{
    const QByteArray file = GetParam().file();
    ASSERT_FALSE(file.isEmpty());
    std::shared_ptr<Qel::Image::DeepImage> deep;
    try {
        Variety::LoadImageData(file, QStringLiteral("sky.fits"), nullptr, &deep);
        ADD_FAILURE() << "it was read";
    } catch (const Qel::Common::QelException& e) {
        const std::string message = e.Message();
        EXPECT_NE(message.find(GetParam().reason), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    EXPECT_FALSE(deep);
}

std::vector<RefusedCase> RefusedCases()
{
    const auto tables = [](int count) {
        std::vector<FitsHdu> hdus = {EmptyPrimary()};
        hdus.insert(hdus.end(), (std::size_t)count, Table());
        hdus.push_back(Image(4, 3));
        return hdus;
    };
    return {
        {"ATableOnly",
         [] {
             return File({EmptyPrimary(), Table()});
         },
         "its primary header holds no image (NAXIS = 0), and no extension does"},
        {"AnEmptyImageExtensionOnly",
         [] {
             return File({EmptyPrimary(), EmptyPrimary()});
         },
         "and no extension does"},
        {"ItsImagePastTheExtensionsLookedAt", [=] { return File(tables(63)); }, "none of its first 63 extensions does"},
        {"OnlyACubeOfFivePlanes",
         [] {
             return File({EmptyPrimary(), Table(), Image(4, 3, 5)});
         },
         "in its extension 2, it holds a cube of 5 planes"},
        {"CutInTheExtensionsData",
         [] {
             return File({EmptyPrimary(), Image(40, 36)}).left(2 * 2880 + 1000);
         },
         "the file ends before its last row"},
        {"CutInTheExtensionsHeader",
         [] {
             return File({EmptyPrimary(), Image(40, 36)}).left(2880 + 400);
         },
         "damaged or incomplete (its extension 1: "},
        {"CutInTheCompressedTable",
         [] {
             const QByteArray file = File({EmptyPrimary(), Image(300, 200, 1, RICE_1)});
             return file.left(file.size() - 3000);
         },
         "the file ends before its last row"},
        // cfitsio divides by it opening the header (found by fuzzing).
        {"ATileSideOf0",
         [] {
             QByteArray file = File({EmptyPrimary(), Image(30, 20, 3, RICE_1)});
             const qsizetype at = file.indexOf("ZTILE3  =");
             return at < 0 ? QByteArray() : file.replace(at + 10, 20, QByteArray(19, ' ') + "0");
         },
         "its extension 1 gives ZTILE3 no tile side"},
        // cfitsio crashes opening a header of more than about 100 axes.
        {"AnExtensionOf999Axes", [] { return ExtensionOfAxes(999); }, "its extension 1 has 999 axes"},
    };
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedExtensions, testing::ValuesIn(RefusedCases()),
                         [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST(FitsExtensions, TheLastExtensionLookedAtIsRead)
{
    std::vector<FitsHdu> hdus = {EmptyPrimary()};
    hdus.insert(hdus.end(), 62, Table());
    hdus.push_back(Image(4, 3));
    std::shared_ptr<Qel::Image::DeepImage> deep;
    Variety::LoadImageData(File(hdus), QStringLiteral("sky.fits"), nullptr, &deep);
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->size.Width, 4);
}

// ---------------------------------------------------------------- cards

std::string KeywordOf(const std::string& card)
{
    std::string keyword = card.substr(0, 8);
    keyword.erase(keyword.find_last_not_of(' ') + 1);
    return keyword;
}

class ExtensionCards : public testing::TestWithParam<int> { };

// The primary's cards, then the image's own; none of the file's layout,
// the extension's or the compression's table, which a plain file of the
// image does not have; a keyword of both is the image's.
TEST_P(ExtensionCards, AreThePrimarysThenTheImagesWithoutTheFilesLayout)
{
    const std::string object = Card("OBJECT  = 'M 31    '           / the galaxy"),
                      telescope = Card("TELESCOP= 'SMALL   '"), primaryDate = Card("DATE-OBS= '2024-01-02'"),
                      name = Card("EXTNAME = 'SCI     '"), date = Card("DATE-OBS= '2025-03-04'"),
                      time = Card("EXPTIME =                 30.0 / seconds"), history = Card("HISTORY   flat-fielded");
    const QByteArray file =
        File({EmptyPrimary({object, primaryDate, Card("NEXTEND =                    1"), telescope}),
              Image(20, 10, 1, GetParam(), {name, date, time, history})});
    std::shared_ptr<Qel::Image::DeepImage> deep;
    Variety::LoadImageData(file, QStringLiteral("sky.fits"), nullptr, &deep);
    ASSERT_TRUE(deep && deep->fits);
    const Qel::Image::FitsForm& form = *deep->fits;
    EXPECT_EQ(form.bitpix, 16);
    EXPECT_EQ(form.bzero, 32768.0);
    std::vector<std::string> cards;
    std::copy_if(form.cards.begin(), form.cards.end(), std::back_inserter(cards),
                 [](const std::string& card) { return KeywordOf(card) != "COMMENT"; });
    EXPECT_EQ(cards, (std::vector<std::string>{object, telescope, name, date, time, history}));
}

INSTANTIATE_TEST_SUITE_P(Compressions, ExtensionCards, testing::Values(0, RICE_1, GZIP_1),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? "Plain" : info.param == RICE_1 ? "RiceTiles" : "GzipTiles";
                         });

} // namespace
