/*
 * Serves the coil and discrete-input tables, single-register writes and raw reads for callers that
 * decode values themselves. Each request is checked and addresses its slave, either unitID or the
 * stored one. It goes through transferOnLink and counts as done only when the library returns the
 * full count. Any other result goes to failedAttemptReply, which may call the same method again
 * with attempt + 1. readRaw answers a RawReply instead of JSON, carrying values, an error reply or
 * a Modbus exception code.
 */
#include "modbus/modbusengine.h"

#include "modbus/enginesupport.h"
#include "modbus/framing.h"
#include "modbus/modbuslib.h"
#include "platform/platform.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <vector>

// Coils, discrete inputs, single registers and raw reads: the tables beside
// the written register functions.

using enginesupport::requestNumber;
using namespace framing;
using replies::Reply;

namespace {

// A JSON array of coil states, 0/1 or false/true; nothing for anything else.
std::optional<std::vector<std::uint8_t>> coilStates(const QByteArray &text)
{
    // Any element that is not a bool or exactly 0 or 1 (2, 0.5, "1") refuses the whole array. An
    // empty array gives an empty vector, which writeCoilRun refuses.
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    if (!doc.isArray())
        return std::nullopt;
    std::vector<std::uint8_t> states;
    for (const QJsonValue &value : doc.array()) {
        if (value.isBool())
            states.push_back(value.toBool() ? 1 : 0);
        else if (value.isDouble() && (value.toDouble() == 0 || value.toDouble() == 1))
            states.push_back(value.toDouble() == 1 ? 1 : 0);
        else
            return std::nullopt;
    }
    return states;
}

QByteArray bitArray(const std::vector<std::uint8_t> &bits)
{
    // Bits as 0/1 numbers: states {1,0,1} give [1,0,1].
    QByteArray reply = "[";
    for (size_t i = 0; i < bits.size(); ++i)
        reply += (i > 0 ? "," : "") + QByteArray(bits[i] ? "1" : "0");
    return reply + ']';
}

} // namespace

QByteArray ModbusEngine::readCoils(const ParameterMap &params)
{
    return readBitTable(params, modbus::Table::Coils, 0);
}

QByteArray ModbusEngine::readDiscreteInputs(const ParameterMap &params)
{
    return readBitTable(params, modbus::Table::DiscreteInputs, 0);
}

QByteArray ModbusEngine::readBitTable(const ParameterMap &params, modbus::Table table, int attempt)
{
    // The pause comes first; the count limit is answered before the unit and the address-space
    // checks.
    platform::sleepMs(pauseMs);
    if (!ctx)
        return error(Reply::NotConnected);
    const int count = requestNumber(params, "valuesCnt");
    if (!params.contains("regAddr") || !params.contains("valuesCnt") || count <= 0)
        return error(Reply::InputParams);
    if (count > maxReadBits)
        return error(Reply::TooManyRegs);
    // Both bit tables always accept unitID and refuse a run past the end of the address space.
    const std::optional<int> slave = requestUnit(params, true);
    const int address = requestNumber(params, "regAddr");
    if (!slave || !fitsAddressSpace(address, count))
        return error(Reply::InputParams);

    // One byte per bit, filled by the library and turned into the reply only after a full read.
    std::vector<std::uint8_t> bits(static_cast<size_t>(count), 0);
    const bool coils = table == modbus::Table::Coils;
    const Transfer t = transferOnLink(*slave, [&] {
        return inFrames(count, maxReadBits, [&](int offset, int n) {
            return coils ? modbus_read_bits(ctx, address + offset, n, bits.data() + offset)
                         : modbus_read_input_bits(ctx, address + offset, n, bits.data() + offset);
        });
    });
    if (t.linkError.isEmpty() && t.rc == count)
        return bitArray(bits);
    return failedAttemptReply(
        t, attempt, [&] { return readBitTable(params, table, attempt + 1); }, error(Reply::RegNumbNoMatch));
}

QByteArray ModbusEngine::writeCoils(const ParameterMap &params)
{
    return writeCoilRun(params, 0);
}

