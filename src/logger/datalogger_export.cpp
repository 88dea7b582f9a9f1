// A session as a CSV file, streamed from the database as the download goes.
#include "logger/datalogger.h"

#include "http/httpresponse.h"
#include "logger/csvwriter.h"
#include "logger/datalogger_support.h"
#include "logger/registermap.h"

#include <cstring>

namespace logger {

using namespace loggersupport;

namespace {

// Labels follow the map's row order, so CSV column pairs line up with the row numbers the store
// reports.
QStringList labelsOf(const RegisterMap &map)
{
    QStringList labels;
    for (size_t i = 0; i < map.rows.size(); ++i)
        labels << rowLabel(map.rows[i], static_cast<int>(i), map.notation);
    return labels;
}

void refuseExport(HttpResponse &response, int status, const QString &text)
{
    // Only 404 and 400 are used here; any other status would still be sent as "Bad Request".
    response.setStatus(status, status == 404 ? "Not Found" : "Bad Request");
    response.setHeader("Content-Type", "text/plain; charset=utf-8");
    response.setHeader("Content-Security-Policy", "default-src 'none'; sandbox");
    response.write(text.toUtf8() + '\n', true);
}

// A file name that any system takes: letters, digits, '-' and '_' of the session's name.
QByteArray fileNameOf(qint64 id, const QString &name)
{
    // Every run of other characters, non-ASCII letters included, becomes one '-'. For id 7 and
    // "Hall A/B" the file name is "orvo-log-7-Hall-A-B.csv". A name with no usable characters
    // gives "orvo-log-7.csv".
    QByteArray plain;
    for (QChar c : name) {
        const char16_t u = c.unicode();
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '_')
            plain += static_cast<char>(u);
        else if (!plain.endsWith('-'))
            plain += '-';
    }
    while (plain.endsWith('-'))
        plain.chop(1);
    while (plain.startsWith('-'))
        plain.remove(0, 1);
    return "orvo-log-" + QByteArray::number(id) + (plain.isEmpty() ? QByteArray() : "-" + plain.left(60)) + ".csv";
}

// Shared by every call of the stream callback: `buffer` holds CSV text not yet sent, and
// `position` is its first unsent byte.
struct ExportState
{
    ExportCursor cursor;
    CsvWriter writer;
    QByteArray buffer;
    qsizetype position = 0;
    bool finished = false;
};

} // namespace

void DataLogger::exportLogCsv(const ParameterMap &params, HttpResponse &response)
{
    QString error;
    const std::optional<qint64> id = sessionParameter(params, &error);
    if (!id)
        return refuseExport(response, 400, error);
    const QByteArray zone = params.value("time", "local");
    if (zone != "local" && zone != "utc")
        return refuseExport(response, 400, QStringLiteral("“time” is “local” or “utc”."));
    std::optional<SessionRecord> record = store->session(*id);
    if (!record)
        return refuseExport(response, 404, LogStore::noSuchSession(*id));
    // Samples still pending are written first, and the record is read again because its last
    // sample id has changed.
    if (record->state == u"running") {
        // Everything logged until now goes into the file.
        store->flush();
        record = store->session(*id);
        if (!record)
            return refuseExport(response, 404, LogStore::noSuchSession(*id));
    }
    std::optional<RegisterMap> map = parseRegisterMap(record->map, &error);
    if (!map)
        return refuseExport(response, 404, unreadableMap(*id, error));

    auto state = std::make_shared<ExportState>(ExportState{{}, CsvWriter(labelsOf(*map), zone == "utc"), {}, 0, false});
    state->cursor.session = *id;
    // Starting just below the first id includes the first sample. A session with no samples is
    // done at once, so the file holds only the header.
    state->cursor.afterId = record->firstId > 0 ? record->firstId - 1 : 0;
    state->cursor.lastId = record->lastId;
    state->cursor.done = record->firstId <= 0;
    state->writer.writeHeader(state->buffer);

    response.setStatus(200, "OK");
    response.setHeader("Content-Type", "text/csv; charset=utf-8");
    const QByteArray fileName = fileNameOf(*id, record->name);
    response.setHeader("Content-Disposition", "attachment; filename=\"" + fileName + "\"");
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Content-Security-Policy", "default-src 'none'; sandbox");
    // Only a weak reference is kept: the download may outlive the store, and then it is cut off
    // with -1.
    std::weak_ptr<LogStore> weakStore = store;
    response.writeStream([state, weakStore](char *out, qint64 max) -> qint64 {
        // Loops until there are bytes to send, because one batch may only fill cells of a line
        // that is still open and produce no text.
        while (state->position >= state->buffer.size()) {
            if (state->finished)
                return 0;
            state->buffer.clear();
            state->position = 0;
            if (!state->cursor.done) {
                const std::shared_ptr<LogStore> s = weakStore.lock();
                if (!s)
                    return -1;
                s->exportNext(state->cursor, 8192,
                              [&](qint64 t, int row, const QByteArray &text, const QByteArray &failure, bool isError) {
                                  state->writer.add(state->buffer, t, row, text, failure, isError);
                              });
                // A file that cannot be read to its end is cut off, so the download shows as failed.
                if (!state->cursor.error.isEmpty())
                    return -1;
            }
            // Closes the last line once the cursor is exhausted. After that an empty buffer
            // returns 0, ending the download.
            if (state->cursor.done) {
                state->writer.finish(state->buffer);
                state->finished = true;
            }
        }
        // At most `max` bytes per call; the rest waits in `buffer` for the next call.
        const qint64 n = std::min<qint64>(max, state->buffer.size() - state->position);
        std::memcpy(out, state->buffer.constData() + state->position, static_cast<size_t>(n));
        state->position += n;
        return n;
    });
}

} // namespace logger
