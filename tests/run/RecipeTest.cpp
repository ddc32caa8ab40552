// The filter recipe: its file round trip and digest, the messages of damaged
// files, and the one preparation of a run from it.

#include "run/PrepareRun.h"
#include "run/Recipe.h"

#include "NoiseImage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace Qel::Application;

namespace {

// No two entries may be equal, for the digest test counts distinct digests against the length of
// this list. The empty entry stands for the defaults, and the two Butterworth edges differ in
// their order alone. The file test takes the entry at index 1, so a new recipe is best added at
// the end.
const Recipe kRecipes[] = {
    {},
    {.lowerLimit = 20, .upperLimit = 120, .gainPercent = 300},
    {.lowerLimit = 0, .upperLimit = 8, .gainPercent = 100, .shape = BandShape::square},
    {.upperLimit = 40, .gainPercent = 500, .reduceArtifact = true},
    {.lowerLimit = 2.5, .gainPercent = 37.5},
    {.lowerLimit = 20, .upperLimit = 120, .gainPercent = 300, .edge = BandEdge::gaussian},
    {.upperLimit = 40, .reduceArtifact = true, .edge = BandEdge::butterworth, .butterworthOrder = 7},
    {.upperLimit = 40, .reduceArtifact = true, .edge = BandEdge::butterworth},
    {.gainPercent = 100,
     .notches = {{.x = 12.5, .y = -7, .radius = 3},
                 {.x = -40, .y = 0, .radius = 2, .profile = NotchProfile::Butterworth, .order = 4, .gainPercent = 50},
                 {.x = 3, .y = 9, .radius = 1, .profile = NotchProfile::Hard, .enabled = false}}},
    {.gainPercent = 100, .lines = {{.axis = LineAxis::Vertical, .from = 20, .to = 200, .halfWidth = 1.5}}},
    {.lowerLimit = 20, .upperLimit = 200, .depth = Qel::Image::OutputDepth::sixteen},
    {.gainPercent = 100, .reduceArtifact = true, .depth = Qel::Image::OutputDepth::floating},
    {.gainPercent = 100, .notches = {{.x = 5, .y = 6, .radius = 2}}, .depth = Qel::Image::OutputDepth::eight},
};

TEST(Recipe, ReadsBackWhatItWroteAndItsDigestTellsRecipesApart)
{
    std::set<std::string> digests;
    for (const Recipe& recipe : kRecipes) {
        // The target starts with limits and a gain that no entry of the list has. A field that the
        // writer left out and the reader did not reset would keep 99 or 1 and fail the comparison.
        Recipe read{.lowerLimit = 99, .gainPercent = 1};
        EXPECT_EQ(RecipeFromJson(RecipeToJson(recipe), read), std::nullopt);
        EXPECT_EQ(read, recipe) << RecipeToJson(recipe).constData();
        EXPECT_EQ(RecipeDigest(read), RecipeDigest(recipe));
        digests.insert(RecipeDigest(recipe));
    }
    // A set drops duplicates, so its size reaches the length of the list only if each recipe has a
    // digest of its own.
    EXPECT_EQ(digests.size(), std::size(kRecipes));
}

TEST(Recipe, DigestIsTheSameInEveryProcess)
{
    // Held by outputs made in earlier runs: it must not depend on the process
    // or the machine (a new recipe version changes it on purpose).
    EXPECT_EQ(RecipeDigest({.lowerLimit = 20, .upperLimit = 120, .gainPercent = 300}),
              "a748dbac338247668adee16501eb162fc02056baae8de858eec0cf66ff75232b");
}

// A recipe with the hard edge has nothing of version 2: older programs read
// it, and it keeps the bytes (and the digest above) it had.
TEST(Recipe, IsWrittenWithTheOldestVersionThatHoldsIt)
{
    const QByteArray hard = RecipeToJson({.lowerLimit = 20, .upperLimit = 120, .gainPercent = 300});
    EXPECT_TRUE(hard.contains("\"version\": 1")) << hard.constData();
    // The bare word also matches "edgeOrder", so this one check rules out both fields.
    EXPECT_FALSE(hard.contains("edge")) << hard.constData();
    const QByteArray gaussian = RecipeToJson({.edge = BandEdge::gaussian});
    EXPECT_TRUE(gaussian.contains("\"version\": 2")) << gaussian.constData();
    EXPECT_TRUE(gaussian.contains("\"edge\": \"gaussian\"")) << gaussian.constData();
    EXPECT_FALSE(gaussian.contains("edgeOrder")) << gaussian.constData();
    const QByteArray butterworth = RecipeToJson({.edge = BandEdge::butterworth, .butterworthOrder = 4});
    EXPECT_TRUE(butterworth.contains("\"edgeOrder\": 4")) << butterworth.constData();
    EXPECT_FALSE(butterworth.contains("notches")) << butterworth.constData();
    const QByteArray notched = RecipeToJson({.notches = {{.x = 5, .y = 6, .radius = 2}}});
    EXPECT_TRUE(notched.contains("\"version\": 3")) << notched.constData();
    // The search minds the case: "order" is the key inside a notch, while the band's "edgeOrder"
    // has a capital O and would not match.
    EXPECT_FALSE(notched.contains("order")) << "a Gaussian notch has no order: " << notched.constData();
}

// The depth is written only when it is not the source's own: every recipe
// of before keeps its version, its bytes and its digest.
TEST(Recipe, TheDepthIsWrittenOnlyWhenItIsNotTheSourcesOwn)
{
    // One recipe for each version before the depth came: 1 for the hard edge, 2 for a soft one, 3
    // for notches.
    const Recipe older[] = {{.lowerLimit = 20, .upperLimit = 120, .gainPercent = 300},
                            {.edge = BandEdge::gaussian},
                            {.notches = {{.x = 5, .y = 6, .radius = 2}}}};
    for (const Recipe& recipe : older) {
        const QByteArray json = RecipeToJson(recipe);
        EXPECT_FALSE(json.contains("depth")) << json.constData();
        EXPECT_FALSE(json.contains("\"version\": 4")) << json.constData();
    }
    // Paired by index with the depths below. The inner quotes belong to the check: the depth is
    // written as text, and a file with the bare number 16 is refused.
    const QByteArray names[] = {"\"8\"", "\"16\"", "\"float\""};
    const Qel::Image::OutputDepth depths[] = {Qel::Image::OutputDepth::eight, Qel::Image::OutputDepth::sixteen,
                                              Qel::Image::OutputDepth::floating};
    for (int i = 0; i < 3; ++i) {
        const QByteArray json = RecipeToJson({.depth = depths[i]});
        EXPECT_TRUE(json.contains("\"version\": 4")) << json.constData();
        EXPECT_TRUE(json.contains("\"depth\": " + names[i])) << json.constData();
    }
    // Starts as floating, so that a depth left over from before the reading would show.
    Recipe read{.depth = Qel::Image::OutputDepth::floating};
    EXPECT_EQ(RecipeFromJson(RecipeToJson({.notches = {{.x = 5, .y = 6, .radius = 2}}}), read), std::nullopt);
    EXPECT_EQ(read.depth, Qel::Image::OutputDepth::same) << "a file without a depth reads as the source's own";
}

TEST(Recipe, TheNotchesReachTheBand)
{
    const Recipe recipe{.notches = {{.x = 5, .y = 6, .radius = 2}}, .lines = {{.from = 3, .to = 9}}};
    const BandSettings band = BandSettingsOf(recipe, 60, 40);
    EXPECT_EQ(band.notches, recipe.notches);
    EXPECT_EQ(band.lines, recipe.lines);
    EXPECT_TRUE(HasNotches(band));
    // The band still gets the list, but a list with nothing switched on must count as having no
    // notches.
    EXPECT_FALSE(HasNotches(BandSettingsOf({.notches = {{.enabled = false}}}, 60, 40))) << "a notch switched off";
}

TEST(Recipe, AVersionOneFileReadsWithTheHardEdge)
{
    // Both fields are unknown to a version 1 file. They start away from their defaults to show
    // that reading resets them and does not let the earlier values through.
    Recipe read{.edge = BandEdge::gaussian, .butterworthOrder = 9};
    EXPECT_EQ(RecipeFromJson(R"({"format": "spectrel-recipe", "version": 1, "lower": 4, "upper": 30,
                                 "gain": 200, "shape": "circle", "reduceArtifact": true})",
                             read),
              std::nullopt);
    EXPECT_EQ(read, (Recipe{.lowerLimit = 4, .upperLimit = 30, .gainPercent = 200, .reduceArtifact = true}));
    // The comparison above would still hold if the default edge itself changed, since both sides
    // would change together. This line ties old files to the hard edge by name.
    EXPECT_EQ(read.edge, BandEdge::hard);
    EXPECT_EQ(read.butterworthOrder, kDefaultButterworthOrder);
}

