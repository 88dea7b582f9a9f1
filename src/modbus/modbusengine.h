#pragma once

#include "core/replies.h"
#include "http/parametermap.h"
#include "modbus/rawread.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>

#include <array>
#include <functional>
#include <optional>

struct _modbus;
typedef struct _modbus modbus_t;

namespace registercodec {
struct Format;
}

// The Modbus master: one device at a time, over a serial line (RTU) or TCP.
// Every operation answers a JSON reply. The request handler calls them one at
// a time under its Modbus mutex; the engine itself locks nothing.
//
// Connection settings live in the per-user store (UserStore). Over TCP the
// engine keeps one connection to the device open between requests, for as
// long as the device keeps it; a request that finds it closed opens it again.
class ModbusEngine : public QObject
{
    Q_OBJECT
public:
    explicit ModbusEngine(QObject *parent = nullptr);
    ~ModbusEngine() override;

    // The written functions; their replies are a contract with the pages.
    QByteArray getPortSettings();
    QByteArray connect(const ParameterMap &params);
    QByteArray disconnect();
    QByteArray readRegisters(const ParameterMap &params, int attempt);
    QByteArray writeRegisters(const ParameterMap &params, int attempt);
    QByteArray identifySlave(int attempt);

    // Beside them, every table of the data model. Each takes an optional
    // "unitID" (0..247) that stands for the stored slave address for that
    // request only.
    QByteArray readHoldingRegisters(const ParameterMap &params);  // 03, as readRegisters
    QByteArray readInputRegisters(const ParameterMap &params);    // 04, as readRegisters
    QByteArray writeHoldingRegisters(const ParameterMap &params); // 16, as writeRegisters
    QByteArray writeSingleRegister(const ParameterMap &params);   // 06: "regAddr", "regVal"
    QByteArray readCoils(const ParameterMap &params);             // 01: "regAddr", "valuesCnt"
    QByteArray readDiscreteInputs(const ParameterMap &params);    // 02: "regAddr", "valuesCnt"
    QByteArray writeCoils(const ParameterMap &params);            // 05/15: "regAddr", "regVals"

    // Raw values of one table, with the pause, retries and error replies of
    // the functions above. For callers that decode values themselves.
    modbus::RawReply readRaw(const modbus::RawRequest &request);

    struct BaudRate {
        int rate;
        const char *text;
    };
    struct Mode {
        const char *text;
        char parity;
        int stopBits;
    };
    static const std::array<BaudRate, 11> baudRateTable;
    static const std::array<Mode, 4> modeTable;

    // The bit rate of a baud-rate index; -1 for an index outside 0..10.
    static int baudRateAt(int index);
    // One character as JSON text (quote, solidus, backslash and the control escapes).
    static QByteArray escapeJsonChar(char c);

    // Connection state, for tests and the status report.
    bool connected() const { return isConnected; }
    qint16 currentConnectionType() const { return connectionType; }
    bool hasContext() const { return ctx != nullptr; }

private:
    // The connection tests drive the helpers and look at the live context.
    friend class TestModbusEngineConn;

    QByteArray connectSerial(const ParameterMap &params);
    QByteArray connectTcp(const ParameterMap &params);
    // A new RTU context for `device` (not yet opened); nullptr when the
    // library refuses the settings.
    static modbus_t *newRtuContext(const QString &device, int rate, int mode);
    // Opens an RTU context at exactly `rate`, also where libmodbus has no
    // constant for it.
    static bool openRtu(modbus_t *rtu, int rate);

    bool checkTcpLink();
    bool reconnect();
    bool reconnectSerial();
    // Over a serial link: true when the line is open, else after opening it
    // again from the stored settings.
    bool serialLineReady();
    // Closes and frees ctx, if held.
    void releaseContext();
    // Sets the reply time-out to `timeoutMs` milliseconds (0 or less keeps it).
    void applyTimeout(int timeoutMs);

    // The result of one device transfer inside the link bracket.
    struct Transfer {
        QByteArray linkError; // the link could not be used: the reply, nothing was sent
        int rc = -1;          // what the transfer returned
        int failure = 0;      // errno right after it
    };
    // The link bracket: opens the link (the kept TCP connection or the serial
    // line), addresses `slave`, runs `transfer`, keeps its error number, and
    // closes a link the transfer left in doubt.
    Transfer transferOnLink(int slave, const std::function<int()> &transfer);
    // The reply to an attempt whose transfer failed: the time-out at once;
    // otherwise `retry` after a reconnect while attempts remain; then the
    // protocol error, or `mismatch` for a result of the wrong size.
    QByteArray failedAttemptReply(const Transfer &t, int attempt, const std::function<QByteArray()> &retry,
                                  const QByteArray &mismatch);

    // What a register run of a request asks for, once its checks passed.
    struct RegisterRun;
    // The checks shared by register reads and writes, in the order they are
    // answered; an empty reply when the run is acceptable.
    QByteArray checkRegisterRun(const ParameterMap &params, bool writing, RegisterRun &run) const;
    QByteArray readRegisterTable(const ParameterMap &params, int attempt, modbus::Table table, bool unitFromRequest);
    QByteArray writeRegisterRun(const ParameterMap &params, int attempt, bool unitFromRequest);
    QByteArray readBitTable(const ParameterMap &params, modbus::Table table, int attempt);
    // The start every write beside the written ones shares: a link, the
    // pause, "regAddr" and `valuesKey` given, the unit; empty when it may go on.
    QByteArray beginWrite(const ParameterMap &params, const char *valuesKey, int &slave);
    QByteArray writeCoilRun(const ParameterMap &params, int attempt);
    QByteArray writeOneRegister(const ParameterMap &params, int attempt);
    modbus::RawReply readRawAttempt(const modbus::RawRequest &request, int attempt);
    int readRawValues(const modbus::RawRequest &request, std::uint8_t *bits, std::uint16_t *words, std::uint32_t *wide);
    // The slave a request addresses: "unitID" when given and allowed, else the
    // stored one; nothing when "unitID" is not 0..247.
    static std::optional<int> requestUnit(const ParameterMap &params, bool unitFromRequest);

    QByteArray error(replies::Reply reply) const { return replies::text(reply); }

    modbus_t *ctx = nullptr;
    bool isConnected = false;
    qint16 connectionType = 0;
    QMap<QByteArray, QByteArray> errors;
};
