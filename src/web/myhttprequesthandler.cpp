#include "web/myhttprequesthandler.h"

#include "email/email.h"
#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "http/staticfilecontroller.h"
#include "modbus/modbusengine.h"
#include "modbus/slavescan.h"
#include "modules/modulesmngr.h"
#include "modules/updates.h"
#include "platform/platform.h"
#include "system/systemfun.h"
#include "web/fileendpoints.h"

#include <QDeadlineTimer>
#include <QSettings>
#include <QThread>

MyHttpRequestHandler::MyHttpRequestHandler(StaticFileController *staticFileController, QSettings *settings, QObject *parent)
    : HttpRequestHandler(parent), staticFileController(staticFileController)
{
    modbusEngine = new ModbusEngine(this);
    this->settings = settings;
    modulesMngr = new ModulesMngr(settings->value(QStringLiteral("path"), QStringLiteral(".")).toString(), this);
    const QString configPath = settings->fileName();
    // Updates moves the shared settings object to group "updates": read nothing through it afterwards.
    updates = new Updates(settings, this);
    email = new Email(configPath, this);
    systemFun = new SystemFun(configPath, this);
    slaveScan = std::make_unique<SlaveScan>([this](const modbus::RawRequest &request) { return readDevice(request); });
    logging = std::make_unique<logger::DataLogger>(logger::LoggerSettings::read(configPath, platform::applicationFolder()),
                                                  [this](const modbus::RawRequest &r) { return readDevice(r); });
}

// The scan stops (and its thread ends) before the engine it uses goes.
MyHttpRequestHandler::~MyHttpRequestHandler() = default;

void MyHttpRequestHandler::setListeningPort(int port)
{
    updates->setListeningPort(port);
}

void MyHttpRequestHandler::service(HttpRequest &request, HttpResponse &response)
{
    const ParameterMap params = request.getParameterMap();
    const QByteArray path = request.getPath();

    if (path.contains("ajax.html") && params.value("func") == "exportLogCsv") {
        // A file, streamed from the log database with headers of its own.
        logging->exportLogCsv(params, response);
    } else if (path.contains("ajax.html")) {
        const QByteArray reply = dispatch(params.value("func"), params);
        response.setStatus(200, "OK");
        response.setHeader("Content-Type", "text/html");
        // A reply opened as a page (it echoes stored texts) runs nothing and loads nothing.
        response.setHeader("Content-Security-Policy", "default-src 'none'; sandbox");
        response.write(reply, true);
    } else if (path.contains("saveFile.html")) {
        fileendpoints::save(request, response, params, systemFun);
    } else if (path.contains("loadFile.html")) {
        fileendpoints::load(request, response);
    } else {
        staticFileController->service(request, response);
    }
}

modbus::RawReply MyHttpRequestHandler::readDevice(const modbus::RawRequest &request)
{
    // Pages first: while one waits for the device, the background reader
    // steps aside (for at most the wait a page would accept).
    QDeadlineTimer patience(modbusLockTimeoutMs);
    while (pagesWaiting.load() > 0 && !patience.hasExpired())
        QThread::msleep(1);
    if (!modbusMutex.tryLock(modbusLockTimeoutMs)) {
        modbus::RawReply busy;
        busy.busy = true;
        return busy;
    }
    modbus::RawReply reply = modbusEngine->readRaw(request);
    modbusMutex.unlock();
    return reply;
}

bool MyHttpRequestHandler::mayBlock(const HttpRequest &request) const
{
    const QByteArray path = request.getPath();
    return path.contains("ajax.html") || path.contains("saveFile.html") || path.contains("loadFile.html");
}

