/*
 * Builds the popover's column from top to bottom: header with the backend dot, service and
 * two-factor rows, a scrolled list of profile rows, disconnect-all, update and error lines, then a
 * footer. It remakes the whole view from a PopupViewModel of the AppState snapshot at every state
 * change. Profile rows live in rows_ by name and are reused, while rowOrder_ keeps their shown
 * order for Tab and arrow-key moves. fitHeight shrinks the list's scroll area so the column fits
 * the height limit the window passes in. The conflict alert and the deletion question are overlays
 * covering the whole view.
 */
#include "app/ui/PopupView.h"

#include "app/ui/BrandAssets.h"
#include "app/ui/ConflictAlert.h"
#include "app/ui/DeleteConfirm.h"
#include "app/ui/Dot.h"
#include "app/ui/KeyActivation.h"
#include "app/ui/PopupRowWidget.h"
#include "app/ui/ProfileRow.h"
#include "app/ui/SymbolImages.h"
#include "app/ui/ViewTheme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

namespace tessaron {

namespace {

// A one-pixel horizontal rule between sections.
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The platform's separator, then the tint over it.
        painter.fillRect(rect(), toQColor(palette::white.withOpacity(0.1)));
        painter.fillRect(rect(), toQColor(palette::dividerTint));
    }
};

} // namespace

PopupView::PopupView(AppState& state, PopupCallbacks callbacks, QWidget* parent)
    : QWidget(parent), state_(state), callbacks_(std::move(callbacks)) {
    setObjectName(QStringLiteral("popupView"));
    // The same width is used by fitHeight to measure wrapped text at its real width.
    setFixedWidth(fixedWidth);
    QPalette dark = darkPalette();
    dark.setColor(QPalette::Window, toQColor(palette::panel));
    setPalette(dark);
    // Needed for the panel colour set on the palette to be painted at all.
    setAutoFillBackground(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // 1. Header.
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("header"));
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(14, 12, 14, 12);
    headerLayout->setSpacing(8);
    headerLayout->addWidget(BrandAssets::shared().logo(20, header));
    // A default header model: the title does not depend on the state.
    const PopupHeader headerModel;
    auto* title = new QLabel(QString::fromStdString(headerModel.title.text), header);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(fontFor(headerModel.title.style));
    setTextColour(title, toQColor(headerModel.title.colour));
    headerLayout->addWidget(title);
    headerLayout->addStretch(1);
    // Gray only until the first rebuild sets the model's colour.
    backendDot_ = new Dot(8, Qt::gray, header);
    backendDot_->setObjectName(QStringLiteral("backendDot"));
    headerLayout->addWidget(backendDot_);
    column->addWidget(header);

    // 2. Divider.
    column->addWidget(new Divider(this));

    // 3, 4. Service or register row; two-factor row.
    statusRow_ = new PopupRowWidget(8, this);
    statusRow_->setObjectName(QStringLiteral("statusRow"));
    mfaRow_ = new PopupRowWidget(8, this);
    mfaRow_->setObjectName(QStringLiteral("mfaRow"));
    column->addWidget(statusRow_);
    column->addWidget(mfaRow_);

    // 5. Profile list, scrolled when the screen has no room for all of it.
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("profileScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // The list takes the viewport's width, with the horizontal bar off since that width is fixed.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The scroll area itself takes no focus; only the rows inside it do.
    scroll_->setFocusPolicy(Qt::NoFocus);
    // The viewport stays unpainted, so the panel colour shows through behind the rows.
    scroll_->viewport()->setAutoFillBackground(false);
    profileList_ = new QWidget(scroll_);
    profileList_->setObjectName(QStringLiteral("profileList"));
    profileLayout_ = new QVBoxLayout(profileList_);
    profileLayout_->setContentsMargins(0, 0, 0, 0);
    profileLayout_->setSpacing(0);
    emptyListHint_ = new PopupRowWidget(8, profileList_);
    emptyListHint_->setObjectName(QStringLiteral("emptyListHint"));
    profileLayout_->addWidget(emptyListHint_);
    // Stretch kept last: rebuildProfiles inserts every row before it so the rows stay at the top.
    profileLayout_->addStretch(1);
    scroll_->setWidget(profileList_);
    column->addWidget(scroll_);

    // 6, 7, 8. Disconnect all, update, error line.
    disconnectAllRow_ = new PopupRowWidget(8, this);
    disconnectAllRow_->setObjectName(QStringLiteral("disconnectAllRow"));
    updateRow_ = new PopupRowWidget(8, this);
    updateRow_->setObjectName(QStringLiteral("updateRow"));
    errorLine_ = new QLabel(this);
    errorLine_->setObjectName(QStringLiteral("errorLine"));
    errorLine_->setWordWrap(true);
    errorLine_->setTextFormat(Qt::PlainText);
    errorLine_->setContentsMargins(14, 6, 14, 6);
    errorLine_->setFont(fontFor(TextStyle::caption));
    errorLine_->hide();
    column->addWidget(disconnectAllRow_);
    column->addWidget(updateRow_);
    column->addWidget(errorLine_);

    // 9. Divider.
    column->addWidget(new Divider(this));

    // 10. Footer.
    const PopupViewModel initial = makePopupViewModel(state_.snapshot(), std::chrono::system_clock::now());
    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("footer"));
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(14, 8, 14, 8);
    footerLayout->setSpacing(16);
    for (const auto& button : initial.footerLeading) footerLayout->addWidget(footerButton(button));
    footerLayout->addStretch(1);
    version_ = new QLabel(QString::fromStdString(initial.version.text), footer);
    version_->setObjectName(QStringLiteral("version"));
    version_->setFont(fontFor(initial.version.style));
    setTextColour(version_, toQColor(initial.version.colour));
    footerLayout->addWidget(version_);
    footerLayout->addWidget(footerButton(initial.quit));
    column->addWidget(footer);

    // Both are overlays spanning the view; resizeEvent keeps their geometry equal to rect().
    alert_ = new ConflictAlert(this);
    deleteConfirm_ = new DeleteConfirm(this);
    connect(deleteConfirm_, &DeleteConfirm::confirmed, this, [this](const std::string& profile) {
        // The row may have gone, or a command started, while the question stood.
        auto it = rows_.find(profile);
        if (it != rows_.end() && it->second->input().isDeletable && !state_.isBusy(profile))
            state_.deleteProfile(profile);
    });
    // Once the question closes, the height goes back to what the list alone needs.
    connect(deleteConfirm_, &DeleteConfirm::closed, this, &PopupView::fitHeight);
    // Dismissing the alert clears the conflict message in the state, so the next rebuild drops the
    // alert.
    connect(alert_, &ConflictAlert::dismissed, this, [this] { state_.clearLanConflictMessage(); });

    for (auto* row : {statusRow_, mfaRow_, disconnectAllRow_})
        connect(row, &PopupRowWidget::activated, this, &PopupView::perform);

    // The list follows the focus as it moves through the rows.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        // Zero margins scroll just far enough for the row to be fully visible.
        if (now && profileList_->isAncestorOf(now)) scroll_->ensureWidgetVisible(now, 0, 0);
    });

    // Any field change rebuilds the whole view.
    observer_ = state_.addObserver([this](AppState::Field) { rebuild(); });
    rebuild();
}

