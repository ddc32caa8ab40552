// The window's controls, their places, texts, tab order and wiring.

#include "PictureBox.h"
#include "Spectrel.h"

#include "FilterDock.h"

#include <QAction>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSplitter>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace Qel::Application {

namespace {

// Hands the pointer back in its own type, so a control can be made, named and stored in its member
// in one expression.
template <typename W> W* Named(W* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// The order of the calls matters. Qt's spin box starts with a maximum of 99.99, so a start value
// of 10000 set before the range would be cut to about 100. The caller stores the pointer, but
// panel owns the field.
QDoubleSpinBox* NumericField(QWidget* panel, const char* name, QRect geometry, Qel::Common::Range range, double value)
{
    auto* field = Named(new QDoubleSpinBox(panel), name);
    field->setGeometry(geometry);
    field->setDecimals(0);
    // A typed value counts once it is confirmed (Enter, leaving the field):
    // counting each keystroke would let "1" of a typed "10" drag the other
    // limit down to 1 through the ordering rule. The views show typed text
    // after a pause without committing it.
    field->setKeyboardTracking(false);
    field->setRange(range.Lower(), range.Upper());
    field->setValue(value);
    return field;
}

// The buddy must already exist, so each field is created before its label. The letter after & in
// the text, as the o of "L&ower Limit:", then moves the focus to that field with Alt. No layout
// manages the panel, so adjustSize gives the label the size its text needs.
QLabel* Label(QWidget* panel, const char* name, const QString& text, QPoint at, QWidget* buddy, const QString& tip)
{
    auto* label = Named(new QLabel(text, panel), name);
    label->move(at);
    label->setBuddy(buddy);
    label->setToolTip(tip);
    label->adjustSize();
    return label;
}

// Space clicks a focused push button, and Enter too: outside a dialog Qt's
// push buttons leave Enter alone.
class PanelButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        // Both Enter keys count. The one on the keypad also carries KeypadModifier, which the next
        // test masks out, while Enter with Ctrl, Shift or Alt falls through to the base class.
        const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
        if (enter && (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            if (!e->isAutoRepeat()) // holding Enter must not toggle Exec. and Stop
                click();
            // A repeated key press is accepted too, although it clicks nothing; otherwise it would
            // travel on to the parent widgets.
            e->accept();
            return;
        }
        QPushButton::keyPressEvent(e);
    }
};

// Returns the plain QPushButton type, but the object is a PanelButton, so its key handling applies
// to every button made here.
QPushButton* Button(QWidget* panel, const char* name, const QString& text, QRect geometry)
{
    auto* button = Named(new PanelButton(text, panel), name);
    button->setGeometry(geometry);
    button->setAutoDefault(false);
    return button;
}

} // namespace

