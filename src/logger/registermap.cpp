#include "logger/registermap.h"

#include "core/jsontext.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace logger {

namespace {

using jsontext::scriptText;
using modbus::Table;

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

const TableInfo &infoOf(Table table)
{
    for (const TableInfo &t : tables)
        if (t.table == table)
            return t;
    return tables[3];
}

// The map fields are checked the way the page's script checks them, so the
// conversions of a value to text and to a number follow the script's rules.

bool isScriptSpace(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x09 || u == 0x0b || u == 0x0c || u == 0x20 || u == 0xa0 || u == 0xfeff || u == 0x0a || u == 0x0d
           || u == 0x2028 || u == 0x2029 || c.category() == QChar::Separator_Space;
}

QString scriptTrim(const QString &s)
{
    qsizetype start = 0;
    qsizetype end = s.size();
    while (start < end && isScriptSpace(s.at(start)))
        ++start;
    while (end > start && isScriptSpace(s.at(end - 1)))
        --end;
    return s.mid(start, end - start);
}

double radixNumber(const QString &digits, int radix)
{
    if (digits.isEmpty())
        return std::numeric_limits<double>::quiet_NaN();
    double v = 0;
    for (QChar c : digits) {
        const int d = c.isDigit() ? c.unicode() - '0' : (c.toLower().unicode() >= 'a' && c.toLower().unicode() <= 'z')
                                                            ? c.toLower().unicode() - 'a' + 10
                                                            : 99;
        if (d >= radix)
            return std::numeric_limits<double>::quiet_NaN();
        v = v * radix + d;
    }
    return v;
}

// ToNumber of a text: blanks around ignored, empty is 0, 0x/0o/0b prefixes, Infinity.
double scriptNumberOfText(const QString &raw)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const QString t = scriptTrim(raw);
    if (t.isEmpty())
        return 0;
    if (t == u"Infinity" || t == u"+Infinity")
        return std::numeric_limits<double>::infinity();
    if (t == u"-Infinity")
        return -std::numeric_limits<double>::infinity();
    if (t.size() > 2 && t.at(0) == u'0') {
        const QChar p = t.at(1).toLower();
        if (p == u'x')
            return radixNumber(t.mid(2), 16);
        if (p == u'o')
            return radixNumber(t.mid(2), 8);
        if (p == u'b')
            return radixNumber(t.mid(2), 2);
    }
    // [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
    qsizetype i = 0;
    if (t.at(0) == u'+' || t.at(0) == u'-')
        ++i;
    qsizetype intDigits = 0, fracDigits = 0;
    while (i < t.size() && t.at(i).unicode() >= '0' && t.at(i).unicode() <= '9')
        ++i, ++intDigits;
    if (i < t.size() && t.at(i) == u'.') {
        ++i;
        while (i < t.size() && t.at(i).unicode() >= '0' && t.at(i).unicode() <= '9')
            ++i, ++fracDigits;
    }
    if (intDigits + fracDigits == 0)
        return nan;
    if (i < t.size() && (t.at(i) == u'e' || t.at(i) == u'E')) {
        ++i;
        if (i < t.size() && (t.at(i) == u'+' || t.at(i) == u'-'))
            ++i;
        qsizetype expDigits = 0;
        while (i < t.size() && t.at(i).unicode() >= '0' && t.at(i).unicode() <= '9')
            ++i, ++expDigits;
        if (expDigits == 0)
            return nan;
    }
    if (i != t.size())
        return nan;
    std::string text = t.toStdString();
    if (text[0] == '+')
        text.erase(0, 1);
    double v = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
        // Too large is an infinity, too small a zero, as in the script.
        const size_t e = text.find_first_of("eE");
        const size_t lead = text[0] == '-' ? 1 : 0;
        const bool tiny = e != std::string::npos ? text[e + 1] == '-' : text[lead] == '.' || text.compare(lead, 2, "0.") == 0;
        const double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        return text[0] == '-' ? -magnitude : magnitude;
    }
    return v;
}

