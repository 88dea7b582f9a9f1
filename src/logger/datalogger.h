#pragma once
// The data logger: logging sessions that run inside Orvo, independent of any
// page, and the AJAX functions that start, stop, list, chart, export and
// delete them. One session runs at a time. Called from the HTTP workers,
// several at once; the device is reached only through the reader handed in
// (one request per Modbus lock), the database only through its own thread.

#include "http/parametermap.h"
#include "logger/logsession.h"
#include "logger/logstore.h"

#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <mutex>

class HttpResponse;

namespace logger {

struct LoggerSettings
{
    StoreSettings store;
    static constexpr int minIntervalMs = 100;
    static constexpr int maxIntervalMs = 86400000;

    // The "logger" group of config.ini; the database file is taken relative to `applicationFolder`.
    static LoggerSettings read(const QString &configPath, const QString &applicationFolder);
};

class DataLogger : public QObject
{
    Q_OBJECT
public:
    DataLogger(const LoggerSettings &settings, DeviceReader reader, QObject *parent = nullptr);
    ~DataLogger() override;

    QByteArray startLogging(const ParameterMap &params);
    QByteArray stopLogging(const ParameterMap &params);
    QByteArray getLogSessions(const ParameterMap &params);
    QByteArray getLogSamples(const ParameterMap &params);
    QByteArray deleteLogSession(const ParameterMap &params);
    // Answers with the CSV file itself, streamed from the database.
    void exportLogCsv(const ParameterMap &params, HttpResponse &response);

    // Orvo is ending: the running session is asked to stop, at once.
    void beginShutdown();
    // Waits up to `ms` for it, then writes what it logged and its end. False
    // when its thread is still inside a device request (it is then left to the
    // ending process).
    bool finishShutdown(int ms);

    // The running session's name, empty when none runs.
    QString runningSession() const;

Q_SIGNALS:
    // A session started (its name) or none runs any more (empty); emitted from any thread.
    void runningSessionChanged(const QString &name);

private:
    // Stops the session (the caller holds `mutex`) and records how it ended.
    void stopCurrent(const QString &state, const QString &status);
    void storeEndedSession(qint64 session, const QString &state, const QString &status);

    LoggerSettings settings;
    DeviceReader reader;
    std::shared_ptr<LogStore> store;
    // Held while sessions start and stop (the database thread never takes it).
    mutable std::mutex mutex;
    std::shared_ptr<LogSession> current;
    bool closing = false;
    // What the database thread may touch: the session it may stop, and the end
    // of sessions as it reported them (the file may not have recorded it: a
    // full or read-only disk).
    mutable std::mutex endsMutex;
    std::shared_ptr<LogSession> watched;
    std::map<qint64, std::pair<QString, QString>> reportedEnds;
};

} // namespace logger
