/*
 * Translates the core's colour and text-style values into Qt colours, fonts and palettes, and
 * applies them to labels and widgets. fontFor and symbolSizeFor read one table of pixel sizes and
 * weights, so a symbol is always two pixels larger than the text beside it. styledLabel builds on
 * applyStyle, which uses fontFor and setTextColour.
 */
#include "app/ui/ViewTheme.h"

#include <QLabel>
#include <QWidget>

namespace tessaron {

// The components are treated as fractions from 0 to 1, as fromRgbF expects.
QColor toQColor(const Colour& colour) {
    return QColor::fromRgbF(static_cast<float>(colour.red), static_cast<float>(colour.green),
                            static_cast<float>(colour.blue), static_cast<float>(colour.opacity));
}

namespace {

struct StyleMetrics {
    int pixelSize;
    QFont::Weight weight;
};

StyleMetrics metrics(TextStyle style) {
    switch (style) {
    case TextStyle::body: return {13, QFont::Normal};
    case TextStyle::headline: return {13, QFont::Bold};
    case TextStyle::title2Bold: return {17, QFont::Bold};
    case TextStyle::callout: return {12, QFont::Normal};
    case TextStyle::caption: return {10, QFont::Normal};
    case TextStyle::caption2: return {10, QFont::Normal};
    }
    // Reached only for a value outside the listed styles, and falls back to the body metrics.
    return {13, QFont::Normal};
}

} // namespace

QFont fontFor(TextStyle style) {
    const StyleMetrics m = metrics(style);
    QFont font;
    font.setPixelSize(m.pixelSize);
    font.setWeight(m.weight);
    return font;
}

QFont monospacedCaptionFont() {
    QFont font = fontFor(TextStyle::caption);
    // The family name alone may match no installed font; the Monospace style hint lets Qt pick a
    // fixed-pitch substitute.
    font.setFamily(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    return font;
}

// For example, a headline at 13 pixels gets a 15-pixel symbol.
int symbolSizeFor(TextStyle style) { return metrics(style).pixelSize + 2; }

// Three roles are set because labels draw with WindowText, text editors with Text and buttons with
// ButtonText.
void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

void applyStyle(QLabel* label, const StyledText& text) {
    label->setText(QString::fromStdString(text.text));
    label->setFont(fontFor(text.style));
    setTextColour(label, toQColor(text.colour));
}

QLabel* styledLabel(const StyledText& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Plain text, so text from a view model is never read as rich text or HTML.
    label->setTextFormat(Qt::PlainText);
    applyStyle(label, text);
    return label;
}

// Every role not set here keeps the value of a default-constructed QPalette.
QPalette darkPalette() {
    QPalette palette;
    const QColor panel = QColor(30, 32, 36);
    palette.setColor(QPalette::Window, panel);
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Base, QColor(22, 24, 28));
    palette.setColor(QPalette::AlternateBase, panel);
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::Button, QColor(52, 55, 62));
    palette.setColor(QPalette::ButtonText, Qt::white);
    palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    // Hints and greyed-out labels still have to be read: each keeps a
    // contrast of 4.5:1 or more on the panel and on a button.
    palette.setColor(QPalette::PlaceholderText, toQColor(palette::secondaryLabel));
    palette.setColor(QPalette::ToolTipBase, QColor(44, 46, 52));
    palette.setColor(QPalette::ToolTipText, Qt::white);
    const QColor disabled(190, 192, 198);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    palette.setColor(QPalette::Disabled, QPalette::Text, disabled);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    return palette;
}

} // namespace tessaron
