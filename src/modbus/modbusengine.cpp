#include "modbus/modbusengine.h"

#include "core/jsontext.h"
#include "core/userstore.h"
#include "modbus/enginesupport.h"
#include "modbus/modbuslib.h"
#include "platform/platform.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

// Tables, state, the port report, connect and disconnect, and the link.

const std::array<ModbusEngine::BaudRate, 11> ModbusEngine::baudRateTable = {{
    {1200, "1200"},
    {2400, "2400"},
    {4800, "4800"},
    {9600, "9600"},
    {19200, "19200"},
    {38400, "38400"},
    {57600, "57600"},
    {115200, "115200"},
    {230400, "230400"},
    {256000, "256000"},
    {1000000, "1000000"},
}};

const std::array<ModbusEngine::Mode, 4> ModbusEngine::modeTable = {{
    {"RTU 8N2", 'N', 2},
    {"RTU 8E1", 'E', 1},
    {"RTU 8O1", 'O', 1},
    {"RTU 8N1", 'N', 1},
}};

namespace {

using enginesupport::requestNumber;
using Key = UserStore::Key;
using replies::Reply;

// The first port whose name equals or contains `wanted`, in enumeration order.
bool findPort(const QString &wanted, QString *matched)
{
    const QList<modbuslib::PortInfo> ports = modbuslib::availablePorts();
    for (const modbuslib::PortInfo &port : ports) {
        if (port.portName.contains(wanted, Qt::CaseSensitive)) {
            *matched = port.portName;
            return true;
        }
    }
    return false;
}

} // namespace

ModbusEngine::ModbusEngine(QObject *parent) : QObject(parent)
{
    for (const Reply reply : {Reply::NotConnected, Reply::InputParams, Reply::TooManyRegs, Reply::Timeout,
                              Reply::SocketConn, Reply::RegNumbNoMatch, Reply::InvalidCom})
        errors.insert(replies::engineCode(reply), replies::text(reply));
}

ModbusEngine::~ModbusEngine()
{
    releaseContext();
}

int ModbusEngine::baudRateAt(int index)
{
    if (static_cast<unsigned>(index) >= baudRateTable.size())
        return -1;
    return baudRateTable[index].rate;
}

void ModbusEngine::releaseContext()
{
    if (ctx) {
        modbus_close(ctx);
        modbus_free(ctx);
        ctx = nullptr;
    }
}

void ModbusEngine::applyTimeout(int timeoutMs)
{
    // Zero or less keeps the library's default; the library refuses 0 s 0 us.
    if (!ctx || timeoutMs <= 0)
        return;
    modbus_set_response_timeout(ctx, static_cast<uint32_t>(timeoutMs / 1000),
                                static_cast<uint32_t>(timeoutMs % 1000) * 1000u);
}

QByteArray ModbusEngine::getPortSettings()
{
    QByteArray reply = R"({"ports":{)";
    const QList<modbuslib::PortInfo> ports = modbuslib::availablePorts();
    for (int i = 0; i < ports.size(); ++i) {
        QString name = ports[i].portName;
        // Windows device paths (\\.\COM10) are shown by their last five characters.
        if (name.contains(QStringLiteral("\\.")))
            name = name.right(5);
        if (i > 0)
            reply += ',';
        reply += '"' + QByteArray::number(i) + R"(":{"portName":")" + jsontext::escaped(name)
                 + R"(","friendName":")" + jsontext::escaped(ports[i].friendName) + R"("})";
    }
    reply += R"(},"baudRate":{)";
    for (size_t i = 0; i < baudRateTable.size(); ++i)
        reply += (i > 0 ? "," : "") + ('"' + QByteArray::number(qulonglong(i)) + R"(":")" + baudRateTable[i].text + '"');
    reply += R"(},"mode":{)";
    for (size_t i = 0; i < modeTable.size(); ++i)
        reply += (i > 0 ? "," : "") + ('"' + QByteArray::number(qulonglong(i)) + R"(":")" + modeTable[i].text + '"');

    const UserStore store;
    reply += R"(},"userSettings":{"port":")" + jsontext::escaped(store.text(Key::PortName, 0)) + '"';
    reply += R"(,"slaveID":)" + store.text(Key::SlaveId, 1).toUtf8();
    reply += R"(,"baudRate":)" + store.text(Key::BaudRate, 0).toUtf8();
    reply += R"(,"mode":)" + store.text(Key::Mode, 3).toUtf8();
    reply += R"(,"timeout":)" + store.text(Key::Timeout, 1000).toUtf8();
    reply += R"(,"tcpIp":")" + jsontext::escaped(store.text(Key::TcpIp, QStringLiteral("192.168.1.100"))) + '"';
    reply += R"(,"tcpPort":)" + store.text(Key::TcpPort, 502).toUtf8();
    reply += R"(,"connectionType":")" + QByteArray(connectionType == 0 ? "serial" : "tcp") + '"';
    reply += R"(,"isConnected":)" + QByteArray(isConnected ? "true" : "false") + "}}";
    return reply;
}

