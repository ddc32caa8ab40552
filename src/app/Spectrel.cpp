#include "Spectrel.h"

#include "PictureBox.h"

#include "band/HarmonicLimits.h"
#include "common/QelException.h"
#include "common/QelThread.h"
#include "imaging_signal/Variety.h"
#include "imaging_signal/ui/NumericUpDownFeature.h"
#include "imaging_signal/ui/SaveAsImageFile.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QDoubleSpinBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>

#include <algorithm>
#include <cerrno>
#include <cstring>

// The icon lives in a static library, whose resources must be registered.
static void InitResources() { Q_INIT_RESOURCE(spectrel); }

namespace Qel::Application {

using Qel::Common::QelException;
using Qel::Common::QelThread;
using Qel::Common::RangeD;

namespace {

// The numeric-field feature shared by both limit fields; its limits are
// replaced before every use.
Qel::Image::NumericUpDownFeature& NumLimit()
{
    static Qel::Image::NumericUpDownFeature numLimit(RangeD(0.0, 10000.0), 1.0, 0);
    return numLimit;
}

// The local files of a drag, in its order: what the desktop's file-drop list
// holds. Web links and other addresses are no files to load.
QStringList DroppedFiles(const QMimeData* data)
{
    QStringList paths;
    if (data && data->hasUrls())
        for (const QUrl& url : data->urls())
            if (url.isLocalFile() && !url.toLocalFile().isEmpty())
                paths << url.toLocalFile();
    return paths;
}

} // namespace

Spectrel::Spectrel(Seams s, QWidget* parent) : QMainWindow(parent), seams(std::move(s))
{
    InitializeComponent();
    InitResources();
    QIcon icon;
    for (int side : {16, 32})
        icon.addFile(QStringLiteral(":/Spectrel%1/%2/%3.png").arg(resourceFileName, iconResourceName).arg(side),
                     QSize(side, side));
    setWindowIcon(icon);
    UpdateControls();
}

Spectrel::~Spectrel()
{
    if (execThread)
        execThread->TerminateThread();
}

QString Spectrel::QtFilter(const QString& windowsFilter)
{
    const QStringList parts = windowsFilter.split('|');
    QStringList filters;
    for (int i = 0; i + 1 < parts.size(); i += 2)
        filters << parts[i];
    return filters.join(";;");
}

bool Spectrel::IsRunning() const { return runActive; }

// The one place that decides what is enabled, shown and captioned.
void Spectrel::UpdateControls()
{
    const bool idle = !runActive;
    btnLoadImageFile->setEnabled(idle);
    btnReset->setEnabled(idle && loaded);
    numLowerLimit->setEnabled(idle);
    numUpperLimit->setEnabled(idle);
    numGain->setEnabled(idle);
    chkReduceArtifact->setEnabled(idle);
    btnExit->setEnabled(idle);
    btnExec->setEnabled(loaded);
    btnExec->setText(idle ? Msg::rstrExec : Msg::rstrStop);
    btnSaveAsImageFile->setEnabled(saveEnabled);
    prgProgress->setVisible(runActive);
}

// ---- lifecycle and fixed commands

void Spectrel::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (!execThread) {
        CenterOnScreen();
        Spectrel_Load();
    }
}

void Spectrel::CenterOnScreen()
{
    const QScreen* holder = screen();
    if (!holder)
        return;
    const QRect area = holder->availableGeometry();
    QRect frame = frameGeometry();
    frame.moveCenter(area.center());
    // A window larger than the screen keeps its title bar on it.
    move(std::max(frame.left(), area.left()), std::max(frame.top(), area.top()));
}

bool Spectrel::eventFilter(QObject* watched, QEvent* event)
{
    // An open menu takes every key, so the menus' shortcuts would not reach
    // the window: act on them here.
    auto* menu = qobject_cast<QMenu*>(watched);
    if (menu && menu->isVisible() && event->type() == QEvent::KeyPress) {
        const QKeySequence pressed(static_cast<QKeyEvent*>(event)->keyCombination());
        for (QMenu* m : {itmFile, itmHelp})
            for (QAction* action : m->actions())
                if (action->isEnabled() && !action->shortcut().isEmpty()
                    && action->shortcut().matches(pressed) == QKeySequence::ExactMatch) {
                    menu->hide();
                    action->trigger();
                    return true;
                }
    }
    return QMainWindow::eventFilter(watched, event);
}

