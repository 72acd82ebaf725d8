#pragma once
// The parts the app's small windows share below their fields.
#include <QString>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace tessaron {

// The red, centred, wrapping line where a refusal is shown; empty at first.
QLabel* addErrorLine(QVBoxLayout* column, QWidget* parent);

struct DialogButtons {
    QPushButton* cancel;
    QPushButton* confirm; // its title is the caller's to set
    QHBoxLayout* row;     // the buttons' row, between two stretches
};

// Cancel and the confirming button side by side, centred; Return, Enter and
// Space press whichever has the focus (the field above confirms on Return).
DialogButtons addDialogButtons(QVBoxLayout* column, const QString& cancelTitle, const QString& confirmName,
                               QWidget* parent);

} // namespace tessaron
