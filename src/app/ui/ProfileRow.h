#pragma once
// One line of the popover's profile list. It keeps only whether the pointer
// is over it; everything else comes from the popover and the app state.
#include <QWidget>

#include "app/core/ProfileRowModel.h"

class QLabel;
class QToolButton;

namespace tessaron {

class AppState;
class Dot;
class Spinner;

class ProfileRow : public QWidget {
    Q_OBJECT
public:
    ProfileRow(AppState& state, ProfileRowInput input, QWidget* parent = nullptr);

    const ProfileRowInput& input() const { return input_; }
    void setInput(ProfileRowInput input);
    // Draws the row again from the input, the busy set and the pointer.
    void rebuild();
    bool hovering() const { return hovering_; }
    // The delete control, which follows the row in the Tab order.
    QWidget* deleteControl() const;
    // The pointer is over the row, or has left it (another row took it, the
    // popover closed).
    void setHovering(bool hovering);

    // The steps focusMoveAsked takes besides a number of rows.
    static constexpr int toFirst = -1000000;
    static constexpr int toLast = 1000000;

signals:
    // Up, Down, Home or End was pressed while the row had the focus.
    void focusMoveAsked(int step);
    // The pointer came onto the row.
    void hovered();
    // Return, Enter or Space on the delete control: the keys ask before a
    // profile goes, the mouse's click does not.
    void deleteAsked();

protected:
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent*) override;

private:
    ProfileRowModel model() const;
    // The row's action, by a click or a key.
    void activate();

    AppState& state_;
    ProfileRowInput input_;
    bool hovering_ = false;
    // The row or its delete control took the focus from the keyboard.
    bool keyboardFocus_ = false;
    QColor background_;

    QLabel* checkmark_;
    Dot* dot_;
    QLabel* name_;
    Spinner* spinner_;
    QLabel* tag_;
    QToolButton* delete_;
};

} // namespace tessaron
