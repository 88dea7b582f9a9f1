/*
 * Answers the register reads and writes and the slave identification, each as JSON text. A
 * register request is first checked into a RegisterRun, then sent through transferOnLink, which
 * addresses the slave and runs the library calls. It counts as done only when the transfer returns
 * exactly the register count. Any other result goes to failedAttemptReply, whose retry lambda
 * calls the same method again with attempt + 1. The written entry points pass the caller's attempt
 * and always use the stored slave. The per-table ones start at attempt 0 and also take unitID.
 */
#include "modbus/modbusengine.h"

#include "core/userstore.h"
#include "modbus/enginesupport.h"
#include "modbus/framing.h"
#include "modbus/modbuslib.h"
#include "modbus/registercodec.h"
#include "platform/platform.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <vector>

// Reading and writing registers, and identifying the slave.

using enginesupport::requestNumber;
using namespace framing;
using replies::Reply;

// Filled by checkRegisterRun; the format fields are overwritten only for the keys a request gives.
struct ModbusEngine::RegisterRun {
    registercodec::Format format;
    int valuesCnt = 0;
    int regAddr = 0;
    int count = 0;    // registers of the register width
    int frameMax = 0; // registers one frame may carry without cutting a value
};

namespace {

// A limit on values, not registers: at two registers per value, 200 values make 400 registers.
constexpr int maxValues = 200;

} // namespace

// Only the per-table functions pass true. The text is trimmed and read as decimal, so " 12 " gives
// 12, while "0x0C" or "248" gives no unit.
std::optional<int> ModbusEngine::requestUnit(const ParameterMap &params, bool unitFromRequest)
{
    if (!unitFromRequest || !params.contains("unitID"))
        return UserStore().number(UserStore::Key::SlaveId);
    bool ok = false;
    const int unit = params.value("unitID").trimmed().toInt(&ok, 10);
    if (!ok || unit < 0 || unit > 247)
        return std::nullopt;
    return unit;
}

// The first failing check is the reply, in this order: presence and a positive count, register
// size, value size, read precision, the 32-bit pairing, the type's encoding, the value limit, and
// the frame fit.
QByteArray ModbusEngine::checkRegisterRun(const ParameterMap &params, bool writing, RegisterRun &run) const
{
    run.valuesCnt = requestNumber(params, "valuesCnt");
    if (!params.contains("regAddr") || !params.contains("valuesCnt") || (writing && !params.contains("regVals"))
        || run.valuesCnt <= 0)
        return error(Reply::InputParams);
    registercodec::Format &format = run.format;
    if (params.contains("regSize")) {
        format.regSize = requestNumber(params, "regSize");
        if (format.regSize != 16 && format.regSize != 32)
            return error(Reply::InvalidRegistersSize);
    }
    if (params.contains("valSize")) {
        format.valSize = requestNumber(params, "valSize");
        if (format.valSize != 16 && format.valSize != 32)
            return error(Reply::InvalidValueSize);
    }
    if (!writing && params.contains("floatPrec")) {
        format.floatPrec = requestNumber(params, "floatPrec");
        // The unsigned cast folds negatives into the refusal: -1 becomes a value far above 20, so
        // only 0..20 pass.
        if (static_cast<unsigned>(format.floatPrec) > 20)
            return error(Reply::InvalidFloatPrecision);
    }
    // A 32-bit register holds one whole value, so it only goes with 32-bit values.
    if (format.regSize == 32 && format.valSize != 32)
        return error(Reply::InvalidOneValueSize);
    if (params.contains("regType"))
        format.regType = params.value("regType");
    // A type without a 32-bit encoding would leave half of the registers it covers unfilled.
    const std::optional<int> perValue = writing ? registercodec::writeRegistersPerValue(format)
                                                : registercodec::readRegistersPerValue(format);
    if (!perValue)
        return error(Reply::InvalidValueSize);
    if (run.valuesCnt > maxValues)
        return error(Reply::TooManyRegs);
    run.regAddr = requestNumber(params, "regAddr");
    // Counted in registers of the register width: 3 values at 2 registers each give count 6.
    run.count = run.valuesCnt * *perValue;
    const int protocolLimit = writing ? (format.regSize == 16 ? maxWrite16 : maxWrite32)
                                      : (format.regSize == 16 ? maxRead16 : maxRead32);
    run.frameMax = frameLimit(protocolLimit, *perValue);
    if (!splitRunFits(run.regAddr, run.count, run.frameMax))
        return error(Reply::InputParams);
    return QByteArray();
}

