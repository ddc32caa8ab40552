// Drives the real program in a real X server, as a user would: open dialog,
// Exec., save dialog, Alt+F4. The saved file must hold what spectrel-band
// writes for the same file and settings.

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

namespace {

const QString kBin = QStringLiteral(SPECTREL_BIN_DIR);

class X11Session {
public:
    // Xvfb picks a free display itself and writes its number: tests that
    // start servers at the same time never share one.
    bool Start()
    {
        // -noreset: by default the server resets when its last client leaves,
        // and the readiness checks below are such clients; a program that
        // connects during the reset is refused or never gets its window.
        server_.start("Xvfb", {"-displayfd", "1", "-noreset", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        if (!server_.waitForStarted())
            return false;
        QByteArray number;
        const QDeadlineTimer deadline(20000);
        while (!number.contains('\n') && !deadline.hasExpired() && server_.state() == QProcess::Running) {
            server_.waitForReadyRead(200);
            number += server_.readAllStandardOutput();
        }
        if (!number.contains('\n'))
            return false;
        display_ = ":" + QString::fromLatin1(number.trimmed());
        return WaitFor([&] { return Xdotool({"getdisplaygeometry"}).first == 0; }, 10000);
    }
    ~X11Session()
    {
        server_.terminate();
        server_.waitForFinished(5000);
    }

    QProcessEnvironment Environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display_);
        env.insert("QT_QPA_PLATFORM", "xcb");
        return env;
    }

    // Exit code and standard output of one xdotool call.
    std::pair<int, QString> Xdotool(const QStringList& arguments) const
    {
        QProcess p;
        p.setProcessEnvironment(Environment());
        p.start("xdotool", arguments);
        if (!p.waitForFinished(10000))
            return {-1, {}};
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()).trimmed()};
    }

    // The first visible window with exactly this title, or empty.
    QString Window(const QString& title) const
    {
        const auto [code, out] = Xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
        return code == 0 ? out.split('\n').first() : QString();
    }

    QString WaitForWindow(const QString& title, int ms = 60000) const
    {
        QString id;
        WaitFor([&] { return !(id = Window(title)).isEmpty(); }, ms);
        return id;
    }

    void Keys(const QString& window, const QStringList& keys) const
    {
        Xdotool({"windowfocus", "--sync", window});
        for (const QString& k : keys)
            Xdotool({"key", "--clearmodifiers", k});
    }

    void Type(const QString& window, const QString& text) const
    {
        Xdotool({"windowfocus", "--sync", window});
        Xdotool({"type", "--delay", "5", text});
    }

    static bool WaitFor(const std::function<bool()>& done, int ms)
    {
        const QDeadlineTimer deadline(ms);
        while (!done()) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(100);
        }
        return true;
    }

private:
    QString display_;
    QProcess server_;
};

QImage Pattern()
{
    QImage image(320, 200, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb((x * 3) & 0xff, (y * 5 + x) & 0xff, ((x / 16 + y / 16) % 2) * 200));
    return image;
}

// Types `name` into the file dialog `dialog` and confirms it. A slow machine
// (a sanitizer build under load) may still be filling in the name when Return
// arrives: press it again until the dialog goes.
void EnterFileName(const X11Session& x, const QString& dialog, const QString& title, const QString& name)
{
    x.Type(dialog, name);
    ASSERT_TRUE(X11Session::WaitFor(
        [&] {
            if (!x.Window(title).isEmpty())
                x.Keys(dialog, {"Return"});
            return X11Session::WaitFor([&] { return x.Window(title).isEmpty(); }, 3000);
        },
        60000))
        << "the " << title.toStdString() << " dialog did not close";
}

// Exec., then Save As into `saved` once the run has completed.
void ExecAndSave(const X11Session& x, const QString& main, const QString& saved)
{
    // Save becomes available once the run has completed. A key that reaches
    // the window while it is not yet active again after a dialog is lost:
    // press Exec. again when no run has completed for a while (a run of this
    // small image takes far less).
    QString save;
    ASSERT_TRUE(X11Session::WaitFor(
        [&] {
            x.Keys(main, {"alt+e"});
            return X11Session::WaitFor(
                [&] {
                    x.Keys(main, {"alt+s"});
                    return !(save = x.WaitForWindow("Save As", 1000)).isEmpty();
                },
                8000);
        },
        60000))
        << "the run did not complete";
    EnterFileName(x, save, "Save As", saved);
    ASSERT_TRUE(X11Session::WaitFor([&] { return QFile::exists(saved); }, 10000));
}

