#pragma once
#include <QTimer>
#include <QWidget>

namespace tessaron {

// A small turning busy indicator; it turns only while shown.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(int size, QColor colour, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    QColor colour_;
    QTimer timer_;
    int step_ = 0;
};

} // namespace tessaron
