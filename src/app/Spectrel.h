#pragma once

#include "Seams.h"

#include "band/Phases.h"
#include "imaging/Composition.h"
#include "imaging/IntensityImages.h"
#include "imaging_signal/Metadata.h"
#include "run/RunDefaults.h"
#include "run/RunPass.h"

#include <QImage>
#include <QMainWindow>
#include <QPointF>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QAction;
class QCheckBox;
class QDoubleSpinBox;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QMenu;
class QMenuBar;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSplitter;
class QTimer;

namespace Qel::Common {
class QelThread;
}

namespace Qel::View {
class SpectrumZoom;
class ViewController;
struct SpectrumView;
} // namespace Qel::View

namespace Qel::Application {

class FilterDock;
class PictureBox;
struct LineNotch;
struct Notch;
struct Recipe;

// The run button's two captions; the caption is the run state.
struct Msg {
    static inline const QString rstrExec = QStringLiteral("&Exec.");
    static inline const QString rstrStop = QStringLiteral("Stop");
};

// The main window: holds the images, the worker and every handler.
class Spectrel : public QMainWindow {
    Q_OBJECT
public:
    using FtProcess = Qel::Application::FtProcess;
    using ColorProcess = Qel::Application::ColorProcess;

    static inline const QString fileDialogFilter =
        QStringLiteral("JPEG (*.jpg)|*.jpg|PNG (*.png)|*.png|GIF (*.gif)|*.gif|TIFF (*.tif)|*.tif|BMP (*.bmp)|*.bmp|"
                       "FITS (*.fits *.fit *.fts)|*.fits;*.fit;*.fts");
    static inline const QString resourceFileName = QStringLiteral(".Main");
    static inline const QString iconResourceName = QStringLiteral("ricnTitle");
    static inline const QString japanCulture = QStringLiteral("ja-JP");
    static inline const QString jpManualFileName = QStringLiteral("Spectrel_Manual.pdf");
    static inline const QString enManualFileName = QStringLiteral("Spectrel_Manual_en.pdf");
    // Where the View menu's states are kept between sessions.
    static inline const QString settingsOrganization = QStringLiteral("Spectrel");
    static inline const QString settingsApplication = QStringLiteral("Spectrel");
    // The folders the open and save dialogs were last left in, kept likewise.
    static inline const QString openFolderKey = QStringLiteral("Dialogs/OpenFolder");
    static inline const QString saveFolderKey = QStringLiteral("Dialogs/SaveFolder");
    static inline const QString recipeFolderKey = QStringLiteral("Dialogs/RecipeFolder");
    static inline const QString recipeFilter = QStringLiteral("Recipe (*.json)");
    // How long typing in a field pauses before the views show the typed value.
    static constexpr int typingPauseMs = 300;
    struct ThreadYieldTime {
        static constexpr int exec = kWorkerYieldTime;
    };

    explicit Spectrel(Seams seams = DesktopSeams(), QWidget* parent = nullptr);
    ~Spectrel() override;

    // Loads the file named on the command line as a drop would; a file that
    // cannot be read gives the error box. Call once the window is shown.
    void LoadImageFileAtStart(const QString& fileName);

    // The open dialog's filter in Qt's form: "JPEG (*.jpg);;PNG (*.png);;...".
    static QString QtFilter(const QString& windowsFilter);

    // Read-only views for tests and the window's own checks.
    const QImage& SourceBitmap() const { return sourceBmp; }
    const QImage& ProcessedBitmap() const { return processedBmp; }
    // The deeper images sourceBmp and processedBmp show; null for 8-bit ones.
    const Qel::Image::DeepImage* SourceDeep() const { return sourceDeep.get(); }
    const Qel::Image::DeepImage* ProcessedDeep() const { return processedDeep.get(); }
    const IntensityImages& Intensity() const { return intensity; }
    bool IsRunning() const;
    Qel::Common::QelThread* ExecThread() const { return execThread.get(); }
    // The latest preview delivered for the current settings (null when none).
    const QImage& PreviewBitmap() const;
    // The spectrum for the current Reduce Artifact state, null until computed.
    std::shared_ptr<const Qel::View::SpectrumView> CurrentSpectrum() const;
    // The part of it shown in finer cells while it is zoomed in, null when none.
    std::shared_ptr<const Qel::View::SpectrumView> SpectrumPart() const;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void InitializeComponent();
    void UpdateControls();

