#pragma once
#include <QColor>
#include <QWidget>

namespace tessaron {

// A filled circle of one colour.
class Dot : public QWidget {
    Q_OBJECT
public:
    Dot(int diameter, QColor colour, QWidget* parent = nullptr);
    void setColour(const QColor& colour);
    QColor colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor colour_;
};

} // namespace tessaron
