#include "app/ui/WindowSlot.h"

#include "app/ui/ViewTheme.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace tessaron {

namespace {

// Tells its slot the moment it closes, before it is deleted later.
class SlotWindow : public QWidget {
public:
    explicit SlotWindow(std::function<void()> closed)
        : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
          closed_(std::move(closed)) {}

protected:
    // Esc closes, as it does a dialog.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) {
            close();
            return;
        }
        QWidget::keyPressEvent(event);
    }

    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        if (event->isAccepted() && closed_) std::exchange(closed_, nullptr)();
    }

private:
    std::function<void()> closed_;
};

} // namespace

WindowSlot::WindowSlot(QString title) : title_(std::move(title)) {}

// Closed windows are deleted later by the event loop; any still waiting go
// now, while what their views point to still exists.
WindowSlot::~WindowSlot() {
    for (const auto& window : made_) delete window.data();
}

bool WindowSlot::show(const Content& content) {
    if (window_) {
        window_->show();
        window_->raise();
        window_->activateWindow();
        return false;
    }
    auto* window = new SlotWindow([this] { window_.clear(); });
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(title_);
    window->setPalette(darkPalette());
    window->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window takes its content's size and cannot be resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    QPointer<QWidget> self(window);
    layout->addWidget(content([self] {
        if (self) self->close();
    }));
    window_ = window;
    made_.erase(std::remove_if(made_.begin(), made_.end(), [](const QPointer<QWidget>& w) { return w.isNull(); }),
                made_.end());
    made_.emplace_back(window);
    window->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    window->show();
    window->raise();
    window->activateWindow();
    return true;
}

void WindowSlot::close() {
    if (window_) window_->close();
}

} // namespace tessaron
