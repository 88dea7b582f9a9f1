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

} // namespace

QByteArray DataLogger::getLogSessions(const ParameterMap &)
{
    const LogStore::Health health = store->health();
    const std::vector<SessionRecord> records = store->sessions();
    std::map<qint64, std::pair<QString, QString>> ends;
    qint64 runningId = 0;
    int runningInterval = 0;
    qint64 cycleMs = -1, late = 0;
    {
        std::lock_guard lock(endsMutex);
        ends = reportedEnds;
        if (watched) {
            runningId = watched->id();
            runningInterval = watched->intervalMs();
            cycleMs = watched->lastCycleMs();
            late = watched->lateCycles();
        }
    }
    QJsonArray sessions;
    for (const SessionRecord &r : records) {
        QString state = r.state;
        QString status = r.status;
        if (r.id == runningId) {
            status = QStringLiteral("Logging every %1").arg(intervalText(runningInterval));
            if (cycleMs >= 0)
                status += QStringLiteral("; the last poll cycle took %1 ms").arg(cycleMs);
            if (late > 0)
                status += late == 1 ? QStringLiteral("; 1 cycle took longer than the interval")
                                    : QStringLiteral("; %1 cycles took longer than the interval").arg(late);
            status += QLatin1Char('.');
        } else if (state == u"running") {
            // Ended by the store, or at Orvo's end, where the file took no more writes.
            const auto it = ends.find(r.id);
            state = it != ends.end() ? it->second.first : QStringLiteral("interrupted");
            status = it != ends.end() ? it->second.second
                                      : QStringLiteral("Interrupted: the session's end could not be written.");
        }
        QString ignored;
        const std::optional<RegisterMap> map = parseRegisterMap(r.map, &ignored);
        QJsonArray rows;
        if (map) {
            for (size_t i = 0; i < map->rows.size(); ++i) {
                QJsonObject row = rowJson(map->rows[i]);
                row.insert(QStringLiteral("label"), rowLabel(map->rows[i], static_cast<int>(i), map->notation));
                rows.append(row);
            }
        }
        sessions.append(QJsonObject{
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
        });
    }
    const auto limit = [](qint64 bytes) { return bytes > 0 ? QJsonValue(static_cast<double>(bytes)) : QJsonValue(QJsonValue::Null); };
    const QJsonObject database{
        {QStringLiteral("path"), health.path},
        {QStringLiteral("open"), health.open},
        {QStringLiteral("message"), health.message},
        {QStringLiteral("sizeBytes"), static_cast<double>(health.usedBytes)},
        {QStringLiteral("maxBytes"), limit(settings.store.maxDatabaseBytes)},
        {QStringLiteral("maxSessionBytes"), limit(settings.store.maxSessionBytes)},
        {QStringLiteral("minFreeBytes"), limit(settings.store.minFreeBytes)},
    };
    return json({{QStringLiteral("database"), database}, {QStringLiteral("sessions"), sessions}});
}

QByteArray DataLogger::getLogSamples(const ParameterMap &params)
{
    QString error;
    const std::optional<qint64> id = sessionParameter(params, &error);
    if (!id)
        return errorReply(error);
    const std::optional<SessionRecord> record = store->session(*id);
    if (!record)
        return errorReply(QStringLiteral("There is no log session %1.").arg(*id));
    std::optional<RegisterMap> map = parseRegisterMap(record->map, &error);
    if (!map)
        return errorReply(QStringLiteral("The map of session %1 cannot be read: %2").arg(*id).arg(error));

    const auto timeParameter = [&](const char *key, qint64 fallback) -> std::optional<qint64> {
        if (!params.contains(key) || params.value(key).isEmpty())
            return fallback;
        return wholeNumber(params.value(key));
    };
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const std::optional<qint64> from = timeParameter("from", record->started);
    const std::optional<qint64> to = timeParameter("to", record->lastSample.value_or(record->ended.value_or(now)));
    if (!from || !to)
        return replies::text(Reply::SampleTimesInvalid);
    if (*to < *from)
        return replies::text(Reply::SampleRangeReversed);
    const std::optional<qint64> points = params.value("points").isEmpty() ? std::optional<qint64>(1000)
                                                                          : wholeNumber(params.value("points"));
    if (!points || *points < 3 || *points > 10000)
        return replies::text(Reply::SamplePointsInvalid);
    std::vector<int> rows;
    if (params.value("rows").isEmpty()) {
        for (size_t i = 0; i < map->rows.size(); ++i)
            rows.push_back(static_cast<int>(i));
    } else {
        for (const QByteArray &part : params.value("rows").split(',')) {
            const std::optional<qint64> row = wholeNumber(part.trimmed());
            if (!row || *row < 0 || *row >= static_cast<qint64>(map->rows.size()))
                return errorReply(QStringLiteral("“rows” lists row numbers from 0 to %1, separated by commas.")
                                      .arg(map->rows.size() - 1));
            rows.push_back(static_cast<int>(*row));
        }
    }

    std::vector<bool> wanted(map->rows.size(), false);
    for (int row : rows)
        wanted[static_cast<size_t>(row)] = true;
    Downsampler sampler(*from, *to, static_cast<int>(*points), static_cast<int>(map->rows.size()));
    sampler.setWanted(wanted);
    std::vector<std::pair<qint64, QByteArray>> lastErrors(map->rows.size(), {-1, QByteArray()});
    if (!store->querySamples(*id, *from, *to, sampler, lastErrors, &error))
        return errorReply(error);

    QByteArray out = "{\"session\":";
    appendNumber(out, *id);
    out += ",\"from\":";
    appendNumber(out, *from);
    out += ",\"to\":";
    appendNumber(out, *to);
    out += ",\"points\":";
    appendNumber(out, sampler.points());
    out += ",\"rows\":[";
    for (size_t k = 0; k < rows.size(); ++k) {
        const int row = rows[k];
        const Downsampler::Series series = sampler.series(row);
        const auto &lastError = lastErrors[static_cast<size_t>(row)];
        if (k > 0)
            out += ',';
        out += "{\"row\":";
        appendNumber(out, row);
        out += ",\"label\":";
        out += QJsonDocument(QJsonArray{rowLabel(map->rows[static_cast<size_t>(row)], row, map->notation)})
                   .toJson(QJsonDocument::Compact)
                   .mid(1)
                   .chopped(1);
        out += ",\"samples\":";
        appendNumber(out, series.samples);
        out += ",\"errors\":";
        appendNumber(out, series.errors);
        out += ",\"downsampled\":";
        out += series.downsampled ? "true" : "false";
        out += ",\"lastError\":";
        out += QJsonDocument(QJsonArray{QString::fromUtf8(lastError.second)}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
        out += ",\"lastErrorAt\":";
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
            out += series.v[i] && std::isfinite(*series.v[i]) ? jsontext::numberText(*series.v[i]) : QByteArrayLiteral("null");
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

} // namespace logger
