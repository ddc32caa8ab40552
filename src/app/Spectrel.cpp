#include "Spectrel.h"

#include "BusyWork.h"
#include "FilterDock.h"
#include "PictureBox.h"

#include "band/DetectNotches.h"
#include "band/HarmonicLimits.h"
#include "band/Notch.h"
#include "common/QelException.h"
#include "common/QelThread.h"
#include "imaging/DeepFromEightBit.h"
#include "imaging_signal/DeepWrite.h"
#include "imaging_signal/ReadFailures.h"
#include "imaging_signal/SaveFormats.h"
#include "imaging_signal/Variety.h"
#include "imaging_signal/ui/NumericUpDownFeature.h"
#include "imaging_signal/ui/SaveAsImageFile.h"
#include "run/PrepareRun.h"
#include "run/Recipe.h"
#include "run/RunMessages.h"
#include "view/Spectrum.h"
#include "view/SpectrumDetail.h"
#include "view/ViewController.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCursor>
#include <QDir>
#include <QDoubleSpinBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>

// The icon lives in a static library, whose resources must be registered.
static void InitResources() { Q_INIT_RESOURCE(spectrel); }

namespace Qel::Application {

using Qel::Common::QelException;
using Qel::Common::QelThread;
using Qel::Common::RangeD;
using Qel::Image::DeepImage;
using Qel::Image::OutputDepth;
using Qel::Image::SampleDepth;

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

// The value a field's text stands for while it differs from the field's
// committed value and the field would accept it; nullopt otherwise.
std::optional<double> TypedValue(const QDoubleSpinBox* field)
{
    QString text = field->text();
    int position = (int)text.size();
    if (field->validate(text, position) != QValidator::Acceptable)
        return std::nullopt;
    const double typed = field->valueFromText(field->cleanText());
    if (typed == field->value())
        return std::nullopt;
    return typed;
}

// What the dock says of a loaded source's samples.
QString SourceLine(const DeepImage* deep)
{
    if (!deep)
        return QStringLiteral("Source: 8 bits a channel");
    const QString depth =
        deep->depth == SampleDepth::sixteen ? QStringLiteral("16 bits a channel") : QStringLiteral("floating point");
    const int channels = (int)deep->planes.size();
    // A FITS file's planes need not be colours.
    const QString kind = deep->fits ? QStringLiteral("%1 channel%2, FITS").arg(channels).arg(channels == 1 ? "" : "s")
                                    : QString(deep->Grey() ? "grey" : "colour") + (deep->hasAlpha ? " and alpha" : "");
    return QStringLiteral("Source: %1, %2").arg(depth, kind);
}

// Writes the picture shown, or the deeper image it shows, at `path` at
// `depth`, as the command writes its outputs: an 8-bit picture asked to be
// deeper is made deeper first, one that is not goes exactly as it always
// has. `converted` receives the writer's line when the file holds less.
void WriteResult(const QImage& picture, std::shared_ptr<const DeepImage> deep, const QString& path,
                 const Qel::Image::Variety::FileDescription& description, OutputDepth depth, QString& converted)
{
    namespace Variety = Qel::Image::Variety;
    // Before any image is made deeper for it.
    const QByteArray format = Variety::SaveFormatFor(path);
    if (const std::optional<QString> refusal = format.isEmpty() ? std::nullopt : Variety::DepthRefusal(depth, format))
        throw Variety::FileFailure("save", path, *refusal);
    if (const std::optional<SampleDepth> deeperDepth = DeeperDepthFor(depth); !deep && deeperDepth) {
        auto deeper = std::make_shared<DeepImage>(DeepFromEightBit(picture, *deeperDepth));
        if (deeper->planes.empty())
            throw Variety::FileFailure("save", path, QStringLiteral("there is not enough memory to encode the image."));
        deep = std::move(deeper);
    }
    if (!deep) {
        Variety::SaveImageFile(picture, path, description);
        return;
    }
    Variety::WriteImageFile(Variety::EncodeDeepImageFile(*deep, path, description, depth, nullptr, &converted), path);
}

} // namespace

