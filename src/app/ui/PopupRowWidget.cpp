/*
 * Shows one optional PopupRow. setRow fills the symbol or spinner, title and trailing text from
 * the model, and sets focus policy, cursor and insets from the row's action, or hides the widget
 * when there is no row. A row with an action emits activated on a left-button release inside the
 * layout's contents rectangle, or on Return, Enter or Space. The focus ring is painted only when
 * the focus arrived from the keyboard.
 */
#include "app/ui/PopupRowWidget.h"

#include "app/ui/KeyActivation.h"
#include "app/ui/Spinner.h"
#include "app/ui/SymbolImages.h"
#include "app/ui/ViewTheme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace tessaron {

namespace {
constexpr int smallSpinner = 16;
}

PopupRowWidget::PopupRowWidget(int spacing, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setSpacing(spacing);
    symbol_ = new QLabel(this);
    // 16 × 0.7 = 11.2, truncated to an 11-pixel spinner.
    spinner_ = new Spinner(static_cast<int>(smallSpinner * 0.7), toQColor(palette::white.withOpacity(0.8)), this);
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("title"));
    // Only the title wraps; the trailing text keeps to one line beside it.
    title_->setWordWrap(true);
    title_->setTextFormat(Qt::PlainText);
    trailing_ = new QLabel(this);
    trailing_->setObjectName(QStringLiteral("trailing"));
    trailing_->setTextFormat(Qt::PlainText);
    layout->addWidget(symbol_, 0, Qt::AlignVCenter);
    layout->addWidget(spinner_, 0, Qt::AlignVCenter);
    layout->addWidget(title_, 1);
    layout->addWidget(trailing_, 0, Qt::AlignVCenter);
    // Hidden until setRow is given a row, so an unused row takes no space.
    hide();
}

void PopupRowWidget::setRow(const std::optional<PopupRow>& row) {
    if (!row) {
        // An absent row also drops its action and focus, so no key or click can act on it while
        // hidden.
        action_ = PopupAction::none;
        setFocusPolicy(Qt::NoFocus);
        hide();
        return;
    }
    action_ = row->action;
    // A row without an action is neither focusable nor clickable and keeps the arrow cursor.
    setFocusPolicy(action_ == PopupAction::none ? Qt::NoFocus : Qt::StrongFocus);
    // The vertical inset comes from the model; the horizontal one is fixed at 14.
    layout()->setContentsMargins(14, row->verticalInset, 14, row->verticalInset);
    setCursor(action_ == PopupAction::none ? Qt::ArrowCursor : Qt::PointingHandCursor);
    if (row->symbol) {
        const int size = symbolSizeFor(row->title.style);
        // Sized from the title's text style and drawn at the device pixel ratio, so it stays sharp
        // on dense screens.
        symbol_->setPixmap(symbolPixmap(*row->symbol, toQColor(row->symbolColour), size, devicePixelRatioF()));
        symbol_->setFixedSize(size, size);
        symbol_->show();
    } else {
        symbol_->hide();
    }
    spinner_->setVisible(row->spinner);
    title_->setText(QString::fromStdString(row->title.text));
    title_->setFont(fontFor(row->title.style));
    setTextColour(title_, toQColor(row->title.colour));
    if (row->trailing) {
        trailing_->setText(QString::fromStdString(row->trailing->text));
        trailing_->setFont(fontFor(row->trailing->style));
        setTextColour(trailing_, toQColor(row->trailing->colour));
        trailing_->show();
    } else {
        trailing_->hide();
    }
    show();
}

QString PopupRowWidget::title() const { return title_->text(); }

void PopupRowWidget::mouseReleaseEvent(QMouseEvent* event) {
    // Acts on release; the layout's contents rectangle excludes the margins, so a release in the
    // insets does nothing.
    if (event->button() == Qt::LeftButton && action_ != PopupAction::none &&
        layout()->contentsRect().contains(event->position().toPoint()))
        emit activated(action_);
}

void PopupRowWidget::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    // Auto-repeat is ignored, so a held key activates once; other keys go to QWidget.
    if (action_ != PopupAction::none && !event->isAutoRepeat() &&
        (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)) {
        emit activated(action_);
        return;
    }
    QWidget::keyPressEvent(event);
}

void PopupRowWidget::focusInEvent(QFocusEvent* event) {
    // Decided at focus-in: focus from a click or a window opening leaves the ring off for as long
    // as the row keeps the focus.
    keyboardFocus_ = focusByKeyboard(event->reason());
    QWidget::focusInEvent(event);
}

void PopupRowWidget::paintEvent(QPaintEvent*) {
    // The widget draws nothing but the ring; its labels paint themselves.
    if (!hasFocus() || !keyboardFocus_) return;
    QPainter painter(this);
    paintFocusRing(painter, rect());
}

} // namespace tessaron
