#include "app/creator.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "system/pdfrenderer.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QSettings>
#include <QSocketNotifier>

#include <clocale>
#include <unistd.h>

namespace {

// SIGINT and SIGTERM take the tray's Quit path: the listener closes, then the
// event loop ends with 0. A signal that arrives during start-up waits on the
// descriptor for the event loop.
void routeTerminationSignals(int signalFd, Creator *creator)
{
    auto *notifier = new QSocketNotifier(signalFd, QSocketNotifier::Read, creator);
    QObject::connect(notifier, &QSocketNotifier::activated, creator, [creator, notifier, signalFd] {
        char c;
        [[maybe_unused]] auto n = ::read(signalFd, &c, 1);
        notifier->setEnabled(false);
        creator->slotExitApp();
    });
}

} // namespace

int main(int argc, char *argv[])
{
    // Started by Orvo itself to turn one document into PDF: nothing of the tray
    // program (guard, configuration, listener) runs then.
    if (argc >= 2 && qstrcmp(argv[1], pdfprotocol::modeArgument) == 0)
        return pdfrenderer::run(argc, argv);

    // Without a display Orvo still serves, on the offscreen platform.
    if (!platform::hasDisplay() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/tray_icon2")));
    // Numbers on the wire never follow the user's locale.
    std::setlocale(LC_NUMERIC, "C");

    const QStringList args = QCoreApplication::arguments();
    const bool quietStart = args.size() > 1 && args.at(1) == QLatin1String("-r");

    QCoreApplication::setOrganizationName(QStringLiteral("Brask"));
    QCoreApplication::setApplicationName(QStringLiteral("Orvo"));
    QApplication::setQuitOnLastWindowClosed(false);

    const QString configPath = platform::applicationFolder() + QStringLiteral("/config.ini");
    if (!QFileInfo::exists(configPath))
        qFatal("Cannot find config file %s", configPath.toLocal8Bit().constData());

    if (!platform::acquireInstanceGuard(QStringLiteral("OrvoUniqueMutexName"))) {
        QSettings config(configPath, QSettings::IniFormat);
        const int port = config.value(QStringLiteral("listener/port")).toInt();
        platform::openUrl(QUrl(QStringLiteral("http://127.0.0.1:") + QString::number(port)));
        platform::exitNow(0);
    }

    const int signalFd = platform::catchTerminationSignals();
    auto *creator = new Creator(configPath, quietStart, &app);
    if (signalFd >= 0)
        routeTerminationSignals(signalFd, creator);
    return app.exec();
}
