#include "FilterDock.h"

#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace Qel::Application {

FilterDock::FilterDock(QWidget* parent) : QDockWidget(QStringLiteral("Filter"), parent)
{
    setObjectName(QStringLiteral("dckFilter"));
    setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    auto* body = new QWidget(this);
    auto* layout = new QVBoxLayout(body);
    // Access keys that no panel control or menu uses.
    btnOpenRecipe = new QPushButton(QStringLiteral("Open Rec&ipe..."), body);
    btnOpenRecipe->setObjectName(QStringLiteral("btnOpenRecipe"));
    btnSaveRecipe = new QPushButton(QStringLiteral("Save Reci&pe..."), body);
    btnSaveRecipe->setObjectName(QStringLiteral("btnSaveRecipe"));
    layout->addWidget(btnOpenRecipe);
    layout->addWidget(btnSaveRecipe);
    layout->addStretch(1);
    setWidget(body);
    connect(btnOpenRecipe, &QPushButton::clicked, this, &FilterDock::openRecipeRequested);
    connect(btnSaveRecipe, &QPushButton::clicked, this, &FilterDock::saveRecipeRequested);
}

void FilterDock::SetLocked(bool locked)
{
    btnOpenRecipe->setEnabled(!locked);
    btnSaveRecipe->setEnabled(!locked);
}

} // namespace Qel::Application
