#include "logger/logstore.h"

#include "core/replies.h"
#include "logger/downsample.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStorageInfo>
#include <QVariant>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>

namespace logger {

namespace {

constexpr int schemaVersion = 1;
// Samples written per transaction at most, and removed per step of a deletion.
constexpr size_t maxBatch = 20000;
constexpr int deleteStep = 20000;
// How long a database locked by another program is waited for before the session stops.
constexpr qint64 lockedGiveUpMs = 10000;

// SQLite's primary result codes that matter here.
enum SqliteCode { Busy = 5, Locked = 6, ReadOnly = 8, IoError = 10, Corrupt = 11, Full = 13, CantOpen = 14, NotADb = 26 };

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int primaryCode(const QSqlError &error)
{
    return error.nativeErrorCode().toInt() & 0xff;
}

QString errorText(const QSqlError &error)
{
    const QString text = error.databaseText().isEmpty() ? error.text() : error.databaseText();
    return text.isEmpty() ? QStringLiteral("unknown error") : text;
}

QString megabytes(qint64 bytes)
{
    return QString::number(static_cast<double>(bytes) / 1e6, 'g', 4) + QStringLiteral(" MB");
}

// Roughly what a sample occupies in the file: its record, its cell and its index
// entry (bench/logger.sh measures 52 to 63 bytes for short values).
qint64 storedSize(const Sample &s)
{
    return 52 + s.raw.size() + s.text.size() + s.error.size();
}

// What a caller is told when the store has already ended.
QString closingText()
{
    return QString::fromUtf8(replies::sentence(replies::Reply::Closing));
}

QVariant textOrNull(const QByteArray &text, bool present)
{
    return present ? QVariant(QString::fromUtf8(text)) : QVariant(QMetaType::fromType<QString>());
}

} // namespace

// Everything that lives on the database thread: the connection, its prepared
// statements and what is known about the file.
class LogStore::Thread
{
public:
    Thread(const StoreSettings &settings, LogStore *store)
        : settings(settings), store(store),
          connection(QStringLiteral("orvo-log-%1").arg(reinterpret_cast<quintptr>(this)))
    {
    }
    ~Thread() { close(); }

    QSqlDatabase database() const { return QSqlDatabase::database(connection, false); }

    // Opens the file; with `create` a missing one is made. A damaged file is
    // moved aside and a new one made in its place.
    bool open(bool create, QString *error);
    void close();

    // Writes queued samples; returns the batches to try again later (the file
    // was locked by another program).
    std::vector<Pending> write(std::vector<Pending> batches, bool lastChance);
    void endSession(qint64 id, const QString &state, const QString &status, qint64 ended);
    qint64 usedBytes();

