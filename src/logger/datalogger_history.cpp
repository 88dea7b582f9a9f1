// The logged history for the pages: the list of sessions, and a session's
// samples brought down to a chart's points.
#include "logger/datalogger.h"

#include "core/jsontext.h"
#include "core/replies.h"
#include "logger/datalogger_support.h"
#include "logger/downsample.h"
#include "logger/registermap.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace logger {

using replies::Reply;
using namespace loggersupport;

namespace {

QString intervalText(int ms)
{
    // 2000 gives "2 s", and 1500 gives "1500 ms".
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
}

QJsonValue optionalTime(const std::optional<qint64> &t)
{
    return t ? QJsonValue(static_cast<double>(*t)) : QJsonValue(QJsonValue::Null);
}

void appendNumber(QByteArray &out, qint64 v)
{
    out += QByteArray::number(v);
}

// The running session, as the list of sessions tells it.
struct Running
{
    // 0 while no session is watched, so it matches no record that getLogSessions would treat as
    // the running one.
    qint64 id = 0;
    int intervalMs = 0;
    // -1 until a cycle has been timed, which leaves the cycle clause out of the status.
    qint64 cycleMs = -1;
    qint64 late = 0;
};

// With interval 1000, cycle 230 and 2 late cycles: "Logging every 1 s; the last poll cycle took
// 230 ms; 2 cycles took longer than the interval."
QString runningStatus(const Running &running)
{
    QString status = QStringLiteral("Logging every %1").arg(intervalText(running.intervalMs));
    if (running.cycleMs >= 0)
        status += QStringLiteral("; the last poll cycle took %1 ms").arg(running.cycleMs);
    if (running.late > 0)
        status += running.late == 1 ? QStringLiteral("; 1 cycle took longer than the interval")
                                    : QStringLiteral("; %1 cycles took longer than the interval").arg(running.late);
    status += QLatin1Char('.');
    return status;
}

QJsonObject sessionJson(const SessionRecord &r, const QString &state, const QString &status)
{
    QString ignored;
    // A map that cannot be parsed gives no rows and the notation "table", so one bad session does
    // not break the whole list.
    const std::optional<RegisterMap> map = parseRegisterMap(r.map, &ignored);
    QJsonArray rows;
    if (map) {
        for (size_t i = 0; i < map->rows.size(); ++i) {
            QJsonObject row = rowJson(map->rows[i]);
            row.insert(QStringLiteral("label"), rowLabel(map->rows[i], static_cast<int>(i), map->notation));
            rows.append(row);
        }
    }
    return QJsonObject{
        {QStringLiteral("id"), r.id},
        {QStringLiteral("name"), r.name},
        {QStringLiteral("state"), state},
        {QStringLiteral("status"), status},
        {QStringLiteral("intervalMs"), r.intervalMs},
        {QStringLiteral("started"), static_cast<double>(r.started)},
        {QStringLiteral("ended"), optionalTime(r.ended)},
        {QStringLiteral("lastSample"), optionalTime(r.lastSample)},
        {QStringLiteral("samples"), r.samples},
        {QStringLiteral("errors"), r.errors},
        {QStringLiteral("bytes"), r.bytes},
        {QStringLiteral("notation"), map ? map->notation : QStringLiteral("table")},
        {QStringLiteral("rows"), rows},
    };
}

QJsonObject databaseJson(const LogStore::Health &health, const StoreSettings &store)
{
    // A limit of zero or below is sent as null.
    const auto limit = [](qint64 bytes) { return bytes > 0 ? QJsonValue(static_cast<double>(bytes)) : QJsonValue(QJsonValue::Null); };
    return QJsonObject{
        {QStringLiteral("path"), health.path},
        {QStringLiteral("open"), health.open},
        {QStringLiteral("message"), health.message},
        {QStringLiteral("sizeBytes"), static_cast<double>(health.usedBytes)},
        {QStringLiteral("maxBytes"), limit(store.maxDatabaseBytes)},
        {QStringLiteral("maxSessionBytes"), limit(store.maxSessionBytes)},
        {QStringLiteral("minFreeBytes"), limit(store.minFreeBytes)},
    };
}

// The range, points and rows a chart asks for.
struct SampleRequest
{
    // Milliseconds since 1970, inclusive range.
    qint64 from = 0;
    qint64 to = 0;
    int points = 0;
    std::vector<int> rows;
};

// The rows named in "rows" (all of them when it is empty); none when one is not a row of the map.
std::optional<std::vector<int>> rowsParameter(const QByteArray &text, size_t mapRows)
{
    // "2, 0,2" gives {2, 0, 2}: spaces around parts are allowed and duplicates are kept. An empty
    // part, as in "1,,2", refuses the whole list.
    std::vector<int> rows;
    if (text.isEmpty()) {
        for (size_t i = 0; i < mapRows; ++i)
            rows.push_back(static_cast<int>(i));
        return rows;
    }
    for (const QByteArray &part : text.split(',')) {
        const std::optional<qint64> row = wholeNumber(part.trimmed());
        if (!row || *row < 0 || *row >= static_cast<qint64>(mapRows))
            return std::nullopt;
        rows.push_back(static_cast<int>(*row));
    }
    return rows;
}

// The request of getLogSamples, or none and the reply that refuses it in `refusal`.
std::optional<SampleRequest> sampleRequest(const ParameterMap &params, const SessionRecord &record, size_t mapRows,
                                           QByteArray *refusal)
{
    // An empty parameter counts as absent and takes the fallback.
    const auto timeParameter = [&](const char *key, qint64 fallback) -> std::optional<qint64> {
        if (!params.contains(key) || params.value(key).isEmpty())
            return fallback;
        return wholeNumber(params.value(key));
    };
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const std::optional<qint64> from = timeParameter("from", record.started);
    // Defaults end at the last sample, else at the session's end, else now.
    const std::optional<qint64> to = timeParameter("to", record.lastSample.value_or(record.ended.value_or(now)));
    if (!from || !to) {
        *refusal = replies::text(Reply::SampleTimesInvalid);
        return std::nullopt;
    }
    if (*to < *from) {
        *refusal = replies::text(Reply::SampleRangeReversed);
        return std::nullopt;
    }
    // 1000 points when none are asked for; 3 to 10000 are accepted.
    const std::optional<qint64> points = params.value("points").isEmpty() ? std::optional<qint64>(1000)
                                                                          : wholeNumber(params.value("points"));
    if (!points || *points < 3 || *points > 10000) {
        *refusal = replies::text(Reply::SamplePointsInvalid);
        return std::nullopt;
    }
    std::optional<std::vector<int>> rows = rowsParameter(params.value("rows"), mapRows);
    if (!rows) {
        *refusal = errorReply(
            QStringLiteral("“rows” lists row numbers from 0 to %1, separated by commas.").arg(mapRows - 1));
        return std::nullopt;
    }
    return SampleRequest{*from, *to, static_cast<int>(*points), std::move(*rows)};
}

// A JSON string, quotes included, written as Qt writes one.
QByteArray jsonString(const QString &text)
{
    // Wrapping the text in a one-element array and cutting off the brackets leaves the string
    // exactly as Qt escapes it, quotes included.
    return QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
}

// One row of the samples reply.
void appendSeries(QByteArray &out, int row, const QString &label, const Downsampler::Series &series,
                  const std::pair<qint64, QByteArray> &lastError)
{
    out += "{\"row\":";
    appendNumber(out, row);
    out += ",\"label\":";
    out += jsonString(label);
    out += ",\"samples\":";
    appendNumber(out, series.samples);
    out += ",\"errors\":";
    appendNumber(out, series.errors);
    out += ",\"downsampled\":";
    out += series.downsampled ? "true" : "false";
    out += ",\"lastError\":";
    out += jsonString(QString::fromUtf8(lastError.second));
    out += ",\"lastErrorAt\":";
    // -1 (the value getLogSamples starts with) means no error was found, sent as null.
    if (lastError.first >= 0)
        appendNumber(out, lastError.first);
    else
        out += "null";
    out += ",\"t\":[";
    for (size_t i = 0; i < series.t.size(); ++i) {
        if (i > 0)
            out += ',';
        appendNumber(out, series.t[i]);
    }
    out += "],\"v\":[";
    for (size_t i = 0; i < series.v.size(); ++i) {
        if (i > 0)
            out += ',';
        // A missing or non-finite value is sent as null, since JSON has no NaN or infinity.
        out += series.v[i] && std::isfinite(*series.v[i]) ? jsontext::numberText(*series.v[i]) : QByteArrayLiteral("null");
    }
    out += "]}";
}

} // namespace

