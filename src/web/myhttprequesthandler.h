#pragma once

#include "http/httprequesthandler.h"
#include "http/parametermap.h"
#include "logger/datalogger.h"
#include "modbus/rawread.h"

#include <QMutex>

#include <atomic>
#include <memory>

class StaticFileController;
class ModbusEngine;
class ModulesMngr;
class QSettings;
class Updates;
class Email;
class SystemFun;
class SlaveScan;

// Routes every request: ajax.html to the engines, saveFile.html and
// loadFile.html to the file endpoints, everything else to the static files.
// Runs on the server's worker threads, several at once.
class MyHttpRequestHandler : public HttpRequestHandler
{
    Q_OBJECT
public:
    MyHttpRequestHandler(StaticFileController *staticFileController, QSettings *settings, QObject *parent = nullptr);
    ~MyHttpRequestHandler() override;

    void service(HttpRequest &request, HttpResponse &response) override;
    // Static files are answered at once; everything else may wait for a
    // device, a server, a child process or a lock.
    bool mayBlock(const HttpRequest &request) const override;

    // The port the listener serves these pages on: module updates never
    // download from it. Safe to call from any thread.
    void setListeningPort(int port);

    // How long a Modbus function waits for another one to finish.
    static constexpr int modbusLockTimeoutMs = 5000;

    // One raw read from the device under the Modbus lock, for callers inside
    // Orvo (the data logger, the slave scan); `busy` when the lock was not
    // obtained in time. A request from a page that waits for the lock goes
    // first. Safe from any thread.
    modbus::RawReply readDevice(const modbus::RawRequest &request);

    // The data logger (its sessions read through readDevice()).
    logger::DataLogger *dataLogger() const { return logging.get(); }

    // One row of the AJAX dispatch: the function's name, whether it runs
    // under the Modbus lock, and what it does.
    struct AjaxFunction {
        const char *name;
        bool locked;
        QByteArray (*run)(MyHttpRequestHandler &handler, const ParameterMap &params);
    };
    // The row of `func` (names compare exactly), or nullptr.
    static const AjaxFunction *findFunction(const QByteArray &func);

Q_SIGNALS:
    void restartAppAsAdmin();
    void runAutoUpdate();

private:
    QByteArray dispatch(const QByteArray &func, const ParameterMap &params);

    StaticFileController *staticFileController;
    ModbusEngine *modbusEngine;
    ModulesMngr *modulesMngr;
    QSettings *settings;
    Updates *updates;
    Email *email;
    SystemFun *systemFun;
    QMutex modbusMutex;
    // Requests from pages waiting for modbusMutex. The lock is not fair: a
    // background reader that takes it again at once could keep them waiting
    // for as long as it runs.
    std::atomic<int> pagesWaiting{0};
    std::unique_ptr<SlaveScan> slaveScan;
    // Last, so that it ends (and its session stops reading) before the engines and the lock go.
    std::unique_ptr<logger::DataLogger> logging;
};
