/*
 * Holds every fixed reply in one compile-time table. Each row gives the JSON text and, for the
 * engine's rows, a code. A reply's enum value is its row index, and a static_assert enforces this,
 * so a lookup is a single array access. sentence cuts the inner text out of a row's JSON. The
 * remaining helpers build replies that add members around fixed text.
 */
#include "core/replies.h"

#include "core/jsontext.h"

#include <array>

namespace replies {

namespace {

// code is nullptr for every row outside the Modbus engine's table.
struct Row {
    Reply reply;
    const char *code;
    const char *json;
};

// The count 42 must equal the number of enumerators. Adding a reply means adding a row here in the
// same position and raising this count.
constexpr std::array<Row, 42> table{{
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
    {Reply::NoModules, nullptr, R"({"modules":{}})"},
    {Reply::ServerUnreachable, nullptr, R"({"error":"Unable to connect with server!"})"},
    {Reply::DiskWriteFailed, nullptr, R"({"error":"Unable to write to disk!"})"},
    {Reply::ReplyError, nullptr, R"({"error":"Reply error!"})"},
    {Reply::UpdateNotStarted, nullptr, R"({})"},
    {Reply::UpdateStarted, nullptr, R"({"ok":"Update started"})"},
    {Reply::UpdateInProgress, nullptr, R"({"ok":"In progress"})"},
    {Reply::UpdateCompleted, nullptr, R"({"ok":"Completed correctly."})"},
    {Reply::Closing, nullptr, R"({"error":"Orvo is closing."})"},
    {Reply::SessionNameMissing, nullptr, R"({"error":"Give the session a name."})"},
    {Reply::SessionNameControl, nullptr,
     R"({"error":"The session name may not hold control characters (line breaks, tabs and the like)."})"},
    {Reply::SessionNameTooLong, nullptr, R"({"error":"The session name is longer than 100 characters."})"},
    {Reply::SessionNumberMissing, nullptr, R"({"error":"Name the session by its number (session=3)."})"},
    {Reply::NoSessionRunning, nullptr, R"({"error":"No logging session is running."})"},
    {Reply::SampleTimesInvalid, nullptr, R"({"error":"“from” and “to” are times in milliseconds since 1970 (UTC)."})"},
    {Reply::SampleRangeReversed, nullptr, R"({"error":"The range ends before it begins."})"},
    {Reply::SamplePointsInvalid, nullptr, R"({"error":"“points” must be a whole number from 3 to 10000."})"},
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
// A row out of order, or an enumerator with no row, fails the build instead of returning the wrong
// text at run time.
static_assert(inOrder() && table.size() == static_cast<std::size_t>(Reply::SamplePointsInvalid) + 1);

const Row &rowOf(Reply reply)
{
    // No run-time bounds check is needed, because every Reply value is proven to have a row.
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

QByteArray sentence(Reply reply)
{
    // Between the member's opening quote and the closing `"}`.
    const QByteArray json = text(reply);
    // This only works for rows whose JSON is one string member. {"modules":{}} and {} do not have
    // that form and would trip the assertion.
    const qsizetype start = json.indexOf(R"(":")");
    Q_ASSERT(start > 0 && json.endsWith(R"("})"));
    // For {"error":"Not connected"} (25 bytes), start is 7. The sentence begins at 10 and runs
    // 25-7-5=13 bytes, giving "Not connected".
    return json.mid(start + 3, json.size() - start - 5);
}

QByteArray protocolError(const char *what)
{
    // what is inserted unescaped, so it must hold no quote, backslash or control character.
    return QByteArray(R"({"error":"Protocol error! )") + what + QByteArray(R"("})");
}

QByteArray replyErrorNumber(int errorNo)
{
    // For errorNo 5 this gives {"error":"Reply error!","errorNo":5}.
    return R"({"error":")" + sentence(Reply::ReplyError) + R"(","errorNo":)" + QByteArray::number(errorNo) + '}';
}

QByteArray foreignStagingFolder(const QString &path)
{
    // The path goes through jsontext::escaped, so backslashes and quotes in a file path still
    // leave valid JSON.
    return QByteArray(R"({"error":"Staging folder tmp is not Orvo's: move it away.","path":")") + jsontext::escaped(path)
           + R"("})";
}

} // namespace replies
