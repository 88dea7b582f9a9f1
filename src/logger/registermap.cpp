/*
 * Reads a register map sent as JSON, either a plain array of first-version rows or an object with
 * a version and rows, into a RegisterMap, and writes one back as version 2. First-version rows are
 * first converted to version 2 field objects, one per value. Every row then goes through the same
 * field check, which throws a Refusal that parseRegisterMap turns into a numbered row message. The
 * tables array ties each Modbus table to its JSON id, the leading digit of its table-notation
 * address and whether it holds bits. MapRow's methods and the address labels look these up.
 */
#include "logger/registermap.h"

#include "core/jsontext.h"
#include "logger/scriptvalue.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>

namespace logger {

namespace {

using jsontext::scriptText;
using modbus::Table;

// id is the name used in JSON, digit leads a table-notation address, and bits marks the tables
// read as single bits.
struct TableInfo
{
    Table table;
    const char *id;
    char digit;
    bool bits;
};

constexpr TableInfo tables[] = {
    {Table::Coils, "coils", '0', true},
    {Table::DiscreteInputs, "discrete", '1', true},
    {Table::InputRegisters, "input", '3', false},
    {Table::HoldingRegisters, "holding", '4', false},
};

// A table not in the list is treated as the holding registers.
const TableInfo &infoOf(Table table)
{
    for (const TableInfo &t : tables)
        if (t.table == table)
            return t;
    return tables[3];
}

// Thrown by the checks below with a message about one row. parseRegisterMap catches it and puts
// the row number in front.
struct Refusal
{
    QString message;
};

// Accepts only a finite whole number in [min, max]. Null and the empty string are refused, and so
// is 12.5. A number written as text is judged by what scriptNumber makes of it. The refusal quotes
// the value as scriptText shows it.
int whole(const QJsonValue &v, int min, int max, const QString &what)
{
    const double n = scriptNumber(v);
    const bool ok = !v.isNull() && !(v.isString() && v.toString().isEmpty()) && std::isfinite(n) && std::trunc(n) == n
                    && n >= min && n <= max;
    if (!ok)
        throw Refusal{QStringLiteral("%1 must be a whole number from %2 to %3, not “%4”.")
                          .arg(what)
                          .arg(min)
                          .arg(max)
                          .arg(scriptText(v))};
    return static_cast<int>(n);
}

QString nameOf(const QJsonValue &v)
{
    // An absent name becomes empty, and any other name is cut to 40 characters.
    return (isNullish(v) ? QString() : scriptText(v)).left(40);
}

// model.js checkFields: a version 2 row, checked field by field.
MapRow checkFields(const QJsonObject &f)
{
    MapRow row;
    const QJsonValue tableValue = f.value(QLatin1String("table"));
    const QString table = isNullish(tableValue) ? QStringLiteral("holding") : scriptText(tableValue);
    // Only a text names a table (the page compares values strictly).
    const TableInfo *info = nullptr;
    for (const TableInfo &t : tables)
        if ((tableValue.isString() || isNullish(tableValue)) && table == QLatin1String(t.id))
            info = &t;
    if (!info)
        throw Refusal{QStringLiteral("“%1” is not a table (coils, discrete, input, holding).").arg(table)};
    row.table = info->table;
    const QJsonValue formatValue = f.value(QLatin1String("format"));
    // Bit tables always use the format bit, whatever the row says, and register tables default to
    // uint16. A format that is not text gets no spec and is refused, as is a bit format on a
    // register table.
    const QString format =
        info->bits ? QStringLiteral("bit") : isNullish(formatValue) ? QStringLiteral("uint16") : scriptText(formatValue);
    const FormatSpec *spec = (formatValue.isString() || isNullish(formatValue) || info->bits) ? formatSpec(format) : nullptr;
    if (!info->bits && (!spec || spec->kind == ValueKind::Bit))
        throw Refusal{QStringLiteral("“%1” is not a register format.").arg(format)};
    row.format = format;
    const QJsonValue orderValue = f.value(QLatin1String("order"));
    const QString order = isNullish(orderValue) ? QStringLiteral("ABCD") : scriptText(orderValue);
    // The order must be text, or absent, which gives ABCD, and must be one of the four byte
    // orders.
    if (!(orderValue.isString() || isNullish(orderValue)) || !isByteOrder(order))
        throw Refusal{QStringLiteral("“%1” is not a byte order (ABCD, CDAB, BADC, DCBA).").arg(order)};
    row.order = order;
    const QJsonValue addr = f.value(QLatin1String("addr"));
    row.addr = whole(isNullish(addr) ? QJsonValue(0) : addr, 0, 65535, QStringLiteral("The address"));
    const QJsonValue unit = f.value(QLatin1String("unit"));
    // An absent or empty unit is kept as -1, which rowJson writes back as an empty string.
    row.unit = isNullish(unit) || (unit.isString() && unit.toString().isEmpty())
                   ? -1
                   : whole(unit, 0, 247, QStringLiteral("The unit address"));
    const QJsonValue length = f.value(QLatin1String("length"));
    // Only formats with no fixed word count (words < 0) read length, from 1 to 60 registers with a
    // default of 1. All other formats store 1.
    const bool hasLength = spec->words < 0;
    row.length = hasLength ? whole(isNullish(length) ? QJsonValue(1) : length, 1, 60,
                                   QStringLiteral("The number of registers"))
                           : 1;
    const QJsonValue decimals = f.value(QLatin1String("decimals"));
    const bool isFloat = spec->kind == ValueKind::Float;
    // Decimals apply only to float formats. Elsewhere, or when decimals is absent or empty, -1 is
    // stored.
    row.decimals = isFloat && !isNullish(decimals) && !(decimals.isString() && decimals.toString().isEmpty())
                       ? whole(decimals, 0, 20, QStringLiteral("The decimals"))
                       : -1;
    row.name = nameOf(f.value(QLatin1String("name")));
    // Only JSON true turns trend on; the text "true" and the number 1 do not.
    row.trend = f.value(QLatin1String("trend")) == QJsonValue(true);
    // width() is the number of addresses the row covers. A row of width 2 at 65535 reaches 65537
    // and is refused, while width 1 at 65535 gives exactly 65536 and passes.
    if (row.addr + row.width() > 65536)
        throw Refusal{QStringLiteral("The value at %1 would run past the last address, 65535.").arg(row.addr)};
    return row;
}

// legacy.js clampInt: text that is no number gives the fallback.
int clampInt(const QJsonValue &v, int min, int max, int fallback)
{
    // The value goes through its text form, so a number and its text give the same result. The
    // number is truncated and then clamped: a count of "250" gives 200, and a count of "-3.7"
    // gives 1.
    const double n = scriptNumberOfText(scriptText(v));
    if (!std::isfinite(n))
        return fallback;
    return static_cast<int>(std::min<double>(max, std::max<double>(min, std::trunc(n))));
}

// legacy.js rowsFromV1: a first-version row (a run of values read through the
// engine's typed formats) becomes one row per value over the same registers.
std::vector<QJsonObject> rowsFromV1(const QJsonObject &r)
{
    static const QStringList types{QStringLiteral("int"), QStringLiteral("uint"), QStringLiteral("long"),
                                   QStringLiteral("float1234"), QStringLiteral("float4321")};
    const QString name = nameOf(r.value(QLatin1String("name")));
    const int addr = clampInt(r.value(QLatin1String("addr")), 0, 65535, 0);
    const int count = clampInt(r.value(QLatin1String("count")), 1, 200, 1);
    const QJsonValue typeValue = r.value(QLatin1String("type"));
    const QString type = typeValue.isString() && types.contains(typeValue.toString()) ? typeValue.toString()
                                                                                      : QStringLiteral("int");
    // regSize and valSize count as 32 only when they are exactly 32; anything else counts as 16.
    const int regSize = scriptNumber(r.value(QLatin1String("regSize"))) == 32 ? 32 : 16;
    int valSize = scriptNumber(r.value(QLatin1String("valSize"))) == 32 ? 32 : 16;
    const int prec = clampInt(r.value(QLatin1String("prec")), 0, 20, 2);
    const QJsonValue t = r.value(QLatin1String("trend"));
    // Unlike version 2 rows, trend here also accepts the text "true", the number 1 and the text
    // "1".
    const bool trend = t == QJsonValue(true) || t == QJsonValue(QStringLiteral("true")) || t == QJsonValue(1)
                       || t == QJsonValue(QStringLiteral("1"));
    const bool isFloat = type.startsWith(QLatin1String("float"));
    // 32-bit registers, float types and long always carry 32-bit values.
    if (regSize == 32 || isFloat || type == u"long")
        valSize = 32;

    QString format, order = QStringLiteral("ABCD");
    QJsonValue decimals = QString();
    if (regSize == 32) {
        if (type == u"int")
            format = QStringLiteral("int32r");
        else if (type == u"float4321")
            format = QStringLiteral("float32r"), decimals = prec;
        else if (type == u"float1234")
            format = QStringLiteral("float32r"), order = QStringLiteral("CDAB");
        else
            format = QStringLiteral("uint32r");
    } else if (type == u"long") {
        format = QStringLiteral("uint32");
    } else if (type == u"float4321") {
        format = QStringLiteral("float32");
    } else if (type == u"float1234") {
        format = QStringLiteral("float32"), order = QStringLiteral("CDAB"), decimals = prec;
    } else if (type == u"int") {
        format = valSize == 32 ? QStringLiteral("int32") : QStringLiteral("int16");
        order = valSize == 32 ? QStringLiteral("CDAB") : QStringLiteral("ABCD");
    } else {
        format = valSize == 32 ? QStringLiteral("uint32") : QStringLiteral("uint16");
        order = valSize == 32 ? QStringLiteral("CDAB") : QStringLiteral("ABCD");
    }
    // On 16-bit registers, a 32-bit value spans two addresses, so the next value starts two
    // addresses on. With addr 100, count 3, type long and regSize 16, the rows sit at 100, 102 and
    // 104 as uint32.
    const int step = regSize == 16 && valSize == 32 ? 2 : 1;
    std::vector<QJsonObject> out;
    // Values that would start past 65535 are dropped, and only the first eight rows keep trend on.
    // Numbered names such as "Pump [2]" appear only when count is above 1 and the name is not
    // empty.
    for (int k = 0; k < count && addr + k * step <= 65535; ++k) {
        out.push_back(QJsonObject{
            {QStringLiteral("name"), count > 1 && !name.isEmpty() ? QStringLiteral("%1 [%2]").arg(name).arg(k + 1) : name},
            {QStringLiteral("table"), QStringLiteral("holding")},
            {QStringLiteral("addr"), addr + k * step},
            {QStringLiteral("unit"), QString()},
            {QStringLiteral("format"), format},
            {QStringLiteral("order"), order},
            {QStringLiteral("length"), 1},
            {QStringLiteral("decimals"), decimals},
            {QStringLiteral("trend"), trend && k < 8},
        });
    }
    return out;
}

} // namespace

const FormatSpec &MapRow::spec() const
{
    const FormatSpec *s = formatSpec(format);
    // An unknown format reads as uint16.
    return s ? *s : *formatSpec(u"uint16");
}

bool MapRow::isBits() const
{
    return infoOf(table).bits;
}

// The number of addresses the row takes: 1 for bit tables and for formats marked reg32. Otherwise
// it is the format's fixed word count, or length for formats that have none.
int MapRow::width() const
{
    if (isBits() || spec().reg32)
        return 1;
    return spec().words < 0 ? length : spec().words;
}

// Unlike width(), this still reports the spec's word count for a reg32 format.
int MapRow::words() const
{
    if (isBits())
        return 1;
    return spec().words < 0 ? length : spec().words;
}

// Trims the text and drops three leading marker bytes, then parses it. It tells the version apart
// (a top-level array is version 1; an object gives orvoRegisterMap, which is 1 when absent),
// expands or collects the rows, then checks each. Any problem returns nullopt with *error set, so
// a map is never returned in part.
std::optional<RegisterMap> parseRegisterMap(const QByteArray &json, QString *error)
{
    QByteArray text = json.trimmed();
    if (text.startsWith("\xEF\xBB\xBF"))
        text = text.mid(3).trimmed();
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
    // An empty document also fails to parse and gets its own message. The offset is made to count
    // from 1.
    if (parseError.error != QJsonParseError::NoError) {
        *error = text.isEmpty() ? QStringLiteral("No register map was sent.")
                                : QStringLiteral("The register map is not valid JSON (%1 at character %2).")
                                      .arg(parseError.errorString())
                                      .arg(parseError.offset + 1);
        return std::nullopt;
    }
    const bool v1 = doc.isArray();
    const QJsonArray list = v1 ? doc.array() : doc.object().value(QLatin1String("rows")).toArray();
    if (!v1 && !doc.object().value(QLatin1String("rows")).isArray()) {
        *error = QStringLiteral("The register map holds no register rows.");
        return std::nullopt;
    }
    const QJsonValue versionValue = v1 ? QJsonValue(1) : doc.object().value(QLatin1String("orvoRegisterMap"));
    const double version = isNullish(versionValue) ? 1 : scriptNumber(versionValue);
    // Any version up to 2 is read, but only exactly 1 takes the first-version path below.
    if (version > 2) {
        *error = QStringLiteral("The register map is of version %1, made by a newer Orvo; this Orvo reads versions 1 and 2.")
                     .arg(QString::fromLatin1(jsontext::numberText(version)));
        return std::nullopt;
    }
    std::vector<QJsonObject> fields;
    for (const QJsonValue &entry : list) {
        if (version == 1) {
            const std::vector<QJsonObject> rows = rowsFromV1(entry.toObject());
            fields.insert(fields.end(), rows.begin(), rows.end());
        } else if (!entry.isObject()) {
            *error = QStringLiteral("row %1: the row is not a set of fields.").arg(fields.size() + 1);
            return std::nullopt;
        } else {
            fields.push_back(entry.toObject());
        }
        // Checked after each entry, so a first-version row that expands to many values trips the
        // limit before more entries are read.
        if (fields.size() > static_cast<size_t>(maxMapRows)) {
            *error = QStringLiteral("The register map has more than %1 rows; a logging session takes at most %1.")
                         .arg(maxMapRows);
            return std::nullopt;
        }
    }
    RegisterMap map;
    // Only a version 2 object whose notation is exactly "protocol" uses protocol addresses.
    // Everything else, including every array, uses table notation.
    map.notation = !v1 && doc.object().value(QLatin1String("notation")) == QJsonValue(QStringLiteral("protocol"))
                       ? QStringLiteral("protocol")
                       : QStringLiteral("table");
    for (size_t i = 0; i < fields.size(); ++i) {
        try {
            // Converted first-version rows are checked like any other row. A refusal names its row
            // by position among the expanded rows, counted from 1.
            map.rows.push_back(checkFields(fields[i]));
        } catch (const Refusal &refusal) {
            *error = QStringLiteral("row %1: %2").arg(i + 1).arg(refusal.message);
            return std::nullopt;
        }
    }
    if (map.rows.empty()) {
        *error = QStringLiteral("The register map holds no register rows.");
        return std::nullopt;
    }
    return map;
}

QString tableId(modbus::Table table)
{
    return QLatin1String(infoOf(table).id);
}

QJsonObject rowJson(const MapRow &row)
{
    // The inverse of checkFields: -1 for unit or decimals becomes an empty string, which
    // checkFields reads back as absent.
    return QJsonObject{
        {QStringLiteral("name"), row.name},
        {QStringLiteral("table"), tableId(row.table)},
        {QStringLiteral("addr"), row.addr},
        {QStringLiteral("unit"), row.unit < 0 ? QJsonValue(QString()) : QJsonValue(row.unit)},
        {QStringLiteral("format"), row.format},
        {QStringLiteral("order"), row.order},
        {QStringLiteral("length"), row.length},
        {QStringLiteral("decimals"), row.decimals < 0 ? QJsonValue(QString()) : QJsonValue(row.decimals)},
        {QStringLiteral("trend"), row.trend},
    };
}

QByteArray registerMapJson(const RegisterMap &map)
{
    QJsonArray rows;
    for (const MapRow &row : map.rows)
        rows.append(rowJson(row));
    // Always written as version 2, in compact form.
    return QJsonDocument(QJsonObject{{QStringLiteral("orvoRegisterMap"), 2},
                                     {QStringLiteral("notation"), map.notation},
                                     {QStringLiteral("rows"), rows}})
        .toJson(QJsonDocument::Compact);
}

// Protocol notation is the plain address, counted from 0. Table notation puts the table's digit
// before the address counted from 1, padded to four digits, or to five above 9999. Holding address
// 0 gives 40001, and address 9999 gives 410000.
QString addressText(modbus::Table table, int addr, const QString &notation)
{
    if (notation != u"table")
        return QString::number(addr);
    const int n = addr + 1;
    return QLatin1Char(infoOf(table).digit) + QStringLiteral("%1").arg(n, n <= 9999 ? 4 : 5, 10, QLatin1Char('0'));
}

QString rowLabel(const MapRow &row, int index, const QString &notation)
{
    // An unnamed row is called by its position, counted from 1, and a row with no unit leaves that
    // part out. Index 0 with no name, holding address 99, unit 3 and table notation gives "row 1
    // (40100, unit 3)".
    const QString name = row.name.isEmpty() ? QStringLiteral("row %1").arg(index + 1) : row.name;
    const QString unit = row.unit < 0 ? QString() : QStringLiteral(", unit %1").arg(row.unit);
    return QStringLiteral("%1 (%2%3)").arg(name, addressText(row.table, row.addr, notation), unit);
}

} // namespace logger
