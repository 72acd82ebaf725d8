#pragma once
#include <QObject>

class QSocketNotifier;

namespace tessaron {

// Turns SIGTERM, SIGINT and SIGHUP into an orderly end of the event loop, so
// a signalled end runs the same steps as Quit. One per process.
class SignalQuit : public QObject {
    Q_OBJECT
public:
    explicit SignalQuit(QObject* parent = nullptr);
    ~SignalQuit() override;

private:
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace tessaron
