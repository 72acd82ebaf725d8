#include "app/ui/PopoverWindow.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>

namespace tessaron {

namespace {
// How long after a closing click on the icon its activation may arrive.
constexpr auto iconClickWindow = std::chrono::milliseconds(400);
constexpr int gap = 2;

QScreen* screenOf(const QRect& anchor) {
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    return screen ? screen : QGuiApplication::primaryScreen();
}
} // namespace

PopoverWindow::PopoverWindow(QWidget* content) : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint), content_(content) {
    setObjectName(QStringLiteral("popover"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(content_);
}

QPoint PopoverWindow::placement(const QSize& size, const QRect& anchor, const QRect& available) {
    int x = anchor.center().x() - size.width() / 2;
    int y = anchor.bottom() + 1 + gap;
    if (y + size.height() > available.bottom() + 1 && anchor.top() - gap - size.height() >= available.top())
        y = anchor.top() - gap - size.height();
    x = std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - size.width()));
    y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() + 1 - size.height()));
    return {x, y};
}

int PopoverWindow::heightLimit(const QRect& anchor, const QRect& available) {
    const int below = available.bottom() + 1 - (anchor.bottom() + 1 + gap);
    const int above = anchor.top() - gap - available.top();
    const int room = std::max(below, above);
    // An anchor outside the area leaves the whole area.
    return room > 0 ? std::min(room, available.height()) : available.height();
}

void PopoverWindow::showBelow(const QRect& anchor) {
    anchor_ = anchor.isValid() ? anchor : QRect(QCursor::pos(), QSize(1, 1));
    if (QScreen* screen = screenOf(anchor_)) emit heightLimitChanged(heightLimit(anchor_, screen->availableGeometry()));
    adjustSize();
    place();
    show();
    raise();
    activateWindow();
}

void PopoverWindow::place() {
    if (QScreen* screen = screenOf(anchor_)) move(placement(size(), anchor_, screen->availableGeometry()));
}

// The content grows and shrinks with the state; the window stays in place
// against the icon.
void PopoverWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (isVisible()) place();
}

bool PopoverWindow::closedByIconClick() const {
    return std::chrono::steady_clock::now() - iconClickClose_ < iconClickWindow;
}

void PopoverWindow::mousePressEvent(QMouseEvent* event) {
    const QPoint global = event->globalPosition().toPoint();
    if (!rect().contains(event->position().toPoint()) && anchor_.contains(global)) {
        // The click that closes the popover on the icon must not reach the
        // icon and open it again.
        setAttribute(Qt::WA_NoMouseReplay);
        iconClickClose_ = std::chrono::steady_clock::now();
    }
    QWidget::mousePressEvent(event);
}

} // namespace tessaron
