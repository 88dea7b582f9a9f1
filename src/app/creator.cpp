#include "app/creator.h"

#include "http/httplistener.h"
#include "http/staticfilecontroller.h"
#include "platform/platform.h"
#include "system/systemfun.h"
#include "tray/traymenu.h"
#include "web/myhttprequesthandler.h"

#include <QApplication>
#include <QFile>
#include <QSettings>

#include <chrono>
#include <cstdio>

Creator::Creator(const QString &configPath, bool quietStart, QObject *parent) : QObject(parent)
{
    auto *docrootSettings = new QSettings(configPath, QSettings::IniFormat, this);
    docrootSettings->beginGroup(QStringLiteral("docroot"));
    auto *staticFileController = new StaticFileController(docrootSettings, this);

    auto *listenerSettings = new QSettings(configPath, QSettings::IniFormat, this);
    listenerSettings->beginGroup(QStringLiteral("listener"));

    requestHandler = new MyHttpRequestHandler(staticFileController, docrootSettings, this);
    // Connected before the listener starts: a hand-over asked for by a request
    // that arrives while the rest is still being built must not be lost.
    QObject::connect(requestHandler, &MyHttpRequestHandler::restartAppAsAdmin, this, &Creator::slotRestartAppAsAdmin);
    QObject::connect(requestHandler, &MyHttpRequestHandler::runAutoUpdate, this, &Creator::slotRunAutoUpdate);
    listener = new HttpListener(listenerSettings, requestHandler, this);
    // Set before the event loop runs, so that the first update run (its requests
    // are made on this thread) already knows which port is Orvo's own.
    if (listener->isListening())
        requestHandler->setListeningPort(listener->port());

    auto *traySettings = new QSettings(configPath, QSettings::IniFormat, this);
    trayMenu = new TrayMenu(qobject_cast<QApplication *>(QCoreApplication::instance()), traySettings);

    if (!listener->isListening()) {
        trayMenu->showBindErrorMessage();
    } else if (!quietStart) {
        trayMenu->slotLaunchBrowser();
        trayMenu->showRunningMessage();
    }

    QObject::connect(trayMenu, &TrayMenu::exitApp, this, &Creator::slotExitApp);
    // Sessions start and end on worker threads: the tray hears of it through the event loop.
    QObject::connect(requestHandler->dataLogger(), &logger::DataLogger::runningSessionChanged, trayMenu,
                     &TrayMenu::setLoggingSession, Qt::QueuedConnection);
}

namespace {

// How long running requests get to finish when Orvo ends.
constexpr std::chrono::milliseconds closingGrace{3000};
// How long a logging session's request under way gets, after that.
constexpr int loggingGraceMs = 2000;

} // namespace

bool Creator::closeListener()
{
    // A logging session stops with the rest: asked first, so that it ends its
    // request while the listener waits for the pages' requests; its samples
    // are written before Orvo goes.
    logger::DataLogger *logging = requestHandler ? requestHandler->dataLogger() : nullptr;
    if (logging)
        logging->beginShutdown();
    const bool closed = closeListenerOnly();
    const bool loggingEnded = !logging || logging->finishShutdown(loggingGraceMs);
    return closed && loggingEnded;
}

bool Creator::closeListenerOnly()
{
    if (!listener)
        return true;
    // A PDF in the making would otherwise hold its worker until it ends.
    SystemFun::abortRenders();
    // A request still running past the grace (a device that never answers, a
    // mail server that stalls) must not keep Orvo alive: the listener and what
    // that request uses are then left to the ending process.
    if (!listener->close(closingGrace))
        return false;
    delete listener;
    listener = nullptr;
    return true;
}

void Creator::slotExitApp()
{
    if (!closeListener()) {
        std::fflush(stdout);
        std::fflush(stderr);
        platform::exitNow(0);
    }
    QCoreApplication::exit(0);
}

void Creator::slotRunAutoUpdate()
{
    closeListener();
    const QString setup = platform::applicationFolder() + QStringLiteral("/www/root/Orvo_setup")
                          + platform::executableSuffix();
    // A downloaded setup program carries no executable bit.
    QFile::setPermissions(setup, QFile::permissions(setup) | QFile::ExeOwner | QFile::ExeUser);
    platform::startElevated(setup, {QStringLiteral("-r")});
    platform::exitNow(12);
}

void Creator::slotRestartAppAsAdmin()
{
    closeListener();
    platform::startElevated(platform::executableFolder() + QStringLiteral("/Orvo_admin") + platform::executableSuffix(),
                            {QStringLiteral("-r")});
    platform::exitNow(12);
}
