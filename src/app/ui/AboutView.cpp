/*
 * Builds the About window's fixed layout from an AboutModel. The logo, name and version sit on
 * top, then the server's dot, address and status line, then the send-logs button with a hidden
 * "Sent" label, and a note. The values come from the constructor's arguments and are never
 * refreshed. Pressing the button runs the caller's callback and reveals the label.
 */
#include "app/ui/AboutView.h"

#include "app/core/AboutModel.h"
#include "app/ui/BrandAssets.h"
#include "app/ui/Dot.h"
#include "app/ui/KeyActivation.h"
#include "app/ui/SymbolImages.h"
#include "app/ui/ViewTheme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tessaron {

namespace {

// A one-pixel horizontal rule in faint white, placed between the sections.
QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: rgba(255, 255, 255, 40); border: none;"));
    return line;
}

} // namespace

AboutView::AboutView(std::string version, std::optional<std::string> backendUrl, std::optional<bool> reachable,
                     std::function<void()> onSendLogs, QWidget* parent)
    : QWidget(parent), onSendLogs_(std::move(onSendLogs)) {
    setObjectName(QStringLiteral("aboutView"));
    setPalette(darkPalette());
    setFixedWidth(340);
    // The values are fixed now; only "Sent" changes while the window is open.
    const AboutModel model = makeAboutModel(version, backendUrl, reachable, false);
    // The pressed model only supplies the "Sent" label's text, so the label can be built now and
    // simply shown later.
    const AboutModel pressed = makeAboutModel(version, backendUrl, reachable, true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);

    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    top->addWidget(BrandAssets::shared().logo(48, this), 0, Qt::AlignVCenter);
    auto* names = new QVBoxLayout;
    auto* name = styledLabel(model.name, this);
    name->setObjectName(QStringLiteral("name"));
    auto* versionLine = styledLabel(model.versionLine, this);
    versionLine->setObjectName(QStringLiteral("version"));
    names->addWidget(name);
    names->addWidget(versionLine);
    top->addLayout(names);
    top->addStretch(1);
    column->addLayout(top);

    column->addWidget(divider(this));

    auto* server = new QHBoxLayout;
    server->setSpacing(8);
    auto* dot = new Dot(9, toQColor(model.dot), this);
    dot->setObjectName(QStringLiteral("dot"));
    server->addWidget(dot, 0, Qt::AlignVCenter);
    auto* address = styledLabel(model.address, this);
    address->setObjectName(QStringLiteral("address"));
    // Selectable, so the server address can be copied.
    address->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    server->addWidget(address, 1);
    column->addLayout(server);

    auto* status = styledLabel(model.statusLine, this);
    status->setObjectName(QStringLiteral("statusLine"));
    column->addWidget(status);

    column->addWidget(divider(this));

    auto* send = new QHBoxLayout;
    auto* button = new QPushButton(QString::fromStdString(model.sendButton), this);
    button->setObjectName(QStringLiteral("sendLogs"));
    button->setIcon(QIcon(symbolPixmap(model.sendSymbol, Qt::white, 14, devicePixelRatioF())));
    // Not auto-default, so the button does not become the default button just by taking the focus.
    button->setAutoDefault(false);
    clickOnReturn(button);
    send->addWidget(button);
    sent_ = styledLabel(*pressed.sent, this);
    sent_->setObjectName(QStringLiteral("sent"));
    sent_->hide();
    send->addWidget(sent_);
    send->addStretch(1);
    column->addLayout(send);

    auto* note = styledLabel(model.note, this);
    note->setObjectName(QStringLiteral("note"));
    // Long text breaks into lines inside the fixed 340-pixel width.
    note->setWordWrap(true);
    column->addWidget(note);

    connect(button, &QPushButton::clicked, this, &AboutView::sendLogs);
}

// The button stays enabled: each press asks again, and "Sent" stays.
void AboutView::sendLogs() {
    onSendLogs_();
    // Showing an already visible label changes nothing, so repeated presses leave it as it is.
    sent_->show();
}

} // namespace tessaron