Spectrel::Spectrel(Seams s, QWidget* parent) : QMainWindow(parent), seams(std::move(s))
{
    views = std::make_unique<Qel::View::ViewController>(
        this, [this] { return IsRunning(); }, [this] { ShowPicture(); });
    spectrumZoom = std::make_unique<Qel::View::SpectrumZoom>(this, [this] { ShowSpectrumPart(); });
    InitializeComponent();
    TellRecipe();
    TellViewItems();
    InitResources();
    QIcon icon;
    for (int side : {16, 32})
        icon.addFile(QStringLiteral(":/Spectrel%1/%2/%3.png").arg(resourceFileName, iconResourceName).arg(side),
                     QSize(side, side));
    setWindowIcon(icon);
    // Show Original also acts while its key is held, wherever the focus is.
    qApp->installEventFilter(this);
    UpdateControls();
}

Spectrel::~Spectrel()
{
    Spectrel_FormClosing();
    // The dock is hidden as the window goes; that is no choice to keep.
    disconnect(itmFilterDock, nullptr, this, nullptr);
}

QString Spectrel::QtFilter(const QString& windowsFilter)
{
    const QStringList parts = windowsFilter.split('|');
    QStringList filters;
    for (int i = 0; i + 1 < parts.size(); i += 2)
        filters << parts[i];
    return filters.join(";;");
}

// The run button's caption is the run state; EnableExecView sets it.
bool Spectrel::IsRunning() const { return btnExec->text() == Msg::rstrStop; }

const QImage& Spectrel::PreviewBitmap() const { return views->Preview(); }

std::shared_ptr<const Qel::View::SpectrumView> Spectrel::CurrentSpectrum() const { return views->CurrentSpectrum(); }

std::shared_ptr<const Qel::View::SpectrumView> Spectrel::SpectrumPart() const
{
    const std::shared_ptr<const Qel::View::SpectrumView> whole = ShownSpectrum();
    return whole ? spectrumZoom->Part(*whole) : nullptr;
}

// The one place that decides what is enabled, shown and captioned.
void Spectrel::UpdateControls()
{
    const bool idle = !IsRunning();
    btnLoadImageFile->setEnabled(idle);
    btnReset->setEnabled(idle && loaded);
    numLowerLimit->setEnabled(idle);
    numUpperLimit->setEnabled(idle);
    numGain->setEnabled(idle);
    chkReduceArtifact->setEnabled(idle);
    btnExit->setEnabled(idle);
    dckFilter->SetLocked(!idle);
    itmUndoNotch->setEnabled(idle && !notchesBefore.empty());
    itmRedoNotch->setEnabled(idle && !notchesAfter.empty());
    btnExec->setEnabled(loaded);
    btnSaveAsImageFile->setEnabled(saveEnabled);
    prgProgress->setVisible(!idle);
    // The View items only change what the picture shows: always at hand.
    for (QAction* a : {itmLivePreview, itmSpectrum, itmShowOriginal, itmShowRemoved, itmActualPixels})
        a->setEnabled(true);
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
    if (HeldKeyFilter(event))
        return false;
    // An open menu takes every key, so the menus' shortcuts would not reach
    // the window: act on them here.
    auto* menu = qobject_cast<QMenu*>(watched);
    if (menu && menu->isVisible() && event->type() == QEvent::KeyPress) {
        const QKeySequence pressed(static_cast<QKeyEvent*>(event)->keyCombination());
        for (QMenu* m : {itmFile, itmView, itmHelp})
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
        windowTitle().toStdString(), [this] { ExecHandler(*execThread, runInbox, composed, nullptr, seams.compose); },
        kWorkerPriority, ThreadYieldTime::exec, [this] { ExecCallbackHandler(); }, this);
    execThread->SetErrorReporter([this](const std::string& message) { ShowError(QString::fromStdString(message)); });
    execThread->Activate();
}

