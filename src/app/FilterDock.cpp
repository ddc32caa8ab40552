/*
 * Builds the dock's widgets and converts between their contents and the filter's values. The
 * widgets are the only store: the getters parse the cells and boxes anew at each call, and the
 * setters write into them. Changes by the user and by the setters leave through the same signals,
 * edgeChanged and notchesChanged, which carry no values, so a listener calls the getters. While
 * rows are written, filling silences the tables' own change signals, and one notice follows when
 * the list is complete. UpdateControls derives what is enabled from the lock, the edge and the
 * current rows, and runs after each change of these.
 */
#include "FilterDock.h"

#include "band/DetectNotches.h"
#include "band/LimitBand.h"
#include "band/Notch.h"
#include "imaging_signal/DeepImage.h"
#include "run/RunDefaults.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace Qel::Application {

namespace {

// The list's columns, one table for the header and the cells.
enum Column { kOn, kX, kY, kRadius, kProfile, kGain, kColumns };
// In the order of Column, as List() numbers the headers by index; a new column needs an entry in
// both.
const char* const kHeaders[kColumns] = {"On", "X", "Y", "Radius", "Profile", "Gain [%]"};
const char* const kProfiles[] = {"Hard", "Gaussian", "Butterworth"}; // by NotchProfile
enum LineColumn { kLineOn, kAxis, kFrom, kTo, kHalfWidth, kLineGain, kLineColumns };
const char* const kLineHeaders[kLineColumns] = {"On", "Axis", "From", "To", "Half-width", "Gain [%]"};
const char* const kAxes[] = {"h", "v"}; // by LineAxis, as the command and the recipe name them
constexpr double kLineStart = 16; // a new line leaves the orders near the centre alone

// A number of a cell as typed, or `fallback` when it is none or out of range.
double CellNumber(const QTableWidgetItem* item, double low, double high, double fallback)
{
    // A missing item leaves ok false and so gives the fallback as well. A number out of range is
    // replaced, not clamped: a radius typed as 0 is below its limit of 0.01 and reads as the
    // fallback 1.
    bool ok = false;
    const double v = item ? item->text().toDouble(&ok) : 0.0;
    return ok && std::isfinite(v) && v >= low && v <= high ? v : fallback;
}

QTableWidgetItem* OnItem(bool enabled)
{
    auto* on = new QTableWidgetItem;
    // ItemIsEditable is left out: the box can be ticked, but no text can be typed beside it.
    on->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    on->setCheckState(enabled ? Qt::Checked : Qt::Unchecked);
    return on;
}

// Makes an empty table for either list. The headers array must hold at least as many entries as
// there are columns.
QTableWidget* List(QWidget* parent, const char* name, const char* const* headers, int columns)
{
    auto* list = new QTableWidget(0, columns, parent);
    list->setObjectName(QString::fromLatin1(name));
    for (int c = 0; c < columns; ++c)
        list->setHorizontalHeaderItem(c, new QTableWidgetItem(QString::fromLatin1(headers[c])));
    list->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    list->verticalHeader()->setVisible(false);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setTabKeyNavigation(false); // Tab leaves the list, the arrows move within it
    return list;
}

} // namespace