TEST(Recipe, TheEdgeReachesTheBand)
{
    const BandSettings band = BandSettingsOf({.edge = BandEdge::butterworth, .butterworthOrder = 5}, 60, 40);
    EXPECT_EQ(band.edge, BandEdge::butterworth);
    EXPECT_EQ(band.butterworthOrder, 5);
}

TEST(Recipe, AFileWithoutAFieldReadsWithItsDefault)
{
    // Reading replaces the whole recipe and does not merge into it: the 5 held here must give way
    // to the default lower limit of 20, though the file says nothing of it.
    Recipe read{.lowerLimit = 5};
    EXPECT_EQ(RecipeFromJson(R"({"format": "spectrel-recipe", "version": 1, "gain": 50})", read), std::nullopt);
    EXPECT_EQ(read, (Recipe{.gainPercent = 50}));
}

// One file that must be refused. The name ends up in the test's name, so it has to be unique in
// the list and made of letters and digits only.
struct DamagedCase {
    const char* name;
    const char* json;
    const char* message; // a part of it
};

class DamagedRecipe : public testing::TestWithParam<DamagedCase> { };

// A failed reading must leave the target as it was, so the fields have to be checked before any is
// stored. With LowerAboveUpper, a reader that stored them as it went would leave 30 and 10 where 3
// and 4 stood.
TEST_P(DamagedRecipe, GivesOneMessageAndChangesNothing)
{
    const Recipe before{.lowerLimit = 3, .upperLimit = 4, .gainPercent = 200};
    Recipe read = before;
    const auto failure = RecipeFromJson(GetParam().json, read);
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find(GetParam().message), std::string::npos) << *failure;
    // The message has to stay on a single line, whatever the damage.
    EXPECT_EQ(failure->find('\n'), std::string::npos) << *failure;
    EXPECT_EQ(read, before);
}

