/*
 * Builds the parts the dialog panels share: a red error line and a centred pair of buttons, each
 * added to the caller's column.
 */
#include "app/ui/DialogParts.h"

#include "app/ui/KeyActivation.h"
#include "app/ui/ViewTheme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tessaron {

QLabel* addErrorLine(QVBoxLayout* column, QWidget* parent) {
    // Starts empty; the caller sets its text and its visibility.
    QLabel* error = styledLabel({"", TextStyle::caption, palette::systemRed}, parent);
    error->setObjectName(QStringLiteral("error"));
    error->setWordWrap(true);
    error->setAlignment(Qt::AlignHCenter);
    column->addWidget(error);
    return error;
}

DialogButtons addDialogButtons(QVBoxLayout* column, const QString& cancelTitle, const QString& confirmName,
                               QWidget* parent) {
    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(cancelTitle, parent);
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setAutoDefault(false);
    // The confirm button gets a name but no title; the caller sets its text.
    auto* confirm = new QPushButton(parent);
    confirm->setObjectName(confirmName);
    confirm->setAutoDefault(false);
    clickOnReturn(cancel);
    clickOnReturn(confirm);
    // The stretches on both ends keep the buttons centred; the returned row lets callers insert
    // more buttons between them.
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    buttons->addStretch(1);
    column->addLayout(buttons);
    return {cancel, confirm, buttons};
}

} // namespace tessaron