FilterDock::FilterDock(QWidget* parent) : QDockWidget(QStringLiteral("Filter"), parent)
{
    // QMainWindow recognises a dock by its object name when it saves and restores the layout.
    setObjectName(QStringLiteral("dckFilter"));
    setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    // Ownership runs through Qt's parents: the dock owns body and body owns the controls, so the
    // member pointers are never deleted by hand.
    auto* body = new QWidget(this);
    auto* layout = new QVBoxLayout(body);
    auto* form = new QFormLayout;
    // Access keys that no panel control or menu uses.
    cmbEdge = new QComboBox(body);
    cmbEdge->setObjectName(QStringLiteral("cmbEdge"));
    // The enum value travels as the item's data, so Edge() and SetEdge() do not depend on the
    // order of the entries.
    cmbEdge->addItem(QStringLiteral("Hard"), static_cast<int>(BandEdge::hard));
    cmbEdge->addItem(QStringLiteral("Gaussian"), static_cast<int>(BandEdge::gaussian));
    cmbEdge->addItem(QStringLiteral("Butterworth"), static_cast<int>(BandEdge::butterworth));
    auto* lblEdge = new QLabel(QStringLiteral("Band e&dge:"), body);
    lblEdge->setBuddy(cmbEdge);
    form->addRow(lblEdge, cmbEdge);
    numOrder = new QSpinBox(body);
    numOrder->setObjectName(QStringLiteral("numOrder"));
    // The spin box holds any value set later within these limits, including one passed to SetEdge.
    numOrder->setRange(kButterworthOrders.Lower(), kButterworthOrders.Upper());
    numOrder->setValue(kDefaultButterworthOrder);
    lblOrder = new QLabel(QStringLiteral("Butter&worth order:"), body);
    lblOrder->setBuddy(numOrder);
    form->addRow(lblOrder, numOrder);
    cmbDepth = new QComboBox(body);
    cmbDepth->setObjectName(QStringLiteral("cmbDepth"));
    using Qel::Image::OutputDepth;
    cmbDepth->addItem(QStringLiteral("Same as the source"), static_cast<int>(OutputDepth::same));
    cmbDepth->addItem(QStringLiteral("8 bits"), static_cast<int>(OutputDepth::eight));
    cmbDepth->addItem(QStringLiteral("16 bits"), static_cast<int>(OutputDepth::sixteen));
    cmbDepth->addItem(QStringLiteral("Floating point"), static_cast<int>(OutputDepth::floating));
    auto* lblDepth = new QLabel(QStringLiteral("Wor&king depth:"), body);
    lblDepth->setBuddy(cmbDepth);
    form->addRow(lblDepth, cmbDepth);
    lblSource = new QLabel(body);
    lblSource->setObjectName(QStringLiteral("lblSource"));
    form->addRow(lblSource);
    layout->addLayout(form);

    layout->addWidget(new QLabel(QStringLiteral("Notches (orders as the spectrum shows them):"), body));
    tblNotches = List(body, "tblNotches", kHeaders, kColumns);
    layout->addWidget(tblNotches, 1);
    auto* notchButtons = new QHBoxLayout;
    btnNewNotch = new QPushButton(QStringLiteral("&New Notch"), body);
    btnNewNotch->setObjectName(QStringLiteral("btnNewNotch"));
    btnRemoveNotch = new QPushButton(QStringLiteral("Re&move"), body);
    btnRemoveNotch->setObjectName(QStringLiteral("btnRemoveNotch"));
    notchButtons->addWidget(btnNewNotch);
    notchButtons->addWidget(btnRemoveNotch);
    layout->addLayout(notchButtons);
    auto* detect = new QHBoxLayout;
    btnDetect = new QPushButton(QStringLiteral("De&tect"), body);
    btnDetect->setObjectName(QStringLiteral("btnDetect"));
    numThreshold = new QDoubleSpinBox(body);
    numThreshold->setObjectName(QStringLiteral("numThreshold"));
    // Set before the value, which the spin box fits into the range it has at that moment.
    numThreshold->setRange(1.0, 60.0);
    numThreshold->setDecimals(1);
    numThreshold->setValue(DetectSettings{}.thresholdDb);
    auto* lblThreshold = new QLabel(QStringLiteral("Threshold [d&B]:"), body);
    lblThreshold->setBuddy(numThreshold);
    detect->addWidget(btnDetect);
    detect->addWidget(lblThreshold);
    detect->addWidget(numThreshold);
    layout->addLayout(detect);

    // Lines: an axis's orders from..to on both sides, for stripes and scan lines.
    auto* lblLines = new QLabel(QStringLiteral("Lines b&y axis (h: orders (x, 0), v: orders (0, y)):"), body);
    tblLines = List(body, "tblLines", kLineHeaders, kLineColumns);
    lblLines->setBuddy(tblLines);
    layout->addWidget(lblLines);
    layout->addWidget(tblLines, 1);
    auto* lineButtons = new QHBoxLayout;
    btnNewLine = new QPushButton(QStringLiteral("New Line"), body);
    btnNewLine->setObjectName(QStringLiteral("btnNewLine"));
    btnRemoveLine = new QPushButton(QStringLiteral("Remove Line"), body);
    btnRemoveLine->setObjectName(QStringLiteral("btnRemoveLine"));
    lineButtons->addWidget(btnNewLine);
    lineButtons->addWidget(btnRemoveLine);
    layout->addLayout(lineButtons);

    lblNote = new QLabel(body);
    lblNote->setObjectName(QStringLiteral("lblNotchNote"));
    lblNote->setWordWrap(true);
    layout->addWidget(lblNote);

    btnOpenRecipe = new QPushButton(QStringLiteral("Open Rec&ipe..."), body);
    btnOpenRecipe->setObjectName(QStringLiteral("btnOpenRecipe"));
    btnSaveRecipe = new QPushButton(QStringLiteral("Save Reci&pe..."), body);
    btnSaveRecipe->setObjectName(QStringLiteral("btnSaveRecipe"));
    layout->addWidget(btnOpenRecipe);
    layout->addWidget(btnSaveRecipe);
    setWidget(body);

    // Connected only after the boxes are filled, as adding the first entry already changes the
    // current index. The controls are updated before the signal, so that a listener finds the
    // order field in its new state.
    connect(cmbEdge, &QComboBox::currentIndexChanged, this, [this] {
        UpdateControls();
        emit edgeChanged();
    });
    connect(numOrder, &QSpinBox::valueChanged, this, &FilterDock::edgeChanged);
    // itemChanged comes for cells set by code as well as for typed ones; filling tells the two
    // apart.
    connect(tblNotches, &QTableWidget::itemChanged, this, [this] {
        if (!filling)
            emit notchesChanged();
    });
    connect(tblNotches, &QTableWidget::itemSelectionChanged, this, &FilterDock::UpdateControls);
    connect(btnNewNotch, &QPushButton::clicked, this, &FilterDock::NewNotch);
    connect(btnRemoveNotch, &QPushButton::clicked, this, &FilterDock::RemoveNotch);
    // WidgetShortcut limits the key to the table's own focus: while a cell is being edited the
    // editor has the focus, and Delete edits its text instead of removing the row.
    auto* remove = new QShortcut(QKeySequence::Delete, tblNotches, nullptr, nullptr, Qt::WidgetShortcut);
    connect(remove, &QShortcut::activated, this, [this] {
        // The key does not pass through the Remove button, so the lock that disables the button is
        // tested here too.
        if (!locked)
            RemoveNotch();
    });
    connect(tblLines, &QTableWidget::itemChanged, this, [this] {
        if (!filling)
            emit notchesChanged();
    });
    connect(tblLines, &QTableWidget::itemSelectionChanged, this, &FilterDock::UpdateControls);
    connect(btnNewLine, &QPushButton::clicked, this, &FilterDock::NewLine);
    connect(btnRemoveLine, &QPushButton::clicked, this, &FilterDock::RemoveLine);
    auto* removeLine = new QShortcut(QKeySequence::Delete, tblLines, nullptr, nullptr, Qt::WidgetShortcut);
    connect(removeLine, &QShortcut::activated, this, [this] {
        if (!locked)
            RemoveLine();
    });
    // These three only pass the click on; the listener does the work and hands results back
    // through the setters.
    connect(btnDetect, &QPushButton::clicked, this, &FilterDock::detectRequested);
    connect(btnOpenRecipe, &QPushButton::clicked, this, &FilterDock::openRecipeRequested);
    connect(btnSaveRecipe, &QPushButton::clicked, this, &FilterDock::saveRecipeRequested);
    // No signal has come yet, so the first state of the controls is set here.
    UpdateControls();
}

