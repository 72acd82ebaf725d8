#pragma once
// One window of a kind at a time: titled and closable, not resizable,
// centred when it opens, brought to the front when asked for again, and
// forgotten as soon as it closes.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

namespace tessaron {

class WindowSlot {
public:
    // Builds the content of a new window. done closes that window, and only
    // that one: a late call from a window that has closed does nothing, and
    // never touches a newer window of the kind.
    using Content = std::function<QWidget*(std::function<void()> done)>;

    explicit WindowSlot(QString title);
    ~WindowSlot();
    WindowSlot(const WindowSlot&) = delete;
    WindowSlot& operator=(const WindowSlot&) = delete;

    // Brings the open window to the front, or opens a new one with content.
    // Returns true when a new window was made.
    bool show(const Content& content);
    void close();
    QWidget* window() const { return window_; }

private:
    QString title_;
    QPointer<QWidget> window_;
    std::vector<QPointer<QWidget>> made_;
};

} // namespace tessaron
