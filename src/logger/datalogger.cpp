// Sessions starting and stopping, Orvo's end, and deleting a session. The
// history and the export are in datalogger_history.cpp and datalogger_export.cpp.
#include "logger/datalogger.h"

#include "core/replies.h"
#include "logger/datalogger_support.h"
#include "logger/registermap.h"

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <climits>

namespace logger {

using replies::Reply;

namespace loggersupport {

// Compact JSON, the form every reply of the logger uses.
QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray errorReply(const QString &text)
{
    return json({{QStringLiteral("error"), text}});
}

// Empty text, text with white space around it, a leading '+', and anything toLongLong refuses
// (overflow included) all give none. Negative values pass, so callers check the range themselves.
std::optional<qint64> wholeNumber(const QByteArray &text)
{
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    if (!ok || text.isEmpty() || text.trimmed() != text || text.startsWith('+'))
        return std::nullopt;
    return v;
}

// `error` must point to a string. Zero and negative numbers are refused like text. A missing
// parameter gets its own sentence; otherwise the given text is quoted back.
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

QString unreadableMap(qint64 session, const QString &why)
{
    return QStringLiteral("The map of session %1 cannot be read: %2").arg(session).arg(why);
}

} // namespace loggersupport

using namespace loggersupport;

namespace {

// The `!(mb >= 0)` test also catches NaN. Negative or unreadable values fall back. Megabytes are
// decimal: the fallback 500 gives 500000000 bytes, and 0.5 gives 500000.
qint64 megabytesSetting(const QSettings &ini, const QString &key, double fallbackMb)
{
    bool ok = false;
    double mb = ini.value(key).toString().toDouble(&ok);
    if (!ok || !(mb >= 0))
        mb = fallbackMb;
    return static_cast<qint64>(mb * 1e6);
}

} // namespace

LoggerSettings LoggerSettings::read(const QString &configPath, const QString &applicationFolder)
{
    QSettings ini(configPath, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("logger"));
    LoggerSettings s;
    const QString file = ini.value(QStringLiteral("database"), QStringLiteral("orvo-log.sqlite")).toString();
    // An empty setting falls back to the default name. A relative name is resolved against the
    // application folder, an absolute one is kept, and cleanPath removes "." and ".." parts.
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
        // The signal is emitted only after endsMutex is released, because a slot that calls
        // runningSession would otherwise lock the same non-recursive mutex again.
        bool wasRunning = false;
        {
            std::lock_guard lock(endsMutex);
            reportedEnds[session] = {state, status};
            // Only the watched session is stopped here. `current` stays set with its stop
            // requested, and startLogging or stopLogging reap it later under `mutex`, which this
            // thread never takes.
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
    // Cleared last, so the store no longer calls into an object that is being destroyed.
    store->onSessionEnded = nullptr;
}

QString DataLogger::runningSession() const
{
    std::lock_guard lock(endsMutex);
    // Read from `watched`, not `current`, so a session the store has stopped already reads as not
    // running.
    return watched ? watched->name() : QString();
}

void DataLogger::stopCurrent(const QString &state, const QString &status)
{
    if (!current)
        return;
    {
        std::lock_guard lock(endsMutex);
        // Dropped first, so the database thread's end report cannot stop this session a second
        // time or emit the signal for it as well.
        watched.reset();
    }
    current->requestStop();
    // The request under way ends within its time-out (and the 5 s the Modbus lock is waited for).
    current->waitFinished(120000);
    // The end is written even when the wait ran out.
    store->endSession(current->id(), state, status, QDateTime::currentMSecsSinceEpoch());
    current.reset();
    Q_EMIT runningSessionChanged(QString());
}

QByteArray DataLogger::startLogging(const ParameterMap &params)
{
    const QString name = QString::fromUtf8(params.value("name")).trimmed();
    if (name.isEmpty())
        return replies::text(Reply::SessionNameMissing);
    // Control characters and line or paragraph separators are refused. The 100 limit counts UTF-16
    // units, not bytes.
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
    // For example "50" fails here with the "too short" message, and "1e3" fails earlier as not a
    // whole number.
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
    // The map is parsed before `mutex` is taken, so a slow or bad map never holds up other
    // requests.
    std::optional<RegisterMap> map = parseRegisterMap(QByteArray::fromPercentEncoding(params.value("map")), &mapError);
    if (!map)
        return errorReply(mapError);

    // Held until the session has started, so two concurrent starts cannot both create one.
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
    // The cast is exact, because the interval was checked to be at most 86400000.
    const std::optional<qint64> id = store->createSession(name, registerMapJson(*map), static_cast<int>(*interval),
                                                          QDateTime::currentMSecsSinceEpoch(), &error);
    if (!id)
        return errorReply(error);
    current = std::make_shared<LogSession>(*id, name, std::move(*map), static_cast<int>(*interval), reader, store);
    {
        std::lock_guard ends(endsMutex);
        // Set before start, so an end the store reports straight away finds the session.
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
    // A session whose stop is already requested counts as not running. It is reaped only if its
    // thread has ended; waitFinished(0) does not block.
    if (!current || current->stopRequested()) {
        if (current && current->waitFinished(0))
            current.reset();
        return replies::text(Reply::NoSessionRunning);
    }
    // A session number that does not match is refused rather than stopping a different session.
    if (wanted && *wanted != current->id())
        return errorReply(QStringLiteral("Session %1 is not running; session %2 is.").arg(*wanted).arg(current->id()));
    const qint64 id = current->id();
    stopCurrent(QStringLiteral("stopped"), QStringLiteral("Stopped by the user."));
    // Read after the end was recorded, so the counts are final. They are left out if the record
    // cannot be read.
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
    // From here on startLogging answers Closing. This call does not wait; finishShutdown does.
    closing = true;
    if (current)
        current->requestStop();
}

// True when no session is set.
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
    // The session is left to the ending process, but its end was written above regardless.
    if (!ended)
        current->abandon();
    current.reset();
    Q_EMIT runningSessionChanged(QString());
    return ended;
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
        // Dropped so the list of sessions keeps no reported end for a number that no longer
        // exists.
        reportedEnds.erase(*id);
    }
    return json({{QStringLiteral("ok"), QStringLiteral("Session %1 deleted.").arg(*id)}, {QStringLiteral("session"), *id}});
}

} // namespace logger