// The argument is joined to its neighbours as adjacent string literals, so it must be a literal
// itself and begin with a comma, for it follows the version. RECIPE(", \"gain\": 600") gives a
// version 1 file whose one setting is a gain of 600.
#define RECIPE(fields) "{\"format\": \"spectrel-recipe\", \"version\": 1" fields "}"
#define RECIPE2(fields) "{\"format\": \"spectrel-recipe\", \"version\": 2" fields "}"
#define RECIPE4(fields) "{\"format\": \"spectrel-recipe\", \"version\": 4" fields "}"

// Limits are tried just outside their range where they are whole numbers: edge orders 0 and 11
// around 1 to 10, and version 5 after 4, so a new recipe version has to move that case. Notches
// and lines are counted from 1 in the messages. Several version 1 files hold notches or lines, and
// the message expected is about the content, not the version. FractionalVersion repeats the
// "version" key after the macro's own, so it needs a reader that does not settle for the first. A
// misspelt field such as "notch" is refused, not skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedRecipe,
    testing::Values(
        DamagedCase{"NotJson", "{\"format\": ", "This is not a recipe"},
        DamagedCase{"Array", "[1, 2]", "This is not a recipe"},
        DamagedCase{"OtherFormat", R"({"format": "palette", "version": 1})", "This is not a recipe"},
        DamagedCase{"NoVersion", R"({"format": "spectrel-recipe"})", "\"version\""},
        DamagedCase{"FractionalVersion", RECIPE(", \"version\": 1.5"), "\"version\""},
        DamagedCase{"FutureVersion", R"({"format": "spectrel-recipe", "version": 5})", "version 5, newer"},
        DamagedCase{"NotchesNotAList", RECIPE(", \"notches\": {}"), "\"notches\" is not a list"},
        DamagedCase{
            "NotchWithoutRadius",
            RECIPE(", \"notches\": [{\"x\": 3, \"y\": 4, \"profile\": \"hard\", \"gain\": 0, \"enabled\": true}]"),
            "notch 1"},
        DamagedCase{"NotchOfUnknownProfile",
                    RECIPE(", \"notches\": [{\"x\": 3, \"y\": 4, \"radius\": 2, \"profile\": \"box\", \"gain\": 0, "
                           "\"enabled\": true}]"),
                    "notch 1"},
        DamagedCase{"OrderOfAGaussianNotch",
                    RECIPE(", \"notches\": [{\"x\": 3, \"y\": 4, \"radius\": 2, \"profile\": \"gaussian\", \"order\": "
                           "2, \"gain\": 0, \"enabled\": true}]"),
                    "notch 1"},
        DamagedCase{"LineFromAboveTo",
                    RECIPE(", \"lines\": [{\"axis\": \"h\", \"from\": 9, \"to\": 3, \"halfWidth\": 1, \"gain\": 0, "
                           "\"enabled\": true}]"),
                    "line 1"},
        DamagedCase{"GainAbove500", RECIPE(", \"gain\": 600"), "\"gain\""},
        DamagedCase{"GainAsText", RECIPE(", \"gain\": \"50\""), "\"gain\""},
        DamagedCase{"NegativeLower", RECIPE(", \"lower\": -1"), "\"lower\""},
        DamagedCase{"LowerAboveUpper", RECIPE(", \"lower\": 30, \"upper\": 10"), "above"},
        DamagedCase{"UnknownShape", RECIPE(", \"shape\": \"oval\""), "\"shape\""},
        DamagedCase{"ReduceArtifactAsText", RECIPE(", \"reduceArtifact\": \"yes\""), "\"reduceArtifact\""},
        DamagedCase{"UnknownField", RECIPE(", \"notch\": []"), "\"notch\""},
        DamagedCase{"UnknownEdge", RECIPE2(", \"edge\": \"soft\""), "\"edge\""},
        DamagedCase{"EdgeOrderZero", RECIPE2(", \"edge\": \"butterworth\", \"edgeOrder\": 0"), "1 to 10"},
        DamagedCase{"EdgeOrderEleven", RECIPE2(", \"edge\": \"butterworth\", \"edgeOrder\": 11"), "1 to 10"},
        DamagedCase{"EdgeOrderFractional", RECIPE2(", \"edge\": \"butterworth\", \"edgeOrder\": 2.5"), "\"edgeOrder\""},
        DamagedCase{"EdgeOrderWithoutButterworth", RECIPE2(", \"edge\": \"gaussian\", \"edgeOrder\": 3"),
                    "\"butterworth\" edge only"},
        DamagedCase{"SoftEdgeWithSquare", RECIPE2(", \"edge\": \"gaussian\", \"shape\": \"square\""),
                    "square shape takes only the hard edge"},
        DamagedCase{"UnknownDepth", RECIPE4(", \"depth\": \"12\""), "\"depth\" is none of \"same\", \"8\""},
        DamagedCase{"DepthAsNumber", RECIPE4(", \"depth\": 16"), "\"depth\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecipeFile, IsWrittenWholeAndReadBackAndAFailureNamesTheFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("band.recipe");
    const Recipe recipe = kRecipes[1];
    ASSERT_EQ(SaveRecipeFile(path, recipe), std::nullopt);
    Recipe read;
    EXPECT_EQ(LoadRecipeFile(path, read), std::nullopt);
    EXPECT_EQ(read, recipe);

    // The folder "none" does not exist, so the same path fails for writing and for reading, and
    // both messages must give it in full.
    const QString missing = dir.filePath("none/band.recipe");
    const auto unwritten = SaveRecipeFile(missing, recipe);
    ASSERT_TRUE(unwritten);
    EXPECT_NE(unwritten->find(missing.toStdString()), std::string::npos) << *unwritten;
    const auto unread = LoadRecipeFile(missing, read);
    ASSERT_TRUE(unread);
    EXPECT_NE(unread->find(missing.toStdString()), std::string::npos) << *unread;

    QFile damaged(dir.filePath("damaged.recipe"));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write(RECIPE(", \"gain\": -5"));
    // QFile buffers what is written; without closing it first, the load below could find the file
    // still empty.
    damaged.close();
    const auto refused = LoadRecipeFile(damaged.fileName(), read);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("damaged.recipe"), std::string::npos) << *refused;
    // Still the recipe of the first load: neither the missing file nor the damaged one may touch
    // it.
    EXPECT_EQ(read, recipe);
}