    // Lifecycle and fixed commands.
    void Spectrel_Load();
    void CenterOnScreen();
    void Spectrel_FormClosing();
    void btnExit_Click();
    void itmExit_Click();
    void itmViewHelp_Click();
    void itmAboutVersion_Click();
    void ShowError(const QString& message);

    // Loading.
    void btnLoadImageFile_Click();
    void itmLoadImageFile_Click();
    void picImage_DragEnter(QDragEnterEvent* e);
    void picImage_DragDrop(QDropEvent* e);
    void LoadBitmap(const QString& fileName);
    void MakeIntensityImage();

    // Limits.
    void SetHarmonicMaximum();
    void numLowerLimit_ValueChanged();
    void numUpperLimit_ValueChanged();
    void chkReduceArtifact_Click();

    // Image actions.
    void btnReset_Click();
    void btnSaveAsImageFile_Click();
    QString ProposedSaveName() const;
    // Shows the run's result: an 8-bit one through the apply seam, a deeper
    // one as its 8-bit picture.
    Failure ApplyProcessedImage();

    // View menu: what the picture shows; none of it touches a run or its result.
    void ViewItem_Toggled();
    void ViewSettings_Changed();
    void ShowPicture();
    // The recipe of the fields' committed values, or of what they show while typed.
    enum class FieldText : std::uint8_t { committed, typed };
    Recipe CurrentRecipe(FieldText text) const;
    // Tell the views what the fields and the View items show now.
    void TellRecipe();
    void TellViewItems();
    void RequestPreview();
    bool HeldKeyFilter(QEvent* event);

    // Recipe files, from the Filter dock. Opening sets the fields as typing
    // and clicking them would, through their own handlers.
    void OpenRecipe();
    void SaveRecipe();
    void ApplyRecipe(const Recipe& recipe);
    // Notches: found by Detect on the loaded image, switched off where they
    // lie beyond its orders.
    void DetectNotches();
    void SwitchOffNotchesOutsideTheGrid();
    // A click on the spectrum places a notch on the spike nearest it; a
    // press on a notch's middle moves it, on its rim sizes it.
    void picImage_Clicked(QPointF imagePoint);
    bool GrabNotch(QPointF imagePoint);
    void DragNotch(QPointF imagePoint);
    void EndNotchDrag();
    // The orders under a point of the spectrum picture, while it is shown.
    std::optional<QPointF> OrdersAt(QPointF imagePoint) const;
    // The spectrum shown: the whole one, while the picture shows it.
    std::shared_ptr<const Qel::View::SpectrumView> ShownSpectrum() const;
    // The finest cells shown at a point of the whole spectrum's picture (a
    // part's where the zoomed picture has one there, else the whole's), and
    // the point in their cell units.
    std::pair<std::shared_ptr<const Qel::View::SpectrumView>, QPointF> FinestAt(
        const std::shared_ptr<const Qel::View::SpectrumView>& whole, QPointF imagePoint) const;
    // Asks for the part of the spectrum the picture's zoom needs and shows what there is of it.
    void ShowSpectrumPart();
    // The notches and lines, as one step of their history.
    struct Marks {
        std::vector<Notch> notches;
        std::vector<LineNotch> lines;
        bool operator==(const Marks&) const = default;
    };
    Marks MarksNow() const; // as the dock lists them
    void SetMarks(const Marks& marks); // into the dock, as no step of the history
    void ChangeMarks(const Marks& marks); // into the dock, as one step
    // Every change of the notches and lines can be taken back and done again.
    void NotchesChanged();
    void UndoNotches();
    void RedoNotches();
    // The marks `from` holds last go back, the ones now onto `to`.
    void StepNotchHistory(std::vector<Marks>& from, std::vector<Marks>& to);
    Qel::Image::Size TransformSize() const; // of the run's grid; empty before intensity images

