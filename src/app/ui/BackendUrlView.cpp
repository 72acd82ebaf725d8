#include "app/ui/BackendUrlView.h"

#include "app/core/AppState.h"
#include "ipc/UnicodeText.h"
#include "app/ui/BrandAssets.h"
#include "app/ui/DialogParts.h"
#include "app/ui/KeyActivation.h"
#include "app/ui/ViewTheme.h"
#include "ipc/ServerAddressExample.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace tessaron {

namespace {

// The address row's rounded border, drawn rather than styled (see the field).
class FieldFrame : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // Insetting the rectangle by half a pixel puts the one-pixel pen on pixel centres, so the
    // antialiased border stays sharp instead of spreading over two pixels.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(toQColor(palette::secondaryLabel.withOpacity(0.4)), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
};

const StyledText heading{BackendUrlView::title, TextStyle::headline, palette::white};

// The example name comes from the shared constant, so the same name appears here and as the
// field's placeholder.
std::string explanation() {
    return "Enter the address of your Tessaron server. Your administrator provided this — just the server name, "
           "for example " +
           std::string(exampleServerName) + ".";
}

} // namespace

BackendUrlView::BackendUrlView(AppState& state, std::function<void()> onDone, BackendUrlAccess access,
                               QWidget* parent)
    : QWidget(parent), state_(state), onDone_(std::move(onDone)) {
    setObjectName(QStringLiteral("backendUrlView"));
    setPalette(darkPalette());
    // With 24-pixel margins on each side the column is 292 pixels wide, which leaves room for the
    // 260-pixel address row centred in it.
    setFixedWidth(340);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    column->addWidget(BrandAssets::shared().logo(48, this), 0, Qt::AlignHCenter);
    auto* headingLabel = styledLabel(heading, this);
    headingLabel->setObjectName(QStringLiteral("heading"));
    column->addWidget(headingLabel, 0, Qt::AlignHCenter);

    // Administrators get the explanation in the secondary colour; anyone else gets the
    // administratorNeeded notice in white, since for them it is the panel's whole message.
    auto* explain = styledLabel({access.administrator ? explanation() : std::string(administratorNeeded),
                                 TextStyle::caption, access.administrator ? palette::secondaryLabel : palette::white},
                                this);
    explain->setObjectName(QStringLiteral("explanation"));
    explain->setWordWrap(true);
    explain->setAlignment(Qt::AlignHCenter);
    column->addWidget(explain);

    auto* field = new FieldFrame(this);
    field->setObjectName(QStringLiteral("addressField"));
    field->setFixedWidth(260);
    auto* row = new QHBoxLayout(field);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(0);
    // The scheme is a label, not part of the field's text, so what is typed and sent is the host
    // name alone.
    row->addWidget(styledLabel({"https://", TextStyle::body, palette::secondaryLabel}, field));
    host_ = new QLineEdit(field);
    host_->setObjectName(QStringLiteral("host"));
    host_->setFrame(false);
    host_->setFont(fontFor(TextStyle::body));
    host_->setPlaceholderText(QString::fromUtf8(exampleServerName.data(), qsizetype(exampleServerName.size())));
    // The row draws the field's border; the field itself stands on the panel.
    // A palette, not a style sheet: under a style sheet the typed text takes
    // its colour from the desktop's theme, black on a light one.
    QPalette fieldPalette = darkPalette();
    fieldPalette.setColor(QPalette::Base, Qt::transparent);
    host_->setPalette(fieldPalette);
    host_->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhUrlCharactersOnly);
    row->addWidget(host_, 1);
    column->addWidget(field, 0, Qt::AlignHCenter);

    auto* hint = styledLabel({"Do not include https:// or any path — just the server name.", TextStyle::caption2,
                              palette::secondaryLabel},
                             this);
    hint->setObjectName(QStringLiteral("hint"));
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignHCenter);
    column->addWidget(hint);

    errorLabel_ = addErrorLine(column, this);
    // The confirm button comes back without a title; refresh gives it "Save" or "Saving…".
    const DialogButtons buttons = addDialogButtons(column, QStringLiteral("Cancel"), QStringLiteral("save"), this);
    QPushButton* cancel = buttons.cancel;
    save_ = buttons.confirm;

    auto* quit = new QPushButton(QStringLiteral("Quit Tessaron"), this);
    quit->setObjectName(QStringLiteral("quit"));
    quit->setAutoDefault(false);
    clickOnReturn(quit);
    // The button row holds a stretch, Cancel, the confirm button and a stretch, so index 1 puts
    // Quit just before Cancel, inside the centred group.
    buttons.row->insertWidget(1, quit);
    // onQuit is empty in a default-built access, hence the check before calling it.
    connect(quit, &QPushButton::clicked, this, [onQuit = std::move(access.onQuit)] {
        if (onQuit) onQuit();
    });
    if (!access.administrator) {
        // Nothing to type: the field, its hint and Save would only earn a refusal.
        field->hide();
        hint->hide();
        save_->hide();
        // With Save gone, the one remaining button only closes the panel, and its title says so.
        cancel->setText(QStringLiteral("Close"));
    }

    connect(cancel, &QPushButton::clicked, this, [this] { onDone_(); });
    connect(save_, &QPushButton::clicked, this, &BackendUrlView::submit);
    connect(host_, &QLineEdit::returnPressed, this, &BackendUrlView::submit);
    connect(host_, &QLineEdit::textChanged, this, &BackendUrlView::refresh);
    // Runs once so Save starts disabled for the empty field and the error line starts hidden.
    refresh();
}

// Save is enabled only while no request is in flight and the field holds more than spaces: "  "
// leaves it disabled. The error line shows only while error_ holds a message.
void BackendUrlView::refresh() {
    const bool empty = trimSpaces(host_->text().toStdString()).empty();
    save_->setText(submitting_ ? QStringLiteral("Saving…") : QStringLiteral("Save"));
    save_->setEnabled(!submitting_ && !empty);
    errorLabel_->setVisible(error_.has_value());
    if (error_) errorLabel_->setText(QString::fromStdString(*error_));
}

void BackendUrlView::submit() {
    // Spaces and tabs only: anything else typed goes to the daemon, which decides.
    const std::string host(trimSpaces(host_->text().toStdString()));
    // The submitting_ check drops a second Return or click while the daemon has not answered, so
    // only one request is in flight at a time.
    if (host.empty() || submitting_) return;
    submitting_ = true;
    // Clearing the old error and refreshing before the call shows "Saving…" and hides the stale
    // message while the answer is awaited.
    error_.reset();
    refresh();
    // The guard follows this widget, so the callback can tell whether the view still exists when
    // the answer arrives.
    QPointer<BackendUrlView> self(this);
    state_.setBackendUrl(host, [self](std::optional<std::string> error) {
        // The window may have closed meanwhile: then the answer goes nowhere.
        if (!self) return;
        self->submitting_ = false;
        self->error_ = std::move(error);
        self->refresh();
        // An absent error means success and ends the panel; a refusal stays on screen with Save
        // enabled again for another try.
        if (!self->error_) self->onDone_();
    });
}

} // namespace tessaron