// A 60 x 40 colour image lies on a 64 x 64 grid: its maximum is 57 (114 with
// Reduce Artifact).
const QImage kSource = NoiseImage(60, 40);

// A recipe and a policy with the limits they should lead to on the 60 x 40 source.
struct PrepareCase {
    const char* name;
    Recipe recipe;
    LimitPolicy policy;
    double lower, upper; // chosen
    // How many limits the policy had to move. Filling in an upper limit the recipe leaves open is
    // not counted.
    std::size_t changes;
};

class Prepare : public testing::TestWithParam<PrepareCase> { };

TEST_P(Prepare, ChoosesTheLimitsAsThePolicySays)
{
    const PrepareCase c = GetParam();
    const PreparedRun run = PrepareRun(kSource, "noise.png", c.recipe, c.policy);
    ASSERT_TRUE(run.parameters);
    // Mirroring doubles each side of the transform, and the highest order with it: 2 x 57 = 114.
    EXPECT_EQ(run.harmonicMaximum, c.recipe.reduceArtifact ? 114 : 57);
    EXPECT_EQ(run.parameters->lowerLimit, c.lower);
    EXPECT_EQ(run.parameters->upperLimit, c.upper);
    EXPECT_EQ(run.changes.size(), c.changes);
    EXPECT_FALSE(run.mono);
    EXPECT_EQ(run.grid.Width, 64);
    const BandSettings& band = run.parameters->band;
    EXPECT_EQ(band.gainPercent, c.recipe.gainPercent);
    EXPECT_EQ(band.reduceArtifact, c.recipe.reduceArtifact);
    EXPECT_EQ(band.circle, c.recipe.shape == BandShape::circle);
    // The band keeps the picture's own 60 x 40, not the 64 x 64 of the grid the transform works
    // on.
    EXPECT_EQ(band.sourceWidth, 60);
    EXPECT_EQ(band.sourceHeight, 40);
}

