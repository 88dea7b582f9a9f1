#pragma once
// Every fixed reply Orvo answers an AJAX call with, in one table: the pages
// and the modules from the update server know these texts byte for byte.

#include <QByteArray>

namespace replies {

enum class Reply {
    // The Modbus engine's own table, named by codes ERR_...
    NotConnected,
    InputParams,
    TooManyRegs,
    Timeout,
    SocketConn,
    RegNumbNoMatch,
    InvalidCom,
    // Further answers of the Modbus functions.
    InvalidRegistersSize,
    InvalidValueSize,
    InvalidFloatPrecision,
    InvalidOneValueSize,
    RegistersValuesError,
    SerialPortNotFound,
    BaudRateError,
    SerialConnectFailed,
    TcpConnectFailed,
    UnknownError,
    ConnectedSerial,
    ConnectedTcp,
    Disconnected,
    ValuesSent,
    ScanStarted,
    ScanStopped,
    ScanRunning,
    // Shared by the other functions.
    ParameterError,
};

// The whole JSON reply, e.g. {"error":"Not connected"}.
QByteArray text(Reply reply);

// The code of a row of the Modbus engine's table ("ERR_NOT_CONNECTED"), or
// nullptr for the other rows.
const char *engineCode(Reply reply);

// {"error":"Protocol error! <what>"}: a device or link failure in words.
QByteArray protocolError(const char *what);

} // namespace replies
