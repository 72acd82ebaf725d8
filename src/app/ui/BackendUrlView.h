#pragma once
// The server-address window's content: the management server's name, handed
// to the daemon; on success the window closes, a refusal shows in red.
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace tessaron {

class AppState;

struct BackendUrlAccess {
    // Whether this account may set the address; the daemon refuses anyone
    // else, so they are told so instead of being offered a field.
    bool administrator = true;
    // The Quit button: the only way out while no server is set.
    std::function<void()> onQuit;
};

class BackendUrlView : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* title = "Connect to your Tessaron server";

    static constexpr const char* administratorNeeded =
        "Only an administrator of this computer can set the server address. Ask your administrator to set it; "
        "until then Tessaron cannot connect.";

    BackendUrlView(AppState& state, std::function<void()> onDone, BackendUrlAccess access = {},
                   QWidget* parent = nullptr);

    // The Save button's and the Return key's action.
    void submit();

private:
    void refresh();

    AppState& state_;
    std::function<void()> onDone_;
    std::optional<std::string> error_;
    bool submitting_ = false;

    QLineEdit* host_;
    QLabel* errorLabel_;
    QPushButton* save_;
};

} // namespace tessaron
