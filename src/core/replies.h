#pragma once
// Every fixed reply Orvo answers an AJAX call with, in one table: the pages
// and the modules from the update server know these texts byte for byte.

#include <QByteArray>
#include <QString>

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
    // The module list and the updates.
    NoModules,
    ServerUnreachable,
    DiskWriteFailed,
    ReplyError,
    UpdateNotStarted,
    UpdateStarted,
    UpdateInProgress,
    UpdateCompleted,
    // The data logger.
    Closing,
    SessionNameMissing,
    SessionNameControl,
    SessionNameTooLong,
    SessionNumberMissing,
    NoSessionRunning,
    SampleTimesInvalid,
    SampleRangeReversed,
    SamplePointsInvalid,
};

// The whole JSON reply, e.g. {"error":"Not connected"}.
QByteArray text(Reply reply);

// The sentence of an {"error":"..."} or {"ok":"..."} reply, for a reply that
// adds members of its own and for a refusal in plain text.
QByteArray sentence(Reply reply);

// The code of a row of the Modbus engine's table ("ERR_NOT_CONNECTED"), or
// nullptr for the other rows.
const char *engineCode(Reply reply);

// {"error":"Protocol error! <what>"}: a device or link failure in words.
QByteArray protocolError(const char *what);

// {"error":"Reply error!","errorNo":<n>}: a file list that did not arrive, with
// the network layer's error number.
QByteArray replyErrorNumber(int errorNo);

// {"error":"Staging folder tmp is not Orvo's: move it away.","path":"<path>"}:
// something Orvo did not make has the staging folder's name; the path says where.
QByteArray foreignStagingFolder(const QString &path);

} // namespace replies
