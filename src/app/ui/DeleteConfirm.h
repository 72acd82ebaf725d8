#pragma once
// The question a keyboard deletion asks, laid over the popover's content:
// a slip of Tab and Return must not cost a profile, so the keys reach the
// delete control only through this box, where Cancel has the focus.
#include <QPointer>
#include <QWidget>

#include <string>

class QLabel;
class QPushButton;

namespace tessaron {

class DeleteConfirm : public QWidget {
    Q_OBJECT
public:
    explicit DeleteConfirm(QWidget* parent);

    // Shows the question for the profile, over the whole parent, with the
    // focus on Cancel; the focus goes back to origin when it is answered.
    void ask(const std::string& profile, QWidget* origin);
    // Goes away without deleting.
    void dismiss();
    bool asking() const { return isVisibleTo(parentWidget()); }
    // The height the question needs at the parent's width.
    int neededHeight() const;
    // The profile asked about while asking.
    const std::string& profile() const { return profile_; }

signals:
    // Delete was pressed for this profile.
    void confirmed(const std::string& profile);
    // The question went, answered either way.
    void closed();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    // Tab goes between the two buttons only: the rows below are out of reach.
    bool focusNextPrevChild(bool next) override;

private:
    void placeBox();

    std::string profile_;
    QPointer<QWidget> origin_;
    QWidget* box_;
    QLabel* title_;
    QPushButton* cancel_;
    QPushButton* delete_;
};

} // namespace tessaron
