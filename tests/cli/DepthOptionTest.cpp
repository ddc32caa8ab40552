// spectrel-band --depth: its choices, its refusal of any other, and the
// recipe it becomes part of.

#include "run/Recipe.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include "BandCommand.h"
#include "NoiseImage.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

namespace {

TEST(DepthOption, IsRefusedWithOneLineForADepthItDoesNotKnow)
{
    QTemporaryDir dir;
    const QString in = WriteImage(NoiseImage(32, 32), dir.filePath("in.png"));
    for (const char* depth : {"12", "double", "SAME", ""}) {
        const Result r = RunBand({"--depth", depth, in, dir.filePath("out.png")});
        EXPECT_EQ(r.exitCode, 2) << depth;
        EXPECT_TRUE(r.error.contains(QString("--depth needs same, 8, 16 or float, not \"%1\"").arg(depth)))
            << qPrintable(r.error);
        EXPECT_EQ(r.error.trimmed().count('\n'), 0) << "one line";
        EXPECT_FALSE(QFile::exists(dir.filePath("out.png")));
    }
}

// The batch's records hold the recipe's digest: an output made with one
// depth is no proof of an output with another, and is with its own.
TEST(DepthOption, IsPartOfTheRecipeTheBatchRuns)
{
    QTemporaryDir in, out;
    const QString input = WriteImage(NoiseImage(30, 20, 5), QDir(in.path()).filePath("001.png"));
    // TIFF holds every depth.
    const auto band = [&](QStringList arguments) {
        return RunBand(arguments + QStringList{"--format", "tif", "-o", out.path(), input});
    };
    ASSERT_EQ(band({"--depth", "16"}).exitCode, 0);

    for (const char* other : {"same", "8", "float"}) {
        const Result r = band({"--depth", other});
        EXPECT_EQ(r.exitCode, 1) << other << ": " << qPrintable(r.error);
        EXPECT_TRUE(r.error.contains("other settings")) << qPrintable(r.error);
    }
    const Result same = band({"--depth", "16"});
    EXPECT_EQ(same.exitCode, 0) << qPrintable(same.error);
    EXPECT_TRUE(same.error.contains("0 done, 1 skipped")) << qPrintable(same.error);

    // Without --depth the recipe's own depth holds, and the option overrides it.
    const QString recipe = QDir(in.path()).filePath("deep.recipe");
    ASSERT_EQ(Qel::Application::SaveRecipeFile(recipe, {.depth = Qel::Image::OutputDepth::sixteen}), std::nullopt);
    EXPECT_EQ(band({"--recipe", recipe}).exitCode, 0);
    EXPECT_EQ(band({"--recipe", recipe, "--depth", "same"}).exitCode, 1);
}

TEST(DepthOption, IsInTheHelp)
{
    QProcess p;
    p.start(Command(), {"--help"});
    ASSERT_TRUE(p.waitForFinished(120000));
    const QString help = QString::fromUtf8(p.readAllStandardOutput()).simplified();
    EXPECT_TRUE(help.contains("--depth <same|8|16|float>")) << qPrintable(help);
    EXPECT_TRUE(help.contains("The depth the output is written at: same (default) as the input's, or 8, 16 or float "
                              "(32-bit floating point) bits a channel."))
        << qPrintable(help);
}

} // namespace
