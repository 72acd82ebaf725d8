/*
 * The two-factor enrolment window. The constructor builds its column once from a first model made
 * with no code, no submission and no error. rebuild then remakes an MfaEnrollModel from the
 * state's status, the field's text, submitting_ and error_ on every keystroke and status change,
 * and shows the QR code or the waiting hint from it. submit hands the code to AppState and waits
 * for the answer through a guarded callback, which either shows the refusal or ends with onDone_.
 */
#include "app/ui/MfaEnrollView.h"

#include "app/core/MfaEnrollModel.h"
#include "app/ui/DialogParts.h"
#include "app/ui/QRCodeImage.h"
#include "app/ui/ViewTheme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStyleOptionFrame>
#include <QVBoxLayout>

namespace tessaron {

namespace {

// Pixels per module asked of qrCodeImage; the picture is then stretched to qrSide square whatever
// size it comes out.
constexpr int qrScale = 8;

// A line edit whose hint stays until the first character, also while it has
// the focus: Qt leaves the hint out of a centred field with focus, and this
// field has the focus when the window opens.
class CodeField : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void paintEvent(QPaintEvent* event) override {
        QLineEdit::paintEvent(event);
        // Only the one case Qt skips is drawn here: empty text, a hint set, focus held and centred
        // alignment.
        if (!text().isEmpty() || placeholderText().isEmpty() || !hasFocus() || !(alignment() & Qt::AlignHCenter))
            return;
        // Where QLineEdit itself puts the hint when it draws one: the
        // contents less the text margins and its own small inner margins.
        constexpr int innerMarginX = 2;
        QStyleOptionFrame panel;
        initStyleOption(&panel);
        const QRect contents =
            style()->subElementRect(QStyle::SE_LineEditContents, &panel, this).marginsRemoved(textMargins());
        const QFontMetrics metrics = fontMetrics();
        // At least one full line tall, so a hint with tall glyphs is not clipped.
        const int height = std::max(metrics.boundingRect(placeholderText()).height(), metrics.height());
        const QRect line(contents.x() + innerMarginX, contents.y() + (contents.height() - height + 1) / 2,
                         contents.width() - 2 * innerMarginX, height);
        QPainter painter(this);
        painter.setPen(palette().placeholderText().color());
        // Elided so a hint longer than the field stays inside it.
        painter.drawText(line, Qt::AlignCenter, metrics.elidedText(placeholderText(), Qt::ElideRight, line.width()));
    }
};

// The same text, with no line break possible after a hyphen inside a word
// ("6-digit" stays whole): an invisible word joiner follows each such hyphen.
QString keepHyphenatedWordsWhole(QString text) {
    // U+2060, a zero-width character that forbids a line break on either side.
    constexpr QChar wordJoiner(0x2060);
    // Walks backwards so an insertion after i never shifts characters still to be checked; the
    // first and last characters cannot be inner hyphens. "6-digit" (7 characters) checks i = 5
    // down to 1, finds '-' at 1 between '6' and 'd', and inserts at 2.
    for (qsizetype i = text.size() - 2; i > 0; --i)
        if (text[i] == u'-' && text[i - 1].isLetterOrNumber() && text[i + 1].isLetterOrNumber())
            text.insert(i + 1, wordJoiner);
    return text;
}

} // namespace