QByteArray ModbusEngine::beginWrite(const ParameterMap &params, const char *valuesKey, int &slave)
{
    // A missing context is answered before the pause. slave is set only when the returned reply is
    // empty.
    if (!ctx)
        return error(Reply::NotConnected);
    platform::sleepMs(pauseMs);
    const std::optional<int> unit = requestUnit(params, true);
    if (!params.contains("regAddr") || !params.contains(valuesKey) || !unit)
        return error(Reply::InputParams);
    slave = *unit;
    return QByteArray();
}

QByteArray ModbusEngine::writeCoilRun(const ParameterMap &params, int attempt)
{
    int slave = 0;
    if (QByteArray refusal = beginWrite(params, "regVals", slave); !refusal.isEmpty())
        return refusal;
    // Encoded twice by the pages, like the register values.
    const std::optional<std::vector<std::uint8_t>> states =
        coilStates(QByteArray::fromPercentEncoding(params.value("regVals")));
    // An unparseable, non-0/1 or empty array gives RegistersValuesError.
    if (!states || states->empty())
        return error(Reply::RegistersValuesError);
    const int count = static_cast<int>(states->size());
    // The count is capped by the read-bit limit, while the frames below use maxWriteBits.
    if (count > maxReadBits)
        return error(Reply::TooManyRegs);
    const int address = requestNumber(params, "regAddr");
    if (!fitsAddressSpace(address, count))
        return error(Reply::InputParams);

    // modbus_write_bit returns 1 on success, which matches count 1 in the check below.
    const Transfer t = transferOnLink(slave, [&] {
        // One coil goes as function 05, which every device takes; more as 15.
        if (count == 1)
            return modbus_write_bit(ctx, address, states->front());
        return inFrames(count, maxWriteBits, [&](int offset, int n) {
            return modbus_write_bits(ctx, address + offset, n, states->data() + offset);
        });
    });
    if (t.linkError.isEmpty() && t.rc == count)
        return error(Reply::ValuesSent);
    return failedAttemptReply(
        t, attempt, [&] { return writeCoilRun(params, attempt + 1); }, error(Reply::RegNumbNoMatch));
}

QByteArray ModbusEngine::writeSingleRegister(const ParameterMap &params)
{
    return writeOneRegister(params, 0);
}

QByteArray ModbusEngine::writeOneRegister(const ParameterMap &params, int attempt)
{
    int slave = 0;
    if (QByteArray refusal = beginWrite(params, "regVal", slave); !refusal.isEmpty())
        return refusal;
    const int address = requestNumber(params, "regAddr");
    if (!fitsAddressSpace(address, 1))
        return error(Reply::InputParams);
    // One 16-bit value, written signed or unsigned.
    bool ok = false;
    const int value = params.value("regVal").trimmed().toInt(&ok, 10);
    // -32768..65535 covers both the signed and the unsigned reading of one register. A negative
    // value goes as its two's complement: -1 is sent as 0xFFFF, while 40000 goes unchanged as
    // 0x9C40.
    if (!ok || value < -32768 || value > 65535)
        return error(Reply::RegistersValuesError);

    const Transfer t = transferOnLink(
        slave, [&] { return modbus_write_register(ctx, address, static_cast<std::uint16_t>(value & 0xFFFF)); });
    // The library answers 1 for the one register written.
    if (t.linkError.isEmpty() && t.rc == 1)
        return error(Reply::ValuesSent);
    return failedAttemptReply(
        t, attempt, [&] { return writeOneRegister(params, attempt + 1); }, error(Reply::RegNumbNoMatch));
}

modbus::RawReply ModbusEngine::readRaw(const modbus::RawRequest &request)
{
    return readRawAttempt(request, 0);
}

// Reads into the one buffer that the table and enron32 select; the other buffers are the caller's
// empty vectors. A table outside the four gives -1.
int ModbusEngine::readRawValues(const modbus::RawRequest &request, std::uint8_t *bits, std::uint16_t *words,
                                std::uint32_t *wide)
{
    using modbus::Table;
    const int at = request.address;
    const int n = request.count;
    switch (request.table) {
    case Table::Coils: return modbus_read_bits(ctx, at, n, bits);
    case Table::DiscreteInputs: return modbus_read_input_bits(ctx, at, n, bits);
    case Table::InputRegisters:
        return request.enron32 ? modbus_read_input_registers_32(ctx, at, n, wide)
                               : modbus_read_input_registers(ctx, at, n, words);
    case Table::HoldingRegisters:
        return request.enron32 ? modbus_read_registers_32(ctx, at, n, wide) : modbus_read_registers(ctx, at, n, words);
    }
    return -1;
}

