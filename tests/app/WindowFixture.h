#pragma once

// A real Spectrel window on the offscreen platform whose dialogs, error box,
// shell and culture are replaced by recorders.

#include "app/PictureBox.h"
#include "app/Spectrel.h"
#include "view/ViewController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QDir>
#include <QDoubleSpinBox>
#include <QImage>
#include <QKeySequence>
#include <QRect>
#include <QSettings>
#include <QSize>
#include <QUrl>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "NoiseImage.h"
#include "QtPrinters.h"
#include "TestFiles.h"

#include <functional>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

namespace SpectrelTest {

using Qel::Application::PictureBox;
using Qel::Application::Seams;
using Qel::Application::Spectrel;
using Qel::View::ViewController;

// Long enough for a run on a small image on a loaded machine; the waits end
// as soon as their condition holds.
constexpr int kWaitMs = 20000;

struct ErrorShown {
    QWidget* parent = nullptr;
    QString title, text;
};

// What the window asked of its seams, and what they answer.
struct Recorder {
    QString openAnswer; // the file the open dialog "chooses"
    QStringList openFilters; // the filter of every open dialog shown
    QStringList openFolders; // the folder every open dialog started in
    QString saveAnswer; // the file the save dialog "chooses"
    QString saveSelectedFilter; // the filter it reports as chosen
    QStringList saveFilters; // the filters of every save dialog shown
    QStringList saveProposals; // the path every save dialog proposed
    std::vector<ErrorShown> errors;
    QList<QUrl> openedUrls;
    bool openUrlSucceeds = true;
    QString culture = QStringLiteral("en-US");
    QString executingPath;
    std::vector<QWidget*> aboutParents;
};

inline Seams RecordingSeams(Recorder& r)
{
    Seams s = Qel::Application::DesktopSeams(); // the worker, composition and memory stay real
    s.openFileName = [&r](QWidget*, const QString& filter, const QString& folder) {
        r.openFilters << filter;
        r.openFolders << folder;
        return r.openAnswer;
    };
    s.saveFileName = [&r](QWidget*, const QString& filters, const QString& proposed, QString* selected) {
        r.saveFilters << filters;
        r.saveProposals << proposed;
        if (selected)
            *selected = r.saveSelectedFilter;
        return r.saveAnswer;
    };
    s.errorBox = [&r](QWidget* parent, const QString& title, const QString& text) {
        r.errors.push_back({parent, title, text});
    };
    s.openUrl = [&r](const QUrl& url) {
        r.openedUrls << url;
        return r.openUrlSucceeds;
    };
    s.cultureName = [&r] { return r.culture; };
    s.executingPath = [&r] { return r.executingPath; };
    s.aboutVersion = [&r](QWidget* parent) { r.aboutParents.push_back(parent); };
    return s;
}

// The pixels of two images compare equal, whatever the formats they came in.
inline bool SamePixels(const QImage& a, const QImage& b)
{
    return a.size() == b.size() && a.convertToFormat(QImage::Format_RGB32) == b.convertToFormat(QImage::Format_RGB32);
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(files.isValid());
        rec.executingPath = files.path();
        // Every test starts as a first start: the View items off.
        QSettings(Spectrel::settingsOrganization, Spectrel::settingsApplication).clear();
        Seams seams = RecordingSeams(rec);
        AdjustSeams(seams);
        window = std::make_unique<Spectrel>(std::move(seams));
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    // Lets a fixture change the seams before the window is made.
    virtual void AdjustSeams(Seams&) { }

    template <typename T> T* Find(const char* name) const
    {
        T* found = window->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QPushButton* Button(const char* name) const { return Find<QPushButton>(name); }
    QDoubleSpinBox* Field(const char* name) const { return Find<QDoubleSpinBox>(name); }
    QAction* Action(const char* name) const { return Find<QAction>(name); }
    PictureBox* Picture() const { return Find<PictureBox>("picImage"); }
    QCheckBox* ReduceArtifact() const { return Find<QCheckBox>("chkReduceArtifact"); }

    // Writes `image` into the test's folder and returns its path.
    QString Write(const QImage& image, const QString& name, const char* format = "PNG") const
    {
        return WriteImage(image, files.filePath(name), format);
    }

    // Loads through the Load button and the open dialog.
    void LoadThroughButton(const QString& path)
    {
        rec.openAnswer = path;
        QTest::mouseClick(Button("btnLoadImageFile"), Qt::LeftButton);
    }

    // Presses Exec. and waits until the run has completed and Save is on.
    bool RunToCompletion()
    {
        QTest::mouseClick(Button("btnExec"), Qt::LeftButton);
        QPushButton* save = Button("btnSaveAsImageFile");
        return QTest::qWaitFor([&] { return save->isEnabled() && !window->IsRunning(); }, kWaitMs);
    }

    QTemporaryDir files;
    Recorder rec;
    std::unique_ptr<Spectrel> window;
};

} // namespace SpectrelTest