// Without an upper limit the image's maximum is taken, 57 or 114, even under the refusing policy.
// ClampedBoth brings 100 and 300 both down to 57: a band whose limits are equal is allowed, and
// two changes are reported. It is also the case that carries the square shape into the band, with
// the same maximum as the circle.
INSTANTIATE_TEST_SUITE_P(
    Cases, Prepare,
    testing::Values(PrepareCase{"Defaults", {}, LimitPolicy::refuse, 20, 57, 0},
                    PrepareCase{"DefaultsMirrored", {.reduceArtifact = true}, LimitPolicy::refuse, 20, 114, 0},
                    PrepareCase{"Given", {.lowerLimit = 3, .upperLimit = 30}, LimitPolicy::refuse, 3, 30, 0},
                    PrepareCase{"ClampedUpper", {.upperLimit = 300}, LimitPolicy::clamp, 20, 57, 1},
                    PrepareCase{"ClampedBoth",
                                {.lowerLimit = 100, .upperLimit = 300, .shape = BandShape::square},
                                LimitPolicy::clamp,
                                57,
                                57,
                                2}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the message is the whole text, unlike the part kept for a damaged file: any change of
// wording fails the test.
struct RefusalCase {
    const char* name;
    Recipe recipe;
    const char* message;
};

class Refusal : public testing::TestWithParam<RefusalCase> { };

TEST_P(Refusal, NamesTheLimitAndTheImagesRange)
{
    try {
        (void)PrepareRun(kSource, "noise.png", GetParam().recipe, LimitPolicy::refuse);
        // Reached only if nothing was thrown; without it a run that was wrongly prepared would
        // pass unnoticed.
        FAIL() << "the run was prepared";
    } catch (const LimitRefused& e) {
        EXPECT_EQ(e.Message(), GetParam().message);
    }
}

// 58 and 115 are each one order past the maximum, plain and mirrored, and the mirrored message
// names the option that widened the range. In the last case 20 and 10 both lie within 0 to 57, so
// it is their order that is refused, and the default lower limit is named as if it had been given.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    testing::Values(
        RefusalCase{
            "UpperAbove", {.upperLimit = 58}, "--upper 58 is outside 0 to 57, the harmonic orders of this image"},
        RefusalCase{"LowerAboveMirrored",
                    {.lowerLimit = 115, .reduceArtifact = true},
                    "--lower 115 is outside 0 to 114, the harmonic orders of this image with --reduce-artifact"},
        RefusalCase{"DefaultLowerAboveUpper", {.upperLimit = 10}, "--lower 20 is above --upper 10"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Prepare, RefusesARunThatWouldNotFitInTheMemory)
{
    // 1024 bytes cannot hold even the three channel results, 3 x 64 x 64 = 12,288. The default
    // limits fit the image, so memory is the one ground for refusal.
    try {
        (void)PrepareRun(kSource, "noise.png", {}, LimitPolicy::clamp,
                         [] { return std::optional<std::uint64_t>(1024); });
        FAIL() << "the run was prepared";
    } catch (const LimitRefused&) {
        // Handlers are tried in order. This one stands first, so that a refusal over the limits
        // cannot pass for the one over memory expected below.
        FAIL() << "refused for its limits";
    } catch (const Qel::Common::QelException& e) {
        EXPECT_NE(e.Message().find("Not enough memory"), std::string::npos) << e.Message();
    }
}

// The detection's transform is refused before it is made when the memory
// cannot hold it (a 64 x 64 grid's takes some 54 KiB).
TEST(Prepare, RefusesADetectionThatWouldNotFitInTheMemory)
{
    try {
        (void)PrepareRun(kSource, "noise.png", {.detectNotchesDb = 18}, LimitPolicy::clamp,
                         [] { return std::optional<std::uint64_t>(16 << 10); });
        FAIL() << "the detection ran";
    } catch (const Qel::Common::QelException& e) {
        // 16 KiB is too little for the run as well: results and composing alone come to 12,288 + 7
        // x 60 x 40 = 29,088 bytes. The mention of the spikes shows that the detection was checked
        // first, before the run's own need.
        EXPECT_NE(e.Message().find("spectrum's spikes"), std::string::npos) << e.Message();
    }
}

} // namespace
