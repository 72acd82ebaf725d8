#pragma once
// A row of the popover other than a profile: a leading symbol or spinner, a
// title, an optional trailing text. A row with an action is clickable over
// its whole width inside the insets; the insets themselves are not.
#include <QWidget>

#include "app/core/PopupViewModel.h"

class QLabel;

namespace tessaron {

class Spinner;

class PopupRowWidget : public QWidget {
    Q_OBJECT
public:
    PopupRowWidget(int spacing, QWidget* parent = nullptr);
    // Shows the row, or hides it (no space taken) when absent.
    void setRow(const std::optional<PopupRow>& row);
    QString title() const;
    PopupAction action() const { return action_; }

signals:
    void activated(PopupAction action);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    QLabel* symbol_;
    Spinner* spinner_;
    QLabel* title_;
    QLabel* trailing_;
    PopupAction action_ = PopupAction::none;
    bool keyboardFocus_ = false;
};

} // namespace tessaron
