#pragma once

#include <QDockWidget>

#include <cstdint>

class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace Qel::Application {

enum class BandEdge : std::uint8_t; // band/LimitBand.h, whose includes moc cannot read

// The filter's settings beyond the panel's: the band's edge and the recipe
// files. Hidden at first; the View menu toggles it. It holds widgets only:
// the window reads and sets its values, connects its signals and decides
// when it is locked.
class FilterDock : public QDockWidget {
    Q_OBJECT
public:
    explicit FilterDock(QWidget* parent = nullptr);

    BandEdge Edge() const;
    int ButterworthOrder() const;
    // Sets the edge as a user's choice would, announcing it.
    void SetEdge(BandEdge edge, int butterworthOrder);

    // Locked during a run, as the panel's fields are.
    void SetLocked(bool locked);

signals:
    void edgeChanged();
    void openRecipeRequested();
    void saveRecipeRequested();

private:
    void UpdateControls();

    QComboBox* cmbEdge = nullptr;
    QLabel* lblOrder = nullptr;
    QSpinBox* numOrder = nullptr;
    QPushButton* btnOpenRecipe = nullptr;
    QPushButton* btnSaveRecipe = nullptr;
    bool locked = false;
};

} // namespace Qel::Application
