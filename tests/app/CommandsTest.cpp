// The fixed commands and the keyboard: View Help, About, Exit, access keys
// and shortcuts.

#include "WindowFixture.h"

#include "common/ui/AboutVersion.h"

#include <QAction>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <string>
#include <tuple>

using namespace SpectrelTest;

namespace {

const QString kHelpError = QStringLiteral("1017:Failed to open the help file:");

// A header line is enough, since the tests look at which URL is handed over and not at the file's
// contents.
const QByteArray kPdf = "%PDF-1.4\n";

class HelpTest : public WindowTest {
protected:
    // Puts both languages in place, so that a wrong choice shows up as the wrong URL and not as a
    // missing file.
    void PutManuals()
    {
        WriteFile(files.filePath("Spectrel_Manual.pdf"), kPdf);
        WriteFile(files.filePath("Spectrel_Manual_en.pdf"), kPdf);
    }
};

struct CultureCase {
    const char* culture;
    const char* manual;
};

class HelpCulture : public HelpTest, public ::testing::WithParamInterface<CultureCase> { };

TEST_P(HelpCulture, OpensTheManualOfTheCulture)
{
    PutManuals();
    rec.culture = QString::fromLatin1(GetParam().culture);
    Action("itmViewHelp")->trigger();

    EXPECT_TRUE(rec.errors.empty());
    // Asserted, not expected, because the next line reads the first element.
    ASSERT_EQ(rec.openedUrls.size(), 1);
    EXPECT_EQ(rec.openedUrls[0], QUrl::fromLocalFile(files.filePath(QString::fromLatin1(GetParam().manual))));
}

// Just the exact "ja-JP" selects Spectrel_Manual.pdf. Another letter case, an underscore, the bare
// language or an empty culture all lead to the _en manual.
INSTANTIATE_TEST_SUITE_P(
    Table, HelpCulture,
    ::testing::Values(CultureCase{"ja-JP", "Spectrel_Manual.pdf"}, CultureCase{"ja", "Spectrel_Manual_en.pdf"},
                      CultureCase{"JA-jp", "Spectrel_Manual_en.pdf"}, CultureCase{"ja_JP", "Spectrel_Manual_en.pdf"},
                      CultureCase{"en-US", "Spectrel_Manual_en.pdf"}, CultureCase{"", "Spectrel_Manual_en.pdf"}),
    [](const auto& info) {
        // GoogleTest does not accept a dash or an empty string in a test name, so the separators
        // are spelled out: "ja-JP" becomes jaDashJP, "ja_JP" becomes jaUnderscoreJP and "" becomes
        // Empty.
        std::string name;
        for (const char* ch = info.param.culture; *ch; ++ch)
            name += *ch == '-' ? std::string("Dash") : *ch == '_' ? std::string("Underscore") : std::string(1, *ch);
        return name.empty() ? std::string("Empty") : name;
    });

TEST_F(HelpTest, MissingManualShowsTheSystemsReasonAndTheWindowStaysUsable)
{
    WriteFile(files.filePath("Spectrel_Manual.pdf"), kPdf); // only the other culture's
    Action("itmViewHelp")->trigger();

    EXPECT_TRUE(rec.openedUrls.isEmpty());
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].title, "Spectrel");
    const QString text = rec.errors[0].text;
    // The expected reason is asked of the system, not written out, so the test holds on platforms
    // that word ENOENT differently.
    EXPECT_TRUE(text.startsWith(kHelpError + QString::fromLocal8Bit(std::strerror(ENOENT)))) << text.toStdString();
    EXPECT_TRUE(text.contains("Spectrel_Manual_en.pdf")) << text.toStdString();

    // Loading an image after the error shows that the window still works. The second View Help
    // then raises the count from 1 to 2, which also proves that the load itself reported nothing.
    const QImage image = NoiseImage(16, 16, 20);
    LoadThroughButton(Write(image, "after.png"));
    EXPECT_TRUE(SamePixels(Picture()->Image(), image));
    Action("itmViewHelp")->trigger();
    EXPECT_EQ(rec.errors.size(), 2u);
}

