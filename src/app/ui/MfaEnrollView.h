#pragma once
// The two-factor enrolment window's content: the enrolment URI as a QR code,
// the key for manual entry, and the field for the first code.
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "app/core/AppState.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace tessaron {

class MfaEnrollView : public QWidget {
    Q_OBJECT
public:
    static constexpr int qrSide = 180;

    MfaEnrollView(AppState& state, std::function<void()> onDone, QWidget* parent = nullptr);
    ~MfaEnrollView() override;

    // The Confirm button's and the Return key's action.
    void submit();

private:
    void rebuild();

    AppState& state_;
    std::function<void()> onDone_;
    AppState::ObserverId observer_;
    std::optional<std::string> error_;
    bool submitting_ = false;
    // The URI the QR code on show was made from; the picture lives only in
    // this window.
    std::optional<std::string> shownUri_;

    QLabel* qr_;
    QLabel* scanHint_;
    QWidget* manualKeyRow_;
    QLabel* manualKey_;
    QLabel* waiting_;
    QLineEdit* code_;
    QLabel* errorLabel_;
    QPushButton* confirm_;
};

} // namespace tessaron
