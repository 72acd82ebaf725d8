#pragma once
// The frameless window the popover's content shows in: it opens below the
// menu-bar icon, stays on the screen, and closes at a click elsewhere.
#include <QRect>
#include <QWidget>

#include <chrono>

namespace tessaron {

class PopoverWindow : public QWidget {
    Q_OBJECT
public:
    // Takes content as its only child.
    explicit PopoverWindow(QWidget* content);

    // Opens below anchor (the icon's rectangle on the screen), or below the
    // pointer when the anchor is unknown.
    void showBelow(const QRect& anchor);

    // Where a window of this size opens for anchor on a screen of area
    // available: centred below the anchor, moved into the area, above the
    // anchor when there is no room below.
    static QPoint placement(const QSize& size, const QRect& anchor, const QRect& available);

    // True just after a click on the icon closed the popover: that click must
    // not open it again.
    bool closedByIconClick() const;

    // The most a window may be tall to open beside anchor without covering
    // it: the larger room of the area, below or above the anchor.
    static int heightLimit(const QRect& anchor, const QRect& available);

signals:
    // Before each opening: how tall the content may grow on this screen.
    void heightLimitChanged(int height);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void place();

    QWidget* content_;
    QRect anchor_;
    std::chrono::steady_clock::time_point iconClickClose_{};
};

} // namespace tessaron
