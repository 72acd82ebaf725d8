#pragma once
// The popover's content: one dark column of fixed width, drawn from the app
// state each time it publishes, forwarding every click to the state or to
// the app shell.
#include <QWidget>

#include <functional>
#include <map>
#include <string>

#include "app/core/AppState.h"
#include "app/core/PopupViewModel.h"

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace tessaron {

class ConflictAlert;
class DeleteConfirm;
class Dot;
class PopupRowWidget;
class ProfileRow;

struct PopupCallbacks {
    std::function<void()> onUploadConfig;
    std::function<void()> onAbout;
    // Receives the server's two-factor URL text.
    std::function<void(const std::string&)> onUnlockMfa;
    std::function<void()> onQuit;
};

class PopupView : public QWidget {
    Q_OBJECT
public:
    static constexpr int fixedWidth = 300;

    PopupView(AppState& state, PopupCallbacks callbacks, QWidget* parent = nullptr);
    ~PopupView() override;

    // The rows of the profile list, in list order.
    std::vector<ProfileRow*> profileRows() const;

    // The most the whole column may be tall; past it the profile list
    // scrolls between the header and the footer. 0: no bound.
    void setHeightLimit(int height);

    // Before each opening: no question left standing from the last one,
    // and the focus on the column itself, so the first Tab always lands on
    // the first control, whatever had the focus when it last closed.
    void prepareForOpening();

signals:
    // The content was drawn anew; its height may have changed.
    void rebuilt();

protected:
    void resizeEvent(QResizeEvent*) override;
    bool focusNextPrevChild(bool next) override;

private:
    void rebuild();
    void rebuildProfiles(const PopupViewModel& model);
    // The list as tall as its content, up to what the height limit leaves.
    void fitHeight();
    // A row asked to hand the focus on: by step rows, or to an end.
    void moveRowFocus(ProfileRow* from, int step);
    // Tab goes down the column as it is drawn: rows (each with its delete
    // control), then the footer.
    void orderTabs();
    void perform(PopupAction action);
    QToolButton* footerButton(const PopupFooterButton& button);

    AppState& state_;
    PopupCallbacks callbacks_;
    AppState::ObserverId observer_;
    std::optional<std::string> unlockUrl_;

    Dot* backendDot_;
    PopupRowWidget* statusRow_;
    PopupRowWidget* mfaRow_;
    QScrollArea* scroll_;
    QWidget* profileList_;
    QVBoxLayout* profileLayout_;
    PopupRowWidget* emptyListHint_;
    std::map<std::string, ProfileRow*> rows_;
    std::vector<ProfileRow*> rowOrder_;
    PopupRowWidget* disconnectAllRow_;
    PopupRowWidget* updateRow_;
    QLabel* errorLine_;
    QLabel* version_;
    std::vector<QToolButton*> footerButtons_;
    // What Tab goes through, top to bottom.
    std::vector<QWidget*> tabOrder_;
    ConflictAlert* alert_;
    DeleteConfirm* deleteConfirm_;
    int heightLimit_ = 0;
};

} // namespace tessaron
