// The desktop's own helpers, as the window uses them outside the tests: the
// culture from the locale, the program's folder, the opener of documents.

#include "WindowFixture.h"

#include <QAction>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QTextBrowser>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

using namespace SpectrelTest;

namespace {

// Sets an environment variable for the life of the object.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name)
    {
        if (qEnvironmentVariableIsSet(name))
            old_ = qgetenv(name);
        qputenv(name, value);
    }
    ~ScopedVariable()
    {
        if (old_)
            qputenv(name_, *old_);
        else
            qunsetenv(name_);
    }

private:
    const char* name_;
    std::optional<QByteArray> old_;
};

struct LocaleCase {
    const char* name;
    const char* lcAll; // empty: not set
    const char* lang;
    const char* culture;
};

class CultureFromTheLocale : public ::testing::TestWithParam<LocaleCase> { };

// Qt reads the locale once per process, so a child process started with the
// environment reports what it read.
TEST_P(CultureFromTheLocale, IsTheLocalesNameWithADash)
{
    const LocaleCase& c = GetParam();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ScopedVariable all("LC_ALL", c.lcAll);
    const ScopedVariable lang("LANG", c.lang);
    EXPECT_EXIT(
        {
            std::fprintf(stderr, "culture=[%s]\n", qPrintable(Qel::Application::DesktopSeams().cultureName()));
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "culture=\\[" + std::string(c.culture) + "\\]");
}

INSTANTIATE_TEST_SUITE_P(Table, CultureFromTheLocale,
                         ::testing::Values(LocaleCase{"Japanese", "", "ja_JP.UTF-8", "ja-JP"},
                                           LocaleCase{"BritishOverJapanese", "en_GB.UTF-8", "ja_JP.UTF-8", "en-GB"},
                                           LocaleCase{"Posix", "", "C", "C"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExecutingPath, IsTheRunningProgramsFolder)
{
    const QString program = QCoreApplication::arguments().value(0);
    ASSERT_FALSE(program.isEmpty());
    const QString folder = Qel::Application::DesktopSeams().executingPath();
    EXPECT_EQ(QFileInfo(folder).canonicalFilePath(), QFileInfo(program).canonicalPath());
}

// The real opener, through Qt's hook for the file scheme: a help browser
// stands for the desktop's PDF viewer.
class RealOpener : public WindowTest {
protected:
    void AdjustSeams(Seams& s) override { s.openUrl = Qel::Application::DesktopSeams().openUrl; }
};

TEST_F(RealOpener, ViewHelpHandsTheManualToTheDesktop)
{
    const QString manual = files.filePath("Spectrel_Manual_en.pdf");
    {
        QFile f(manual);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("%PDF-1.4\n");
    }
    QTextBrowser viewer;
    QDesktopServices::setUrlHandler("file", &viewer, "setSource");
    struct Unset {
        ~Unset() { QDesktopServices::unsetUrlHandler("file"); }
    } unset;

    Action("itmViewHelp")->trigger();
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_EQ(viewer.source(), QUrl::fromLocalFile(manual));
}

} // namespace
