#pragma once

#include <QDockWidget>

class QPushButton;

namespace Qel::Application {

// The filter's settings beyond the panel's: the recipe files. Hidden at
// first; the View menu toggles it. It holds widgets only: the window
// connects its signals and decides when it is locked.
class FilterDock : public QDockWidget {
    Q_OBJECT
public:
    explicit FilterDock(QWidget* parent = nullptr);

    // Locked during a run, as the panel's fields are.
    void SetLocked(bool locked);

signals:
    void openRecipeRequested();
    void saveRecipeRequested();

private:
    QPushButton* btnOpenRecipe = nullptr;
    QPushButton* btnSaveRecipe = nullptr;
};

} // namespace Qel::Application