// The one shutdown path, on closing and in the destructor: nothing is
// delivered to the window afterwards.
void Spectrel::Spectrel_FormClosing()
{
    views->Terminate();
    spectrumZoom->Terminate();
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
    QSettings kept(settingsOrganization, settingsApplication);
    const QString fileName = seams.openFileName(this, QtFilter(fileDialogFilter), kept.value(openFolderKey).toString());
    if (fileName.isEmpty())
        return;
    kept.setValue(openFolderKey, QFileInfo(fileName).absolutePath());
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
    // While a file is read, the image shown waits for no spectrum any more:
    // the pending caption belongs over the image read.
    const bool pendingShown = views->SpectrumPending();
    views->SetReadingFile(true);
    if (pendingShown)
        ShowPicture();
    try {
        Qel::Image::Variety::FileDescription description;
        std::shared_ptr<DeepImage> deep;
        QImage image = RunBusyFor([&] { return Qel::Image::Variety::LoadImageFile(fileName, &description, &deep); });
        views->SetReadingFile(false);
        sourceBmp = std::move(image);
        sourceDeep = std::move(deep);
        processedDeep = sourceDeep;
        dckFilter->SetSourceLine(SourceLine(sourceDeep.get()));
        views->Load(sourceBmp, sourceDeep);
        spectrumZoom->Load(sourceDeep);
        sourceDescription = std::move(description);
        sourcePath = QFileInfo(fileName).absoluteFilePath();
        processedBmp = sourceBmp.copy();
        intensityOfSource = false;
        loaded = true;
        ShowPicture();
        UpdateControls();
    } catch (const QelException& e) {
        views->SetReadingFile(false);
        if (pendingShown)
            ShowPicture();
        ShowError(QString::fromStdString(e.Message()));
    }
}

void Spectrel::MakeIntensityImage()
{
    if (!sourceBmp.isNull() && !intensityOfSource) {
        if (std::optional<IntensityImages> made = seams.makeIntensity(sourceBmp)) {
            intensity = std::move(*made);
            intensityOfSource = true;
            views->SetIntensity(intensity);
        }
    }
    SetHarmonicMaximum();
    dckFilter->SetGrid(TransformSize());
    SwitchOffNotchesOutsideTheGrid(); // kept from the image before, as far as this one's orders go
    TellRecipe(); // the fields' ranges may take a typed value or refuse it now
    RequestPreview();
    views->RequestSpectrum();
}

// ---- limits