// An unchanged limit does nothing; a new one refits the list at once.
void PopupView::setHeightLimit(int height) {
    if (heightLimit_ == height) return;
    heightLimit_ = height;
    fitHeight();
}

// Measures the list alone, sets the scroll area to that full height, then measures the whole
// column. If the column exceeds the limit, the list gives up the excess, but never below one row.
// Example: list 400, column 600, limit 500 gives a list of 300; with limit 250 and rows 48 high,
// 400 − 350 = 50 stays; with limit 100, the list stops at 48.
void PopupView::fitHeight() {
    QLayout* list = profileList_->layout();
    // Height for width, since wrapped titles grow taller as width shrinks.
    const int content = list->hasHeightForWidth() ? list->totalHeightForWidth(fixedWidth)
                                                  : list->totalSizeHint().height();
    scroll_->setFixedHeight(content);
    QLayout* column = layout();
    const int whole = column->hasHeightForWidth() ? column->totalHeightForWidth(fixedWidth)
                                                  : column->totalSizeHint().height();
    if (heightLimit_ > 0 && whole > heightLimit_) {
        // At least one row's room stays, so the list never vanishes.
        const int oneRow = rowOrder_.empty() ? content : rowOrder_.front()->sizeHint().height();
        scroll_->setFixedHeight(std::max(std::min(content, oneRow), content - (whole - heightLimit_)));
    }
    // Measured again, because the scroll area's height may have just changed.
    const int height = column->hasHeightForWidth() ? column->totalHeightForWidth(fixedWidth)
                                                   : column->totalSizeHint().height();
    // A short list leaves the question about a deletion room of its own.
    setFixedHeight(deleteConfirm_->asking() ? std::max(height, deleteConfirm_->neededHeight()) : height);
}

// A question left from the last opening is dropped, and the focus goes to the view itself with a
// popup reason. focusByKeyboard does not count that reason, so no row shows a ring on opening.
void PopupView::prepareForOpening() {
    deleteConfirm_->dismiss();
    setFocus(Qt::PopupFocusReason);
}

