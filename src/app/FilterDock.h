#pragma once

#include <QDockWidget>

#include "imaging_signal/SimpleImage.h"

#include <cstdint>
#include <vector>

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;

// band/LimitBand.h, band/Notch.h and imaging_signal/DeepImage.h, whose
// includes moc cannot read.
namespace Qel::Image {
enum class OutputDepth : std::uint8_t;
}

namespace Qel::Application {

enum class BandEdge : std::uint8_t;
struct LineNotch;
struct Notch;

// The filter's settings beyond the panel's: the band's edge, the output
// depth, the notches, the line notches and the recipe files. Hidden at
// first; the View menu toggles it. It holds widgets only: the window reads
// and sets its values, connects its signals and decides when it is locked.
class FilterDock : public QDockWidget {
    Q_OBJECT
public:
    explicit FilterDock(QWidget* parent = nullptr);
    ~FilterDock() override;

    BandEdge Edge() const;
    int ButterworthOrder() const;
    // Sets the edge as a user's choice would, announcing it.
    void SetEdge(BandEdge edge, int butterworthOrder);

    Qel::Image::OutputDepth Depth() const;
    void SetDepth(Qel::Image::OutputDepth depth);
    // The line under the depth that says what the loaded source holds.
    void SetSourceLine(const QString& line);

    // The notches as the list holds them, in the orders of the grid transformed.
    std::vector<Notch> Notches() const;
    // Replaces the list, announcing it.
    void SetNotches(const std::vector<Notch>& notches);
    // The line notches as their list holds them (from and to in rising
    // order, whichever way they were typed), and its replacement, announced
    // as notchesChanged.
    std::vector<LineNotch> Lines() const;
    void SetLines(const std::vector<LineNotch>& lines);
    // The grid transformed: a new line runs from 16 orders to the end of its axis.
    void SetGrid(Qel::Image::Size transform);
    // The threshold in dB that Detect asks for.
    double DetectThreshold() const;
    // A line under the list: what was done to the notches and why.
    void SetNote(const QString& note);

    // Locked during a run, as the panel's fields are.
    void SetLocked(bool locked);

signals:
    void edgeChanged();
    void notchesChanged(); // of the notches or the lines
    void detectRequested();
    void openRecipeRequested();
    void saveRecipeRequested();

private:
    void UpdateControls();
    void AddRow(const Notch& notch);
    void NewNotch();
    void RemoveNotch();
    void AddLineRow(const LineNotch& line);
    void NewLine();
    void RemoveLine();

    QComboBox* cmbEdge = nullptr;
    QLabel* lblOrder = nullptr;
    QSpinBox* numOrder = nullptr;
    QComboBox* cmbDepth = nullptr;
    QLabel* lblSource = nullptr;
    QTableWidget* tblNotches = nullptr;
    QPushButton* btnNewNotch = nullptr;
    QPushButton* btnRemoveNotch = nullptr;
    QPushButton* btnDetect = nullptr;
    QDoubleSpinBox* numThreshold = nullptr;
    QTableWidget* tblLines = nullptr;
    QPushButton* btnNewLine = nullptr;
    QPushButton* btnRemoveLine = nullptr;
    QLabel* lblNote = nullptr;
    QPushButton* btnOpenRecipe = nullptr;
    QPushButton* btnSaveRecipe = nullptr;
    Qel::Image::Size grid{};
    bool locked = false;
    bool filling = false; // the list is being set: its cells' changes are not the user's
};

} // namespace Qel::Application
