/*
 * Dims the popover and shows a centred box with a title, a message and one button. Every way out,
 * whether the button, the keys or a click beside the box, ends in the dismissed signal, and hiding
 * the alert is left to whoever listens. setAlert fills the texts and re-places the box;
 * neededHeight tells the owner how tall the popover must be for the box to fit.
 */
#include "app/ui/ConflictAlert.h"

#include "app/core/PopupViewModel.h"
#include "app/ui/ViewTheme.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace tessaron {

namespace {
constexpr int boxWidth = 240;
constexpr int margin = 12;
} // namespace

ConflictAlert::ConflictAlert(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("alert"));
    // Strong focus lets the overlay receive the keys handled in keyPressEvent.
    setFocusPolicy(Qt::StrongFocus);
    box_ = new QWidget(this);
    box_->setObjectName(QStringLiteral("alertBox"));
    box_->setAttribute(Qt::WA_StyledBackground);
    box_->setStyleSheet(QStringLiteral("#alertBox { background: rgb(44, 46, 52); border: 1px solid rgba(255, 255, 255, 40); "
                                       "border-radius: 10px; }"));
    auto* layout = new QVBoxLayout(box_);
    layout->setContentsMargins(16, 16, 16, 14);
    layout->setSpacing(8);
    title_ = new QLabel(box_);
    title_->setObjectName(QStringLiteral("alertTitle"));
    title_->setFont(fontFor(TextStyle::headline));
    title_->setAlignment(Qt::AlignCenter);
    title_->setWordWrap(true);
    setTextColour(title_, Qt::white);
    message_ = new QLabel(box_);
    message_->setObjectName(QStringLiteral("alertMessage"));
    message_->setFont(fontFor(TextStyle::caption));
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    // Plain text keeps a message from the model from being read as rich text.
    message_->setTextFormat(Qt::PlainText);
    setTextColour(message_, Qt::white);
    ok_ = new QPushButton(box_);
    ok_->setObjectName(QStringLiteral("alertOk"));
    ok_->setDefault(true);
    layout->addWidget(title_);
    layout->addWidget(message_);
    layout->addSpacing(4);
    layout->addWidget(ok_);
    connect(ok_, &QPushButton::clicked, this, &ConflictAlert::dismissed);
    // Starts hidden; setAlert fills it but does not show it.
    hide();
}

void ConflictAlert::setAlert(const PopupAlert& alert) {
    title_->setText(QString::fromStdString(alert.title));
    message_->setText(QString::fromStdString(alert.message));
    ok_->setText(QString::fromStdString(alert.button));
    placeBox();
}

int ConflictAlert::neededHeight() const {
    // The box's height at its fixed 240-pixel width plus a 12-pixel margin above and below: a box
    // needing 120 gives 144.
    return box_->layout()->heightForWidth(boxWidth) + 2 * margin;
}

// The box sits centred on the dimmed popover.
void ConflictAlert::placeBox() {
    const int height = box_->layout()->heightForWidth(boxWidth);
    // Centred across; centred vertically too, but never closer than 12 pixels to the top: in a
    // 100-pixel overlay a 120-pixel box sits at 12 rather than at -10.
    box_->setGeometry((width() - boxWidth) / 2, qMax(margin, (this->height() - height) / 2), boxWidth, height);
}

void ConflictAlert::resizeEvent(QResizeEvent*) { placeBox(); }

void ConflictAlert::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Black at alpha 115 of 255 darkens the content underneath without hiding it.
    painter.fillRect(rect(), QColor(0, 0, 0, 115));
}

void ConflictAlert::keyPressEvent(QKeyEvent* event) {
    // OK is the default button: Return, Enter and Space press it, and Esc
    // dismisses as any other way out does.
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        // Auto-repeat is ignored, so a held key emits dismissed once.
        if (!event->isAutoRepeat()) emit dismissed();
        return;
    default: break;
    }
    // Any other key goes on to the base handler.
    QWidget::keyPressEvent(event);
}

// A click beside the box dismisses too; clicks never reach the rows below.
void ConflictAlert::mousePressEvent(QMouseEvent* event) {
    if (!box_->geometry().contains(event->position().toPoint())) emit dismissed();
}

} // namespace tessaron
