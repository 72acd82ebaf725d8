#include "app/ui/ProfileRow.h"

#include "app/core/AppState.h"
#include "app/ui/Dot.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/KeyActivation.h"
#include "app/ui/Spinner.h"
#include "app/ui/SymbolImages.h"
#include "app/ui/ViewTheme.h"

#include <QCursor>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>

namespace tessaron {

namespace {

constexpr int indicatorSize = 14;
constexpr int dotSize = 10;
constexpr int smallSpinner = 16;
// The delete control's ring, drawn around the symbol.
constexpr int focusBorder = 2;

QString rgba(const QColor& c) {
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

} // namespace

ProfileRow::ProfileRow(AppState& state, ProfileRowInput input, QWidget* parent)
    : QWidget(parent), state_(state), input_(std::move(input)) {
    setObjectName(QStringLiteral("profileRow"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 9, 14, 9);
    layout->setSpacing(10);

    checkmark_ = new QLabel(this);
    checkmark_->setObjectName(QStringLiteral("checkmark"));
    checkmark_->setFixedSize(indicatorSize, indicatorSize);
    dot_ = new Dot(dotSize, Qt::gray, this);
    dot_->setObjectName(QStringLiteral("dot"));
    name_ = new ElidedLabel(QString::fromStdString(input_.name), this);
    name_->setObjectName(QStringLiteral("name"));
    name_->setFont(fontFor(TextStyle::body));
    spinner_ = new Spinner(static_cast<int>(smallSpinner * 0.7), toQColor(palette::white.withOpacity(0.8)), this);
    spinner_->setObjectName(QStringLiteral("spinner"));
    tag_ = new QLabel(this);
    tag_->setObjectName(QStringLiteral("tag"));
    QFont tagFont = fontFor(TextStyle::caption2);
    tagFont.setBold(true);
    tag_->setFont(tagFont);
    delete_ = new QToolButton(this);
    delete_->setObjectName(QStringLiteral("delete"));
    delete_->setAutoRaise(true);
    delete_->setCursor(Qt::PointingHandCursor);
    // A ring of the focus colour, never the hover's red alone, shows the
    // keyboard is on the control; the border is always there, so the ring
    // moves nothing.
    delete_->setStyleSheet(QStringLiteral("QToolButton { border: %1px solid transparent; border-radius: 4px; "
                                          "padding: 0; background: transparent; } "
                                          "QToolButton:focus { border-color: %2; }")
                               .arg(focusBorder)
                               .arg(focusRingColour().name()));
    delete_->setFocusPolicy(Qt::TabFocus);
    delete_->setIconSize(QSize(indicatorSize, indicatorSize));
    delete_->setFixedSize(indicatorSize + 2 * focusBorder, indicatorSize + 2 * focusBorder);
    // The row keeps the control's room while it is hidden: showing it on
    // hover then changes neither the row's height nor the name's width.
    QSizePolicy keepRoom = delete_->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    delete_->setSizePolicy(keepRoom);
    delete_->installEventFilter(this);
    // The mouse's click deletes at once; the keys only ask (see eventFilter).
    connect(delete_, &QToolButton::clicked, this, [this] {
        // Read again at the click: a command may have started meanwhile.
        if (model().deleteControl) state_.deleteProfile(input_.name);
    });

    layout->addWidget(checkmark_);
    layout->addWidget(dot_);
    layout->addWidget(name_, 1);
    layout->addWidget(spinner_);
    layout->addWidget(tag_);
    layout->addWidget(delete_);
    rebuild();
}

void ProfileRow::setInput(ProfileRowInput input) {
    input_ = std::move(input);
    rebuild();
}

QWidget* ProfileRow::deleteControl() const { return delete_; }

ProfileRowModel ProfileRow::model() const {
    return makeProfileRowModel(input_, state_.isBusy(input_.name), hovering_,
                               (hasFocus() || delete_->hasFocus()) && keyboardFocus_);
}

void ProfileRow::rebuild() {
    const ProfileRowModel m = model();
    name_->setText(QString::fromStdString(m.name.text));
    // The whole name, for when the row cuts it.
    setToolTip(QString::fromStdString(m.name.text));
    setTextColour(name_, toQColor(m.name.colour));

    if (m.indicator.symbol) {
        checkmark_->setPixmap(symbolPixmap(*m.indicator.symbol, toQColor(m.indicator.colour), indicatorSize,
                                           devicePixelRatioF()));
        checkmark_->show();
        dot_->hide();
    } else {
        dot_->setColour(toQColor(m.indicator.colour));
        dot_->show();
        checkmark_->hide();
    }

    spinner_->setVisible(m.badge.kind == ProfileBadge::Kind::spinner);
    if (m.badge.kind == ProfileBadge::Kind::tag) {
        tag_->setText(QString::fromStdString(m.badge.text));
        const QColor text = toQColor(m.badge.textColour);
        if (m.badge.filled) {
            // A capsule: the radius is half the height of text plus insets.
            const int height = tag_->fontMetrics().height() + 4;
            tag_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: %3px; "
                                               "padding: 2px 7px; }")
                                    .arg(rgba(text), rgba(toQColor(m.badge.background)))
                                    .arg(height / 2));
        } else {
            tag_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; padding: 0; }")
                                    .arg(rgba(text)));
        }
        tag_->show();
    } else {
        tag_->hide();
    }

    if (m.deleteControl) {
        delete_->setIcon(QIcon(symbolPixmap(m.deleteControl->symbol, toQColor(m.deleteControl->colour),
                                            indicatorSize, devicePixelRatioF())));
        delete_->setToolTip(QString::fromStdString(m.deleteControl->tooltip));
        delete_->show();
    } else {
        delete_->hide();
    }

    background_ = toQColor(m.background);
    update();
}

