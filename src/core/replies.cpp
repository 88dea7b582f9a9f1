#include "core/replies.h"

#include <array>

namespace replies {

namespace {

struct Row {
    Reply reply;
    const char *code;
    const char *json;
};

constexpr std::array<Row, 25> table{{
    {Reply::NotConnected, "ERR_NOT_CONNECTED", R"({"error":"Not connected"})"},
    {Reply::InputParams, "ERR_INPUT_PARAMS", R"({"error":"Input parameters error!"})"},
    {Reply::TooManyRegs, "ERR_TOO_MANY_REGS", R"({"error":"Too many registers"})"},
    {Reply::Timeout, "ERR_TIMEOUT", R"({"error":"I/O error: did not receive any data from slave."})"},
    {Reply::SocketConn, "ERR_SOCKET_CONN", R"({"error":"Unable to connect with TCP socket."})"},
    {Reply::RegNumbNoMatch, "ERR_REG_NUMB_NO_MATCH", R"({"error":"Number of registers returned does not match!"})"},
    {Reply::InvalidCom, "ERR_INVALID_COM", R"({"error":"Invalid port!"})"},
    {Reply::InvalidRegistersSize, nullptr, R"({"error":"Invalid registers size!"})"},
    {Reply::InvalidValueSize, nullptr, R"({"error":"Invalid value size!"})"},
    {Reply::InvalidFloatPrecision, nullptr, R"({"error":"Invalid float precision!"})"},
    {Reply::InvalidOneValueSize, nullptr, R"({"error":"Invalid one value size!"})"},
    {Reply::RegistersValuesError, nullptr, R"({"error":"Registers values error!"})"},
    {Reply::SerialPortNotFound, nullptr, R"({"error":"Selected serial port not found."})"},
    {Reply::BaudRateError, nullptr, R"({"error":"Baud rate error!"})"},
    {Reply::SerialConnectFailed, nullptr, R"({"error":"Could not connect to serial port!"})"},
    {Reply::TcpConnectFailed, nullptr, R"({"error":"Could not connect to Modbus TCP!"})"},
    {Reply::UnknownError, nullptr, R"({"error":"Unknown error!"})"},
    {Reply::ConnectedSerial, nullptr, R"({"ok":"Connected with serial port."})"},
    {Reply::ConnectedTcp, nullptr, R"({"ok":"Connected with Modbus TCP."})"},
    {Reply::Disconnected, nullptr, R"({"ok":"Disconnected"})"},
    {Reply::ValuesSent, nullptr, R"({"ok":"Values successfully sent."})"},
    {Reply::ScanStarted, nullptr, R"({"ok":"Scan started."})"},
    {Reply::ScanStopped, nullptr, R"({"ok":"Scan stopped."})"},
    {Reply::ScanRunning, nullptr, R"({"error":"A scan is already running."})"},
    {Reply::ParameterError, nullptr, R"({"error":"Parameter error!"})"},
}};

// The rows stand in the order of the enumeration, so a reply is its own index.
constexpr bool inOrder()
{
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (static_cast<std::size_t>(table[i].reply) != i)
            return false;
    }
    return true;
}
static_assert(inOrder() && table.size() == static_cast<std::size_t>(Reply::ParameterError) + 1);

const Row &rowOf(Reply reply)
{
    return table[static_cast<std::size_t>(reply)];
}

} // namespace

QByteArray text(Reply reply)
{
    return QByteArray(rowOf(reply).json);
}

const char *engineCode(Reply reply)
{
    return rowOf(reply).code;
}

QByteArray protocolError(const char *what)
{
    return QByteArray(R"({"error":"Protocol error! )") + what + QByteArray(R"("})");
}

} // namespace replies
