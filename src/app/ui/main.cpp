/*
 * Starts the app. It takes the single-instance lock, builds the Qt application and reads an
 * optional daemon socket path from the command line. It then installs signal handling and launches
 * the delegate before running the event loop.
 */
#include "app/ui/AppDelegate.h"
#include "app/ui/SignalQuit.h"
#include "app/ui/SingleInstanceLock.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cstdlib>

using namespace tessaron;

int main(int argc, char** argv) {
    // Before anything else: a second instance ends here, without a display.
    acquireSingleInstanceLock(userRuntimeDirectory(std::getenv("XDG_RUNTIME_DIR"), "/tmp"));

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("TessaronApp"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tessaron"));
    // Closing the last window does not end the app; only a quit does.
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser parser;
    const QCommandLineOption socket(QStringLiteral("socket"), QStringLiteral("The daemon's socket."),
                                    QStringLiteral("path"));
    parser.addOption(socket);
    parser.addHelpOption();
    parser.process(app);

    AppShellOptions options;
    if (parser.isSet(socket)) options.ipc.socketPath = parser.value(socket).toStdString();

    SignalQuit signalQuit;
    AppDelegate delegate(std::move(options));
    delegate.applicationDidFinishLaunching();
    return app.exec();
}