double scriptNumber(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Double: return v.toDouble();
    case QJsonValue::Bool: return v.toBool() ? 1 : 0;
    case QJsonValue::Null: return 0;
    case QJsonValue::String: return scriptNumberOfText(v.toString());
    case QJsonValue::Array: return scriptNumberOfText(scriptText(v));
    case QJsonValue::Object:
    case QJsonValue::Undefined: break;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

bool isNullish(const QJsonValue &v)
{
    return v.isUndefined() || v.isNull();
}

struct Refusal
{
    QString message;
};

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
    const QString format =
        info->bits ? QStringLiteral("bit") : isNullish(formatValue) ? QStringLiteral("uint16") : scriptText(formatValue);
    const FormatSpec *spec = (formatValue.isString() || isNullish(formatValue) || info->bits) ? formatSpec(format) : nullptr;
    if (!info->bits && (!spec || spec->kind == ValueKind::Bit))
        throw Refusal{QStringLiteral("“%1” is not a register format.").arg(format)};
    row.format = format;
    const QJsonValue orderValue = f.value(QLatin1String("order"));
    const QString order = isNullish(orderValue) ? QStringLiteral("ABCD") : scriptText(orderValue);
    if (!(orderValue.isString() || isNullish(orderValue)) || !isByteOrder(order))
        throw Refusal{QStringLiteral("“%1” is not a byte order (ABCD, CDAB, BADC, DCBA).").arg(order)};
    row.order = order;
    const QJsonValue addr = f.value(QLatin1String("addr"));
    row.addr = whole(isNullish(addr) ? QJsonValue(0) : addr, 0, 65535, QStringLiteral("The address"));
    const QJsonValue unit = f.value(QLatin1String("unit"));
    row.unit = isNullish(unit) || (unit.isString() && unit.toString().isEmpty())
                   ? -1
                   : whole(unit, 0, 247, QStringLiteral("The unit address"));
    const QJsonValue length = f.value(QLatin1String("length"));
    const bool hasLength = spec->words < 0;
    row.length = hasLength ? whole(isNullish(length) ? QJsonValue(1) : length, 1, 60,
                                   QStringLiteral("The number of registers"))
                           : 1;
    const QJsonValue decimals = f.value(QLatin1String("decimals"));
    const bool isFloat = spec->kind == ValueKind::Float;
    row.decimals = isFloat && !isNullish(decimals) && !(decimals.isString() && decimals.toString().isEmpty())
                       ? whole(decimals, 0, 20, QStringLiteral("The decimals"))
                       : -1;
    row.name = nameOf(f.value(QLatin1String("name")));
    row.trend = f.value(QLatin1String("trend")) == QJsonValue(true);
    if (row.addr + row.width() > 65536)
        throw Refusal{QStringLiteral("The value at %1 would run past the last address, 65535.").arg(row.addr)};
    return row;
}

// legacy.js clampInt: text that is no number gives the fallback.
int clampInt(const QJsonValue &v, int min, int max, int fallback)
{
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
    const int regSize = scriptNumber(r.value(QLatin1String("regSize"))) == 32 ? 32 : 16;
    int valSize = scriptNumber(r.value(QLatin1String("valSize"))) == 32 ? 32 : 16;
    const int prec = clampInt(r.value(QLatin1String("prec")), 0, 20, 2);
    const QJsonValue t = r.value(QLatin1String("trend"));
    const bool trend = t == QJsonValue(true) || t == QJsonValue(QStringLiteral("true")) || t == QJsonValue(1)
                       || t == QJsonValue(QStringLiteral("1"));
    const bool isFloat = type.startsWith(QLatin1String("float"));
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
    const int step = regSize == 16 && valSize == 32 ? 2 : 1;
    std::vector<QJsonObject> out;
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

enum class SpanKind { Bits, Words, Reg32 };

struct Span
{
    SpanKind kind;
    int start;
    int size;
};

Span spanOf(const MapRow &row)
{
    if (row.isBits())
        return {SpanKind::Bits, row.addr, 1};
    if (row.spec().reg32)
        return {SpanKind::Reg32, row.addr, 1};
    return {SpanKind::Words, row.addr, row.width()};
}

int limitOf(SpanKind kind)
{
    return kind == SpanKind::Bits ? 2000 : kind == SpanKind::Reg32 ? 62 : 125;
}

int maxGapOf(SpanKind kind)
{
    return kind == SpanKind::Bits ? 16 : kind == SpanKind::Reg32 ? 2 : 4;
}

} // namespace

const FormatSpec &MapRow::spec() const
{
    const FormatSpec *s = formatSpec(format);
    return s ? *s : *formatSpec(u"uint16");
}

bool MapRow::isBits() const
{
    return infoOf(table).bits;
}