QByteArray ModbusEngine::connect(const ParameterMap &params)
{
    if (!params.contains("connType"))
        return error(Reply::InputParams);
    if (params.value("connType") == "serial")
        return connectSerial(params);
    return connectTcp(params);
}

modbus_t *ModbusEngine::newRtuContext(const QString &device, int rate, int mode)
{
    // Any mode other than 0, 1 and 2 is 8N1.
    const Mode framing = mode >= 0 && mode <= 2 ? modeTable[static_cast<size_t>(mode)] : modeTable[3];
    return modbus_new_rtu(device.toLocal8Bit().constData(), rate, framing.parity, 8, framing.stopBits);
}

bool ModbusEngine::openRtu(modbus_t *rtu, int rate)
{
    // Rates without a termios constant are set on the open line; libmodbus
    // would silently run them at 9600.
    if (!rtu || modbus_connect(rtu) == -1)
        return false;
    if (modbuslib::needsCustomBaudRate(rate) && !modbuslib::setCustomBaudRate(rtu, rate)) {
        modbus_close(rtu);
        return false;
    }
    return true;
}

QByteArray ModbusEngine::connectSerial(const ParameterMap &params)
{
    for (const char *key : {"portSelect", "slaveID", "baudRate", "mode", "timeout"}) {
        if (!params.contains(key))
            return error(Reply::InputParams);
    }
    const QString portText = QString::fromUtf8(params.value("portSelect"));
    const int slaveId = requestNumber(params, "slaveID");
    const int baudIndex = requestNumber(params, "baudRate");
    const int mode = requestNumber(params, "mode");
    const int timeout = requestNumber(params, "timeout");

    // Stored before the port is looked up, so that the boot loader sees the
    // user's choice even when the connect fails.
    UserStore().setValue(Key::SelectedPort, portText.mid(3));

    QString device;
    if (!findPort(portText, &device))
        return error(Reply::SerialPortNotFound);
    // Parallel ports are refused by name; with device paths the name is the
    // path's last piece (a listed /some/dir/LPT1 is refused as LPT1 is).
    if (device.section(QLatin1Char('/'), -1).startsWith(QStringLiteral("LPT")))
        return error(Reply::InvalidCom);
    const int rate = baudRateAt(baudIndex);
    if (rate < 0)
        return error(Reply::BaudRateError);

    releaseContext();
    ctx = newRtuContext(device, rate, static_cast<qint16>(mode));
    if (!openRtu(ctx, rate)) {
        releaseContext();
        isConnected = false;
        return error(Reply::SerialConnectFailed);
    }
    UserStore store;
    store.setValue(Key::PortName, portText);
    store.setValue(Key::SlaveId, int(static_cast<qint16>(slaveId)));
    store.setValue(Key::BaudRate, baudIndex);
    store.setValue(Key::Mode, int(static_cast<qint16>(mode)));
    store.setValue(Key::Timeout, timeout);
    isConnected = true;
    connectionType = 0;
    applyTimeout(timeout);
    return error(Reply::ConnectedSerial);
}

QByteArray ModbusEngine::connectTcp(const ParameterMap &params)
{
    for (const char *key : {"ipAddres_tcp", "slaveID", "port_tcp", "timeout"}) {
        if (!params.contains(key))
            return error(Reply::InputParams);
    }
    const QByteArray address = params.value("ipAddres_tcp");
    const int slaveId = requestNumber(params, "slaveID");
    const int port = requestNumber(params, "port_tcp");
    const int timeout = requestNumber(params, "timeout");

    releaseContext();
    ctx = modbus_new_tcp(address.constData(), port);
    {
        UserStore store;
        store.setValue(Key::TcpIp, QString::fromUtf8(address));
        store.setValue(Key::SlaveId, int(static_cast<qint16>(slaveId)));
        store.setValue(Key::TcpPort, port);
        store.setValue(Key::Timeout, timeout);
    }
    // A context the library refused (an empty or over-long address) cannot
    // carry a request, whatever the probe finds. The probe's connection is
    // kept: it is the one the next request uses.
    if (ctx && checkTcpLink()) {
        isConnected = true;
        connectionType = 1;
        return error(Reply::ConnectedTcp);
    }
    releaseContext();
    isConnected = false;
    return error(Reply::TcpConnectFailed);
}