FilterDock::~FilterDock() = default;

BandEdge FilterDock::Edge() const { return static_cast<BandEdge>(cmbEdge->currentData().toInt()); }

int FilterDock::ButterworthOrder() const { return numOrder->value(); }

void FilterDock::SetEdge(BandEdge edge, int butterworthOrder)
{
    // The order goes first, so that the edge's signal finds both values in place. Each box
    // announces only a real change: edgeChanged comes twice if both differ and not at all if
    // neither does, and the first of two still shows the old edge.
    numOrder->setValue(butterworthOrder);
    cmbEdge->setCurrentIndex(cmbEdge->findData(static_cast<int>(edge)));
}

Qel::Image::OutputDepth FilterDock::Depth() const
{
    return static_cast<Qel::Image::OutputDepth>(cmbDepth->currentData().toInt());
}

// Unlike the edge, the depth has no signal in this dock; it takes effect when Depth() is next
// read.
void FilterDock::SetDepth(Qel::Image::OutputDepth depth)
{
    cmbDepth->setCurrentIndex(cmbDepth->findData(static_cast<int>(depth)));
}

void FilterDock::SetSourceLine(const QString& line) { lblSource->setText(line); }

// Appends one row. Callers set filling around it, because each setItem raises itemChanged and a
// listener would otherwise read a row that is half filled.
void FilterDock::AddRow(const Notch& n)
{
    const int row = tblNotches->rowCount();
    tblNotches->insertRow(row);
    tblNotches->setItem(row, kOn, OnItem(n.enabled));
    // Six significant digits are kept, and Notches() reads back this text, not the number given:
    // 1234.5678 becomes 1234.57.
    tblNotches->setItem(row, kX, new QTableWidgetItem(QString::number(n.x, 'g', 6)));
    tblNotches->setItem(row, kY, new QTableWidgetItem(QString::number(n.y, 'g', 6)));
    tblNotches->setItem(row, kRadius, new QTableWidgetItem(QString::number(n.radius, 'g', 6)));
    QString profile = QString::fromLatin1(kProfiles[static_cast<int>(n.profile)]);
    // Only this profile carries its order, after a colon: order 4 gives "Butterworth:4", which
    // Notches() splits again.
    if (n.profile == NotchProfile::Butterworth)
        profile += QStringLiteral(":%1").arg(n.order);
    tblNotches->setItem(row, kProfile, new QTableWidgetItem(profile));
    tblNotches->setItem(row, kGain, new QTableWidgetItem(QString::number(n.gainPercent, 'g', 6)));
}