QByteArray DataLogger::getLogSessions(const ParameterMap &)
{
    // Both are read before endsMutex is taken, so the lock is held only for copying reportedEnds
    // and the watched session's figures.
    const LogStore::Health health = store->health();
    const std::vector<SessionRecord> records = store->sessions();
    std::map<qint64, std::pair<QString, QString>> ends;
    Running running;
    {
        std::lock_guard lock(endsMutex);
        ends = reportedEnds;
        if (watched)
            running = {watched->id(), watched->intervalMs(), watched->lastCycleMs(), watched->lateCycles()};
    }
    QJsonArray sessions;
    for (const SessionRecord &r : records) {
        QString state = r.state;
        QString status = r.status;
        // The watched session's status is built live from its cycle timings instead of the stored
        // text.
        if (r.id == running.id) {
            status = runningStatus(running);
        } else if (state == u"running") {
            // Ended by the store, or at Orvo's end, where the file took no more writes.
            const auto it = ends.find(r.id);
            state = it != ends.end() ? it->second.first : QStringLiteral("interrupted");
            status = it != ends.end() ? it->second.second
                                      : QStringLiteral("Interrupted: the session's end could not be written.");
        }
        sessions.append(sessionJson(r, state, status));
    }
    return json({{QStringLiteral("database"), databaseJson(health, settings.store)}, {QStringLiteral("sessions"), sessions}});
}