QByteArray ModbusEngine::readRegisters(const ParameterMap &params, int attempt)
{
    return readRegisterTable(params, attempt, modbus::Table::HoldingRegisters, false);
}

QByteArray ModbusEngine::readHoldingRegisters(const ParameterMap &params)
{
    return readRegisterTable(params, 0, modbus::Table::HoldingRegisters, true);
}

QByteArray ModbusEngine::readInputRegisters(const ParameterMap &params)
{
    return readRegisterTable(params, 0, modbus::Table::InputRegisters, true);
}

QByteArray ModbusEngine::readRegisterTable(const ParameterMap &params, int attempt, modbus::Table table,
                                           bool unitFromRequest)
{
    // The pause comes before the context check, so a read while disconnected still waits before
    // NotConnected.
    platform::sleepMs(pauseMs);
    if (!ctx)
        return error(Reply::NotConnected);
    RegisterRun run;
    if (QByteArray refusal = checkRegisterRun(params, false, run); !refusal.isEmpty())
        return refusal;
    const std::optional<int> slave = requestUnit(params, unitFromRequest);
    // The functions beside the written ones never let a run wrap round.
    if (!slave || (unitFromRequest && !fitsAddressSpace(run.regAddr, run.count)))
        return error(Reply::InputParams);

    const bool input = table == modbus::Table::InputRegisters;
    // 32-bit reads land straight in registers. 16-bit reads fill words, which is empty for 32-bit
    // runs, and are widened into registers only after a full read.
    std::vector<std::uint32_t> registers(static_cast<size_t>(run.count), 0);
    std::vector<std::uint16_t> words(run.format.regSize == 16 ? static_cast<size_t>(run.count) : 0, 0);
    const Transfer t = transferOnLink(*slave, [&] {
        return inFrames(run.count, run.frameMax, [&](int offset, int n) {
            const int at = run.regAddr + offset;
            if (run.format.regSize == 32)
                return input ? modbus_read_input_registers_32(ctx, at, n, registers.data() + offset)
                             : modbus_read_registers_32(ctx, at, n, registers.data() + offset);
            return input ? modbus_read_input_registers(ctx, at, n, words.data() + offset)
                         : modbus_read_registers(ctx, at, n, words.data() + offset);
        });
    });
    // A partial read counts as failure; the codec formats exactly valuesCnt values.
    if (t.linkError.isEmpty() && t.rc == run.count) {
        if (run.format.regSize == 16)
            std::copy(words.begin(), words.end(), registers.begin());
        return registercodec::formatValues(run.format, registers, run.valuesCnt);
    }
    return failedAttemptReply(
        t, attempt, [&] { return readRegisterTable(params, attempt + 1, table, unitFromRequest); },
        error(Reply::RegNumbNoMatch));
}

QByteArray ModbusEngine::writeRegisters(const ParameterMap &params, int attempt)
{
    return writeRegisterRun(params, attempt, false);
}

QByteArray ModbusEngine::writeHoldingRegisters(const ParameterMap &params)
{
    return writeRegisterRun(params, 0, true);
}