// Texts that never change are set once here from the first model; everything that follows the
// state is left to rebuild.
MfaEnrollView::MfaEnrollView(AppState& state, std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), state_(state), onDone_(std::move(onDone)) {
    setObjectName(QStringLiteral("mfaEnrollView"));
    setPalette(darkPalette());
    setFixedWidth(320);
    const MfaEnrollModel initial = makeMfaEnrollModel(state_.status(), "", false, std::nullopt);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    auto* title = styledLabel(initial.title, this);
    title->setObjectName(QStringLiteral("title"));
    column->addWidget(title, 0, Qt::AlignHCenter);

    qr_ = new QLabel(this);
    qr_->setObjectName(QStringLiteral("qr"));
    qr_->setFixedSize(qrSide, qrSide);
    column->addWidget(qr_, 0, Qt::AlignHCenter);

    scanHint_ = styledLabel(initial.scanHint, this);
    // The hint wraps, so its hyphenated words are made unbreakable before it is shown.
    scanHint_->setText(keepHyphenatedWordsWhole(scanHint_->text()));
    scanHint_->setObjectName(QStringLiteral("scanHint"));
    scanHint_->setWordWrap(true);
    scanHint_->setAlignment(Qt::AlignHCenter);
    column->addWidget(scanHint_);

    manualKeyRow_ = new QWidget(this);
    auto* keyRow = new QHBoxLayout(manualKeyRow_);
    keyRow->setContentsMargins(0, 0, 0, 0);
    keyRow->setSpacing(6);
    keyRow->addWidget(styledLabel(initial.manualKeyLabel, manualKeyRow_));
    manualKey_ = new QLabel(manualKeyRow_);
    manualKey_->setObjectName(QStringLiteral("manualKey"));
    manualKey_->setTextFormat(Qt::PlainText);
    manualKey_->setFont(monospacedCaptionFont());
    setTextColour(manualKey_, Qt::white);
    // The key can be selected and copied, for entry into an authenticator by hand.
    manualKey_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    keyRow->addWidget(manualKey_);
    column->addWidget(manualKeyRow_, 0, Qt::AlignHCenter);

    waiting_ = styledLabel(initial.waitingHint, this);
    waiting_->setObjectName(QStringLiteral("waiting"));
    waiting_->setWordWrap(true);
    waiting_->setAlignment(Qt::AlignHCenter);
    column->addWidget(waiting_);

    code_ = new CodeField(this);
    code_->setObjectName(QStringLiteral("code"));
    code_->setPlaceholderText(QString::fromStdString(initial.codePlaceholder));
    code_->setFixedWidth(140);
    code_->setAlignment(Qt::AlignCenter);
    // Asks input methods to treat the code as sensitive and offer no suggestions.
    code_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    column->addWidget(code_, 0, Qt::AlignHCenter);

    errorLabel_ = addErrorLine(column, this);
    const DialogButtons buttons =
        addDialogButtons(column, QString::fromStdString(initial.cancelTitle), QStringLiteral("confirm"), this);
    QPushButton* cancel = buttons.cancel;
    confirm_ = buttons.confirm;

    connect(cancel, &QPushButton::clicked, this, [this] { onDone_(); });
    connect(confirm_, &QPushButton::clicked, this, &MfaEnrollView::submit);
    connect(code_, &QLineEdit::returnPressed, this, &MfaEnrollView::submit);
    // Each keystroke rebuilds, so the confirm button's enabled state follows what has been typed.
    connect(code_, &QLineEdit::textChanged, this, &MfaEnrollView::rebuild);
    // Only status changes concern this window; other fields are ignored.
    observer_ = state_.addObserver([this](AppState::Field field) {
        if (field == AppState::Field::status) rebuild();
    });
    rebuild();
}

// Without this, a later state change would call rebuild on a destroyed view.
MfaEnrollView::~MfaEnrollView() { state_.removeObserver(observer_); }

// The QR picture is remade only when the model's URI differs from the one on show; all other parts
// are set on every call.
void MfaEnrollView::rebuild() {
    const MfaEnrollModel model =
        makeMfaEnrollModel(state_.status(), code_->text().toStdString(), submitting_, error_);

    if (model.enrollmentUri != shownUri_) {
        shownUri_ = model.enrollmentUri;
        // No URI, or an image qrCodeImage could not make, leaves an empty pixmap, and the waiting
        // hint shows instead.
        const QImage image = shownUri_ ? qrCodeImage(*shownUri_, qrScale) : QImage();
        // Stretched to the fixed square without smoothing: every module stays sharp.
        qr_->setPixmap(image.isNull() ? QPixmap()
                                      : QPixmap::fromImage(image.scaled(qrSide, qrSide, Qt::IgnoreAspectRatio,
                                                                        Qt::FastTransformation)));
    }
    // Visibility follows whether a picture is actually on show, not the URI alone.
    const bool showQr = !qr_->pixmap().isNull();
    qr_->setVisible(showQr);
    scanHint_->setVisible(showQr);
    manualKeyRow_->setVisible(showQr && model.manualKey.has_value());
    // An absent key leaves the label empty as well as hidden.
    manualKey_->setText(QString::fromStdString(model.manualKey.value_or("")));
    waiting_->setVisible(!showQr);

    errorLabel_->setVisible(model.error.has_value());
    // The label is restyled only when there is an error; when hidden it keeps its last text.
    if (model.error) applyStyle(errorLabel_, *model.error);
    confirm_->setText(QString::fromStdString(model.confirmTitle));
    confirm_->setEnabled(model.confirmEnabled);
}

// The model's submission rule decides whether anything is sent: an unacceptable code or a
// submission already running returns at once. Otherwise submitting_ is set and the view rebuilt
// before the request goes out.
void MfaEnrollView::submit() {
    const std::optional<std::string> code = MfaEnrollModel::submission(code_->text().toStdString(), submitting_);
    if (!code) return;
    submitting_ = true;
    error_.reset();
    rebuild();
    // Becomes null when the view is destroyed, which the callback checks first.
    QPointer<MfaEnrollView> self(this);
    state_.mfaEnrollConfirm(*code, [self](std::optional<std::string> error) {
        // The window may have closed meanwhile: then the answer goes nowhere.
        if (!self) return;
        self->submitting_ = false;
        if (error) {
            // On refusal the message is kept and the field emptied for a fresh code.
            self->error_ = std::move(error);
            self->code_->clear(); // rebuilds
            // Still needed: clearing a field that is already empty emits no textChanged, so no
            // rebuild would come from it.
            self->rebuild();
            return;
        }
        self->rebuild();
        // Called last, so nothing in the view is touched after whatever onDone_ does.
        self->onDone_();
    });
}

} // namespace tessaron