QByteArray ModbusEngine::disconnect()
{
    releaseContext();
    isConnected = false;
    return error(Reply::Disconnected);
}

bool ModbusEngine::checkTcpLink()
{
    // The kept connection serves for as long as the device keeps it open.
    const int kept = ctx ? modbus_get_socket(ctx) : -1;
    if (kept >= 0 && !platform::peerClosed(kept))
        return true;
    if (ctx)
        modbus_close(ctx);
    const UserStore store;
    const QString address = store.text(Key::TcpIp, QString());
    const auto port = static_cast<quint16>(store.number(Key::TcpPort));
    const int timeout = store.number(Key::Timeout);
    // One connection, made within the stored time-out (never a minute more
    // while the Modbus lock is held), is the one the request uses.
    const int fd = platform::connectTcp(address, port, std::clamp(timeout, 0, 60000));
    if (fd < 0)
        return false;
    if (!ctx) {
        ::close(fd);
        return true;
    }
    modbus_set_socket(ctx, fd);
    // The user's time-out bounds TCP replies as it bounds serial ones.
    applyTimeout(timeout);
    return true;
}

bool ModbusEngine::reconnect()
{
    if (connectionType == 1)
        return true;
    if (!isConnected)
        return false;
    disconnect();
    return reconnectSerial();
}

bool ModbusEngine::serialLineReady()
{
    if (connectionType != 0 || modbus_get_socket(ctx) >= 0)
        return true;
    if (reconnectSerial())
        return true;
    isConnected = false;
    return false;
}

bool ModbusEngine::reconnectSerial()
{
    const UserStore store;
    const QString portText = store.text(Key::PortName, QString());
    const int baudIndex = store.number(Key::BaudRate);
    const int mode = store.number(Key::Mode);
    const int timeout = store.number(Key::Timeout);
    QString device;
    if (!findPort(portText, &device))
        return false;
    releaseContext();
    const int rate = baudRateAt(baudIndex);
    ctx = newRtuContext(device, rate, static_cast<qint16>(mode));
    // A failed open keeps the new context, unopened; the next connect or
    // disconnect releases it.
    if (!openRtu(ctx, rate))
        return false;
    isConnected = true;
    applyTimeout(timeout);
    return true;
}

ModbusEngine::Transfer ModbusEngine::transferOnLink(int slave, const std::function<int()> &transfer)
{
    Transfer t;
    if (connectionType == 1 && !checkTcpLink()) {
        t.linkError = error(Reply::SocketConn);
        return t;
    }
    if (!serialLineReady()) {
        t.linkError = error(Reply::Timeout);
        return t;
    }
    modbus_set_slave(ctx, slave);
    t.rc = transfer();
    // Kept before closing or reconnecting can overwrite it.
    t.failure = errno;
    if (t.rc < 0) {
        // A TCP connection left in doubt (a late reply could be read as the
        // next request's answer) is closed; the next attempt makes a new one.
        // A serial device that went away (an adapter unplugged) leaves its
        // descriptor failing with EIO for good, even once it is back under
        // the same name: closed here, the line is opened again before the
        // next request.
        if (connectionType == 1 || t.failure == EIO)
            modbus_close(ctx);
    }
    return t;
}

QByteArray ModbusEngine::failedAttemptReply(const Transfer &t, int attempt, const std::function<QByteArray()> &retry,
                                            const QByteArray &mismatch)
{
    constexpr int lastRetryingAttempt = 2;
    if (!t.linkError.isEmpty())
        return t.linkError;
    if (t.rc < 0 && modbuslib::isNoReply(t.failure))
        return error(Reply::Timeout);
    if (attempt <= lastRetryingAttempt && reconnect())
        return retry();
    if (t.rc < 0)
        return replies::protocolError(modbus_strerror(t.failure));
    return mismatch;
}