void Spectrel::closeEvent(QCloseEvent* event)
{
    hide(); // gone at once, even while a busy worker finishes its current step
    Spectrel_FormClosing();
    event->accept();
}

void Spectrel::Spectrel_Load()
{
    execThread = std::make_unique<QelThread>(
        windowTitle().toStdString(), [this] { ExecHandler(*execThread, runInbox, composedImage, nullptr, seams.compose); }, 2,
        ThreadYieldTime::exec, [this] { ExecCallbackHandler(); }, this);
    execThread->SetErrorReporter([this](const std::string& message) { ShowError(QString::fromStdString(message)); });
    execThread->Activate();
}

void Spectrel::Spectrel_FormClosing()
{
    if (execThread)
        execThread->TerminateThread();
}

void Spectrel::btnExit_Click() { close(); }

void Spectrel::itmExit_Click() { btnExit_Click(); }

void Spectrel::itmViewHelp_Click()
{
    QString reason;
    const QString folder = seams.executingPath();
    const QString fileName = seams.cultureName() == japanCulture ? jpManualFileName : enManualFileName;
    QString path = QDir(folder).filePath(fileName);
    // An installed program keeps its manuals in the documentation folder.
    const QString installed = QDir(QDir(folder).filePath(SPECTREL_DOC_DIR_FROM_BIN)).filePath(fileName);
    if (!folder.isEmpty() && !QFileInfo::exists(path) && QFileInfo::exists(installed))
        path = QDir::cleanPath(installed);
    const QFileInfo info(path);
    if (folder.isEmpty() || !info.exists())
        reason = QString::fromLocal8Bit(std::strerror(ENOENT)) + ": " + path;
    else if (!info.isFile() || !info.isReadable())
        reason = QString::fromLocal8Bit(std::strerror(info.isFile() ? EACCES : EISDIR)) + ": " + path;
    else if (!seams.openUrl(QUrl::fromLocalFile(path)))
        reason = "No application could open " + path;
    if (!reason.isEmpty())
        ShowError("1017:Failed to open the help file:" + reason);
}

void Spectrel::itmAboutVersion_Click() { seams.aboutVersion(this); }

void Spectrel::ShowError(const QString& message) { seams.errorBox(this, windowTitle(), message); }

// ---- loading

void Spectrel::btnLoadImageFile_Click()
{
    const QString fileName = seams.openFileName(this, QtFilter(fileDialogFilter));
    if (fileName.isEmpty())
        return;
    LoadBitmap(fileName);
    MakeIntensityImage();
}

void Spectrel::itmLoadImageFile_Click()
{
    if (!IsRunning())
        btnLoadImageFile_Click();
}

void Spectrel::picImage_DragEnter(QDragEnterEvent* e)
{
    if (!IsRunning() && !DroppedFiles(e->mimeData()).isEmpty())
        e->acceptProposedAction();
    else
        e->ignore();
}

void Spectrel::picImage_DragDrop(QDropEvent* e)
{
    if (IsRunning())
        return;
    const QStringList paths = DroppedFiles(e->mimeData());
    if (paths.isEmpty())
        return;
    const QString path = paths.first();
    const QFileInfo info(path);
    if (!info.exists() || info.isDir())
        return;
    e->acceptProposedAction();
    LoadBitmap(path);
    MakeIntensityImage();
}

void Spectrel::LoadImageFileAtStart(const QString& fileName)
{
    if (IsRunning())
        return;
    LoadBitmap(fileName);
    MakeIntensityImage();
}

void Spectrel::LoadBitmap(const QString& fileName)
{
    try {
        QImage image = Qel::Image::Variety::LoadImageFile(fileName);
        sourceBmp = std::move(image);
        processedBmp = sourceBmp.copy();
        picImage->SetImage(processedBmp);
        intensityOfSource = false;
        loaded = true;
        UpdateControls();
    } catch (const QelException& e) {
        ShowError(QString::fromStdString(e.Message()));
    }
}

void Spectrel::MakeIntensityImage()
{
    if (!sourceBmp.isNull() && !intensityOfSource) {
        if (std::optional<IntensityImages> made = seams.makeIntensity(sourceBmp)) {
            intensity = std::move(*made);
            intensityOfSource = true;
        }
    }
    SetHarmonicMaximum();
}

// ---- limits

