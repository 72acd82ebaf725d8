/*
 * Asks before a profile is deleted, as an overlay that dims the popover and holds a box with the
 * profile's name, a fixed message, Cancel and Delete. ask stores the profile and the widget to
 * give the focus back to, covers the parent and shows; dismiss hides, clears the profile, emits
 * closed and returns the focus. Delete copies the profile, dismisses, then emits confirmed, so
 * closed comes before confirmed.
 */
#include "app/ui/DeleteConfirm.h"

#include "app/ui/KeyActivation.h"
#include "app/ui/ViewTheme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace tessaron {

namespace {
constexpr int boxWidth = 240;
constexpr int margin = 12;
} // namespace

DeleteConfirm::DeleteConfirm(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("deleteConfirm"));
    box_ = new QWidget(this);
    box_->setObjectName(QStringLiteral("deleteConfirmBox"));
    box_->setAttribute(Qt::WA_StyledBackground);
    box_->setStyleSheet(QStringLiteral("#deleteConfirmBox { background: rgb(44, 46, 52); "
                                       "border: 1px solid rgba(255, 255, 255, 40); border-radius: 10px; }"));
    auto* layout = new QVBoxLayout(box_);
    layout->setContentsMargins(16, 16, 16, 14);
    layout->setSpacing(8);
    title_ = new QLabel(box_);
    title_->setObjectName(QStringLiteral("deleteConfirmTitle"));
    title_->setFont(fontFor(TextStyle::headline));
    title_->setAlignment(Qt::AlignCenter);
    title_->setWordWrap(true);
    // Plain text, because the title carries a profile name that must show as it is.
    title_->setTextFormat(Qt::PlainText);
    setTextColour(title_, Qt::white);
    auto* message = new QLabel(QStringLiteral("The profile is removed from this computer."), box_);
    message->setObjectName(QStringLiteral("deleteConfirmMessage"));
    message->setFont(fontFor(TextStyle::caption));
    message->setAlignment(Qt::AlignCenter);
    message->setWordWrap(true);
    setTextColour(message, Qt::white);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), box_);
    cancel_->setObjectName(QStringLiteral("deleteConfirmCancel"));
    delete_ = new QPushButton(QStringLiteral("Delete"), box_);
    delete_->setObjectName(QStringLiteral("deleteConfirmDelete"));
    for (QPushButton* button : {cancel_, delete_}) {
        button->setAutoDefault(false);
        button->setFocusPolicy(Qt::StrongFocus);
        clickOnReturn(button);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(cancel_);
    buttons->addWidget(delete_);
    layout->addWidget(title_);
    layout->addWidget(message);
    layout->addSpacing(4);
    layout->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &DeleteConfirm::dismiss);
    connect(delete_, &QPushButton::clicked, this, [this] {
        // Copied first because dismiss clears profile_.
        const std::string profile = profile_;
        // The row is on its way out: the focus goes to the column instead.
        origin_ = nullptr;
        dismiss();
        emit confirmed(profile);
    });
    hide();
}

void DeleteConfirm::ask(const std::string& profile, QWidget* origin) {
    profile_ = profile;
    origin_ = origin;
    title_->setText(QStringLiteral("Delete \u201c%1\u201d?").arg(QString::fromStdString(profile)));
    // The overlay covers the whole parent, so its dimming and its swallowing of keys and clicks
    // reach every row.
    setGeometry(parentWidget()->rect());
    placeBox();
    show();
    raise();
    cancel_->setFocus(Qt::TabFocusReason);
}

void DeleteConfirm::dismiss() {
    // A second call while hidden returns here, so closed is emitted once per question.
    if (!asking()) return;
    QWidget* focused = QApplication::focusWidget();
    // Taken before hide, since hiding moves the focus away; the focus is handed back only when it
    // was inside the overlay, so a dismissal while the user works elsewhere takes nothing from
    // them.
    const bool hadFocus = focused && (focused == this || isAncestorOf(focused));
    hide();
    profile_.clear();
    emit closed();
    if (!hadFocus) return;
    // An origin that is gone or hidden, or cleared by Delete, sends the focus to the parent
    // instead.
    if (origin_ && origin_->isVisible())
        origin_->setFocus(Qt::OtherFocusReason);
    else
        parentWidget()->setFocus(Qt::OtherFocusReason);
}

int DeleteConfirm::neededHeight() const { return box_->layout()->heightForWidth(boxWidth) + 2 * margin; }

void DeleteConfirm::placeBox() {
    const int height = box_->layout()->heightForWidth(boxWidth);
    // Centred across, and centred vertically but at least 12 pixels from the top, matching the
    // height neededHeight reports.
    box_->setGeometry((width() - boxWidth) / 2, qMax(margin, (this->height() - height) / 2), boxWidth, height);
}

void DeleteConfirm::resizeEvent(QResizeEvent*) { placeBox(); }

void DeleteConfirm::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 115));
}

void DeleteConfirm::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        return;
    }
    // Nothing else reaches the rows below while the question stands.
    event->accept();
}

// A click beside the box is a way out too; clicks never reach the rows below.
void DeleteConfirm::mousePressEvent(QMouseEvent* event) {
    if (!box_->geometry().contains(event->position().toPoint())) dismiss();
}

bool DeleteConfirm::focusNextPrevChild(bool) {
    (delete_->hasFocus() ? cancel_ : delete_)->setFocus(Qt::TabFocusReason);
    return true;
}

} // namespace tessaron