void Spectrel::SetHarmonicMaximum()
{
    const auto& grid = intensity.mono ? intensity.mono : intensity.r;
    if (!grid)
        return;
    const int n =
        HarmonicMaximum({sourceBmp.width(), sourceBmp.height()}, grid->PixelSize(), chkReduceArtifact->isChecked());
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

void Spectrel::chkReduceArtifact_Click()
{
    SetHarmonicMaximum();
    dckFilter->SetGrid(TransformSize());
    // The same pattern sits at twice the orders on the mirror extension: so
    // do the marks, also those the history keeps, and that is no edit of theirs.
    const double factor = chkReduceArtifact->isChecked() ? 2.0 : 0.5;
    auto scale = [factor](Marks& marks) {
        for (Notch& n : marks.notches)
            n = ScaledNotch(n, factor);
        for (LineNotch& l : marks.lines)
            l = ScaledLine(l, factor);
    };
    Marks marks = MarksNow();
    scale(marks);
    for (std::vector<Marks>* history : {&notchesBefore, &notchesAfter})
        for (Marks& m : *history)
            scale(m);
    if (!marks.notches.empty() || !marks.lines.empty())
        SetMarks(marks);
    SwitchOffNotchesOutsideTheGrid();
}

Qel::Image::Size Spectrel::TransformSize() const
{
    const auto& grid = intensity.mono ? intensity.mono : intensity.r;
    if (!grid)
        return {};
    return SpectrumSize(grid->PixelSize(), {.reduceArtifact = chkReduceArtifact->isChecked()});
}

void Spectrel::SwitchOffNotchesOutsideTheGrid()
{
    const Qel::Image::Size transform = TransformSize();
    if (transform.Width == 0)
        return;
    Marks marks = MarksNow();
    int off = 0, linesOff = 0;
    for (Notch& n : marks.notches)
        if (n.enabled && OutsideGrid(n, transform)) {
            n.enabled = false;
            ++off;
        }
    for (LineNotch& l : marks.lines)
        if (l.enabled && OutsideGrid(l, transform)) {
            l.enabled = false;
            ++linesOff;
        }
    if (off == 0 && linesOff == 0)
        return;
    ChangeMarks(marks);
    QStringList counts;
    if (off > 0)
        counts << QStringLiteral("%1 notch%2").arg(off).arg(off == 1 ? "" : "es");
    if (linesOff > 0)
        counts << QStringLiteral("%1 line%2").arg(linesOff).arg(linesOff == 1 ? "" : "s");
    dckFilter->SetNote(QStringLiteral("%1 outside this image's orders (%2 x %3) switched off.")
                           .arg(counts.join(QStringLiteral(" and ")))
                           .arg(transform.Width)
                           .arg(transform.Height));
}

void Spectrel::picImage_Clicked(QPointF imagePoint)
{
    if (IsRunning() || !itmSpectrum->isChecked() || !dckFilter->isVisible())
        return;
    const std::shared_ptr<const Qel::View::SpectrumView> whole = views->CurrentSpectrum();
    if (!whole)
        return;
    // On the finest cells shown, within a few orders of the pointer: a spike
    // is hit on any grid, on its own order where single orders are shown.
    const auto [view, cell] = FinestAt(whole, imagePoint);
    const int reach = std::max(1, 4 / view->bin);
    const std::optional<QPointF> orders = Qel::View::SnappedOrders(*view, cell, reach);
    if (!orders)
        return;
    std::vector<Notch> notches = dckFilter->Notches();
    notches.push_back({.x = orders->x(), .y = orders->y(), .radius = std::max(3.0, 2.0 * view->bin)});
    dckFilter->SetNotches(notches);
    dckFilter->SetNote(QStringLiteral("A notch placed at orders (%1, %2).").arg(orders->x()).arg(orders->y()));
}

std::optional<QPointF> Spectrel::OrdersAt(QPointF imagePoint) const
{
    const std::shared_ptr<const Qel::View::SpectrumView> view = views->CurrentSpectrum();
    if (IsRunning() || !itmSpectrum->isChecked() || !dckFilter->isVisible() || !view
        || picImage->Caption() != Qel::View::ViewController::spectrumCaption)
        return std::nullopt;
    return Qel::View::OrdersOfCell(*view, imagePoint);
}

std::shared_ptr<const Qel::View::SpectrumView> Spectrel::ShownSpectrum() const
{
    if (!itmSpectrum->isChecked() || picImage->Caption() != Qel::View::ViewController::spectrumCaption)
        return nullptr;
    return views->CurrentSpectrum();
}

std::pair<std::shared_ptr<const Qel::View::SpectrumView>, QPointF> Spectrel::FinestAt(
    const std::shared_ptr<const Qel::View::SpectrumView>& whole, QPointF imagePoint) const
{
    if (const std::shared_ptr<const Qel::View::SpectrumView> part = spectrumZoom->Part(*whole)) {
        const QPointF cell = Qel::View::CellOfOrders(*part, Qel::View::OrdersOfCell(*whole, imagePoint));
        if (Qel::View::HoldsCell(*part, cell))
            return {part, cell};
    }
    return {whole, imagePoint};
}

void Spectrel::ShowSpectrumPart()
{
    const std::shared_ptr<const Qel::View::SpectrumView> whole = ShownSpectrum();
    if (!whole) {
        picImage->SetDetail({}, {});
        return;
    }
    spectrumZoom->Show(whole, intensity, picImage->VisibleLogical(), picImage->Scale());
    const Recipe recipe = CurrentRecipe(FieldText::typed);
    const std::shared_ptr<const Qel::View::SpectrumView> part = spectrumZoom->Part(*whole);
    if (part)
        picImage->SetDetail(spectrumZoom->Picture(*whole, recipe, sourceBmp.width(), sourceBmp.height()),
                            QRect(part->origin * part->bin, part->magnitude.size() * part->bin));
    else
        picImage->SetDetail({}, {});
    // The hint reads the finest cells shown under the pointer.
    const BandSettings band = BandSettingsOf(recipe, sourceBmp.width(), sourceBmp.height());
    picImage->SetHoverText([whole, part, band](QPointF point) {
        if (part) {
            const QPointF cell = Qel::View::CellOfOrders(*part, Qel::View::OrdersOfCell(*whole, point));
            if (Qel::View::HoldsCell(*part, cell))
                return Qel::View::DescribeOrders(*part, cell, band);
        }
        return Qel::View::DescribeOrders(*whole, point, band);
    });
}

bool Spectrel::GrabNotch(QPointF imagePoint)
{
    const std::optional<QPointF> at = OrdersAt(imagePoint);
    if (!at)
        return false;
    const double pixel = 1.0 / std::max(1e-9, picImage->Scale()); // orders a screen pixel
    const std::vector<Notch> notches = dckFilter->Notches();
    for (std::size_t i = notches.size(); i-- > 0;) {
        for (const bool twin : {false, true}) {
            const double s = twin ? -1.0 : 1.0;
            const double d = std::hypot(at->x() - s * notches[i].x, at->y() - s * notches[i].y);
            const double r = notches[i].radius, rimWidth = std::max(3.0 * pixel, 0.25 * r);
            // A notch a few pixels across is moved wherever it is pressed: zoomed in, its rim can be hit.
            const bool rim = std::abs(d - r) <= rimWidth && d > 0.5 * r && r >= 6.0 * pixel;
            if (d <= r + rimWidth) {
                notchDrag = NotchDrag{i, twin, rim};
                // One step of the history for the whole drag.
                notchesBefore.push_back(notchesNow);
                notchesAfter.clear();
                return true;
            }
        }
    }
    return false;
}

void Spectrel::DragNotch(QPointF imagePoint)
{
    const std::optional<QPointF> at = OrdersAt(imagePoint);
    std::vector<Notch> notches = dckFilter->Notches();
    if (!at || !notchDrag || notchDrag->index >= notches.size())
        return;
    Notch& n = notches[notchDrag->index];
    const double s = notchDrag->twin ? -1.0 : 1.0;
    if (notchDrag->rim) {
        n.radius = std::max(0.5, std::hypot(at->x() - s * n.x, at->y() - s * n.y));
    } else {
        n.x = std::round(s * at->x() * 10) / 10;
        n.y = std::round(s * at->y() * 10) / 10;
    }
    restoringNotches = true; // the drag's step is recorded where it began
    dckFilter->SetNotches(notches);
    restoringNotches = false;
}

void Spectrel::EndNotchDrag()
{
    notchDrag.reset();
    // A press that moved nothing leaves no step to take back.
    if (!notchesBefore.empty() && notchesBefore.back() == notchesNow)
        notchesBefore.pop_back();
    UpdateControls();
}

Spectrel::Marks Spectrel::MarksNow() const { return {dckFilter->Notches(), dckFilter->Lines()}; }

void Spectrel::SetMarks(const Marks& marks)
{
    restoringNotches = true;
    dckFilter->SetLines(marks.lines);
    dckFilter->SetNotches(marks.notches);
    restoringNotches = false;
}

void Spectrel::ChangeMarks(const Marks& marks)
{
    if (marks == notchesNow)
        return;
    notchesBefore.push_back(notchesNow);
    notchesAfter.clear();
    SetMarks(marks);
}

void Spectrel::NotchesChanged()
{
    const Marks now = MarksNow();
    if (!restoringNotches && now != notchesNow) {
        notchesBefore.push_back(notchesNow);
        notchesAfter.clear();
    }
    notchesNow = now;
    UpdateControls();
    ViewSettings_Changed();
}

void Spectrel::UndoNotches() { StepNotchHistory(notchesBefore, notchesAfter); }

void Spectrel::RedoNotches() { StepNotchHistory(notchesAfter, notchesBefore); }

void Spectrel::StepNotchHistory(std::vector<Marks>& from, std::vector<Marks>& to)
{
    if (IsRunning() || from.empty())
        return;
    to.push_back(notchesNow);
    const Marks restored = std::move(from.back());
    from.pop_back();
    SetMarks(restored);
}

void Spectrel::DetectNotches()
{
    if (IsRunning() || (!intensity.mono && !intensity.r))
        return;
    const double threshold = dckFilter->DetectThreshold();
    if (const Failure shortage =
            CheckDetectMemory((intensity.mono ? intensity.mono : intensity.r)->PixelSize(), seams.availableMemory)) {
        ShowError(QString::fromStdString(*shortage));
        return;
    }
    std::vector<Notch> found;
    try {
        // A deeper source's blank pixels take no part, as in its run.
        found = RunBusyFor([&] {
            return sourceDeep ? DetectedNotches(*sourceDeep, threshold) : DetectedNotches(intensity, threshold);
        });
    } catch (const std::bad_alloc&) {
        ShowError(QStringLiteral("There is not enough memory to look for the spectrum's spikes."));
        return;
    } catch (const QelException& e) {
        ShowError(QString::fromStdString(e.Message()));
        return;
    }
    if (chkReduceArtifact->isChecked())
        found = ForMirrorExtension(found);
    std::vector<Notch> notches = dckFilter->Notches();
    notches.insert(notches.end(), found.begin(), found.end());
    dckFilter->SetNotches(notches);
    dckFilter->SetNote(
        found.empty()
            ? QStringLiteral("Detect found no spike.")
            : QStringLiteral("Detect added %1 notch%2.").arg(found.size()).arg(found.size() == 1 ? "" : "es"));
}

// ---- image actions

void Spectrel::btnReset_Click()
{
    processedBmp = sourceBmp.copy();
    processedDeep = sourceDeep;
    RequestPreview(); // the settings stay: their preview shows again
    ShowPicture();
    saveEnabled = false;
    UpdateControls();
}

void Spectrel::btnSaveAsImageFile_Click()
{
    // A run may complete while the dialog is open: write the image shown when
    // Save was pressed (a shared copy; applying a result detaches processedBmp),
    // at the depth chosen then.
    const QImage shown = processedBmp;
    const std::shared_ptr<const DeepImage> shownDeep = processedDeep;
    const OutputDepth depth = dckFilter->Depth();
    const auto ask = [this, proposed = ProposedSaveName()](QWidget* parent, const QString& filters, QString* selected) {
        const QString path = seams.saveFileName(parent, filters, proposed, selected);
        if (!path.isEmpty())
            QSettings(settingsOrganization, settingsApplication)
                .setValue(saveFolderKey, QFileInfo(path).absolutePath());
        return path;
    };
    QString converted, written;
    const auto write = [&](const QString& path) {
        WriteResult(shown, shownDeep, path, sourceDescription, depth, converted);
        written = path;
    };
    if (Qel::Image::Variety::SaveAsImageFile(
            this, ask, [this](QWidget*, const QString& message) { ShowError(message); }, write, RunBusy)
        && !converted.isEmpty())
        dckFilter->SetNote(QStringLiteral("%1: %2").arg(QFileInfo(written).fileName(), converted));
}

QString Spectrel::ProposedSaveName() const
{
    // The loaded file's name marked as the band's result, in the folder last
    // saved to while it still exists, else beside the loaded file.
    const QFileInfo source(sourcePath);
    const QString kept = QSettings(settingsOrganization, settingsApplication).value(saveFolderKey).toString();
    const QDir folder(!kept.isEmpty() && QFileInfo(kept).isDir() ? kept : source.absolutePath());
    const std::string_view suffix = Qel::Image::Variety::kSaveFormats.front().Suffix();
    return folder.filePath(source.completeBaseName() + "-band."
                           + QString::fromLatin1(suffix.data(), (qsizetype)suffix.size()));
}

Failure Spectrel::ApplyProcessedImage()
{
    if (composed.deep) {
        auto result = std::make_shared<const DeepImage>(std::move(*composed.deep));
        composed.deep.reset();
        QImage picture = Qel::Image::EightBitPicture(*result);
        if (picture.isNull())
            return "Not enough memory to show the processed image.";
        processedBmp = std::move(picture);
        processedDeep = std::move(result);
        return std::nullopt;
    }
    if (!processedDeep || !composed.eight)
        return seams.apply(composed.eight, processedBmp);
    // The picture shown is a deeper image's: an 8-bit result goes into the
    // source's own format, as after a load.
    QImage processed = sourceBmp.copy();
    if (processed.isNull())
        return "Not enough memory to show the processed image.";
    if (const Failure failure = seams.apply(composed.eight, processed))
        return failure;
    processedBmp = std::move(processed);
    processedDeep.reset();
    return std::nullopt;
}

// ---- runs

void Spectrel::btnExec_Click()
{
    if (!IsRunning()) {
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
        const Recipe recipe = CurrentRecipe(FieldText::committed);
        std::shared_ptr<const DeepImage> deep = DeepRunSource(recipe.depth);
        PreparedRun run = deep ? PrepareRun(std::move(deep), recipe, LimitPolicy::clamp, seams.availableMemory)
                               : PrepareRun(sourceBmp.width(), sourceBmp.height(), intensity, recipe,
                                            LimitPolicy::clamp, seams.availableMemory);
        prgProgress->setValue(0);
        prgProgress->setMaximum(ProgressMaximum(run.grid, recipe.reduceArtifact, run.mono));
        runInbox.store(std::move(run.parameters));
        progressMono = run.mono;

        seams.startWorker(*execThread);
        views->RunStarted(); // the preview shown stays until the result replaces it
        EnableExecView(false);
    } catch (const QelException& e) {
        ShowError(QString::fromStdString(e.Message()));
    }
}

std::shared_ptr<const DeepImage> Spectrel::DeepRunSource(OutputDepth depth) const
{
    const std::optional<SampleDepth> deeperDepth = DeeperDepthFor(depth);
    if (sourceDeep || !deeperDepth)
        return sourceDeep;
    auto deeper = std::make_shared<DeepImage>(RunBusyFor([&] { return DeepFromEightBit(sourceBmp, *deeperDepth); }));
    if (deeper->planes.empty())
        throw QelException("There is not enough memory to process this image at the depth asked for.");
    return deeper;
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
    btnExec->setText(enabled ? Msg::rstrExec : Msg::rstrStop);
    UpdateControls();
}

void Spectrel::ExecCallbackHandler()
{
    DispatchRunMessage(*execThread, {.progress =
                                         [this](std::int32_t n) {
                                             prgProgress->setValue(ProgressValue(prgProgress->maximum(), progressMono,
                                                                                 ftProcess, colorProcess, n));
                                         },
                                     .channel = [this](ColorProcess c) { colorProcess = c; },
                                     .phase = [this](FtProcess f) { ftProcess = f; },
                                     .completed =
                                         [this] {
                                             if (const Failure failure = ApplyProcessedImage()) {
                                                 ShowError(QString::fromStdString(*failure));
                                                 StopRun();
                                                 return;
                                             }
                                             StopRun();
                                             saveEnabled = true;
                                             UpdateControls();
                                             views->CancelPreview();
                                             ShowPicture();
                                         },
                                     .failed = [this] { StopRun(); }});
}

// ---- views

void Spectrel::ViewItem_Toggled()
{
    auto* item = qobject_cast<QAction*>(sender());
    if (item)
        QSettings(settingsOrganization, settingsApplication).setValue(item->data().toString(), item->isChecked());
    if (item == itmActualPixels) {
        const QPoint pointer = picImage->mapFromGlobal(QCursor::pos());
        const QPoint anchor = picImage->rect().contains(pointer) ? pointer : picImage->rect().center();
        picImage->SetActualPixels(itmActualPixels->isChecked(), anchor);
    }
    TellViewItems();
    if (item == itmLivePreview) {
        if (itmLivePreview->isChecked())
            RequestPreview();
        else
            views->CancelPreview();
    }
    if (item == itmSpectrum)
        views->RequestSpectrum();
    ShowPicture();
}

void Spectrel::ViewSettings_Changed()
{
    typingPause->stop(); // a committed value needs no second look at the same text
    TellRecipe();
    if (!loaded || IsRunning())
        return;
    RequestPreview();
    views->RequestSpectrum();
    // The band on the spectrum follows at once; a preview shows when it is ready.
    if (itmSpectrum->isChecked())
        ShowPicture();
}

// ---- recipe files

void Spectrel::OpenRecipe()
{
    if (IsRunning())
        return;
    QSettings kept(settingsOrganization, settingsApplication);
    const QString fileName = seams.openFileName(this, recipeFilter, kept.value(recipeFolderKey).toString());
    if (fileName.isEmpty())
        return;
    kept.setValue(recipeFolderKey, QFileInfo(fileName).absolutePath());
    Recipe recipe;
    if (const Failure failure = LoadRecipeFile(fileName, recipe)) {
        ShowError(QString::fromStdString(*failure));
        return;
    }
    if (recipe.shape == BandShape::square) {
        ShowError(QStringLiteral("The recipe \"%1\" selects its band as a square of orders, which the window does "
                                 "not offer; spectrel-band --recipe runs it.")
                      .arg(QDir::toNativeSeparators(fileName)));
        return;
    }
    ApplyRecipe(recipe);
}

void Spectrel::ApplyRecipe(const Recipe& recipe)
{
    if (recipe.reduceArtifact != chkReduceArtifact->isChecked())
        chkReduceArtifact->click();
    // Lower first: the fields' own rule then keeps them in order whatever
    // they held, and each is held within the image's orders.
    numLowerLimit->setValue(recipe.lowerLimit.value_or(kDefaultLowerLimit));
    numUpperLimit->setValue(recipe.upperLimit.value_or(numUpperLimit->maximum()));
    numGain->setValue(recipe.gainPercent);
    dckFilter->SetEdge(recipe.edge, recipe.butterworthOrder);
    dckFilter->SetDepth(recipe.depth);
    ChangeMarks({recipe.notches, recipe.lines});
    dckFilter->SetNote(QString());
    SwitchOffNotchesOutsideTheGrid();
}

void Spectrel::SaveRecipe()
{
    QSettings kept(settingsOrganization, settingsApplication);
    const QString folder = kept.value(recipeFolderKey).toString();
    const QString proposed = QDir(folder.isEmpty() ? QDir::homePath() : folder).filePath(QStringLiteral("filter.json"));
    QString selected = recipeFilter;
    QString fileName = seams.saveFileName(this, recipeFilter, proposed, &selected);
    if (fileName.isEmpty())
        return;
    if (QFileInfo(fileName).suffix().isEmpty())
        fileName += QStringLiteral(".json");
    kept.setValue(recipeFolderKey, QFileInfo(fileName).absolutePath());
    CommitTypedValues();
    if (const Failure failure = SaveRecipeFile(fileName, CurrentRecipe(FieldText::committed)))
        ShowError(QString::fromStdString(*failure));
}

Recipe Spectrel::CurrentRecipe(FieldText text) const
{
    double lower = numLowerLimit->value(), upper = numUpperLimit->value();
    double gain = numGain->value();
    if (text == FieldText::typed) {
        // A typed limit is taken as committing it would leave both, without
        // committing it.
        if (const std::optional<double> typed = TypedValue(numLowerLimit)) {
            lower = *typed;
            upper = std::max(upper, lower);
        }
        if (const std::optional<double> typed = TypedValue(numUpperLimit)) {
            upper = *typed;
            lower = std::min(lower, upper);
        }
        gain = TypedValue(numGain).value_or(gain);
    }
    return {.lowerLimit = lower,
            .upperLimit = upper,
            .gainPercent = gain,
            .shape = rdoCircle->isChecked() ? BandShape::circle : BandShape::square,
            .reduceArtifact = chkReduceArtifact->isChecked(),
            .edge = dckFilter->Edge(),
            .butterworthOrder = dckFilter->ButterworthOrder(),
            .notches = dckFilter->Notches(),
            .lines = dckFilter->Lines(),
            .depth = dckFilter->Depth()};
}

void Spectrel::TellRecipe() { views->SetRecipe(CurrentRecipe(FieldText::typed)); }

void Spectrel::TellViewItems()
{
    views->SetItems({.livePreview = itmLivePreview->isChecked(),
                     .spectrum = itmSpectrum->isChecked(),
                     .showOriginal = itmShowOriginal->isChecked() || originalKeyHeld,
                     .showRemoved = itmShowRemoved->isChecked()});
}

// The one place that decides what the picture shows; the views answer.
void Spectrel::ShowPicture()
{
    if (std::optional<Qel::View::ShownPicture> shown = views->Shown(processedBmp)) {
        const std::shared_ptr<const Qel::View::SpectrumView> spectrum =
            shown->caption == Qel::View::ViewController::spectrumCaption ? views->CurrentSpectrum() : nullptr;
        // The spectrum is laid out at one order a logical pixel: Actual
        // Pixels and its zoom count orders, whatever its cells.
        picImage->SetZoomable(spectrum != nullptr);
        if (spectrum)
            shown->logicalSize = spectrum->magnitude.size() * spectrum->bin;
        picImage->SetHoverText(std::move(shown->hoverText));
        picImage->SetImage(shown->image, shown->logicalSize, shown->caption);
        ShowSpectrumPart();
    }
}

void Spectrel::RequestPreview() { views->RequestPreview(picImage->size(), picImage->devicePixelRatioF()); }

bool Spectrel::HeldKeyFilter(QEvent* event)
{
    // A press toggles Show Original; if the key is then held (it repeats),
    // its release toggles it back, so that holding the key shows the original.
    const QEvent::Type type = event->type();
    if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress && type != QEvent::KeyRelease)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    const QKeyCombination shortcut = itmShowOriginal->shortcut()[0];
    if (key->key() != shortcut.key() || !isActiveWindow())
        return false;
    if (type != QEvent::KeyRelease && key->isAutoRepeat() && key->modifiers() == shortcut.keyboardModifiers()) {
        if (!originalKeyHeld) {
            originalKeyHeld = true;
            TellViewItems();
            ShowPicture();
        }
    } else if (type == QEvent::KeyRelease && !key->isAutoRepeat() && originalKeyHeld) {
        originalKeyHeld = false;
        itmShowOriginal->toggle();
    }
    return false;
}

} // namespace Qel::Application