// Gives one notch for each row, in the order of the list, with disabled ones included and marked.
// A cell that cannot be read yields its fallback here, but its text stays as typed.
std::vector<Notch> FilterDock::Notches() const
{
    std::vector<Notch> notches;
    for (int row = 0; row < tblNotches->rowCount(); ++row) {
        Notch n;
        n.enabled = tblNotches->item(row, kOn) && tblNotches->item(row, kOn)->checkState() == Qt::Checked;
        n.x = CellNumber(tblNotches->item(row, kX), -1e6, 1e6, 0.0);
        n.y = CellNumber(tblNotches->item(row, kY), -1e6, 1e6, 0.0);
        n.radius = CellNumber(tblNotches->item(row, kRadius), 0.01, 1e6, 1.0);
        n.gainPercent = CellNumber(tblNotches->item(row, kGain), kGainRange.Lower(), kGainRange.Upper(), 0.0);
        const QString profile = tblNotches->item(row, kProfile) ? tblNotches->item(row, kProfile)->text() : QString();
        // The part before the first colon is compared without regard to case, so "butterworth:4"
        // is found at index 2 of kProfiles. An unknown name leaves the profile a new Notch starts
        // with.
        const QString name = profile.section(':', 0, 0).trimmed();
        for (int p = 0; p < 3; ++p)
            if (name.compare(QLatin1String(kProfiles[p]), Qt::CaseInsensitive) == 0)
                n.profile = static_cast<NotchProfile>(p);
        bool ok = false;
        // The text after the first colon. Without a colon it is empty and toInt fails, so the
        // order keeps its default, as it does for a number outside kButterworthOrders.
        const int order = profile.section(':', 1).toInt(&ok);
        if (ok && kButterworthOrders.Contains(order))
            n.order = order;
        notches.push_back(n);
    }
    return notches;
}

// Announces once, after the last row, even when the new list is empty or equal to the old one.
void FilterDock::SetNotches(const std::vector<Notch>& notches)
{
    filling = true;
    tblNotches->setRowCount(0);
    for (const Notch& n : notches)
        AddRow(n);
    filling = false;
    UpdateControls();
    emit notchesChanged();
}

// The counterpart of AddRow for the other table; it too relies on the caller to set filling.
void FilterDock::AddLineRow(const LineNotch& l)
{
    const int row = tblLines->rowCount();
    tblLines->insertRow(row);
    tblLines->setItem(row, kLineOn, OnItem(l.enabled));
    tblLines->setItem(row, kAxis, new QTableWidgetItem(QString::fromLatin1(kAxes[static_cast<int>(l.axis)])));
    tblLines->setItem(row, kFrom, new QTableWidgetItem(QString::number(l.from, 'g', 6)));
    tblLines->setItem(row, kTo, new QTableWidgetItem(QString::number(l.to, 'g', 6)));
    tblLines->setItem(row, kHalfWidth, new QTableWidgetItem(QString::number(l.halfWidth, 'g', 6)));
    tblLines->setItem(row, kLineGain, new QTableWidgetItem(QString::number(l.gainPercent, 'g', 6)));
}

