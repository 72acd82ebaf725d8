#include "app/ui/FallbackWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QVBoxLayout>

#include <utility>

namespace tessaron {

FallbackWindow::FallbackWindow(QWidget* content) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(content);
    // The user has gone to another program: coming back is an opening, also
    // by way of one of the app's other windows.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive) leftForOwnWindow_ = false;
    });
}

void FallbackWindow::present() {
    const bool wasOpen = open_ && isVisible();
    show();
    raise();
    activateWindow();
    if (wasOpen)
        emit opened();
    else if (isActiveWindow())
        open(); // no activation will come: it is active already
}

void FallbackWindow::open() {
    if (open_) return;
    open_ = true;
    emit opened();
}

void FallbackWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    open_ = false;
    leftForOwnWindow_ = false;
}

void FallbackWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized()) {
        open_ = false;
        leftForOwnWindow_ = false;
    }
    if (event->type() != QEvent::ActivationChange) return;
    if (!isActiveWindow()) {
        open_ = false;
        // Qt has made the new active window known by now.
        leftForOwnWindow_ = QApplication::activeWindow() != nullptr;
    } else if (std::exchange(leftForOwnWindow_, false)) {
        // Back from another window of the app (the server-address window
        // closing, say): the same opening goes on. Counting it would bring
        // that window straight back while no server is set.
        open_ = true;
    } else {
        open();
    }
}

void FallbackWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted()) emit closed();
}

} // namespace tessaron