modbus::RawReply ModbusEngine::readRawAttempt(const modbus::RawRequest &request, int attempt)
{
    using modbus::Table;
    modbus::RawReply reply;
    // As in the bit reads, the pause comes before the context check.
    platform::sleepMs(pauseMs);
    const bool bits = request.table == Table::Coils || request.table == Table::DiscreteInputs;
    // Bit tables ignore enron32. Wide 32-bit reads land directly in reply.values; bytes and words
    // are copied in after a full read.
    const bool wide = request.enron32 && !bits;
    const int frameMax = bits ? maxReadBits : wide ? maxRead32 : maxRead16;
    if (!ctx) {
        reply.error = error(Reply::NotConnected);
        return reply;
    }
    // A unit above 247 is refused; a negative unit means the stored slave, chosen below.
    if (request.count < 1 || request.unit > 247 || !fitsAddressSpace(request.address, request.count)) {
        reply.error = error(Reply::InputParams);
        return reply;
    }
    // Raw reads are never split: a count above one frame's limit is refused.
    if (request.count > frameMax) {
        reply.error = error(Reply::TooManyRegs);
        return reply;
    }
    std::vector<std::uint8_t> bytes(bits ? static_cast<size_t>(request.count) : 0);
    std::vector<std::uint16_t> words(!bits && !wide ? static_cast<size_t>(request.count) : 0);
    reply.values.assign(static_cast<size_t>(request.count), 0);
    // requestUnit with an empty map and false returns the stored slave, so the dereference holds.
    const int slave = request.unit >= 0 ? request.unit : *requestUnit(ParameterMap(), false);
    const Transfer t = transferOnLink(slave, [&] {
        // A time-out of the request's own, set once the link is open (opening
        // it sets the stored one), for this request only.
        uint32_t seconds = 0;
        uint32_t micros = 0;
        // The link's time-out is saved after the link is open and restored after the read. errno
        // is put back so that transferOnLink keeps the read's error, not the setter's. A timeoutMs
        // of 0 or less leaves the link's time-out in place.
        modbus_get_response_timeout(ctx, &seconds, &micros);
        applyTimeout(request.timeoutMs);
        const int rc = readRawValues(request, bytes.data(), words.data(), reply.values.data());
        const int failure = errno;
        modbus_set_response_timeout(ctx, seconds, micros);
        errno = failure;
        return rc;
    });
    if (t.linkError.isEmpty() && t.rc == request.count) {
        if (bits)
            std::copy(bytes.begin(), bytes.end(), reply.values.begin());
        else if (!wide)
            std::copy(words.begin(), words.end(), reply.values.begin());
        reply.ok = true;
        return reply;
    }
    // A failed attempt carries no values, only an error or an exception code.
    reply.values.clear();
    std::optional<modbus::RawReply> retried;
    // singleAttempt passes attempt 3, past the last retrying attempt 2, so that request never
    // retries. Link errors and no-reply failures are still answered as usual.
    reply.error = failedAttemptReply(
        t, request.singleAttempt ? 3 : attempt,
        [&] {
            // The retry's whole RawReply is kept here; the empty text the lambda returns is
            // discarded.
            retried = readRawAttempt(request, attempt + 1);
            return QByteArray();
        },
        error(Reply::RegNumbNoMatch));
    if (retried)
        return *retried;
    // An exception reply means a device is there: its code tells the caller.
    if (t.rc < 0 && t.failure > MODBUS_ENOBASE && t.failure <= MODBUS_ENOBASE + 11 && t.linkError.isEmpty())
        reply.exception = t.failure - MODBUS_ENOBASE;
    // A failure of MODBUS_ENOBASE + 2, for example, gives exception 2. Codes outside 1..11, and
    // link errors, leave it unset.
    return reply;
}