std::vector<LineNotch> FilterDock::Lines() const
{
    std::vector<LineNotch> lines;
    for (int row = 0; row < tblLines->rowCount(); ++row) {
        LineNotch l;
        l.enabled = tblLines->item(row, kLineOn) && tblLines->item(row, kLineOn)->checkState() == Qt::Checked;
        const QString axis = tblLines->item(row, kAxis) ? tblLines->item(row, kAxis)->text().trimmed() : QString();
        // The first letter decides, so "V" and "vertical" both count; any other text, or none,
        // leaves the default axis of LineNotch.
        if (axis.startsWith(QLatin1Char('v'), Qt::CaseInsensitive))
            l.axis = LineAxis::Vertical;
        const double from = CellNumber(tblLines->item(row, kFrom), 0.0, 1e6, 0.0);
        // An unreadable end falls back to the start: 40 and a blank cell give the single order
        // 40..40. The two are then sorted, so 40 and 16 come out as 16..40.
        const double to = CellNumber(tblLines->item(row, kTo), 0.0, 1e6, from);
        l.from = std::min(from, to);
        l.to = std::max(from, to);
        l.halfWidth = CellNumber(tblLines->item(row, kHalfWidth), 0.0, 1e6, 0.0);
        l.gainPercent = CellNumber(tblLines->item(row, kLineGain), kGainRange.Lower(), kGainRange.Upper(), 0.0);
        lines.push_back(l);
    }
    return lines;
}

// Shares notchesChanged with SetNotches, so replacing both lists causes two notices, and the first
// comes while the other list is still old.
void FilterDock::SetLines(const std::vector<LineNotch>& lines)
{
    filling = true;
    tblLines->setRowCount(0);
    for (const LineNotch& l : lines)
        AddLineRow(l);
    filling = false;
    UpdateControls();
    emit notchesChanged();
}

// Only remembered for the next NewLine; rows already in the list keep their ends.
void FilterDock::SetGrid(Qel::Image::Size transform) { grid = transform; }

// The line lies on the vertical axis, so the grid's height sets its end: 1024 gives 16..512. For a
// height of 20 the half, 10, would lie below the start, and the maximum makes it 16..16. The same
// holds before a grid is set.
void FilterDock::NewLine()
{
    // Horizontal scan lines, the commonest case, over the whole of their axis.
    const double end = std::max(kLineStart, (double)(grid.Height / 2));
    filling = true;
    AddLineRow(LineNotch{.axis = LineAxis::Vertical, .from = kLineStart, .to = end});
    filling = false;
    // Makes the new row current, so that Remove Line acts on it and the user can type the axis at
    // once.
    tblLines->setCurrentCell(tblLines->rowCount() - 1, kAxis);
    tblLines->setFocus();
    UpdateControls();
    emit notchesChanged();
}

void FilterDock::RemoveLine()
{
    // The current row is -1 when there is none, as in an empty list.
    const int row = tblLines->currentRow();
    if (row < 0)
        return;
    tblLines->removeRow(row);
    UpdateControls();
    // Removing a row raises no itemChanged, so the notice is sent by hand.
    emit notchesChanged();
}

double FilterDock::DetectThreshold() const { return numThreshold->value(); }

void FilterDock::SetNote(const QString& note) { lblNote->setText(note); }

void FilterDock::NewNotch()
{
    filling = true;
    // A starting value at the centre, meant to be typed over; the X cell gets the focus for that.
    AddRow(Notch{.x = 0, .y = 0, .radius = 3});
    filling = false;
    tblNotches->setCurrentCell(tblNotches->rowCount() - 1, kX);
    tblNotches->setFocus();
    UpdateControls();
    emit notchesChanged();
}

void FilterDock::RemoveNotch()
{
    const int row = tblNotches->currentRow();
    if (row < 0)
        return;
    tblNotches->removeRow(row);
    UpdateControls();
    emit notchesChanged();
}

void FilterDock::SetLocked(bool isLocked)
{
    // The lock stops the user, not the program: the setters do not test it.
    locked = isLocked;
    UpdateControls();
}

// The one place that decides what the dock enables.
void FilterDock::UpdateControls()
{
    cmbEdge->setEnabled(!locked);
    // The order counts for one edge only, so this line needs the edge as well as the lock; that is
    // why a change of cmbEdge calls this method.
    numOrder->setEnabled(!locked && Edge() == BandEdge::butterworth);
    lblOrder->setEnabled(numOrder->isEnabled());
    cmbDepth->setEnabled(!locked);
    tblNotches->setEnabled(!locked);
    btnNewNotch->setEnabled(!locked);
    // Goes by the current row, the same one RemoveNotch takes, so the button is never enabled
    // without a row to remove.
    btnRemoveNotch->setEnabled(!locked && tblNotches->currentRow() >= 0);
    tblLines->setEnabled(!locked);
    btnNewLine->setEnabled(!locked);
    btnRemoveLine->setEnabled(!locked && tblLines->currentRow() >= 0);
    btnDetect->setEnabled(!locked);
    numThreshold->setEnabled(!locked);
    btnOpenRecipe->setEnabled(!locked);
    btnSaveRecipe->setEnabled(!locked);
}

} // namespace Qel::Application