QByteArray DataLogger::getLogSamples(const ParameterMap &params)
{
    QString error;
    const std::optional<qint64> id = sessionParameter(params, &error);
    if (!id)
        return errorReply(error);
    const std::optional<SessionRecord> record = store->session(*id);
    if (!record)
        return errorReply(LogStore::noSuchSession(*id));
    std::optional<RegisterMap> map = parseRegisterMap(record->map, &error);
    if (!map)
        return errorReply(unreadableMap(*id, error));
    QByteArray refusal;
    const std::optional<SampleRequest> request = sampleRequest(params, *record, map->rows.size(), &refusal);
    if (!request)
        return refusal;

    // A row listed twice sets the same flag, but it is still written twice below, once per listed
    // entry.
    std::vector<bool> wanted(map->rows.size(), false);
    for (int row : request->rows)
        wanted[static_cast<size_t>(row)] = true;
    Downsampler sampler(request->from, request->to, request->points, static_cast<int>(map->rows.size()));
    sampler.setWanted(wanted);
    // Each row's most recent error time and text, with -1 until querySamples finds one.
    std::vector<std::pair<qint64, QByteArray>> lastErrors(map->rows.size(), {-1, QByteArray()});
    // querySamples feeds every sample in the range into `sampler`, which keeps only the wanted
    // rows, brought down to the requested number of points.
    if (!store->querySamples(*id, request->from, request->to, sampler, lastErrors, &error))
        return errorReply(error);

    // The reply is written straight into a byte array, one series at a time, instead of being
    // built as a QJsonObject.
    QByteArray out = "{\"session\":";
    appendNumber(out, *id);
    out += ",\"from\":";
    appendNumber(out, request->from);
    out += ",\"to\":";
    appendNumber(out, request->to);
    out += ",\"points\":";
    // The count reported is the sampler's own, not necessarily the number requested.
    appendNumber(out, sampler.points());
    out += ",\"rows\":[";
    for (size_t k = 0; k < request->rows.size(); ++k) {
        const int row = request->rows[k];
        if (k > 0)
            out += ',';
        appendSeries(out, row, rowLabel(map->rows[static_cast<size_t>(row)], row, map->notation), sampler.series(row),
                     lastErrors[static_cast<size_t>(row)]);
    }
    out += "]}";
    return out;
}

} // namespace logger