void Spectrel::SetHarmonicMaximum()
{
    const auto& grid = intensity.mono ? intensity.mono : intensity.r;
    if (!grid)
        return;
    const int n = HarmonicMaximum({sourceBmp.width(), sourceBmp.height()}, grid->PixelSize(), chkReduceArtifact->isChecked());
    NumLimit().Limits(RangeD(0.0, n));
    NumLimit().Set(numLowerLimit);
    NumLimit().Set(numUpperLimit);
}

void Spectrel::numLowerLimit_ValueChanged()
{
    if (numLowerLimit->value() > numUpperLimit->value())
        numUpperLimit->setValue(numLowerLimit->value());
}

void Spectrel::numUpperLimit_ValueChanged()
{
    if (numUpperLimit->value() < numLowerLimit->value())
        numLowerLimit->setValue(numUpperLimit->value());
}

void Spectrel::chkReduceArtifact_Click() { SetHarmonicMaximum(); }

// ---- image actions

void Spectrel::btnReset_Click()
{
    processedBmp = sourceBmp.copy();
    picImage->SetImage(processedBmp);
    saveEnabled = false;
    UpdateControls();
}

void Spectrel::btnSaveAsImageFile_Click()
{
    // A run may complete while the dialog is open: write the image shown when
    // Save was pressed (a shared copy; applying a result detaches processedBmp).
    const QImage shown = processedBmp;
    Qel::Image::Variety::SaveAsImageFile(shown, this, seams.saveFileName,
                                         [this](QWidget*, const QString& message) { ShowError(message); });
}

std::optional<std::string> Spectrel::ApplyProcessedImage()
{
    return seams.apply(composedImage, processedBmp);
}

// ---- runs

void Spectrel::btnExec_Click()
{
    if (btnExec->text() == Msg::rstrExec) {
        CommitTypedValues();
        StartRun();
    } else {
        StopRun();
    }
}

void Spectrel::CommitTypedValues()
{
    // A field takes a typed value once it is confirmed, but a run started
    // while the focus is still in it (Alt+E) must use what it shows. The
    // values the ordering rule sets are in place before the snapshot.
    for (QDoubleSpinBox* field : {numLowerLimit, numUpperLimit, numGain})
        field->interpretText();
}

void Spectrel::StartRun()
{
    try {
        if (!execThread)
            throw QelException("The worker is not ready yet.");
        if (!intensityOfSource)
            throw QelException("This image cannot be processed: its intensity images could not be made.");
        prgProgress->setValue(0);
        const bool mono = intensity.mono != nullptr;
        const auto& grid = mono ? intensity.mono : intensity.r;
        prgProgress->setMaximum(ProgressMaximum(grid->PixelSize(), chkReduceArtifact->isChecked(), mono));

        auto parameters = std::make_shared<RunParameters>();
        parameters->lowerLimit = numLowerLimit->value();
        parameters->upperLimit = numUpperLimit->value();
        parameters->band = {numGain->value(), chkReduceArtifact->isChecked(), rdoCircle->isChecked(),
                            sourceBmp.width(), sourceBmp.height()};
        parameters->images = intensity;
        if (const auto shortage = CheckRunMemory(*parameters, seams.availableMemory))
            throw QelException(*shortage);
        runInbox.store(std::move(parameters));
        progressMono = mono;

        seams.startWorker(*execThread);
        EnableExecView(false);
    } catch (const QelException& e) {
        ShowError(QString::fromStdString(e.Message()));
    }
}

void Spectrel::StopRun()
{
    try {
        if (execThread)
            seams.stopWorker(*execThread);
    } catch (const QelException& e) {
        ShowError(QString::fromStdString(e.Message()));
    }
    EnableExecView(true);
}

void Spectrel::EnableExecView(bool enabled)
{
    runActive = !enabled;
    UpdateControls();
}

void Spectrel::ExecCallbackHandler()
{
    DispatchRunMessage(*execThread,
                       {.progress =
                            [this](std::int32_t n) {
                                prgProgress->setValue(
                                    ProgressValue(prgProgress->maximum(), progressMono, ftProcess, colorProcess, n));
                            },
                        .channel = [this](ColorProcess c) { colorProcess = c; },
                        .phase = [this](FtProcess f) { ftProcess = f; },
                        .completed =
                            [this] {
                                if (const std::optional<std::string> failure = ApplyProcessedImage()) {
                                    ShowError(QString::fromStdString(*failure));
                                    StopRun();
                                    return;
                                }
                                StopRun();
                                saveEnabled = true;
                                UpdateControls();
                                picImage->SetImage(processedBmp);
                            },
                        .failed = [this] { StopRun(); }});
}

} // namespace Qel::Application