    StoreSettings settings;
    LogStore *store;
    QString connection;
    bool isOpen = false;
    QString message;
    std::unique_ptr<QSqlQuery> insert;
    std::set<qint64> active;
    std::map<qint64, qint64> sessionBytes;
    qint64 lockedSince = 0;

private:
    enum class Prepared { Ok, Damaged, Failed };
    Prepared prepare(bool existed, QString *error, QString *damage);
    void fail(qint64 session, const QString &status);
    void checkLimits(qint64 session);

public:
    // Why nothing more may be written to the file (the disk's free space, the
    // file's size limit); empty when it may.
    QString fileLimitReached();
};

bool LogStore::Thread::open(bool create, QString *error)
{
    if (isOpen)
        return true;
    const bool existed = QFileInfo::exists(settings.path);
    if (!existed && !create)
        return false;
    QDir().mkpath(QFileInfo(settings.path).absolutePath());
    QString damage;
    Prepared result = Prepared::Failed;
    {
        QSqlDatabase db = QSqlDatabase::contains(connection) ? QSqlDatabase::database(connection, false)
                                                              : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(settings.path);
        // Another program holding the file (sqlite3 on the command line) is waited for a moment.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000"));
        if (!db.open()) {
            *error = QStringLiteral("The log database cannot be opened: %1 (%2).").arg(errorText(db.lastError()), settings.path);
        } else {
            result = prepare(existed, error, &damage);
        }
    }
    if (result == Prepared::Ok) {
        isOpen = true;
        return true;
    }
    close();
    if (result == Prepared::Damaged) {
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        const QString aside = settings.path + QStringLiteral(".damaged-") + stamp;
        const bool moved = QFile::rename(settings.path, aside);
        QFile::rename(settings.path + QStringLiteral("-wal"), aside + QStringLiteral("-wal"));
        QFile::remove(settings.path + QStringLiteral("-shm"));
        message = moved ? QStringLiteral("The log database %1 was damaged (%2); it was moved aside to %3 and a new one was made.")
                              .arg(settings.path, damage, aside)
                        : QStringLiteral("The log database %1 is damaged (%2) and could not be moved aside.")
                              .arg(settings.path, damage);
        const QByteArray line = "Orvo: " + message.toLocal8Bit() + '\n';
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
        std::fflush(stderr);
        if (!moved) {
            *error = message;
            return false;
        }
        return open(true, error);
    }
    return false;
}

LogStore::Thread::Prepared LogStore::Thread::prepare(bool existed, QString *error, QString *damage)
{
    QSqlDatabase db = database();
    QSqlQuery q(db);
    const auto failed = [&](const QSqlError &e) {
        const int code = primaryCode(e);
        if (code == Corrupt || code == NotADb) {
            *damage = errorText(e);
            return Prepared::Damaged;
        }
        *error = QStringLiteral("The log database cannot be used: %1 (%2).").arg(errorText(e), settings.path);
        return Prepared::Failed;
    };
    // Space given back to the disk when sessions are deleted; only takes effect on a new file.
    if (!existed && !q.exec(QStringLiteral("PRAGMA auto_vacuum=INCREMENTAL")))
        return failed(q.lastError());
    if (!q.exec(QStringLiteral("PRAGMA journal_mode=WAL")))
        return failed(q.lastError());
    if (!q.next() || q.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        *error = QStringLiteral("The log database cannot be used: it could not be switched to write-ahead logging (%1).")
                     .arg(settings.path);
        return Prepared::Failed;
    }
    q.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    q.exec(QStringLiteral("PRAGMA journal_size_limit=8388608"));
    if (existed) {
        if (!q.exec(QStringLiteral("PRAGMA quick_check")))
            return failed(q.lastError());
        QStringList problems;
        while (q.next() && problems.size() < 3)
            problems << q.value(0).toString();
        if (problems != QStringList{QStringLiteral("ok")}) {
            *damage = problems.join(QStringLiteral("; "));
            return Prepared::Damaged;
        }
    }
    if (!q.exec(QStringLiteral("PRAGMA user_version")) || !q.next())
        return failed(q.lastError());
    const int version = q.value(0).toInt();
    if (version > schemaVersion) {
        *error = QStringLiteral("The log database %1 was made by a newer Orvo; this one cannot use it.").arg(settings.path);
        return Prepared::Failed;
    }
    const QStringList schema{
        QStringLiteral("CREATE TABLE IF NOT EXISTS sessions("
                       "id INTEGER PRIMARY KEY, name TEXT NOT NULL, map TEXT NOT NULL, interval_ms INTEGER NOT NULL,"
                       " started INTEGER NOT NULL, ended INTEGER, state TEXT NOT NULL, status TEXT NOT NULL,"
                       " samples INTEGER NOT NULL DEFAULT 0, errors INTEGER NOT NULL DEFAULT 0,"
                       " bytes INTEGER NOT NULL DEFAULT 0, first_id INTEGER, last_id INTEGER, last_t INTEGER)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS samples("
                       "id INTEGER PRIMARY KEY, session INTEGER NOT NULL, t INTEGER NOT NULL, row INTEGER NOT NULL,"
                       " raw BLOB, value REAL, text TEXT, error TEXT)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS samples_by_time ON samples(session, t)"),
        QStringLiteral("PRAGMA user_version=%1").arg(schemaVersion),
        // Sessions that were running when Orvo last ended without stopping them.
        QStringLiteral("UPDATE sessions SET state='interrupted',"
                       " status='Interrupted: Orvo ended without stopping the session; the samples written until then are kept.',"
                       " ended=COALESCE(last_t, started) WHERE state='running'"),
    };
    if (!q.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return failed(q.lastError());
    for (const QString &statement : schema + QStringList{QStringLiteral("COMMIT")}) {
        if (!q.exec(statement)) {
            const QSqlError e = q.lastError();
            q.exec(QStringLiteral("ROLLBACK"));
            return failed(e);
        }
    }
    insert = std::make_unique<QSqlQuery>(db);
    insert->prepare(QStringLiteral("INSERT INTO samples(session, t, row, raw, value, text, error) VALUES(?, ?, ?, ?, ?, ?, ?)"));
    return Prepared::Ok;
}

void LogStore::Thread::close()
{
    insert.reset();
    isOpen = false;
    if (QSqlDatabase::contains(connection)) {
        {
            QSqlDatabase db = QSqlDatabase::database(connection, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
    }
}

qint64 LogStore::Thread::usedBytes()
{
    if (!isOpen)
        return QFileInfo(settings.path).size();
    QSqlQuery q(database());
    const auto pragma = [&q](const char *name) {
        return q.exec(QLatin1String("PRAGMA ") + QLatin1String(name)) && q.next() ? q.value(0).toLongLong() : 0;
    };
    return (pragma("page_count") - pragma("freelist_count")) * pragma("page_size");
}

void LogStore::Thread::fail(qint64 session, const QString &status)
{
    if (!active.erase(session))
        return;
    // The file may refuse this too (it is full or read-only); the status is then
    // kept by the caller until Orvo ends, and the next start marks the session interrupted.
    QSqlQuery q(database());
    q.prepare(QStringLiteral("UPDATE sessions SET state='failed', status=?, ended=COALESCE(last_t, started) WHERE id=?"));
    q.addBindValue(status);
    q.addBindValue(session);
    q.exec();
    if (store->onSessionEnded)
        store->onSessionEnded(session, QStringLiteral("failed"), status);
}

QString LogStore::Thread::fileLimitReached()
{
    if (settings.minFreeBytes > 0) {
        const QStorageInfo disk(QFileInfo(settings.path).absolutePath());
        if (disk.isValid() && disk.bytesAvailable() < settings.minFreeBytes)
            return QStringLiteral("less than %1 is free on the disk that holds the log database (logger/minFreeDiskMB).")
                .arg(megabytes(settings.minFreeBytes));
    }
    if (settings.maxDatabaseBytes > 0 && usedBytes() >= settings.maxDatabaseBytes)
        return QStringLiteral("the log database reached its size limit of %1 (logger/maxDatabaseMB). "
                              "Delete sessions you no longer need, or raise the limit.")
            .arg(megabytes(settings.maxDatabaseBytes));
    return QString();
}

void LogStore::Thread::checkLimits(qint64 session)
{
    QString reached = fileLimitReached();
    if (reached.isEmpty() && settings.maxSessionBytes > 0 && sessionBytes[session] >= settings.maxSessionBytes)
        reached = QStringLiteral("the session reached its size limit of %1 (logger/maxSessionMB).")
                      .arg(megabytes(settings.maxSessionBytes));
    if (reached.isEmpty() || !active.erase(session))
        return;
    const QString status = QStringLiteral("Stopped: ") + reached;
    QSqlQuery q(database());
    q.prepare(QStringLiteral("UPDATE sessions SET state='stopped', status=?, ended=COALESCE(last_t, started) WHERE id=?"));
    q.addBindValue(status);
    q.addBindValue(session);
    q.exec();
    if (store->onSessionEnded)
        store->onSessionEnded(session, QStringLiteral("stopped"), status);
}

std::vector<LogStore::Pending> LogStore::Thread::write(std::vector<Pending> batches, bool lastChance)
{
    std::vector<Pending> retry;
    for (Pending &batch : batches) {
        // Samples that come after their session ended (Orvo closing while a
        // request was still under way) were never acknowledged; they are dropped.
        if (!active.count(batch.session))
            continue;
        QString openError;
        if (!open(true, &openError)) {
            fail(batch.session, QStringLiteral("Stopped: %1").arg(openError));
            continue;
        }
        QSqlDatabase db = database();
        QSqlQuery control(db);
        QSqlError failure;
        qint64 firstId = 0, lastId = 0, errors = 0, bytes = 0, lastT = 0;
        // BEGIN and COMMIT as statements of their own: their errors then carry SQLite's code.
        if (!control.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
            failure = control.lastError();
        } else {
            for (const Sample &s : batch.samples) {
                insert->bindValue(0, batch.session);
                insert->bindValue(1, s.t);
                insert->bindValue(2, s.row);
                insert->bindValue(3, s.isError() ? QVariant(QMetaType::fromType<QByteArray>()) : QVariant(s.raw));
                insert->bindValue(4, s.value && !s.isError() ? QVariant(*s.value) : QVariant(QMetaType::fromType<double>()));
                insert->bindValue(5, textOrNull(s.text, !s.isError()));
                insert->bindValue(6, textOrNull(s.error, s.isError()));
                if (!insert->exec()) {
                    failure = insert->lastError();
                    break;
                }
                lastId = insert->lastInsertId().toLongLong();
                if (!firstId)
                    firstId = lastId;
                errors += s.isError() ? 1 : 0;
                bytes += storedSize(s);
                lastT = std::max(lastT, s.t);
            }
            if (!failure.isValid()) {
                QSqlQuery update(db);
                update.prepare(QStringLiteral("UPDATE sessions SET samples=samples+?, errors=errors+?, bytes=bytes+?,"
                                              " first_id=COALESCE(first_id, ?), last_id=?, last_t=MAX(COALESCE(last_t, 0), ?)"
                                              " WHERE id=?"));
                for (const QVariant &v : {QVariant(qint64(batch.samples.size())), QVariant(errors), QVariant(bytes),
                                          QVariant(firstId), QVariant(lastId), QVariant(lastT), QVariant(batch.session)})
                    update.addBindValue(v);
                if (!update.exec())
                    failure = update.lastError();
            }
            if (!failure.isValid() && !control.exec(QStringLiteral("COMMIT")))
                failure = control.lastError();
            if (failure.isValid())
                control.exec(QStringLiteral("ROLLBACK"));
        }
        if (!failure.isValid()) {
            lockedSince = 0;
            sessionBytes[batch.session] += bytes;
            checkLimits(batch.session);
            continue;
        }
        const int code = primaryCode(failure);
        if ((code == Busy || code == Locked) && !lastChance) {
            const qint64 now = steadyMs();
            if (!lockedSince)
                lockedSince = now;
            if (now - lockedSince < lockedGiveUpMs) {
                retry.push_back(std::move(batch));
                continue;
            }
        }
        const QString why = code == Busy || code == Locked ? QStringLiteral("it is locked by another program")
                            : code == Full               ? QStringLiteral("the disk is full")
                            : code == ReadOnly           ? QStringLiteral("it is read-only")
                                                         : errorText(failure);
        fail(batch.session, QStringLiteral("Stopped: the log database could not be written (%1: %2). "
                                           "The samples written before are kept.")
                                .arg(why, settings.path));
    }
    return retry;
}

void LogStore::Thread::endSession(qint64 id, const QString &state, const QString &status, qint64 ended)
{
    if (!active.erase(id))
        return;
    QSqlQuery q(database());
    q.prepare(QStringLiteral("UPDATE sessions SET state=?, status=?, ended=? WHERE id=?"));
    q.addBindValue(state);
    q.addBindValue(status);
    q.addBindValue(ended);
    q.addBindValue(id);
    if (!q.exec() && store->onSessionEnded)
        store->onSessionEnded(id, state, status);
}

LogStore::LogStore(const StoreSettings &settings) : settings(settings)
{
    thread = std::thread([this] { loop(); });
}

LogStore::~LogStore()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

void LogStore::loop()
{
    db = std::make_unique<Thread>(settings, this);
    // An existing file is checked at once, so damage is reported at start and
    // sessions that were running when Orvo last ended are marked.
    QString ignored;
    db->open(false, &ignored);

    std::unique_lock lock(mutex);
    for (;;) {
        const qint64 now = steadyMs();
        const bool due = pendingCount > 0
                         && (stopping || now - pendingSince >= settings.flushMs || pendingCount >= maxBatch);
        if (due) {
            const bool lastChance = stopping;
            lock.unlock();
            writePending(lastChance);
            lock.lock();
            continue;
        }
        if (!jobs.empty()) {
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        if (stopping)
            break;
        if (pendingCount > 0)
            wake.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::milliseconds(pendingSince + settings.flushMs)));
        else
            wake.wait(lock);
    }
    lock.unlock();
    db.reset();
}

bool LogStore::run(std::function<void()> job)
{
    bool done = false;
    std::unique_lock lock(mutex);
    if (stopping)
        return false;
    jobs.push_back([&] {
        job();
        std::lock_guard finishing(mutex);
        done = true;
        jobDone.notify_all();
    });
    wake.notify_all();
    jobDone.wait(lock, [&] { return done; });
    return true;
}

void LogStore::append(qint64 session, std::vector<Sample> samples)
{
    if (samples.empty())
        return;
    {
        std::lock_guard lock(mutex);
        if (stopping)
            return;
        if (pendingCount == 0)
            pendingSince = steadyMs();
        pendingCount += samples.size();
        if (!pending.empty() && pending.back().session == session) {
            auto &list = pending.back().samples;
            list.insert(list.end(), std::make_move_iterator(samples.begin()), std::make_move_iterator(samples.end()));
        } else {
            pending.push_back({session, std::move(samples)});
        }
    }
    wake.notify_all();
}

void LogStore::writePending(bool lastChance)
{
    std::vector<Pending> batch;
    {
        std::lock_guard lock(mutex);
        batch = std::exchange(pending, {});
        pendingCount = 0;
    }
    std::vector<Pending> retry = db->write(std::move(batch), lastChance);
    if (retry.empty())
        return;
    // The file was locked by another program: tried again with the next batch.
    std::lock_guard lock(mutex);
    for (Pending &p : retry)
        pendingCount += p.samples.size();
    pending.insert(pending.begin(), std::make_move_iterator(retry.begin()), std::make_move_iterator(retry.end()));
    pendingSince = steadyMs();
}

void LogStore::flush()
{
    run([this] { writePending(false); });
}

void LogStore::endSession(qint64 session, const QString &state, const QString &status, qint64 ended)
{
    run([&] {
        writePending(true);
        db->endSession(session, state, status, ended);
    });
}

LogStore::Health LogStore::health()
{
    Health h;
    h.path = settings.path;
    run([&] {
        QString ignored;
        db->open(false, &ignored);
        h.open = db->isOpen;
        h.message = db->message;
        h.usedBytes = db->usedBytes();
    });
    return h;
}

std::optional<qint64> LogStore::createSession(const QString &name, const QByteArray &map, int intervalMs,
                                              qint64 started, QString *error)
{
    std::optional<qint64> id;
    const bool ran = run([&] {
        if (!db->open(true, error))
            return;
        // The limits are checked before anything is logged, so a full disk is said at once.
        const QString reached = db->fileLimitReached();
        if (!reached.isEmpty()) {
            *error = QStringLiteral("Nothing was started: ") + reached;
            return;
        }
        QSqlQuery q(db->database());
        q.prepare(QStringLiteral("INSERT INTO sessions(name, map, interval_ms, started, state, status)"
                                 " VALUES(?, ?, ?, ?, 'running', 'Running.')"));
        q.addBindValue(name);
        q.addBindValue(QString::fromUtf8(map));
        q.addBindValue(intervalMs);
        q.addBindValue(started);
        if (!q.exec()) {
            *error = QStringLiteral("The log database could not be written: %1 (%2).")
                         .arg(errorText(q.lastError()), settings.path);
            return;
        }
        id = q.lastInsertId().toLongLong();
        db->active.insert(*id);
        db->sessionBytes[*id] = 0;
        db->lockedSince = 0;
    });
    if (!ran)
        *error = closingText();
    return id;
}

namespace {

SessionRecord recordOf(const QSqlQuery &q)
{
    SessionRecord r;
    r.id = q.value(0).toLongLong();
    r.name = q.value(1).toString();
    r.map = q.value(2).toString().toUtf8();
    r.intervalMs = q.value(3).toInt();
    r.started = q.value(4).toLongLong();
    if (!q.value(5).isNull())
        r.ended = q.value(5).toLongLong();
    r.state = q.value(6).toString();
    r.status = q.value(7).toString();
    r.samples = q.value(8).toLongLong();
    r.errors = q.value(9).toLongLong();
    r.bytes = q.value(10).toLongLong();
    r.firstId = q.value(11).toLongLong();
    r.lastId = q.value(12).toLongLong();
    if (!q.value(13).isNull())
        r.lastSample = q.value(13).toLongLong();
    return r;
}

const QString sessionColumns = QStringLiteral(
    "SELECT id, name, map, interval_ms, started, ended, state, status, samples, errors, bytes, first_id, last_id, last_t"
    " FROM sessions");

} // namespace

std::vector<SessionRecord> LogStore::sessions()
{
    std::vector<SessionRecord> out;
    run([&] {
        QString ignored;
        if (!db->open(false, &ignored))
            return;
        QSqlQuery q(db->database());
        q.setForwardOnly(true);
        if (q.exec(sessionColumns + QStringLiteral(" ORDER BY id")))
            while (q.next())
                out.push_back(recordOf(q));
    });
    return out;
}

std::optional<SessionRecord> LogStore::session(qint64 id)
{
    std::optional<SessionRecord> out;
    run([&] {
        QString ignored;
        if (!db->open(false, &ignored))
            return;
        QSqlQuery q(db->database());
        q.prepare(sessionColumns + QStringLiteral(" WHERE id=?"));
        q.addBindValue(id);
        if (q.exec() && q.next())
            out = recordOf(q);
    });
    return out;
}

bool LogStore::querySamples(qint64 session, qint64 from, qint64 to, Downsampler &sampler,
                            std::vector<std::pair<qint64, QByteArray>> &lastErrors, QString *error)
{
    bool ok = false;
    const bool ran = run([&] {
        QString openError;
        if (!db->open(false, &openError)) {
            *error = openError.isEmpty() ? QStringLiteral("There is no log database yet.") : openError;
            return;
        }
        QSqlQuery q(db->database());
        q.setForwardOnly(true);
        q.prepare(QStringLiteral("SELECT t, row, value, error FROM samples WHERE session=? AND t>=? AND t<=?"));
        q.addBindValue(session);
        q.addBindValue(from);
        q.addBindValue(to);
        if (!q.exec()) {
            *error = QStringLiteral("The log database could not be read: %1.").arg(errorText(q.lastError()));
            return;
        }
        while (q.next()) {
            const qint64 t = q.value(0).toLongLong();
            const int row = q.value(1).toInt();
            const QVariant value = q.value(2);
            const QVariant failure = q.value(3);
            if (!failure.isNull()) {
                sampler.add(row, t, std::nullopt);
                if (row >= 0 && static_cast<size_t>(row) < lastErrors.size() && t >= lastErrors[static_cast<size_t>(row)].first)
                    lastErrors[static_cast<size_t>(row)] = {t, failure.toString().toUtf8()};
            } else {
                // A value without a number (a text, a bit pattern) still shows that the row was read.
                sampler.add(row, t, value.isNull() ? std::optional<double>() : value.toDouble());
            }
        }
        ok = true;
    });
    if (!ran)
        *error = closingText();
    return ok;
}

bool LogStore::deleteSession(qint64 id, QString *error)
{
    bool found = false;
    bool running = false;
    run([&] {
        QString ignored;
        if (!db->open(false, &ignored))
            return;
        running = db->active.count(id) > 0;
        QSqlQuery q(db->database());
        q.prepare(QStringLiteral("SELECT 1 FROM sessions WHERE id=?"));
        q.addBindValue(id);
        found = q.exec() && q.next();
    });
    if (!found) {
        *error = QStringLiteral("There is no log session %1.").arg(id);
        return false;
    }
    if (running) {
        *error = QStringLiteral("Session %1 is running; stop it before deleting it.").arg(id);
        return false;
    }
    // Step by step, so that a running session's batches are written in between.
    for (;;) {
        int removed = -1;
        QString failure;
        const bool ran = run([&] {
            QSqlQuery q(db->database());
            q.prepare(QStringLiteral("DELETE FROM samples WHERE id IN (SELECT id FROM samples WHERE session=? LIMIT %1)")
                          .arg(deleteStep));
            q.addBindValue(id);
            if (q.exec())
                removed = q.numRowsAffected();
            else
                failure = errorText(q.lastError());
        });
        if (!ran || removed < 0) {
            *error = QStringLiteral("The session could not be deleted: %1.")
                         .arg(ran ? failure : QStringLiteral("Orvo is closing"));
            return false;
        }
        if (removed < deleteStep)
            break;
    }
    QString failure;
    run([&] {
        QSqlQuery q(db->database());
        q.prepare(QStringLiteral("DELETE FROM sessions WHERE id=?"));
        q.addBindValue(id);
        if (!q.exec())
            failure = errorText(q.lastError());
        db->sessionBytes.erase(id);
    });
    if (!failure.isEmpty()) {
        *error = QStringLiteral("The session could not be deleted: %1.").arg(failure);
        return false;
    }
    // The freed pages go back to the disk, a few at a time.
    for (int step = 0; step < 10000; ++step) {
        qint64 left = 0;
        run([&] {
            QSqlQuery q(db->database());
            if (q.exec(QStringLiteral("PRAGMA incremental_vacuum(2048)")))
                while (q.next()) {
                }
            if (q.exec(QStringLiteral("PRAGMA freelist_count")) && q.next())
                left = q.value(0).toLongLong();
        });
        if (left == 0)
            break;
    }
    return true;
}

void LogStore::exportNext(ExportCursor &cursor, int limit,
                          const std::function<void(qint64, int, const QByteArray &, const QByteArray &, bool)> &each)
{
    const bool ran = run([&] {
        QString openError;
        if (!db->open(false, &openError)) {
            cursor.error = openError.isEmpty() ? QStringLiteral("There is no log database.") : openError;
            return;
        }
        QSqlQuery q(db->database());
        q.setForwardOnly(true);
        // The samples of one session follow each other by id; "+session" keeps
        // SQLite on that order instead of the time index.
        q.prepare(QStringLiteral("SELECT id, t, row, text, error FROM samples WHERE id>? AND id<=? AND +session=?"
                                 " ORDER BY id LIMIT ?"));
        q.addBindValue(cursor.afterId);
        q.addBindValue(cursor.lastId);
        q.addBindValue(cursor.session);
        q.addBindValue(limit);
        if (!q.exec()) {
            cursor.error = QStringLiteral("The log database could not be read: %1.").arg(errorText(q.lastError()));
            return;
        }
        int n = 0;
        while (q.next()) {
            ++n;
            cursor.afterId = q.value(0).toLongLong();
            const QVariant failure = q.value(4);
            each(q.value(1).toLongLong(), q.value(2).toInt(), q.value(3).toString().toUtf8(),
                 failure.toString().toUtf8(), !failure.isNull());
        }
        if (n < limit)
            cursor.done = true;
    });
    if (!ran)
        cursor.error = closingText();
}

} // namespace logger
