#include "logger/datalogger.h"

#include "core/replies.h"
#include "http/httpresponse.h"
#include "logger/csvwriter.h"
#include "logger/downsample.h"
#include "logger/registermap.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <climits>
#include <cmath>
#include <cstring>

namespace logger {

namespace {

using replies::Reply;

QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray errorReply(const QString &text)
{
    return json({{QStringLiteral("error"), text}});
}

// A whole number written plainly (digits, an optional minus); nothing else.
std::optional<qint64> wholeNumber(const QByteArray &text)
{
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    if (!ok || text.isEmpty() || text.trimmed() != text || text.startsWith('+'))
        return std::nullopt;
    return v;
}

std::optional<qint64> sessionParameter(const ParameterMap &params, QString *error)
{
    const std::optional<qint64> id = wholeNumber(params.value("session"));
    if (!id || *id <= 0) {
        *error = params.value("session").isEmpty()
                     ? QString::fromUtf8(replies::sentence(Reply::SessionNumberMissing))
                     : QStringLiteral("“%1” is not a session number.").arg(QString::fromUtf8(params.value("session")));
        return std::nullopt;
    }
    return id;
}

qint64 megabytesSetting(const QSettings &ini, const QString &key, double fallbackMb)
{
    bool ok = false;
    double mb = ini.value(key).toString().toDouble(&ok);
    if (!ok || !(mb >= 0))
        mb = fallbackMb;
    return static_cast<qint64>(mb * 1e6);
}

QString intervalText(int ms)
{
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
}

QJsonValue optionalTime(const std::optional<qint64> &t)
{
    return t ? QJsonValue(static_cast<double>(*t)) : QJsonValue(QJsonValue::Null);
}

QStringList labelsOf(const RegisterMap &map)
{
    QStringList labels;
    for (size_t i = 0; i < map.rows.size(); ++i)
        labels << rowLabel(map.rows[i], static_cast<int>(i), map.notation);
    return labels;
}

void appendNumber(QByteArray &out, qint64 v)
{
    out += QByteArray::number(v);
}

} // namespace

LoggerSettings LoggerSettings::read(const QString &configPath, const QString &applicationFolder)
{
    QSettings ini(configPath, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("logger"));
    LoggerSettings s;
    const QString file = ini.value(QStringLiteral("database"), QStringLiteral("orvo-log.sqlite")).toString();
    s.store.path = QDir::cleanPath(QDir(applicationFolder).absoluteFilePath(file.isEmpty() ? QStringLiteral("orvo-log.sqlite") : file));
    s.store.maxSessionBytes = megabytesSetting(ini, QStringLiteral("maxSessionMB"), 500);
    s.store.maxDatabaseBytes = megabytesSetting(ini, QStringLiteral("maxDatabaseMB"), 2000);
    s.store.minFreeBytes = megabytesSetting(ini, QStringLiteral("minFreeDiskMB"), 200);
    return s;
}

DataLogger::DataLogger(const LoggerSettings &settings, DeviceReader reader, QObject *parent)
    : QObject(parent), settings(settings), reader(std::move(reader)), store(std::make_shared<LogStore>(settings.store))
{
    // Runs on the database thread: it must not wait for anything the workers hold.
    store->onSessionEnded = [this](qint64 session, const QString &state, const QString &status) {
        bool wasRunning = false;
        {
            std::lock_guard lock(endsMutex);
            reportedEnds[session] = {state, status};
            if (watched && watched->id() == session) {
                watched->requestStop();
                watched.reset();
                wasRunning = true;
            }
        }
        if (wasRunning)
            Q_EMIT runningSessionChanged(QString());
    };
}

DataLogger::~DataLogger()
{
    beginShutdown();
    // Each request ends within its time-out, so this wait ends too.
    finishShutdown(INT_MAX);
    store->onSessionEnded = nullptr;
}

QString DataLogger::runningSession() const
{
    std::lock_guard lock(endsMutex);
    return watched ? watched->name() : QString();
}

void DataLogger::stopCurrent(const QString &state, const QString &status)
{
    if (!current)
        return;
    {
        std::lock_guard lock(endsMutex);
        watched.reset();
    }
    current->requestStop();
    // The request under way ends within its time-out (and the 5 s the Modbus lock is waited for).
    current->waitFinished(120000);
    store->endSession(current->id(), state, status, QDateTime::currentMSecsSinceEpoch());
    current.reset();
    Q_EMIT runningSessionChanged(QString());
}

QByteArray DataLogger::startLogging(const ParameterMap &params)
{
    const QString name = QString::fromUtf8(params.value("name")).trimmed();
    if (name.isEmpty())
        return replies::text(Reply::SessionNameMissing);
    for (QChar c : name)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            return replies::text(Reply::SessionNameControl);
    if (name.size() > 100)
        return replies::text(Reply::SessionNameTooLong);

    const QByteArray intervalText = params.value("interval");
    const std::optional<qint64> interval = wholeNumber(intervalText);
    if (!interval)
        return errorReply(QStringLiteral("The interval must be a whole number of milliseconds from %1 to %2, not “%3”.")
                              .arg(LoggerSettings::minIntervalMs)
                              .arg(LoggerSettings::maxIntervalMs)
                              .arg(QString::fromUtf8(intervalText)));
    if (*interval < LoggerSettings::minIntervalMs)
        return errorReply(QStringLiteral("The interval must be at least %1 ms (every request to the device takes at least "
                                         "50 ms); %2 ms is too short.")
                              .arg(LoggerSettings::minIntervalMs)
                              .arg(*interval));
    if (*interval > LoggerSettings::maxIntervalMs)
        return errorReply(QStringLiteral("The interval may be at most %1 ms (one day); %2 ms is too long.")
                              .arg(LoggerSettings::maxIntervalMs)
                              .arg(*interval));

    QString mapError;
    std::optional<RegisterMap> map = parseRegisterMap(QByteArray::fromPercentEncoding(params.value("map")), &mapError);
    if (!map)
        return errorReply(mapError);

    std::lock_guard lock(mutex);
    if (closing)
        return replies::text(Reply::Closing);
    if (current && !current->stopRequested())
        return errorReply(QStringLiteral("Session %1 (“%2”) is still running; stop it first.")
                              .arg(current->id())
                              .arg(current->name()));
    if (current) {
        // Stopped by the store (a limit, a write failure): its thread ends after its request.
        current->waitFinished(120000);
        current.reset();
    }
    QString error;
    const std::optional<qint64> id = store->createSession(name, registerMapJson(*map), static_cast<int>(*interval),
                                                          QDateTime::currentMSecsSinceEpoch(), &error);
    if (!id)
        return errorReply(error);
    current = std::make_shared<LogSession>(*id, name, std::move(*map), static_cast<int>(*interval), reader, store);
    {
        std::lock_guard ends(endsMutex);
        watched = current;
    }
    current->start();
    Q_EMIT runningSessionChanged(name);
    return json({{QStringLiteral("ok"), QStringLiteral("Logging started.")}, {QStringLiteral("session"), *id}});
}

QByteArray DataLogger::stopLogging(const ParameterMap &params)
{
    std::optional<qint64> wanted;
    if (params.contains("session")) {
        QString error;
        wanted = sessionParameter(params, &error);
        if (!wanted)
            return errorReply(error);
    }
    std::lock_guard lock(mutex);
    if (!current || current->stopRequested()) {
        if (current && current->waitFinished(0))
            current.reset();
        return replies::text(Reply::NoSessionRunning);
    }
    if (wanted && *wanted != current->id())
        return errorReply(QStringLiteral("Session %1 is not running; session %2 is.").arg(*wanted).arg(current->id()));
    const qint64 id = current->id();
    stopCurrent(QStringLiteral("stopped"), QStringLiteral("Stopped by the user."));
    const std::optional<SessionRecord> record = store->session(id);
    QJsonObject reply{{QStringLiteral("ok"), QStringLiteral("Logging stopped.")}, {QStringLiteral("session"), id}};
    if (record) {
        reply.insert(QStringLiteral("samples"), record->samples);
        reply.insert(QStringLiteral("errors"), record->errors);
    }
    return json(reply);
}

void DataLogger::beginShutdown()
{
    std::lock_guard lock(mutex);
    closing = true;
    if (current)
        current->requestStop();
}

bool DataLogger::finishShutdown(int ms)
{
    std::lock_guard lock(mutex);
    if (!current)
        return true;
    {
        std::lock_guard ends(endsMutex);
        watched.reset();
    }
    current->requestStop();
    const bool ended = current->waitFinished(ms);
    store->endSession(current->id(), QStringLiteral("stopped"), QStringLiteral("Stopped: Orvo was closed."),
                      QDateTime::currentMSecsSinceEpoch());
    if (!ended)
        current->abandon();
    current.reset();
    Q_EMIT runningSessionChanged(QString());
    return ended;
}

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
            out += series.v[i] && std::isfinite(*series.v[i]) ? scriptNumberText(*series.v[i]) : QByteArrayLiteral("null");
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

QByteArray DataLogger::deleteLogSession(const ParameterMap &params)
{
    QString error;
    const std::optional<qint64> id = sessionParameter(params, &error);
    if (!id)
        return errorReply(error);
    if (!store->deleteSession(*id, &error))
        return errorReply(error);
    {
        std::lock_guard lock(endsMutex);
        reportedEnds.erase(*id);
    }
    return json({{QStringLiteral("ok"), QStringLiteral("Session %1 deleted.").arg(*id)}, {QStringLiteral("session"), *id}});
}

namespace {

void refuseExport(HttpResponse &response, int status, const QString &text)
{
    response.setStatus(status, status == 404 ? "Not Found" : "Bad Request");
    response.setHeader("Content-Type", "text/plain; charset=utf-8");
    response.setHeader("Content-Security-Policy", "default-src 'none'; sandbox");
    response.write(text.toUtf8() + '\n', true);
}

// A file name that any system takes: letters, digits, '-' and '_' of the session's name.
QByteArray fileNameOf(qint64 id, const QString &name)
{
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
        return refuseExport(response, 404, QStringLiteral("There is no log session %1.").arg(*id));
    if (record->state == u"running") {
        // Everything logged until now goes into the file.
        store->flush();
        record = store->session(*id);
        if (!record)
            return refuseExport(response, 404, QStringLiteral("There is no log session %1.").arg(*id));
    }
    std::optional<RegisterMap> map = parseRegisterMap(record->map, &error);
    if (!map)
        return refuseExport(response, 404, QStringLiteral("The map of session %1 cannot be read: %2").arg(*id).arg(error));

    auto state = std::make_shared<ExportState>(ExportState{{}, CsvWriter(labelsOf(*map), zone == "utc"), {}, 0, false});
    state->cursor.session = *id;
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
    std::weak_ptr<LogStore> weakStore = store;
    response.writeStream([state, weakStore](char *out, qint64 max) -> qint64 {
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
            if (state->cursor.done) {
                state->writer.finish(state->buffer);
                state->finished = true;
            }
        }
        const qint64 n = std::min<qint64>(max, state->buffer.size() - state->position);
        std::memcpy(out, state->buffer.constData() + state->position, static_cast<size_t>(n));
        state->position += n;
        return n;
    });
}

} // namespace logger
