#include "FilterDock.h"

#include "band/DetectNotches.h"
#include "band/LimitBand.h"
#include "band/Notch.h"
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

#include <cmath>

namespace Qel::Application {

namespace {

// The list's columns, one table for the header and the cells.
enum Column { kOn, kX, kY, kRadius, kProfile, kGain, kColumns };
const char* const kHeaders[kColumns] = {"On", "X", "Y", "Radius", "Profile", "Gain [%]"};
const char* const kProfiles[] = {"Hard", "Gaussian", "Butterworth"}; // by NotchProfile

// A number of a cell as typed, or `fallback` when it is none or out of range.
double CellNumber(const QTableWidgetItem* item, double low, double high, double fallback)
{
    bool ok = false;
    const double v = item ? item->text().toDouble(&ok) : 0.0;
    return ok && std::isfinite(v) && v >= low && v <= high ? v : fallback;
}

} // namespace

FilterDock::FilterDock(QWidget* parent) : QDockWidget(QStringLiteral("Filter"), parent)
{
    setObjectName(QStringLiteral("dckFilter"));
    setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    auto* body = new QWidget(this);
    auto* layout = new QVBoxLayout(body);
    auto* form = new QFormLayout;
    // Access keys that no panel control or menu uses.
    cmbEdge = new QComboBox(body);
    cmbEdge->setObjectName(QStringLiteral("cmbEdge"));
    cmbEdge->addItem(QStringLiteral("Hard"), static_cast<int>(BandEdge::hard));
    cmbEdge->addItem(QStringLiteral("Gaussian"), static_cast<int>(BandEdge::gaussian));
    cmbEdge->addItem(QStringLiteral("Butterworth"), static_cast<int>(BandEdge::butterworth));
    auto* lblEdge = new QLabel(QStringLiteral("Band e&dge:"), body);
    lblEdge->setBuddy(cmbEdge);
    form->addRow(lblEdge, cmbEdge);
    numOrder = new QSpinBox(body);
    numOrder->setObjectName(QStringLiteral("numOrder"));
    numOrder->setRange(kButterworthOrders.Lower(), kButterworthOrders.Upper());
    numOrder->setValue(kDefaultButterworthOrder);
    lblOrder = new QLabel(QStringLiteral("Butter&worth order:"), body);
    lblOrder->setBuddy(numOrder);
    form->addRow(lblOrder, numOrder);
    layout->addLayout(form);

    layout->addWidget(new QLabel(QStringLiteral("Notches (orders as the spectrum shows them):"), body));
    tblNotches = new QTableWidget(0, kColumns, body);
    tblNotches->setObjectName(QStringLiteral("tblNotches"));
    for (int c = 0; c < kColumns; ++c)
        tblNotches->setHorizontalHeaderItem(c, new QTableWidgetItem(QString::fromLatin1(kHeaders[c])));
    tblNotches->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    tblNotches->verticalHeader()->setVisible(false);
    tblNotches->setSelectionBehavior(QAbstractItemView::SelectRows);
    tblNotches->setTabKeyNavigation(false); // Tab leaves the list, the arrows move within it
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
    numThreshold->setRange(1.0, 60.0);
    numThreshold->setDecimals(1);
    numThreshold->setValue(DetectSettings{}.thresholdDb);
    auto* lblThreshold = new QLabel(QStringLiteral("Threshold [d&B]:"), body);
    lblThreshold->setBuddy(numThreshold);
    detect->addWidget(btnDetect);
    detect->addWidget(lblThreshold);
    detect->addWidget(numThreshold);
    layout->addLayout(detect);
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

    connect(cmbEdge, &QComboBox::currentIndexChanged, this, [this] {
        UpdateControls();
        emit edgeChanged();
    });
    connect(numOrder, &QSpinBox::valueChanged, this, &FilterDock::edgeChanged);
    connect(tblNotches, &QTableWidget::itemChanged, this, [this] {
        if (!filling)
            emit notchesChanged();
    });
    connect(tblNotches, &QTableWidget::itemSelectionChanged, this, &FilterDock::UpdateControls);
    connect(btnNewNotch, &QPushButton::clicked, this, &FilterDock::NewNotch);
    connect(btnRemoveNotch, &QPushButton::clicked, this, &FilterDock::RemoveNotch);
    auto* remove = new QShortcut(QKeySequence::Delete, tblNotches, nullptr, nullptr, Qt::WidgetShortcut);
    connect(remove, &QShortcut::activated, this, [this] {
        if (!locked)
            RemoveNotch();
    });
    connect(btnDetect, &QPushButton::clicked, this, &FilterDock::detectRequested);
    connect(btnOpenRecipe, &QPushButton::clicked, this, &FilterDock::openRecipeRequested);
    connect(btnSaveRecipe, &QPushButton::clicked, this, &FilterDock::saveRecipeRequested);
    UpdateControls();
}

FilterDock::~FilterDock() = default;

BandEdge FilterDock::Edge() const { return static_cast<BandEdge>(cmbEdge->currentData().toInt()); }

int FilterDock::ButterworthOrder() const { return numOrder->value(); }

void FilterDock::SetEdge(BandEdge edge, int butterworthOrder)
{
    numOrder->setValue(butterworthOrder);
    cmbEdge->setCurrentIndex(cmbEdge->findData(static_cast<int>(edge)));
}

void FilterDock::AddRow(const Notch& n)
{
    const int row = tblNotches->rowCount();
    tblNotches->insertRow(row);
    auto* on = new QTableWidgetItem;
    on->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    on->setCheckState(n.enabled ? Qt::Checked : Qt::Unchecked);
    tblNotches->setItem(row, kOn, on);
    tblNotches->setItem(row, kX, new QTableWidgetItem(QString::number(n.x, 'g', 6)));
    tblNotches->setItem(row, kY, new QTableWidgetItem(QString::number(n.y, 'g', 6)));
    tblNotches->setItem(row, kRadius, new QTableWidgetItem(QString::number(n.radius, 'g', 6)));
    QString profile = QString::fromLatin1(kProfiles[static_cast<int>(n.profile)]);
    if (n.profile == NotchProfile::Butterworth)
        profile += QStringLiteral(":%1").arg(n.order);
    tblNotches->setItem(row, kProfile, new QTableWidgetItem(profile));
    tblNotches->setItem(row, kGain, new QTableWidgetItem(QString::number(n.gainPercent, 'g', 6)));
}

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
        const QString name = profile.section(':', 0, 0).trimmed();
        for (int p = 0; p < 3; ++p)
            if (name.compare(QLatin1String(kProfiles[p]), Qt::CaseInsensitive) == 0)
                n.profile = static_cast<NotchProfile>(p);
        bool ok = false;
        const int order = profile.section(':', 1).toInt(&ok);
        if (ok && kButterworthOrders.Contains(order))
            n.order = order;
        notches.push_back(n);
    }
    return notches;
}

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

double FilterDock::DetectThreshold() const { return numThreshold->value(); }

void FilterDock::SetNote(const QString& note) { lblNote->setText(note); }

void FilterDock::NewNotch()
{
    filling = true;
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
    locked = isLocked;
    UpdateControls();
}

// The one place that decides what the dock enables.
void FilterDock::UpdateControls()
{
    cmbEdge->setEnabled(!locked);
    numOrder->setEnabled(!locked && Edge() == BandEdge::butterworth);
    lblOrder->setEnabled(numOrder->isEnabled());
    tblNotches->setEnabled(!locked);
    btnNewNotch->setEnabled(!locked);
    btnRemoveNotch->setEnabled(!locked && tblNotches->currentRow() >= 0);
    btnDetect->setEnabled(!locked);
    numThreshold->setEnabled(!locked);
    btnOpenRecipe->setEnabled(!locked);
    btnSaveRecipe->setEnabled(!locked);
}

} // namespace Qel::Application