// An installed program: bin/spectrel, manuals in share/doc/spectrel.
TEST_F(HelpTest, InstalledManualIsFoundInTheDocumentationFolder)
{
    ASSERT_TRUE(QDir(files.path()).mkpath("bin"));
    ASSERT_TRUE(QDir(files.path()).mkpath("share/doc/spectrel"));
    // The program is made to believe it runs from bin, so the manual has to be found through the
    // neighbouring share folder.
    rec.executingPath = files.filePath("bin");
    const QString installed = files.filePath("share/doc/spectrel/Spectrel_Manual_en.pdf");
    WriteFile(installed, kPdf);
    Action("itmViewHelp")->trigger();
    EXPECT_TRUE(rec.errors.empty());
    ASSERT_EQ(rec.openedUrls.size(), 1);
    EXPECT_EQ(rec.openedUrls[0], QUrl::fromLocalFile(installed));

    // One beside the executable comes first.
    WriteFile(files.filePath("bin/Spectrel_Manual_en.pdf"), kPdf);
    // The installed manual is still there, so the second URL shows which of the two places is
    // preferred.
    Action("itmViewHelp")->trigger();
    ASSERT_EQ(rec.openedUrls.size(), 2);
    EXPECT_EQ(rec.openedUrls[1], QUrl::fromLocalFile(files.filePath("bin/Spectrel_Manual_en.pdf")));
}

TEST_F(HelpTest, ManualThatNoApplicationOpensShowsTheError)
{
    PutManuals();
    // The URL is still recorded when opening fails, hence one opened URL and one error below.
    rec.openUrlSucceeds = false;
    Action("itmViewHelp")->trigger();

    EXPECT_EQ(rec.openedUrls.size(), 1);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_TRUE(rec.errors[0].text.startsWith(kHelpError));
    // Some reason must follow the fixed prefix; its wording is left open.
    EXPECT_GT(rec.errors[0].text.size(), kHelpError.size());
}

TEST_F(HelpTest, CtrlF1RunsViewHelp)
{
    PutManuals();
    QTest::keyClick(window.get(), Qt::Key_F1, Qt::ControlModifier);
    EXPECT_EQ(rec.openedUrls.size(), 1);
}

TEST_F(WindowTest, AboutShowsTheVersionDialogOverTheWindow)
{
    Action("itmAboutVersion")->trigger();
    // Comparing the whole list checks two things at once: the dialog was asked for exactly once,
    // and with the window as its parent.
    EXPECT_EQ(rec.aboutParents, std::vector<QWidget*>{window.get()});
}

// The real dialog: read what it shows while it is up, then close it.
TEST(AboutVersionDialog, ShowsNameVersionAndInformationalVersion)
{
    QString shown;
    bool seen = false;
    QTimer poll;
    // AboutVersion is called below with the timer already running, so this handler reads and
    // closes the dialog while that call is in progress. Ticks before the dialog is up find no
    // modal widget and simply wait for the next one.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || seen)
            return;
        seen = true;
        shown = modal->windowTitle();
        if (auto* box = qobject_cast<QMessageBox*>(modal))
            shown += "\n" + box->text() + "\n" + box->informativeText();
        // The labels are read besides the message box's own texts, so the test does not depend on
        // how the dialog is built. A text collected twice does no harm, as the checks ask only
        // whether it is contained.
        for (auto* label : modal->findChildren<QLabel*>())
            shown += "\n" + label->text();
        if (auto* box = qobject_cast<QDialog*>(modal))
            box->accept();
        else
            modal->close();
    });
    poll.start(10);
    Qel::Common::AboutVersion(nullptr);
    poll.stop();

    // Without a dialog the collected text would be empty, and the checks below would fail for a
    // misleading reason.
    ASSERT_TRUE(seen);
    EXPECT_TRUE(shown.contains("Spectrel")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("1.0.0.0")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("1.0.1.0")) << shown.toStdString();
}

// Either menu open: the shortcuts of both menus still act, and the menu closes.
enum class Shortcut { viewHelp, exit };

// Combines two menus with two shortcuts, four cases, so each shortcut is also tried with the menu
// open that does not belong to it.
class ShortcutWithAMenuOpen : public HelpTest,
                              public ::testing::WithParamInterface<std::tuple<const char*, Shortcut>> { };