const MyHttpRequestHandler::AjaxFunction *MyHttpRequestHandler::findFunction(const QByteArray &func)
{
    using H = MyHttpRequestHandler;
    using P = ParameterMap;
    // The locked rows talk to the device and are serialised by modbusMutex;
    // the pages keep the same list in www/js/ajax.js (MODBUS_FUNCTIONS), where
    // an empty reply from one of them means the device was busy.
    static const AjaxFunction table[] = {
        {"getPortSettings", true, [](H &h, const P &) { return h.modbusEngine->getPortSettings(); }},
        {"connect", true, [](H &h, const P &p) { return h.modbusEngine->connect(p); }},
        {"disconnect", true, [](H &h, const P &) { return h.modbusEngine->disconnect(); }},
        {"readRegisters", true, [](H &h, const P &p) { return h.modbusEngine->readRegisters(p, 0); }},
        {"writeRegisters", true, [](H &h, const P &p) { return h.modbusEngine->writeRegisters(p, 0); }},
        {"identifySlave", true, [](H &h, const P &) { return h.modbusEngine->identifySlave(0); }},
        {"readHoldingRegisters", true, [](H &h, const P &p) { return h.modbusEngine->readHoldingRegisters(p); }},
        {"readInputRegisters", true, [](H &h, const P &p) { return h.modbusEngine->readInputRegisters(p); }},
        {"writeHoldingRegisters", true, [](H &h, const P &p) { return h.modbusEngine->writeHoldingRegisters(p); }},
        {"writeSingleRegister", true, [](H &h, const P &p) { return h.modbusEngine->writeSingleRegister(p); }},
        {"readCoils", true, [](H &h, const P &p) { return h.modbusEngine->readCoils(p); }},
        {"readDiscreteInputs", true, [](H &h, const P &p) { return h.modbusEngine->readDiscreteInputs(p); }},
        {"writeCoils", true, [](H &h, const P &p) { return h.modbusEngine->writeCoils(p); }},
        {"startScan", true,
         [](H &h, const P &p) {
             return h.modbusEngine->hasContext() ? h.slaveScan->start(p) : replies::text(replies::Reply::NotConnected);
         }},
        // The rest never waits for the device: the scan takes the lock per probe only.
        {"getScanStatus", false, [](H &h, const P &) { return h.slaveScan->status(); }},
        {"stopScan", false, [](H &h, const P &) { return h.slaveScan->stop(); }},
        {"getListOfInstalledModules", false, [](H &h, const P &) { return h.modulesMngr->getListOfInstalledModules(); }},
        {"getGeneralInfo", false, [](H &h, const P &) { return h.systemFun->getGeneralInfo(); }},
        {"runFirmwareUpdater", false, [](H &h, const P &) { return h.systemFun->runFirmwareUpdater(); }},
        {"runAsAdministrator", false,
         [](H &h, const P &) {
             Q_EMIT h.restartAppAsAdmin();
             return QByteArray();
         }},
        {"runAutoUpdate", false,
         [](H &h, const P &) {
             Q_EMIT h.runAutoUpdate();
             return QByteArray();
         }},
        {"sendEmail", false, [](H &h, const P &p) { return h.email->sendEmail(p); }},
        {"check4Updates", false, [](H &h, const P &p) { return h.updates->check4Updates(p); }},
        {"startUpdating", false, [](H &h, const P &p) { return h.updates->startUpdating(p); }},
        {"getUpdateStatus", false, [](H &h, const P &) { return h.updates->getUpdateStatus(); }},
        {"openFtpInExplorer", false, [](H &h, const P &p) { return h.systemFun->openFtpInExplorer(p); }},
        // The data logger reads the device through readDevice(), one request at a time.
        {"startLogging", false, [](H &h, const P &p) { return h.logging->startLogging(p); }},
        {"stopLogging", false, [](H &h, const P &p) { return h.logging->stopLogging(p); }},
        {"getLogSessions", false, [](H &h, const P &p) { return h.logging->getLogSessions(p); }},
        {"getLogSamples", false, [](H &h, const P &p) { return h.logging->getLogSamples(p); }},
        {"deleteLogSession", false, [](H &h, const P &p) { return h.logging->deleteLogSession(p); }},
    };
    for (const AjaxFunction &row : table) {
        if (func == row.name)
            return &row;
    }
    return nullptr;
}

QByteArray MyHttpRequestHandler::dispatch(const QByteArray &func, const ParameterMap &params)
{
    const AjaxFunction *row = func.isEmpty() ? nullptr : findFunction(func);
    if (!row)
        return QByteArray();
    if (!row->locked)
        return row->run(*this, params);
    // A request that cannot have the device within the wait gets an empty reply.
    ++pagesWaiting;
    const bool locked = modbusMutex.tryLock(modbusLockTimeoutMs);
    --pagesWaiting;
    if (!locked)
        return QByteArray();
    const QByteArray reply = row->run(*this, params);
    modbusMutex.unlock();
    return reply;
}
