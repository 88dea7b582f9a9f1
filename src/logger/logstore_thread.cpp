// The database thread: opening the file (a damaged one moved aside), its
// limits, and the ends of sessions.
#include "logger/logstore_thread.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QVariant>

#include <cstdio>

namespace logger {

using namespace storesupport;

namespace {

constexpr int schemaVersion = 1;

QString megabytes(qint64 bytes)
{
    // Decimal megabytes with four significant digits: 52428800 bytes gives "52.43 MB", and
    // 1234567890 gives "1235 MB".
    return QString::number(static_cast<double>(bytes) / 1e6, 'g', 4) + QStringLiteral(" MB");
}

} // namespace

// Returns at once when already open. A missing file with create false returns false and leaves
// *error untouched. Any other failure closes the connection. A damaged file is renamed with a
// timestamp, its WAL file is moved beside it and its shared-memory file removed; the notice goes
// to stderr and to message. The open is then tried again with create, which finds no file and
// starts a new one.
bool LogStore::Thread::open(bool create, QString *error)
{
    if (isOpen)
        return true;
    const bool existed = QFileInfo::exists(settings.path);
    if (!existed && !create)
        return false;
    // SQLite does not make missing directories, so the parent directory is made first.
    QDir().mkpath(QFileInfo(settings.path).absolutePath());
    QString damage;
    Prepared result = Prepared::Failed;
    {
        // The handle lives only inside this block, so none is left when close() removes the
        // connection. A connection name that is already registered is reused rather than added
        // twice.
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
        // Only the rename of the main file decides the outcome. Renaming the WAL file and removing
        // the shared-memory file are attempted without checking the result.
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

// For readers. It never makes the file and throws the reason for failing away, so callers treat
// failure as "nothing there".
bool LogStore::Thread::openExisting()
{
    QString ignored;
    return open(false, &ignored);
}

// Returns Damaged only for corruption, meaning the Corrupt or NotADb codes or a quick_check result
// that is not a lone "ok", and puts the reason in *damage. Other problems return Failed with
// *error set. auto_vacuum is set only on a new file, because it must be set before the first table
// exists.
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
    // journal_mode answers with the mode now in force, so a file that stays in another mode is
    // refused rather than used without WAL.
    if (!q.next() || q.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        *error = QStringLiteral("The log database cannot be used: it could not be switched to write-ahead logging (%1).")
                     .arg(settings.path);
        return Prepared::Failed;
    }
    // These two only tune the connection, and their failure is ignored. The second caps the size
    // the WAL file is left at.
    q.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    q.exec(QStringLiteral("PRAGMA journal_size_limit=8388608"));
    if (existed) {
        if (!q.exec(QStringLiteral("PRAGMA quick_check")))
            return failed(q.lastError());
        QStringList problems;
        // At most three messages are collected; the check passes only when the result is the
        // single line "ok".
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
    // Older files and new ones (user_version 0) pass here, and the IF NOT EXISTS statements below
    // bring them to the current schema.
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
    // The schema, the version stamp and the marking of interrupted sessions go into one write
    // transaction. COMMIT runs through the same loop, so a failing COMMIT is also rolled back and
    // classified by failed().
    if (!q.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return failed(q.lastError());
    for (const QString &statement : schema + QStringList{QStringLiteral("COMMIT")}) {
        if (!q.exec(statement)) {
            const QSqlError e = q.lastError();
            q.exec(QStringLiteral("ROLLBACK"));
            return failed(e);
        }
    }
    // Prepared once per open and reused by insertSamples for every sample. close() releases it
    // before the connection goes.
    insert = std::make_unique<QSqlQuery>(db);
    insert->prepare(QStringLiteral("INSERT INTO samples(session, t, row, raw, value, text, error) VALUES(?, ?, ?, ?, ?, ?, ?)"));
    return Prepared::Ok;
}

void LogStore::Thread::close()
{
    // Both the prepared query and the handle from the inner block must be gone before
    // removeDatabase, otherwise the connection is still in use.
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

// The free-space test is skipped when minFreeBytes is 0 or the disk cannot be queried. The first
// limit found is the one reported.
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
    // sessionBytes[] makes an entry of 0 for a session not seen yet. The per-session limit is
    // looked at only when no file limit was reached.
    if (reached.isEmpty() && settings.maxSessionBytes > 0 && sessionBytes[session] >= settings.maxSessionBytes)
        reached = QStringLiteral("the session reached its size limit of %1 (logger/maxSessionMB).")
                      .arg(megabytes(settings.maxSessionBytes));
    // active.erase returns 1 only for a session still running, so the end is written and reported
    // once, even when several batches reach a limit.
    if (!reached.isEmpty() && active.erase(session))
        recordEnd(session, QStringLiteral("stopped"), QStringLiteral("Stopped: ") + reached);
}

void LogStore::Thread::fail(qint64 session, const QString &status)
{
    if (active.erase(session))
        recordEnd(session, QStringLiteral("failed"), status);
}

void LogStore::Thread::recordEnd(qint64 session, const QString &state, const QString &status)
{
    // The file may refuse this too (it is full or read-only); the status is then
    // kept by the caller until Orvo ends, and the next start marks the session interrupted.
    QSqlQuery q(database());
    q.prepare(QStringLiteral("UPDATE sessions SET state=?, status=?, ended=COALESCE(last_t, started) WHERE id=?"));
    q.addBindValue(state);
    q.addBindValue(status);
    q.addBindValue(session);
    // The result is not checked, and onSessionEnded is called either way.
    q.exec();
    if (store->onSessionEnded)
        store->onSessionEnded(session, state, status);
}

void LogStore::Thread::endSession(qint64 id, const QString &state, const QString &status, qint64 ended)
{
    // Only a session still in active is ended, so a second call for the same id does nothing.
    // ended is written as given, not taken from last_t.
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

} // namespace logger