int MapRow::width() const
{
    if (isBits() || spec().reg32)
        return 1;
    return spec().words < 0 ? length : spec().words;
}

int MapRow::words() const
{
    if (isBits())
        return 1;
    return spec().words < 0 ? length : spec().words;
}

std::optional<RegisterMap> parseRegisterMap(const QByteArray &json, QString *error)
{
    QByteArray text = json.trimmed();
    if (text.startsWith("\xEF\xBB\xBF"))
        text = text.mid(3).trimmed();
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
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
        if (fields.size() > static_cast<size_t>(maxMapRows)) {
            *error = QStringLiteral("The register map has more than %1 rows; a logging session takes at most %1.")
                         .arg(maxMapRows);
            return std::nullopt;
        }
    }
    RegisterMap map;
    map.notation = !v1 && doc.object().value(QLatin1String("notation")) == QJsonValue(QStringLiteral("protocol"))
                       ? QStringLiteral("protocol")
                       : QStringLiteral("table");
    for (size_t i = 0; i < fields.size(); ++i) {
        try {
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
    return QJsonDocument(QJsonObject{{QStringLiteral("orvoRegisterMap"), 2},
                                     {QStringLiteral("notation"), map.notation},
                                     {QStringLiteral("rows"), rows}})
        .toJson(QJsonDocument::Compact);
}

QString addressText(modbus::Table table, int addr, const QString &notation)
{
    if (notation != u"table")
        return QString::number(addr);
    const int n = addr + 1;
    return QLatin1Char(infoOf(table).digit) + QStringLiteral("%1").arg(n, n <= 9999 ? 4 : 5, 10, QLatin1Char('0'));
}

QString rowLabel(const MapRow &row, int index, const QString &notation)
{
    const QString name = row.name.isEmpty() ? QStringLiteral("row %1").arg(index + 1) : row.name;
    const QString unit = row.unit < 0 ? QString() : QStringLiteral(", unit %1").arg(row.unit);
    return QStringLiteral("%1 (%2%3)").arg(name, addressText(row.table, row.addr, notation), unit);
}

std::vector<ReadGroup> planReads(const RegisterMap &map, const std::vector<int> &rows, const std::set<int> &alone)
{
    struct Item
    {
        int row;
        Span span;
    };
    // Groups keep the order in which their first row appears, as the page's do.
    std::vector<std::tuple<Table, int, SpanKind>> keys;
    std::vector<std::vector<Item>> groups;
    for (int index : rows) {
        const MapRow &row = map.rows[static_cast<size_t>(index)];
        const Span span = spanOf(row);
        if (span.start + span.size > 65536)
            continue;
        const auto key = std::make_tuple(row.table, row.unit, span.kind);
        const auto at = std::find(keys.begin(), keys.end(), key);
        if (at == keys.end()) {
            keys.push_back(key);
            groups.push_back({{index, span}});
        } else {
            groups[static_cast<size_t>(at - keys.begin())].push_back({index, span});
        }
    }
    std::vector<ReadGroup> plan;
    for (auto &items : groups) {
        std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) { return a.span.start < b.span.start; });
        struct Current
        {
            int start, end;
            bool alone;
            std::vector<int> rows;
        };
        std::vector<Current> runs;
        for (const Item &item : items) {
            const int end = item.span.start + item.span.size;
            Current *current = runs.empty() ? nullptr : &runs.back();
            const bool isAlone = alone.count(item.row) > 0;
            const bool fits = current && !isAlone && !current->alone
                              && item.span.start - current->end <= maxGapOf(item.span.kind)
                              && std::max(end, current->end) - current->start <= limitOf(item.span.kind);
            if (fits) {
                current->end = std::max(current->end, end);
                current->rows.push_back(item.row);
            } else {
                runs.push_back({item.span.start, end, isAlone, {item.row}});
            }
        }
        for (const Current &run : runs) {
            const MapRow &first = map.rows[static_cast<size_t>(run.rows.front())];
            ReadGroup group;
            group.request.table = first.table;
            group.request.unit = first.unit;
            group.request.address = run.start;
            group.request.count = run.end - run.start;
            group.request.enron32 = spanOf(first).kind == SpanKind::Reg32;
            for (int index : run.rows)
                group.members.push_back({index, map.rows[static_cast<size_t>(index)].addr - run.start});
            plan.push_back(std::move(group));
        }
    }
    return plan;
}

} // namespace logger
