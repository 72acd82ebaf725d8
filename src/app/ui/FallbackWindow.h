#pragma once
// The app's own window where no tray runs, holding the popover's content.
// It stands in for the popover: it opens each time it becomes the active
// window on appearing, when the user comes back to it from another program,
// or from its minimised state, as the popover opens at each click on the
// icon; a move of the focus to and from the app's other windows opens
// nothing. Its close box is the end of the app.
#include <QWidget>

namespace tessaron {

class FallbackWindow : public QWidget {
    Q_OBJECT
public:
    // Takes content as its only child.
    explicit FallbackWindow(QWidget* content);

    // Shows the window, brings it to the front and asks for the focus; an
    // opening also when it is open already.
    void present();

signals:
    void opened();
    // The user closed it.
    void closed();

protected:
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void open();

    // Opened and not left since: the window has stayed active, visible and
    // not minimised.
    bool open_ = false;
    // It lost the focus to another window of the app, and the user has not
    // gone to another program since.
    bool leftForOwnWindow_ = false;
};

} // namespace tessaron