void ProfileRow::setHovering(bool hovering) {
    if (hovering_ == hovering) return;
    hovering_ = hovering;
    rebuild();
}

void ProfileRow::enterEvent(QEnterEvent*) {
    // On opening, the window system may report the row entered where the
    // pointer last was over the app, long gone since: ask where it is.
    if (!rect().contains(mapFromGlobal(QCursor::pos()))) return;
    setHovering(true);
    emit hovered();
}
void ProfileRow::leaveEvent(QEvent*) { setHovering(false); }
// A closing popover sends no leave: the next opening must not find the row
// still under a pointer that has gone.
void ProfileRow::hideEvent(QHideEvent*) { setHovering(false); }
void ProfileRow::focusInEvent(QFocusEvent* event) {
    keyboardFocus_ = focusByKeyboard(event->reason());
    rebuild();
}
void ProfileRow::focusOutEvent(QFocusEvent*) { rebuild(); }

bool ProfileRow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == delete_ && (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space) {
            if (event->type() == QEvent::KeyPress && !key->isAutoRepeat() && model().deleteControl)
                emit deleteAsked();
            return true;
        }
    }
    // The delete control keeps itself shown while it has the focus.
    if (watched == delete_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        if (event->type() == QEvent::FocusIn)
            keyboardFocus_ = focusByKeyboard(static_cast<QFocusEvent*>(event)->reason());
        rebuild();
    }
    return QWidget::eventFilter(watched, event);
}

void ProfileRow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
    activate();
}

void ProfileRow::activate() {
    switch (model().click) {
    case ProfileRowClick::connect: state_.connect(input_.name); break;
    case ProfileRowClick::disconnect: state_.disconnect(input_.name); break;
    case ProfileRowClick::none: break;
    }
}

void ProfileRow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Up: emit focusMoveAsked(-1); return;
    case Qt::Key_Down: emit focusMoveAsked(1); return;
    case Qt::Key_Home: emit focusMoveAsked(toFirst); return;
    case Qt::Key_End: emit focusMoveAsked(toLast); return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (!event->isAutoRepeat()) activate();
        return;
    default: QWidget::keyPressEvent(event);
    }
}

void ProfileRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (background_.alpha() != 0) painter.fillRect(rect(), background_);
    if (hasFocus() && keyboardFocus_) paintFocusRing(painter, rect());
}

} // namespace tessaron