TEST_P(ShortcutWithAMenuOpen, ActsAndClosesTheMenu)
{
    const auto [menuName, shortcut] = GetParam();
    PutManuals();
    auto* menu = Find<QMenu>(menuName);
    // Opened as a user does, through the menu bar's access key.
    QTest::keyClick(window.get(), menuName == std::string("itmFile") ? Qt::Key_F : Qt::Key_H, Qt::AltModifier);
    // The popup must be up before the shortcut is sent; otherwise the key would test the plain
    // window instead of the open menu.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activePopupWidget() == menu; }, kWaitMs));

    // The open menu has the keyboard: the key goes where the user's would.
    QWidget* keys = QApplication::activePopupWidget();
    if (shortcut == Shortcut::viewHelp)
        QTest::keyClick(keys, Qt::Key_F1, Qt::ControlModifier);
    else
        QTest::keyClick(keys, Qt::Key_F4, Qt::AltModifier);

    EXPECT_TRUE(QTest::qWaitFor([&] { return !menu->isVisible(); }, kWaitMs)) << "the menu stayed open";
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    if (shortcut == Shortcut::viewHelp) {
        // The whole list is compared, so a shortcut that acted twice would fail as well.
        EXPECT_EQ(rec.openedUrls, QList<QUrl>{QUrl::fromLocalFile(files.filePath("Spectrel_Manual_en.pdf"))});
        EXPECT_TRUE(window->isVisible());
    } else {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, kWaitMs)) << "the window stayed open";
        EXPECT_TRUE(rec.openedUrls.isEmpty());
    }
    EXPECT_TRUE(rec.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ShortcutWithAMenuOpen,
                         ::testing::Combine(::testing::Values("itmFile", "itmHelp"),
                                            ::testing::Values(Shortcut::viewHelp, Shortcut::exit)),
                         [](const auto& info) {
                             // Compared as std::string, since comparing two const char* would
                             // compare addresses. The names come out as FileCtrlF1, FileAltF4,
                             // HelpCtrlF1 and HelpAltF4.
                             return std::string(std::get<0>(info.param) == std::string("itmFile") ? "File" : "Help")
                                    + (std::get<1>(info.param) == Shortcut::viewHelp ? "CtrlF1" : "AltF4");
                         });

// Space, Return and the keypad's Enter each click the panel button that has
// the focus.
struct ButtonKey {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
};

// Qt reports the keypad's Enter as a key code of its own with the keypad modifier, so the Return
// row does not cover it.
const ButtonKey kClickKeys[] = {{"Space", Qt::Key_Space, Qt::NoModifier},
                                {"Return", Qt::Key_Return, Qt::NoModifier},
                                {"KeypadEnter", Qt::Key_Enter, Qt::KeypadModifier}};

class KeyOnAFocusedButton : public WindowTest,
                            public ::testing::WithParamInterface<std::tuple<const char*, ButtonKey>> { };

TEST_P(KeyOnAFocusedButton, ClicksIt)
{
    const auto [name, key] = GetParam();
    // Every button enabled: an image loaded and a run completed.
    LoadThroughButton(Write(NoiseImage(32, 24, 23), "a.png"));
    ASSERT_TRUE(RunToCompletion());
    // Forgets dialogs recorded during the setup, so that the count of 1 expected for
    // btnLoadImageFile can come from the key press alone.
    rec.openFilters.clear();
    QPushButton* button = Button(name);
    button->setFocus(Qt::TabFocusReason);
    // A disabled button takes no focus, so this also confirms that the setup enabled the button
    // under test.
    ASSERT_EQ(window->focusWidget(), button);

    QTest::keyClick(button, key.key, key.modifiers);

    // Each button is recognised by its own effect: a dialog's filter recorded for load and save,
    // Save disabled again for Reset, a run started for btnExec, and the window hidden for btnExit.
    const std::string which = name;
    if (which == "btnLoadImageFile") {
        EXPECT_EQ(rec.openFilters.size(), 1);
    } else if (which == "btnReset") {
        EXPECT_FALSE(Button("btnSaveAsImageFile")->isEnabled()) << "Reset was not clicked";
    } else if (which == "btnExec") {
        EXPECT_TRUE(window->IsRunning());
    } else if (which == "btnSaveAsImageFile") {
        EXPECT_EQ(rec.saveFilters.size(), 1);
    } else {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, kWaitMs));
    }
    // Lets the run started by btnExec finish first, so that an error it reports is still caught by
    // the next check. For the other buttons this returns at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->IsRunning(); }, kWaitMs));
    EXPECT_TRUE(rec.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyOnAFocusedButton,
    ::testing::Combine(::testing::Values("btnLoadImageFile", "btnReset", "btnExec", "btnSaveAsImageFile", "btnExit"),
                       ::testing::ValuesIn(kClickKeys)),
    [](const auto& info) { return std::string(std::get<0>(info.param)) + std::get<1>(info.param).name; });

