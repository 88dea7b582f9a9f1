/*
 * Turns a session's samples into CSV text, appended to a byte array the caller owns and sends on.
 * Call writeHeader once, then add for each sample in the order taken, then finish. add only
 * gathers the samples of one poll cycle into `cells`. flushLine writes them as one line when a row
 * not above the previous one arrives, or at finish. Times are built with plain calendar arithmetic
 * from UTC milliseconds plus an offset in seconds. In local mode that offset is looked up at most
 * once per quarter hour and cached.
 */
#include "logger/csvwriter.h"

#include <QDateTime>

#include <cstdio>

namespace logger {

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(qint64 z, int &y, unsigned &m, unsigned &d)
{
    // Works in years that start in March, so a leap day falls at the end of the year; months 11
    // and 12 of that year are mapped back to January and February of the next. Traced for z = 0:
    // era 4, doe 135080, yoe 369, doy 306, mp 10, which gives 1970-01-01.
    z += 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(static_cast<qint64>(yoe) + era * 400 + (m <= 2 ? 1 : 0));
}

qint64 floorDiv(qint64 a, qint64 b)
{
    // Rounds toward minus infinity rather than toward zero. For example, floorDiv(-1, 86400000) is
    // -1, not 0, so an instant just before 1970 lands on the previous day with a non-negative time
    // of day.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

QByteArray formatTime(qint64 ms, int offsetSeconds, bool utc)
{
    // The offset is added before splitting into days, so the date and hour are the local ones.
    // With offset 3600, 23:30 UTC becomes 00:30 of the next day.
    const qint64 local = ms + static_cast<qint64>(offsetSeconds) * 1000;
    const qint64 days = floorDiv(local, 86400000);
    const qint64 inDay = local - days * 86400000;
    int y;
    unsigned mo, d;
    civilFromDays(days, y, mo, d);
    const auto h = static_cast<unsigned>(inDay / 3600000);
    const auto mi = static_cast<unsigned>(inDay / 60000 % 60);
    const auto s = static_cast<unsigned>(inDay / 1000 % 60);
    const auto f = static_cast<unsigned>(inDay % 1000);
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u.%03u", y, mo, d, h, mi, s, f);
    if (utc) {
        // 'Z' is placed without a terminator; the length `n` alone bounds the returned bytes.
        buf[n++] = 'Z';
    } else {
        // Hours and minutes come from the magnitude, and the sign is written separately, so -16200
        // seconds prints as "-04:30".
        const int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
        n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "%c%02d:%02d", offsetSeconds < 0 ? '-' : '+',
                           off / 3600, off / 60 % 60);
    }
    return QByteArray(buf, n);
}

int localOffsetAt(qint64 ms)
{
    // The offset in seconds at that instant, so summer time is included when the system zone has
    // it.
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).offsetFromUtc();
}

} // namespace

QByteArray isoTime(qint64 utcMs, bool utc)
{
    return formatTime(utcMs, utc ? 0 : localOffsetAt(utcMs), utc);
}

// Only a field holding a comma, a quote or a line break is quoted, and each quote inside is
// doubled: a"b becomes "a""b".
void appendCsvField(QByteArray &out, const QByteArray &field)
{
    bool quote = false;
    for (char c : field) {
        if (c == ',' || c == '"' || c == '\n' || c == '\r') {
            quote = true;
            break;
        }
    }
    if (!quote) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

CsvWriter::CsvWriter(const QStringList &labels, bool utc)
    : labels(labels), utc(utc), cells(static_cast<size_t>(labels.size()))
{
}

void CsvWriter::writeHeader(QByteArray &out) const
{
    // Each label then gives two columns, its value and "<label> status".
    out += "\xEF\xBB\xBF";
    out += utc ? "Time (UTC)" : "Time (local)";
    for (const QString &label : labels) {
        out += ',';
        appendCsvField(out, label.toUtf8());
        out += ',';
        appendCsvField(out, (label + QStringLiteral(" status")).toUtf8());
    }
    out += "\r\n";
}

QByteArray CsvWriter::timeText(qint64 t) const
{
    if (utc)
        return formatTime(t, 0, true);
    // One lookup per 900000 ms block, taken at the block's start: t = 1000000 falls in block 1, so
    // its offset is the one at 900000. The method is const but fills the mutable cache.
    const qint64 block = floorDiv(t, 900000);
    if (block != offsetBlock) {
        offsetBlock = block;
        offsetSeconds = localOffsetAt(block * 900000);
    }
    return formatTime(t, offsetSeconds, false);
}

void CsvWriter::flushLine(QByteArray &out)
{
    if (!open)
        return;
    out += timeText(lineTime);
    for (Cell &cell : cells) {
        out += ',';
        // A row with no sample in this cycle gets an empty value and the status "not read".
        if (cell.present) {
            appendCsvField(out, cell.text);
            out += ',';
            appendCsvField(out, cell.status);
        } else {
            out += ",not read";
        }
        // Cells are reset as they are written, so the next line starts blank.
        cell = Cell();
    }
    out += "\r\n";
    open = false;
    lastRow = -1;
}

void CsvWriter::add(QByteArray &out, qint64 t, int row, const QByteArray &text, const QByteArray &error, bool isError)
{
    // Rows outside the labels given to the constructor are dropped without output.
    if (row < 0 || row >= static_cast<int>(cells.size()))
        return;
    // A row equal to or below the last one closes the line, so a repeated row starts a new line
    // too.
    if (open && row <= lastRow)
        flushLine(out);
    if (!open) {
        open = true;
        // The line's time is that of its first sample.
        lineTime = t;
    }
    Cell &cell = cells[static_cast<size_t>(row)];
    cell.present = true;
    if (isError) {
        cell.text.clear();
        // An error keeps no value; an empty error text still shows as "error", so the status
        // column is never blank for a failed read.
        cell.status = error.isEmpty() ? QByteArrayLiteral("error") : error;
    } else {
        cell.text = text;
        cell.status.clear();
    }
    lastRow = row;
}

void CsvWriter::finish(QByteArray &out)
{
    // Writes nothing when no sample was added since the last line.
    flushLine(out);
}

} // namespace logger
