#pragma once
// The registers page's map of values (www/modules/registers/model.js,
// legacy.js, grouping.js), read and checked the same way in Orvo: a logging
// session reads exactly what the page would read and labels it the same way.

#include "logger/valuedecoder.h"
#include "modbus/rawread.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <set>
#include <vector>

namespace logger {

struct MapRow
{
    QString name;
    modbus::Table table = modbus::Table::HoldingRegisters;
    int addr = 0;
    int unit = -1; // 0..247; -1 for the address stored with the connection
    QString format = QStringLiteral("uint16");
    QString order = QStringLiteral("ABCD");
    int length = 1;    // registers of hex, bin and text
    int decimals = -1; // floats only; -1 for the shortest exact form
    bool trend = false;

    const FormatSpec &spec() const;
    bool isBits() const;
    // Addresses the row covers: 1 for a bit or a 32-bit register, else its words.
    int width() const;
    // 16-bit words the value is decoded from (two for a 32-bit register).
    int words() const;
};

struct RegisterMap
{
    QString notation = QStringLiteral("table"); // "table" (40001) or "protocol" (0)
    std::vector<MapRow> rows;
};

// Largest map a session takes.
constexpr int maxMapRows = 1000;

// Reads a map of version 1 or 2 (the JSON the registers page saves). Returns no
// map, and a sentence naming the row and field in `error`, when it cannot be
// used; nothing out of range is clamped in a version 2 map. A version 1 map is
// converted as the page converts it: one row per value, fields clamped.
std::optional<RegisterMap> parseRegisterMap(const QByteArray &json, QString *error);

// The map as version 2 JSON (what a session keeps).
QByteArray registerMapJson(const RegisterMap &map);
// One row's map fields as version 2 JSON.
QJsonObject rowJson(const MapRow &row);

QString tableId(modbus::Table table);
// The address as the page shows it: "40001" / "400001" in table notation, "0" in protocol notation.
QString addressText(modbus::Table table, int addr, const QString &notation);
// "Voltage L1 (30001)", "row 3 (40010, unit 7)": the name (or the row's place) with its address.
QString rowLabel(const MapRow &row, int index, const QString &notation);

// One request of a poll cycle: rows of one table, unit and register width read together.
struct ReadGroup
{
    modbus::RawRequest request;
    struct Member
    {
        int row;    // index into the map's rows
        int offset; // first register (or bit) of the row within the request
    };
    std::vector<Member> members;
};

// Plans the reads of the rows named in `rows` (indexes into map.rows) as the
// registers page does: consecutive rows of the same table, unit and register
// width in one request, up to 125 registers, 2000 bits or 62 32-bit registers,
// never bridging more than 4 unused registers (16 bits, 2 32-bit registers).
// Rows in `alone` get a request of their own.
std::vector<ReadGroup> planReads(const RegisterMap &map, const std::vector<int> &rows, const std::set<int> &alone = {});

} // namespace logger
