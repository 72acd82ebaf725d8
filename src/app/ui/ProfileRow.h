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

protected:
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent*) override;

private:
    ProfileRowModel model() const;
    void setHovering(bool hovering);

    AppState& state_;
    ProfileRowInput input_;
    bool hovering_ = false;
    QColor background_;

    QLabel* checkmark_;
    Dot* dot_;
    QLabel* name_;
    Spinner* spinner_;
    QLabel* tag_;
    QToolButton* delete_;
};

} // namespace tessaron