bool PopupView::focusNextPrevChild(bool next) {
    // From the column itself, where each opening leaves the focus, Tab
    // starts at the top and Shift+Tab at the bottom.
    if (hasFocus()) {
        const auto take = [next](QWidget* w) {
            // A widget qualifies only when it is shown, enabled and takes Tab focus.
            if (!w->isVisible() || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus)) return false;
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        };
        // any_of stops at the first widget that took the focus; when none qualifies, or the focus
        // is elsewhere, Qt's own chain decides.
        if (next ? std::any_of(tabOrder_.begin(), tabOrder_.end(), take)
                 : std::any_of(tabOrder_.rbegin(), tabOrder_.rend(), take))
            return true;
    }
    return QWidget::focusNextPrevChild(next);
}

// The tab order runs status row, two-factor row, each profile row followed by its delete control,
// disconnect-all, update, then the footer buttons. It is recomputed on every rebuild, since rows
// and focus policies change with the model.
void PopupView::orderTabs() {
    std::vector<QWidget*> order{statusRow_, mfaRow_};
    for (ProfileRow* row : rowOrder_) {
        order.push_back(row);
        order.push_back(row->deleteControl());
    }
    order.push_back(disconnectAllRow_);
    order.push_back(updateRow_);
    order.insert(order.end(), footerButtons_.begin(), footerButtons_.end());
    // Qt leaves a widget without focus out of any ordering it is named in.
    std::erase_if(order, [](QWidget* w) { return w->focusPolicy() == Qt::NoFocus; });
    // Chains neighbours pairwise, which sets the whole sequence.
    for (size_t i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
    // Kept for focusNextPrevChild's first and last picks.
    tabOrder_ = std::move(order);
}

// Arrow-key moves between profile rows. A row not found counts as index 0. With 5 rows, from index
// 3: step +1 gives 4, step +3 is clamped to 4, and toFirst gives 0. OtherFocusReason counts as
// keyboard, so the ring shows.
void PopupView::moveRowFocus(ProfileRow* from, int step) {
    if (rowOrder_.empty()) return;
    const auto at = std::find(rowOrder_.begin(), rowOrder_.end(), from);
    const long index = at == rowOrder_.end() ? 0 : at - rowOrder_.begin();
    const long last = static_cast<long>(rowOrder_.size()) - 1;
    // toFirst and toLast are checked before any arithmetic, so those sentinel values are never
    // added to an index.
    const long next = step == ProfileRow::toFirst ? 0 : step == ProfileRow::toLast ? last : std::clamp(index + step, 0L, last);
    rowOrder_[static_cast<size_t>(next)]->setFocus(Qt::OtherFocusReason);
}

// Stops the state calling rebuild on a destroyed view.
PopupView::~PopupView() { state_.removeObserver(observer_); }

// Each footer button gets an object name from its action, the caption font, an icon in the
// button's colour, focus by Tab only and a click on Return. It joins footerButtons_ for the tab
// order and calls perform with its action when clicked.
QToolButton* PopupView::footerButton(const PopupFooterButton& button) {
    auto* tool = new QToolButton(this);
    tool->setObjectName(button.action == PopupAction::uploadConfig ? QStringLiteral("upload")
                        : button.action == PopupAction::about     ? QStringLiteral("about")
                                                                  : QStringLiteral("quit"));
    tool->setText(QString::fromStdString(button.title));
    tool->setFont(fontFor(TextStyle::caption));
    const QColor colour = toQColor(button.colour);
    tool->setIcon(QIcon(symbolPixmap(button.symbol, colour, symbolSizeFor(TextStyle::caption), devicePixelRatioF())));
    tool->setIconSize(QSize(symbolSizeFor(TextStyle::caption), symbolSizeFor(TextStyle::caption)));
    tool->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    tool->setAutoRaise(true);
    tool->setCursor(Qt::PointingHandCursor);
    // Tab only: a click gives it no focus, so no border lights up after pointer use.
    tool->setFocusPolicy(Qt::TabFocus);
    clickOnReturn(tool);
    footerButtons_.push_back(tool);
    // A border always there, coloured only with the focus, so the focus
    // shows without moving anything.
    tool->setStyleSheet(QStringLiteral("QToolButton { border: 2px solid transparent; border-radius: 4px; "
                                       "background: transparent; padding: 0; color: rgba(%1, %2, %3, %4); } "
                                       "QToolButton:pressed { color: white; } "
                                       "QToolButton:focus { border-color: %5; }")
                            .arg(colour.red())
                            .arg(colour.green())
                            .arg(colour.blue())
                            .arg(colour.alphaF())
                            .arg(focusRingColour().name()));
    const PopupAction action = button.action;
    // The action is copied into the lambda, since button is only borrowed for this call.
    connect(tool, &QToolButton::clicked, this, [this, action] { perform(action); });
    return tool;
}

// Hands each action to the state or to the matching callback. An unset callback makes its action
// do nothing, and unlockMfa also needs an unlock URL from the last model.
void PopupView::perform(PopupAction action) {
    switch (action) {
    case PopupAction::registerClient: state_.registerClient(); break;
    case PopupAction::unlockMfa:
        if (unlockUrl_ && callbacks_.onUnlockMfa) callbacks_.onUnlockMfa(*unlockUrl_);
        break;
    case PopupAction::disconnectAll: state_.disconnectAll(); break;
    case PopupAction::uploadConfig:
        if (callbacks_.onUploadConfig) callbacks_.onUploadConfig();
        break;
    case PopupAction::about:
        if (callbacks_.onAbout) callbacks_.onAbout();
        break;
    case PopupAction::quit:
        if (callbacks_.onQuit) callbacks_.onQuit();
        break;
    case PopupAction::none: break;
    }
}

void PopupView::rebuild() {
    // The model is remade from scratch each time; widgets are updated in place, not recreated,
    // apart from the profile rows that come and go.
    const PopupViewModel model = makePopupViewModel(state_.snapshot(), std::chrono::system_clock::now());

    backendDot_->setColour(toQColor(model.header.dot));
    backendDot_->setToolTip(QString::fromStdString(model.header.dotTooltip));

    statusRow_->setRow(model.statusRow);
    mfaRow_->setRow(model.mfaRow);
    // Kept for perform, which opens it on the two-factor row's action.
    unlockUrl_ = model.unlockUrl;
    emptyListHint_->setRow(model.emptyListHint);
    rebuildProfiles(model);
    disconnectAllRow_->setRow(model.disconnectAllRow);
    updateRow_->setRow(model.updateRow);
    // After the rows, since their number, order and focus policies may just have changed.
    orderTabs();

    if (model.errorLine) {
        errorLine_->setText(QString::fromStdString(model.errorLine->text));
        setTextColour(errorLine_, toQColor(model.errorLine->colour));
        errorLine_->show();
    } else {
        errorLine_->hide();
    }

    // While an alert stands, the view is at least as tall as the alert needs, covers it whole,
    // sits on top and holds the focus.
    if (model.alert) {
        alert_->setAlert(*model.alert);
        setMinimumHeight(alert_->neededHeight());
        alert_->setGeometry(rect());
        alert_->show();
        alert_->raise();
        alert_->setFocus();
    } else {
        alert_->hide();
        setMinimumHeight(0);
    }
    // Heights first, then adjustSize, so rebuilt is emitted with the final size in place.
    fitHeight();
    adjustSize();
    emit rebuilt();
}

// Rows whose profile left the model are hidden and scheduled for deletion. The rest are updated
// with setInput, new ones are created and wired, and every row is reinserted in model order. A
// deletion question about a vanished profile is then dismissed.
void PopupView::rebuildProfiles(const PopupViewModel& model) {
    // Rows are kept by name, so a row keeps its pointer state while its
    // profile stays in the list.
    std::set<std::string> wanted;
    for (const auto& input : model.profiles) wanted.insert(input.name);
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (wanted.count(it->first)) {
            ++it;
            continue;
        }
        // Hidden now so it leaves the layout at once; the object itself is destroyed when control
        // returns to the event loop.
        it->second->deleteLater();
        it->second->hide();
        // erase returns the next entry, so the loop goes on without skipping one.
        it = rows_.erase(it);
    }
    rowOrder_.clear();
    for (const auto& input : model.profiles) {
        auto it = rows_.find(input.name);
        ProfileRow* row;
        if (it == rows_.end()) {
            row = new ProfileRow(state_, input, profileList_);
            connect(row, &ProfileRow::focusMoveAsked, this, [this, row](int step) { moveRowFocus(row, step); });
            connect(row, &ProfileRow::deleteAsked, this, [this, row] {
                deleteConfirm_->ask(row->input().name, row);
                fitHeight();
            });
            // One row under the pointer at a time, whatever leave the
            // window system failed to send.
            connect(row, &ProfileRow::hovered, this, [this, row] {
                for (auto& [name, other] : rows_)
                    if (other != row) other->setHovering(false);
            });
            rows_.emplace(input.name, row);
        } else {
            row = it->second;
            row->setInput(input);
        }
        profileLayout_->removeWidget(row);
        // Before the stretch that keeps the rows at the top.
        profileLayout_->insertWidget(profileLayout_->count() - 1, row);
        row->show();
        rowOrder_.push_back(row);
    }
    // The profile asked about has gone: nothing is left to confirm.
    if (deleteConfirm_->asking() && !rows_.count(deleteConfirm_->profile())) deleteConfirm_->dismiss();
}

// A copy of the rows in their shown order.
std::vector<ProfileRow*> PopupView::profileRows() const { return rowOrder_; }

// The overlays follow the view's size so they always cover all of it.
void PopupView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    alert_->setGeometry(rect());
    deleteConfirm_->setGeometry(rect());
}

} // namespace tessaron
