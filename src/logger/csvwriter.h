#pragma once
// A session's samples as a CSV file for a spreadsheet: one line per poll
// cycle, a time column in ISO 8601, then for every row of the map its value
// and a status column (empty when the value was read, else why not). Lines are
// produced as the samples come, so an export never holds a session in memory.

#include <QByteArray>
#include <QStringList>

#include <vector>

namespace logger {

// "2025-03-01T13:02:03.123Z", or local time with its offset: "2025-03-01T14:02:03.123+01:00".
QByteArray isoTime(qint64 utcMs, bool utc);

// Quotes a field when it holds a separator, a quote or a line break.
void appendCsvField(QByteArray &out, const QByteArray &field);

class CsvWriter
{
public:
    // `labels` are the rows' column titles (e.g. "Voltage L1 (30001)").
    CsvWriter(const QStringList &labels, bool utc);

    // The header line (with a byte order mark, so that spreadsheets read UTF-8).
    void writeHeader(QByteArray &out) const;
    // One sample, in the order they were taken; the rows of one cycle come in
    // ascending row order, so a row not above the previous one starts a new line.
    void add(QByteArray &out, qint64 t, int row, const QByteArray &text, const QByteArray &error, bool isError);
    // Ends the last line.
    void finish(QByteArray &out);

private:
    void flushLine(QByteArray &out);

    struct Cell
    {
        QByteArray text;
        QByteArray status;
        bool present = false;
    };
    QStringList labels;
    bool utc;
    std::vector<Cell> cells;
    qint64 lineTime = 0;
    int lastRow = -1;
    bool open = false;
    // Local offsets are looked up once per quarter of an hour (zones change on such boundaries).
    mutable qint64 offsetBlock = -1;
    mutable int offsetSeconds = 0;
    QByteArray timeText(qint64 t) const;
};

} // namespace logger
