#pragma once
// The LAN-conflict alert, laid over the popover's content.
#include <QWidget>

class QLabel;
class QPushButton;

namespace tessaron {

struct PopupAlert;

class ConflictAlert : public QWidget {
    Q_OBJECT
public:
    explicit ConflictAlert(QWidget* parent);
    void setAlert(const PopupAlert& alert);
    // The height the alert needs at the parent's width.
    int neededHeight() const;

signals:
    // The button, or any other dismissal.
    void dismissed();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void placeBox();

    QWidget* box_;
    QLabel* title_;
    QLabel* message_;
    QPushButton* ok_;
};

} // namespace tessaron