QByteArray ModbusEngine::writeRegisterRun(const ParameterMap &params, int attempt, bool unitFromRequest)
{
    // Unlike the reads, a write with no context is refused before the pause.
    if (!ctx)
        return error(Reply::NotConnected);
    platform::sleepMs(pauseMs);
    RegisterRun run;
    if (QByteArray refusal = checkRegisterRun(params, true, run); !refusal.isEmpty())
        return refusal;
    const std::optional<int> slave = requestUnit(params, unitFromRequest);
    if (!slave || (unitFromRequest && !fitsAddressSpace(run.regAddr, run.count)))
        return error(Reply::InputParams);

    // Pages percent-encode the array once more so that %, & and = survive the query string.
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromPercentEncoding(params.value("regVals")), &parseError);
    // A malformed document, a non-array and a length other than valuesCnt all give the same reply.
    if (parseError.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != run.valuesCnt)
        return error(Reply::RegistersValuesError);
    const std::vector<std::uint32_t> registers = registercodec::encodeValues(run.format, doc.array());
    // Each encoded register is cut to its low 16 bits, the form the 16-bit write sends.
    const std::vector<std::uint16_t> words(registers.begin(), registers.end());

    const Transfer t = transferOnLink(*slave, [&] {
        return inFrames(run.count, run.frameMax, [&](int offset, int n) {
            const int at = run.regAddr + offset;
            return run.format.regSize == 16 ? modbus_write_registers(ctx, at, n, words.data() + offset)
                                            : modbus_write_registers_32(ctx, at, n, registers.data() + offset);
        });
    });
    if (t.linkError.isEmpty() && t.rc == run.count)
        return error(Reply::ValuesSent);
    return failedAttemptReply(
        t, attempt, [&] { return writeRegisterRun(params, attempt + 1, unitFromRequest); },
        error(Reply::RegNumbNoMatch));
}

// Addresses the stored slave only, with no pause and no request parameters.
QByteArray ModbusEngine::identifySlave(int attempt)
{
    if (!ctx)
        return error(Reply::NotConnected);
    const int slave = UserStore().number(UserStore::Key::SlaveId);
    std::uint8_t report[255] = {};
    const Transfer t = transferOnLink(slave, [&] { return modbus_report_slave_id(ctx, sizeof report, report); });
    const int n = t.rc;
    // Only a result of 1..254 bytes counts as a report; anything else goes to failedAttemptReply.
    if (t.linkError.isEmpty() && n >= 1 && n <= 254) {
        UserStore().setValue(UserStore::Key::BraskId, QString::number(report[0]));
        QByteArray reply = "{\"id\":" + QByteArray::number(report[0]) + ",\"desc\":\"";
        // The description skips the first two bytes and keeps only 0x20..0x7D. Of the escapes
        // below, only quote, solidus and backslash can arise here. descArray lists every byte from
        // index 0.
        for (int i = 2; i < n; ++i)
            if (report[i] >= 0x20 && report[i] <= 0x7D)
                reply += escapeJsonChar(static_cast<char>(report[i]));
        reply += "\",\"descArray\":[";
        for (int i = 0; i < n; ++i)
            reply += (i > 0 ? "," : "") + QByteArray::number(report[i]);
        reply += "]}";
        return reply;
    }
    return failedAttemptReply(t, attempt, [&] { return identifySlave(attempt + 1); }, error(Reply::UnknownError));
}

// Quote, backslash and solidus get a backslash, and the five named controls get their short
// escapes. Every other byte is returned unchanged.
QByteArray ModbusEngine::escapeJsonChar(char c)
{
    switch (c) {
    case '\b':
        return QByteArrayLiteral("\\b");
    case '\t':
        return QByteArrayLiteral("\\t");
    case '\n':
        return QByteArrayLiteral("\\n");
    case '\f':
        return QByteArrayLiteral("\\f");
    case '\r':
        return QByteArrayLiteral("\\r");
    case '"':
        return QByteArrayLiteral("\\\"");
    case '/':
        return QByteArrayLiteral("\\/");
    case '\\':
        return QByteArrayLiteral("\\\\");
    default:
        return QByteArray(1, c);
    }
}
