#pragma once
// One read of raw values from the device, for callers inside Orvo (the data
// logger, the slave scan) that decode values themselves.

#include <QByteArray>

#include <cstdint>
#include <vector>

namespace modbus {

// The four tables of the Modbus data model.
enum class Table { Coils, DiscreteInputs, InputRegisters, HoldingRegisters };

struct RawRequest {
    Table table = Table::HoldingRegisters;
    int unit = -1;        // slave address 0..247; -1 for the stored "slaveID"
    int address = 0;      // first protocol address, 0..65535
    int count = 1;        // registers, 32-bit registers or bits
    bool enron32 = false; // 32-bit (Enron/Daniel) registers
    int timeoutMs = 0;    // reply time-out for this request; 0 for the stored one
    bool singleAttempt = false; // no retries (a scan asks each unit once)
};

struct RawReply {
    bool ok = false;
    bool busy = false;                 // the device was busy with another request
    std::vector<std::uint32_t> values; // one per register, 32-bit register or bit
    QByteArray error;                  // the engine's error reply ({"error":"..."}) when not ok
    int exception = 0;                 // the device's exception code, when it answered with one
};

} // namespace modbus