enum class CloseWay { exitButton, exitMenu, altF4 };

class Closing : public WindowTest, public ::testing::WithParamInterface<CloseWay> { };

TEST_P(Closing, ClosesTheIdleWindow)
{
    // An image is loaded but no run started, so the window has content to close and yet is idle.
    LoadThroughButton(Write(NoiseImage(16, 16, 21), "a.png"));
    switch (GetParam()) {
    case CloseWay::exitButton: QTest::mouseClick(Button("btnExit"), Qt::LeftButton); break;
    case CloseWay::exitMenu: Action("itmExit")->trigger(); break;
    case CloseWay::altF4: QTest::keyClick(window.get(), Qt::Key_F4, Qt::AltModifier); break;
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, kWaitMs));
    EXPECT_TRUE(rec.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, Closing, ::testing::Values(CloseWay::exitButton, CloseWay::exitMenu, CloseWay::altF4),
                         [](const auto& info) {
                             switch (info.param) {
                             case CloseWay::exitButton: return "ExitButton";
                             case CloseWay::exitMenu: return "ExitMenu";
                             // Covers altF4 and gives the lambda a return value on every path.
                             default: return "AltF4";
                             }
                         });

struct AccessKey {
    Qt::Key key;
    const char* focused;
};

class LabelAccessKey : public WindowTest, public ::testing::WithParamInterface<AccessKey> { };

TEST_P(LabelAccessKey, PutsTheFocusIntoTheLabelsField)
{
    // The focus starts on a button that is none of the expected fields, so the test passes only if
    // the access key moves it.
    Button("btnExit")->setFocus();
    QTest::keyClick(window.get(), GetParam().key, Qt::AltModifier);
    ASSERT_NE(window->focusWidget(), nullptr);
    EXPECT_EQ(window->focusWidget()->objectName(), GetParam().focused);
}

INSTANTIATE_TEST_SUITE_P(Table, LabelAccessKey,
                         ::testing::Values(AccessKey{Qt::Key_O, "numLowerLimit"}, AccessKey{Qt::Key_U, "numUpperLimit"},
                                           AccessKey{Qt::Key_G, "numGain"}),
                         [](const auto& info) { return std::string(info.param.focused); });

TEST_F(WindowTest, AccessKeyOfLoadOpensTheDialog)
{
    QTest::keyClick(window.get(), Qt::Key_L, Qt::AltModifier);
    // The dialog need not open before keyClick returns, so the test waits for its recorded filter.
    EXPECT_TRUE(QTest::qWaitFor([&] { return rec.openFilters.size() == 1; }, kWaitMs));
}

TEST_F(WindowTest, AccessKeyOfSaveActsOnlyWhileSaveIsEnabled)
{
    LoadThroughButton(Write(NoiseImage(16, 16, 22), "a.png"));
    Button("btnExit")->setFocus();
    QTest::keyClick(window.get(), Qt::Key_S, Qt::AltModifier);
    // Gives a late reaction to the key its chance to happen; without it the checks that nothing
    // happened could pass too early.
    QCoreApplication::processEvents();
    // With an image but no result yet, Alt+S must neither open the save dialog, nor move the
    // focus, nor bring rdoSquare into view.
    EXPECT_TRUE(rec.saveFilters.isEmpty());
    EXPECT_EQ(window->focusWidget(), Button("btnExit"));
    EXPECT_FALSE(Find<QWidget>("rdoSquare")->isVisible());

    // The run gives Save something to write, and the same key that did nothing above now has to
    // open the dialog once.
    ASSERT_TRUE(RunToCompletion());
    QTest::keyClick(window.get(), Qt::Key_S, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return rec.saveFilters.size() == 1; }, kWaitMs));
}

} // namespace