// Builds the window in an order that later steps rely on: font, menus with their kept states,
// dock, splitter, panel controls, tab order, and connections last, so that setting the starting
// values calls none of the handlers connected here. The widgets and actions belong to their Qt
// parents; the members only point to them.
void Spectrel::InitializeComponent()
{
    setObjectName("Spectrel");
    setWindowTitle("Spectrel");
    // The panel's places were laid out for a compact font: keep the
    // desktop's family, at a size whose texts fit their buttons.
    QFont compact = font();
    // A desktop font of 10 points becomes 8, and one of 7 stays at 7. It is set before any control
    // exists, because the adjustSize calls below measure their texts with the font inherited from
    // the window.
    compact.setPointSizeF(std::min(compact.pointSizeF(), 8.0));
    setFont(compact);

    // Menu bar.
    mnuMainMenu = Named(new QMenuBar(this), "mnuMainMenu");
    itmFile = Named(mnuMainMenu->addMenu("&File"), "itmFile");
    itmLoadImageFile = Named(itmFile->addAction("&Load Image File..."), "itmLoadImageFile");
    itmExit = Named(itmFile->addAction("E&xit"), "itmExit");
    itmExit->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
    // View: checkable items whose shortcuts clash with no access key.
    itmView = Named(mnuMainMenu->addMenu("&View"), "itmView");
    itmLivePreview = Named(itmView->addAction("Live &Preview"), "itmLivePreview");
    itmLivePreview->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
    itmSpectrum = Named(itmView->addAction("&Spectrum"), "itmSpectrum");
    itmSpectrum->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    itmShowOriginal = Named(itmView->addAction("Show &Original"), "itmShowOriginal");
    itmShowOriginal->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_B));
    itmShowOriginal->setAutoRepeat(false); // held, it shows the original until released
    itmShowRemoved = Named(itmView->addAction("Show &Removed"), "itmShowRemoved");
    itmShowRemoved->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    itmActualPixels = Named(itmView->addAction("&Actual Pixels"), "itmActualPixels");
    itmActualPixels->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_1));
    // Read under the same organization and application names that the Filter Dock handler below
    // writes with. A key that was never stored reads as false, so at a first start these items are
    // unchecked and the dock is hidden.
    const QSettings kept(settingsOrganization, settingsApplication);
    const std::pair<QAction*, const char*> viewItems[] = {{itmLivePreview, "View/LivePreview"},
                                                          {itmSpectrum, "View/Spectrum"},
                                                          {itmShowOriginal, "View/ShowOriginal"},
                                                          {itmShowRemoved, "View/ShowRemoved"},
                                                          {itmActualPixels, "View/ActualPixels"}};
    for (const auto& [a, key] : viewItems) {
        a->setCheckable(true);
        a->setChecked(kept.value(QString::fromLatin1(key), false).toBool());
        // The settings key travels with the action as its data, so code that is handed only the
        // action can still find where its state is kept.
        a->setData(QString::fromLatin1(key));
        a->setShortcutContext(Qt::WindowShortcut);
    }
    // The Filter dock, beside the laid-out panel: hidden until first asked for.
    dckFilter = new FilterDock(this);
    addDockWidget(Qt::RightDockWidgetArea, dckFilter);
    dckFilter->setVisible(kept.value(QStringLiteral("View/FilterDock"), false).toBool());
    itmView->addSeparator();
    // This action belongs to the dock and is already checkable. It follows the dock's visibility,
    // so closing the dock by its title bar unchecks the menu item as well. That is why it is not
    // in the viewItems list.
    itmFilterDock = Named(dckFilter->toggleViewAction(), "itmFilterDock");
    itmFilterDock->setText(QStringLiteral("&Filter Dock"));
    itmFilterDock->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
    itmFilterDock->setShortcutContext(Qt::WindowShortcut);
    itmView->addAction(itmFilterDock);
    itmHelp = Named(mnuMainMenu->addMenu("&Help"), "itmHelp");
    itmViewHelp = Named(itmHelp->addAction("&View Help..."), "itmViewHelp");
    itmViewHelp->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F1));
    itmAboutVersion = Named(itmHelp->addAction("&About Version Information..."), "itmAboutVersion");
    for (QAction* a : {itmExit, itmViewHelp})
        a->setShortcutContext(Qt::WindowShortcut);
    // Events of the three menus pass through this window's eventFilter before the menus handle
    // them.
    for (QMenu* m : {itmFile, itmView, itmHelp})
        m->installEventFilter(this);
    setMenuBar(mnuMainMenu);

    // The split container: a fixed 250-pixel panel and the picture.
    splMain = Named(new QSplitter(Qt::Horizontal, this), "splMain");
    splMain->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    splMain->setLineWidth(2);
    splMain->setHandleWidth(4);
    splMain->setChildrenCollapsible(false);
    auto* panel1 = Named(new QWidget(splMain), "Panel1");
    panel1->setFixedWidth(250);
    picImage = Named(new PictureBox(splMain), "picImage");
    picImage->setToolTip("Drag & Drop the image file");
    picImage->setAcceptDrops(true);
    // A click on the picture does not take the focus, so a half-typed value in a field is not
    // confirmed just because the user clicked on the spectrum.
    picImage->setFocusPolicy(Qt::NoFocus);
    picImage->SetActualPixels(itmActualPixels->isChecked(), {}); // the kept state holds from the first image on
    // The order added here is the one the following calls count by: the panel is 0 and the picture
    // 1. With stretch factors 0 and 1 the picture takes the extra width, and handle 1 is the one
    // between the two.
    splMain->addWidget(panel1);
    splMain->addWidget(picImage);
    splMain->setStretchFactor(0, 0);
    splMain->setStretchFactor(1, 1);
    splMain->handle(1)->setEnabled(false); // the splitter cannot be dragged
    setCentralWidget(splMain);

    // The left panel's controls at their places.
    btnLoadImageFile = Button(panel1, "btnLoadImageFile", "&Load Image File...", {20, 20, 120, 23});
    btnReset = Button(panel1, "btnReset", "&Reset", {150, 20, 70, 23});
    btnReset->setToolTip("Return to loaded state");

    // The two radio buttons share panel1 as their parent, so Qt keeps them exclusive: checking one
    // unchecks the other. Both are hidden, with the circle as the checked one.
    rdoCircle = Named(new QRadioButton("&Circle", panel1), "rdoCircle");
    rdoCircle->move(30, 60);
    rdoCircle->setChecked(true);
    rdoCircle->adjustSize();
    rdoCircle->setVisible(false);
    rdoSquare = Named(new QRadioButton("&Square", panel1), "rdoSquare");
    rdoSquare->move(100, 60);
    rdoSquare->adjustSize();
    rdoSquare->setVisible(false);

    // Both limit fields get the same range, 0 to 100000, so by themselves they would accept a
    // lower limit above the upper one. Keeping the two in order is left to their value handlers.
    numLowerLimit = NumericField(panel1, "numLowerLimit", {130, 90, 60, 19}, {0, 100000}, kDefaultLowerLimit);
    lblLowerLimit =
        Label(panel1, "lblLowerLimit", "L&ower Limit:", {30, 92}, numLowerLimit, "Specify harmonic order's range");
    numUpperLimit = NumericField(panel1, "numUpperLimit", {130, 110, 60, 19}, {0, 100000}, 10000);
    lblUpperLimit =
        Label(panel1, "lblUpperLimit", "&Upper Lmit:", {30, 112}, numUpperLimit, "Specify harmonic order's range");
    numGain = NumericField(panel1, "numGain", {130, 140, 60, 19}, kGainRange, kDefaultGain);
    lblGain = Label(panel1, "lblGain", "&Gain[%]:", {30, 142}, numGain, "Specify spectrum's gain");

    chkReduceArtifact = Named(new QCheckBox("Reduce &Artifact", panel1), "chkReduceArtifact");
    chkReduceArtifact->move(30, 180);
    chkReduceArtifact->adjustSize();

    // The caption also tells whether a run is going on, so the button has to start with the Exec.
    // text and not just any label.
    btnExec = Button(panel1, "btnExec", Msg::rstrExec, {110, 210, 90, 23});
    btnExec->setToolTip("Limit the band");
    prgProgress = Named(new QProgressBar(panel1), "prgProgress");
    prgProgress->setGeometry(20, 240, 200, 15);
    prgProgress->setTextVisible(false);
    // On a bar 200 pixels wide, one pixel stands for 5000 of these steps, so the steps themselves
    // are never visible.
    prgProgress->setRange(0, 1000000);
    prgProgress->setValue(0);
    prgProgress->setVisible(false);
    btnSaveAsImageFile = Button(panel1, "btnSaveAsImageFile", "&Save as Image File...", {20, 280, 120, 23});
    btnExit = Button(panel1, "btnExit", "E&xit", {120, 490, 100, 23});

    // Tab order: Exit first, although it stands at the bottom.
    QWidget* order[] = {btnExit, btnLoadImageFile,  btnReset, numLowerLimit,     numUpperLimit,
                        numGain, chkReduceArtifact, btnExec,  btnSaveAsImageFile};
    // Links each control to the next one: nine entries give eight calls. The test on i + 1 stops
    // at the last pair and keeps order[i + 1] inside the array. A new control has to be put into
    // the array to get its place in the order.
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);
    // The window is not shown yet; Qt remembers the choice and gives the button the focus once the
    // window becomes active.
    btnExit->setFocus(); // the focus starts where the tab order does

    resize(784, 561);
    // The window can grow but not shrink below its starting size. The lowest control, btnExit,
    // ends at 490 + 23 = 513 in the panel, which leaves 48 of the 561 pixels for the menu bar and
    // the splitter's frame.
    setMinimumSize(784, 561);

    // Wiring, once every initial value is in place.
    connect(picImage, &PictureBox::DragEntered, this, &Spectrel::picImage_DragEnter);
    connect(picImage, &PictureBox::Dropped, this, &Spectrel::picImage_DragDrop);
    connect(btnLoadImageFile, &QPushButton::clicked, this, &Spectrel::btnLoadImageFile_Click);
    connect(itmLoadImageFile, &QAction::triggered, this, &Spectrel::itmLoadImageFile_Click);
    connect(btnReset, &QPushButton::clicked, this, &Spectrel::btnReset_Click);
    connect(btnSaveAsImageFile, &QPushButton::clicked, this, &Spectrel::btnSaveAsImageFile_Click);
    connect(numLowerLimit, &QDoubleSpinBox::valueChanged, this, &Spectrel::numLowerLimit_ValueChanged);
    connect(numUpperLimit, &QDoubleSpinBox::valueChanged, this, &Spectrel::numUpperLimit_ValueChanged);
    // The clicked signal comes from the user or from click(), not from setChecked(). Code that
    // sets the box with setChecked() therefore does not reach this handler or the view update
    // connected to the same signal below.
    connect(chkReduceArtifact, &QCheckBox::clicked, this, &Spectrel::chkReduceArtifact_Click);
    connect(btnExec, &QPushButton::clicked, this, &Spectrel::btnExec_Click);
    connect(btnExit, &QPushButton::clicked, this, &Spectrel::btnExit_Click);
    connect(itmExit, &QAction::triggered, this, &Spectrel::itmExit_Click);
    connect(itmViewHelp, &QAction::triggered, this, &Spectrel::itmViewHelp_Click);
    connect(itmAboutVersion, &QAction::triggered, this, &Spectrel::itmAboutVersion_Click);

    // The View menu's states were read before this point; from here on a
    // toggle is shown and kept.
    for (QAction* a : {itmLivePreview, itmSpectrum, itmShowOriginal, itmShowRemoved, itmActualPixels})
        connect(a, &QAction::toggled, this, &Spectrel::ViewItem_Toggled);
    // Each keystroke restarts the timer, so the views are updated once typing has paused.
    // Keystrokes at 0, 200 and 350 ms lead to a single update at 650 ms.
    typingPause = new QTimer(this);
    typingPause->setSingleShot(true);
    typingPause->setInterval(typingPauseMs);
    connect(typingPause, &QTimer::timeout, this, &Spectrel::ViewSettings_Changed);
    for (QDoubleSpinBox* field : {numLowerLimit, numUpperLimit, numGain}) {
        // Qt calls slots in the order they were connected. The limits' own handlers were connected
        // further up, so they have run by the time the views are told of a changed limit. Moving
        // this loop above them would reverse that.
        connect(field, &QDoubleSpinBox::valueChanged, this, &Spectrel::ViewSettings_Changed);
        // Keystrokes alone edit the text; arrows and the ordering rule commit their values at once.
        connect(field->findChild<QLineEdit*>(), &QLineEdit::textEdited, typingPause, qOverload<>(&QTimer::start));
        // Unlike the timer, this runs at every keystroke without a pause. The textEdited signal is
        // not sent when code sets the text, so committed values do not come through here.
        connect(field->findChild<QLineEdit*>(), &QLineEdit::textEdited, this, &Spectrel::TellRecipe);
    }
    connect(chkReduceArtifact, &QCheckBox::clicked, this, &Spectrel::ViewSettings_Changed);
    // Connected after the dock's kept state was restored, so restoring it is not written back. The
    // key must stay the same as the one read above. The temporary QSettings object hands its
    // change over for storage when it is destroyed at the end of the statement.
    connect(itmFilterDock, &QAction::toggled, this, [](bool shown) {
        QSettings(settingsOrganization, settingsApplication).setValue(QStringLiteral("View/FilterDock"), shown);
    });
    connect(dckFilter, &FilterDock::edgeChanged, this, &Spectrel::ViewSettings_Changed);
    connect(dckFilter, &FilterDock::notchesChanged, this, &Spectrel::NotchesChanged);
    connect(picImage, &PictureBox::Clicked, this, &Spectrel::picImage_Clicked);
    // This is a function and not a signal because the picture needs the bool that GrabNotch
    // returns. Capturing this is sound as long as picImage stays a child of the window and is
    // destroyed with it.
    picImage->SetGrab([this](QPointF point) { return GrabNotch(point); });
    connect(picImage, &PictureBox::Dragged, this, &Spectrel::DragNotch);
    connect(picImage, &PictureBox::DragEnded, this, &Spectrel::EndNotchDrag);
    connect(picImage, &PictureBox::ViewMoved, this, &Spectrel::ShowSpectrumPart);
    // The notches' history, from anywhere in the window but a field's own text.
    itmUndoNotch = new QAction(QStringLiteral("Undo Notch Edit"), this);
    itmUndoNotch->setObjectName(QStringLiteral("itmUndoNotch"));
    itmUndoNotch->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    itmRedoNotch = new QAction(QStringLiteral("Redo Notch Edit"), this);
    itmRedoNotch->setObjectName(QStringLiteral("itmRedoNotch"));
    itmRedoNotch->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    // The two actions stand in no menu, so addAction is what attaches them to the window; without
    // it their shortcuts would do nothing.
    for (QAction* a : {itmUndoNotch, itmRedoNotch}) {
        a->setShortcutContext(Qt::WindowShortcut);
        addAction(a);
    }
    connect(itmUndoNotch, &QAction::triggered, this, &Spectrel::UndoNotches);
    connect(itmRedoNotch, &QAction::triggered, this, &Spectrel::RedoNotches);
    connect(dckFilter, &FilterDock::detectRequested, this, &Spectrel::DetectNotches);
    connect(dckFilter, &FilterDock::openRecipeRequested, this, &Spectrel::OpenRecipe);
    connect(dckFilter, &FilterDock::saveRecipeRequested, this, &Spectrel::SaveRecipe);
}

} // namespace Qel::Application
