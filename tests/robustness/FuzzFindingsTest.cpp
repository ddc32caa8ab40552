// Inputs the loading fuzz target (tests/fuzz) found to break the loader,
// kept as they were found. Each must now fail with a message naming the
// file, or load into one of the five handled formats; under the sanitizers
// neither may touch memory wrongly or overflow. (The TGA that kept the
// reader busy for minutes is in BadFilesTest, where spectrel-band's time-out
// turns a hang into a failure.)

#include "common/QelException.h"
#include "imaging/Composition.h"
#include "imaging/IntensityImages.h"
#include "imaging_signal/Variety.h"

#include <QByteArray>
#include <QImage>

#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <optional>
#include <ostream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace Qel::Application;
using Qel::Common::QelException;

struct Finding {
    const char* name;
    const char* base64;
    const char* reason; // a part of the expected message; null when the input loads
};

void PrintTo(const Finding& f, std::ostream* os) { *os << f.name; }

class FuzzFindings : public testing::TestWithParam<Finding> {};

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
        EXPECT_FALSE(ComposeProcessedImage(image.width(), image.height(), images->mono.get(), images->r.get(),
                                           images->g.get(), images->b.get(), composed));
        QImage processed = image.copy();
        EXPECT_FALSE(ApplyProcessedImage(composed, processed));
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
                "damaged or incomplete"}),
    [](const testing::TestParamInfo<Finding>& info) { return std::string(info.param.name); });

// An icon set whose table of contents gives an entry of 8 GiB: Qt's reader
// asks for that much at once, and where the system refuses it Qt throws
// std::bad_alloc, which left the loader and ended the window. Here the
// refusal is made sure of by capping the address space.
TEST(FuzzFindingsUnderLittleMemory, AnEntryLargerThanMemoryFailsWithTheFileNamed)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's allocator does not run under a capped address space";
#else
    const QByteArray icns = QByteArray::fromBase64(
        "aWNucwAAASpUT0MgAAAAEGljcDQAAAAAGGNwNAAAARKJUE5HDQoaCgAAAA1JSERSAAAAEAAAABAIAgAAAJCRaDYAAAAJcEhZcwAAD2EAAA9h"
        "Aag/p2kAAAC8SURBVCiRldKhcsMwEATQ1xkDiUksgfn/aT+jsGWhhqX9hADFN9I5BTXQnNd73tvVvaFQ6FyoNK40Khc67Tgrm81/nrJpL9C/"
        "i5oayumsCZwb4kNZecvrpieF4T/Y9QCfdSiU9WeJ2gNMI83sthbPYM+mX5COmyi08JBmKOuN9UCGwpx34qUeyfQsFbyxKPhkTx7qGsuYfrTh"
        "m/fwcE4zFDo7X/zQU6wxVZu2tnHnA9zO2zpE0i79snOjPACR8RFxNBUs5AAAAABJRU5ErkJggg==");
    unsigned long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    ASSERT_GT(pages, 0u);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
    rlimit capped = before;
    capped.rlim_cur = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (1ull << 30);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);

    std::optional<std::string> message;
    try {
        Qel::Image::Variety::LoadImageData(icns, "icons.icns");
    } catch (const QelException& e) {
        message = e.Message();
    } catch (const std::bad_alloc&) {
        message = "std::bad_alloc left the loader";
    }
    setrlimit(RLIMIT_AS, &before);

    ASSERT_TRUE(message);
    EXPECT_NE(message->find("icons.icns"), std::string::npos) << *message;
    EXPECT_NE(message->find("not enough memory"), std::string::npos) << *message;
#endif
}

} // namespace
