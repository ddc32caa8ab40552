// Inputs the loading fuzz target (tests/fuzz) found to break the loader,
// kept as they were found. Each must now fail with a message naming the
// file, or load into one of the five handled formats; under the sanitizers
// neither may touch memory wrongly or overflow. (The TGA that kept the
// reader busy for minutes is in BadFilesTest, where spectrel-band's time-out
// turns a hang into a failure, and so is the read under a capped address
// space, which needs its fixtures.)

#include "common/QelException.h"
#include "imaging/Composition.h"
#include "imaging/IntensityImages.h"
#include "imaging_signal/Variety.h"

#include <QByteArray>
#include <QImage>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

using namespace Qel::Application;
using Qel::Common::QelException;

struct Finding {
    const char* name;
    const char* base64;
    const char* reason; // a part of the expected message; null when the input loads
};

void PrintTo(const Finding& f, std::ostream* os) { *os << f.name; }

class FuzzFindings : public testing::TestWithParam<Finding> { };

TEST_P(FuzzFindings, FailCleanlyOrLoad)
{
    const Finding& f = GetParam();
    const QByteArray bytes = QByteArray::fromBase64(f.base64);
    try {
        const QImage image = Qel::Image::Variety::LoadImageData(bytes, "finding.bin");
        EXPECT_EQ(f.reason, nullptr) << "loaded as " << image.width() << " x " << image.height();
        const auto images = MakeIntensityImages(image);
        ASSERT_TRUE(images);
        std::optional<ComposedImage> composed;
        EXPECT_EQ(ComposeProcessedImage(image.width(), image.height(), images->mono.get(), images->r.get(),
                                        images->g.get(), images->b.get(), composed),
                  std::nullopt);
        QImage processed = image.copy();
        EXPECT_EQ(ApplyProcessedImage(composed, processed), std::nullopt);
        EXPECT_EQ(processed, image);
    } catch (const QelException& e) {
        ASSERT_NE(f.reason, nullptr) << e.Message();
        EXPECT_NE(e.Message().find("finding.bin"), std::string::npos) << e.Message();
        EXPECT_NE(e.Message().find(f.reason), std::string::npos) << e.Message();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, FuzzFindings,
    testing::Values(
        // A BMP whose header was read as declaring sides near 2^31: the size
        // check multiplied the pixel count by four in 64 bits and overflowed.
        // Read as Qt reads it, its header has another size and little data.
        Finding{"BmpSidesNear2To31", "Qk2KBAAAQgAABABNAHh4eAB5eXkAenp6AHt7ewQAAEIAAAQAAAdNLAAAAAABAQAAAAA1LgAAAAE=",
                "damaged or incomplete"},
        // An icon set whose table of contents gives an entry of 8 GiB, which
        // Qt's icon reader asked for at once. No icon reader is used now.
        Finding{"IcnsWithAnEntryOf8GiB",
                "aWNucwAAASpUT0MgAAAAEGljcDQAAAAAGGNwNAAAARKJUE5HDQoaCgAAAA1JSERSAAAAEAAAABAIAgAAAJCRaDYAAAAJcEhZcwAAD2"
                "EAAA9h"
                "Aag/p2kAAAC8SURBVCiRldKhcsMwEATQ1xkDiUksgfn/aT+jsGWhhqX9hADFN9I5BTXQnNd73tvVvaFQ6FyoNK40Khc67Tgrm81/"
                "nrJpL9C/"
                "i5oayumsCZwb4kNZecvrpieF4T/"
                "Y9QCfdSiU9WeJ2gNMI83sthbPYM+mX5COmyi08JBmKOuN9UCGwpx34qUeyfQsFbyxKPhkTx7qGsuYfrTh"
                "m/fwcE4zFDo7X/zQU6wxVZu2tnHnA9zO2zpE0i79snOjPACR8RFxNBUs5AAAAABJRU5ErkJggg==",
                "not a JPEG, PNG, GIF, TIFF, BMP or FITS image"},
        // A GIF image of no width, and a TIFF directory of no entries, for
        // which libtiff "failed to allocate memory": damage, not shortage.
        Finding{"GifOfNoWidth", "R0lGODdhAGdnADujAiwAAAAAAAAA2GdnADujAgA=", "damaged or incomplete"},
        Finding{"TiffDirectoryOfNoEntries",
                "SUkqABIAAAAAZ2fDw8PDw8PDAAAAAADDw8PDw8PDw8PDw8PDw8PDw8PDw8PDw8MA//9C/wb/////////////AP/D",
                "damaged or incomplete"}),
    [](const testing::TestParamInfo<Finding>& info) { return std::string(info.param.name); });

} // namespace
