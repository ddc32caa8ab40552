#include "FilterDock.h"

#include "band/LimitBand.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWidget>

namespace Qel::Application {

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
    btnOpenRecipe = new QPushButton(QStringLiteral("Open Rec&ipe..."), body);
    btnOpenRecipe->setObjectName(QStringLiteral("btnOpenRecipe"));
    btnSaveRecipe = new QPushButton(QStringLiteral("Save Reci&pe..."), body);
    btnSaveRecipe->setObjectName(QStringLiteral("btnSaveRecipe"));
    layout->addWidget(btnOpenRecipe);
    layout->addWidget(btnSaveRecipe);
    layout->addStretch(1);
    setWidget(body);
    connect(cmbEdge, &QComboBox::currentIndexChanged, this, [this] {
        UpdateControls();
        emit edgeChanged();
    });
    connect(numOrder, &QSpinBox::valueChanged, this, &FilterDock::edgeChanged);
    connect(btnOpenRecipe, &QPushButton::clicked, this, &FilterDock::openRecipeRequested);
    connect(btnSaveRecipe, &QPushButton::clicked, this, &FilterDock::saveRecipeRequested);
    UpdateControls();
}

BandEdge FilterDock::Edge() const { return static_cast<BandEdge>(cmbEdge->currentData().toInt()); }

int FilterDock::ButterworthOrder() const { return numOrder->value(); }

void FilterDock::SetEdge(BandEdge edge, int butterworthOrder)
{
    numOrder->setValue(butterworthOrder);
    cmbEdge->setCurrentIndex(cmbEdge->findData(static_cast<int>(edge)));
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
    btnOpenRecipe->setEnabled(!locked);
    btnSaveRecipe->setEnabled(!locked);
}

} // namespace Qel::Application
