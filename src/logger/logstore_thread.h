#pragma once
// The database thread's side of LogStore (logstore*.cpp): the connection, its
// prepared statements and what is known about the file. Nothing outside the
// store uses it.

#include "logger/logstore.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <map>
#include <set>

namespace logger {

namespace storesupport {

// SQLite's primary result codes that matter here.
enum SqliteCode { Busy = 5, Locked = 6, ReadOnly = 8, IoError = 10, Corrupt = 11, Full = 13, CantOpen = 14, NotADb = 26 };

qint64 steadyMs();
int primaryCode(const QSqlError &error);
// SQLite's own words where there are any.
QString errorText(const QSqlError &error);
// What a caller is told when the store has already ended.
QString closingText();

} // namespace storesupport

// Everything that lives on the database thread.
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
    // The file as it is, if there is one; what keeps it from opening is left unsaid.
    bool openExisting();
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
    // A session the store ends by itself: its end is written and reported.
    void fail(qint64 session, const QString &status);
    void checkLimits(qint64 session);
    void recordEnd(qint64 session, const QString &state, const QString &status);

    // What one batch adds to its session's row.
    struct Totals
    {
        qint64 firstId = 0, lastId = 0, errors = 0, bytes = 0, lastT = 0;
    };
    // One transaction: the samples, then the session's totals. No error when it committed.
    QSqlError writeBatch(const Pending &batch, Totals *totals);
    QSqlError insertSamples(const Pending &batch, Totals *totals);
    QSqlError addTotals(const Pending &batch, const Totals &totals);
    // Whether a batch that met a file locked by another program waits for the next try.
    bool waitsForLock(const QSqlError &failure, bool lastChance);
    QString writeFailure(const QSqlError &failure) const;

public:
    // Why nothing more may be written to the file (the disk's free space, the
    // file's size limit); empty when it may.
    QString fileLimitReached();
};

} // namespace logger