    // Runs.
    void btnExec_Click();
    void CommitTypedValues();
    void StartRun();
    // The deeper image a run of `depth` processes: the source's own, or the
    // 8-bit source made deeper when the depth asks for more; null for an
    // 8-bit run.
    std::shared_ptr<const Qel::Image::DeepImage> DeepRunSource(Qel::Image::OutputDepth depth) const;
    void StopRun();
    void EnableExecView(bool enabled);
    void ExecCallbackHandler();

    Seams seams;

    // State.
    QImage sourceBmp;
    Qel::Image::Variety::FileDescription sourceDescription; // what sourceBmp's file says about itself
    QString sourcePath; // the file sourceBmp was loaded from
    // A source deeper than 8 bits, whose 8-bit picture sourceBmp is (the
    // views work on that picture's intensity images); null for 8 bits.
    std::shared_ptr<const Qel::Image::DeepImage> sourceDeep;
    QImage processedBmp;
    // The deeper image processedBmp is the picture of: the deep source or
    // a deep result, which Save writes; null when processedBmp is all there is.
    std::shared_ptr<const Qel::Image::DeepImage> processedDeep;
    IntensityImages intensity; // monoIntensity, or rIntensity, gIntensity, bIntensity
    bool intensityOfSource = false; // the intensity images were made from sourceBmp
    std::unique_ptr<Qel::Common::QelThread> execThread;
    RunInbox runInbox;
    ColorProcess colorProcess = ColorProcess::r;
    FtProcess ftProcess = FtProcess::forward;
    ComposedResult composed;
    bool progressMono = false;

    // Views.
    std::unique_ptr<Qel::View::ViewController> views;
    std::unique_ptr<Qel::View::SpectrumZoom> spectrumZoom;
    bool originalKeyHeld = false;
    QTimer* typingPause = nullptr; // runs from a keystroke in a field to the views' update

    // Controls.
    QMenuBar* mnuMainMenu = nullptr;
    QMenu* itmFile = nullptr;
    QAction* itmLoadImageFile = nullptr;
    QAction* itmExit = nullptr;
    QMenu* itmView = nullptr;
    QAction* itmLivePreview = nullptr;
    QAction* itmSpectrum = nullptr;
    QAction* itmShowOriginal = nullptr;
    QAction* itmShowRemoved = nullptr;
    QAction* itmActualPixels = nullptr;
    QAction* itmFilterDock = nullptr;
    QMenu* itmHelp = nullptr;
    QAction* itmViewHelp = nullptr;
    QAction* itmAboutVersion = nullptr;
    QSplitter* splMain = nullptr;
    PictureBox* picImage = nullptr;
    QPushButton* btnLoadImageFile = nullptr;
    QPushButton* btnReset = nullptr;
    QRadioButton* rdoCircle = nullptr;
    QRadioButton* rdoSquare = nullptr;
    QLabel* lblLowerLimit = nullptr;
    QDoubleSpinBox* numLowerLimit = nullptr;
    QLabel* lblUpperLimit = nullptr;
    QDoubleSpinBox* numUpperLimit = nullptr;
    QLabel* lblGain = nullptr;
    QDoubleSpinBox* numGain = nullptr;
    QCheckBox* chkReduceArtifact = nullptr;
    QPushButton* btnExec = nullptr;
    QProgressBar* prgProgress = nullptr;
    QPushButton* btnSaveAsImageFile = nullptr;
    QPushButton* btnExit = nullptr;
    FilterDock* dckFilter = nullptr;
    std::vector<Marks> notchesBefore, notchesAfter; // undo and redo, latest last
    Marks notchesNow; // as the last change left them
    bool restoringNotches = false; // an undo or redo sets the list: not a change to record
    struct NotchDrag {
        std::size_t index;
        bool twin; // the twin (-x, -y) was grabbed
        bool rim; // the radius changes, not the centre
    };
    std::optional<NotchDrag> notchDrag;
    QAction* itmUndoNotch = nullptr;
    QAction* itmRedoNotch = nullptr;
    bool saveEnabled = false;
    bool loaded = false;
};

} // namespace Qel::Application