// The real window under Xvfb, on a pattern written to a folder of its own.
class WindowEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty() || QStandardPaths::findExecutable("xdotool").isEmpty())
            GTEST_SKIP() << "Xvfb or xdotool is not installed (Debian packages xvfb and xdotool)";
        ASSERT_TRUE(x.Start()) << "no X server could be started";
        ASSERT_TRUE(Pattern().save(input));
    }

    // Starts spectrel with `arguments`; the id of its main window.
    QString StartWindow(const QStringList& arguments = {})
    {
        // What the window keeps between starts goes to this test's folder, not the user's.
        QProcessEnvironment env = x.Environment();
        env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        app.setProcessEnvironment(env);
        app.start(kBin + "/spectrel", arguments);
        EXPECT_TRUE(app.waitForStarted());
        const QString main = x.WaitForWindow("Spectrel");
        EXPECT_FALSE(main.isEmpty()) << "the window did not appear; the program is "
                                     << (app.state() == QProcess::Running ? "running" : "not running")
                                     << ", its windows: " << x.Xdotool({"search", "--name", "."}).second.toStdString()
                                     << "; it wrote: " << app.readAll().toStdString()
                                     << app.readAllStandardError().toStdString() << "; where it is: " << WhereItIs();
        return main;
    }

    // Every thread's stack of the running program, where gdb can tell it.
    std::string WhereItIs()
    {
        if (app.state() != QProcess::Running || QStandardPaths::findExecutable("gdb").isEmpty())
            return "(not known)";
        QProcess gdb;
        gdb.setProcessChannelMode(QProcess::MergedChannels);
        gdb.start("gdb", {"-p", QString::number(app.processId()), "-batch", "-ex", "thread apply all bt 30"});
        gdb.waitForFinished(60000);
        return gdb.readAllStandardOutput().toStdString();
    }

    // Alt+F4 ends the program with 0, and what was saved is the batch command's result.
    void CloseAndCompareWithTheBatchCommand(const QString& main)
    {
        ASSERT_TRUE(X11Session::WaitFor(
            [&] {
                x.Keys(main, {"alt+F4"});
                return app.waitForFinished(3000);
            },
            30000))
            << "the window did not close";
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.exitCode(), 0);

        const QString batch = dir.filePath("batch.png");
        ASSERT_EQ(QProcess::execute(kBin + "/spectrel-band", {input, batch}), 0);
        const QImage a = QImage(saved).convertToFormat(QImage::Format_RGB32);
        const QImage b = QImage(batch).convertToFormat(QImage::Format_RGB32);
        ASSERT_FALSE(a.isNull());
        EXPECT_EQ(a, b);
        EXPECT_NE(a, Pattern()) << "the band was processed";
    }

    X11Session x;
    QTemporaryDir dir;
    const QString input = dir.filePath("pattern.png"), saved = dir.filePath("saved.png");
    QProcess app;
};

TEST_F(WindowEndToEnd, LoadExecSaveCloseGivesTheBatchCommandsResult)
{
    const QString main = StartWindow();
    ASSERT_FALSE(main.isEmpty());

    // Centred on the 1280 x 1024 screen (no window manager: no frame).
    const QString geometry = x.Xdotool({"getwindowgeometry", "--shell", main}).second;
    auto value = [&](const char* name) {
        const QRegularExpressionMatch m =
            QRegularExpression(QString("^%1=(\\d+)$").arg(name), QRegularExpression::MultilineOption).match(geometry);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    EXPECT_NEAR(value("X") + value("WIDTH") / 2.0, 640, 1) << geometry.toStdString();
    EXPECT_NEAR(value("Y") + value("HEIGHT") / 2.0, 512, 1) << geometry.toStdString();

    // A key sent before the window takes input is lost: ask again until the
    // dialog shows.
    QString open;
    ASSERT_TRUE(X11Session::WaitFor(
        [&] {
            x.Keys(main, {"alt+l"});
            return !(open = x.WaitForWindow("Open", 2000)).isEmpty();
        },
        60000))
        << "the open dialog did not appear";
    EnterFileName(x, open, "Open", input);

    ExecAndSave(x, main, saved);
    CloseAndCompareWithTheBatchCommand(main);
}

// "Open with": the file named on the command line is loaded at start.
TEST_F(WindowEndToEnd, FileNamedOnTheCommandLineIsLoaded)
{
    const QString main = StartWindow({input, "ignored-second-argument"});
    ASSERT_FALSE(main.isEmpty());
    ExecAndSave(x, main, saved);
    CloseAndCompareWithTheBatchCommand(main);
}

// After "--" a name that begins with a dash is the file, not an option.
TEST_F(WindowEndToEnd, DashNamedFileAfterDoubleDashIsLoaded)
{
    ASSERT_TRUE(QFile::copy(input, dir.filePath("--odd-name.png")));
    app.setWorkingDirectory(dir.path());
    const QString main = StartWindow({"--", "--odd-name.png"});
    ASSERT_FALSE(main.isEmpty());
    ExecAndSave(x, main, saved);
    CloseAndCompareWithTheBatchCommand(main);
}

TEST_F(WindowEndToEnd, UnreadableFileOnTheCommandLineShowsTheErrorBox)
{
    ASSERT_FALSE(StartWindow({dir.filePath("missing.png")}).isEmpty());
    // The error box has the window's caption: two windows of that name.
    EXPECT_TRUE(X11Session::WaitFor(
        [&] {
            return x.Xdotool({"search", "--onlyvisible", "--name", "^Spectrel$"})
                       .second.split('\n', Qt::SkipEmptyParts)
                       .size()
                   == 2;
        },
        60000))
        << "no error box appeared";
    app.kill();
    app.waitForFinished(10000);
}

} // namespace
