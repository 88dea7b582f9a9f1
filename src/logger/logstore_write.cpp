// The database thread writes queued samples, one transaction per batch.
#include "logger/logstore_thread.h"

#include <QVariant>

#include <algorithm>

namespace logger {

using namespace storesupport;

namespace {

// How long a database locked by another program is waited for before the session stops.
constexpr qint64 lockedGiveUpMs = 10000;

// Roughly what a sample occupies in the file: its record, its cell and its index
// entry (bench/logger.sh measures 52 to 63 bytes for short values).
qint64 storedSize(const Sample &s)
{
    // 52 bytes of overhead per sample plus its payloads. A 4-byte raw value with 5 bytes of text
    // and no error gives 61.
    return 52 + s.raw.size() + s.text.size() + s.error.size();
}

QVariant textOrNull(const QByteArray &text, bool present)
{
    // A null QString variant binds SQL NULL, so absent text and absent errors are stored as NULL,
    // not as empty strings.
    return present ? QVariant(QString::fromUtf8(text)) : QVariant(QMetaType::fromType<QString>());
}

} // namespace

// Each batch gets its own transaction. After a successful write, the lock timer restarts and the
// estimated bytes count toward the session limit. A lock held by another program puts the batch in
// the returned list for as long as waitsForLock allows. Any other failure stops the session.
// open(true) returns at once when already open, and otherwise makes the file if needed.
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
        Totals totals;
        const QSqlError failure = writeBatch(batch, &totals);
        if (!failure.isValid()) {
            lockedSince = 0;
            sessionBytes[batch.session] += totals.bytes;
            checkLimits(batch.session);
        } else if (waitsForLock(failure, lastChance)) {
            retry.push_back(std::move(batch));
        } else {
            fail(batch.session, writeFailure(failure));
        }
    }
    return retry;
}

QSqlError LogStore::Thread::writeBatch(const Pending &batch, Totals *totals)
{
    QSqlQuery control(database());
    // BEGIN and COMMIT as statements of their own: their errors then carry SQLite's code.
    if (!control.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return control.lastError();
    QSqlError failure = insertSamples(batch, totals);
    if (!failure.isValid())
        failure = addTotals(batch, *totals);
    if (!failure.isValid() && !control.exec(QStringLiteral("COMMIT")))
        failure = control.lastError();
    // Any failure rolls the whole batch back, so the samples and the session's totals never part
    // ways. The caller uses totals only after a commit.
    if (failure.isValid())
        control.exec(QStringLiteral("ROLLBACK"));
    return failure;
}

QSqlError LogStore::Thread::insertSamples(const Pending &batch, Totals *totals)
{
    for (const Sample &s : batch.samples) {
        insert->bindValue(0, batch.session);
        insert->bindValue(1, s.t);
        insert->bindValue(2, s.row);
        // An error sample stores only its error, with raw, value and text going in as NULL. A read
        // sample stores raw and text, stores a value only when it has one, and leaves error NULL.
        insert->bindValue(3, s.isError() ? QVariant(QMetaType::fromType<QByteArray>()) : QVariant(s.raw));
        insert->bindValue(4, s.value && !s.isError() ? QVariant(*s.value) : QVariant(QMetaType::fromType<double>()));
        insert->bindValue(5, textOrNull(s.text, !s.isError()));
        insert->bindValue(6, textOrNull(s.error, s.isError()));
        if (!insert->exec())
            return insert->lastError();
        totals->lastId = insert->lastInsertId().toLongLong();
        // A firstId of 0 means not yet set, so the batch's first inserted id sets it; lastId
        // follows every insert.
        if (!totals->firstId)
            totals->firstId = totals->lastId;
        totals->errors += s.isError() ? 1 : 0;
        totals->bytes += storedSize(s);
        totals->lastT = std::max(totals->lastT, s.t);
    }
    return QSqlError();
}

QSqlError LogStore::Thread::addTotals(const Pending &batch, const Totals &totals)
{
    QSqlQuery update(database());
    // COALESCE keeps first_id from the session's earliest batch, and MAX keeps last_t from going
    // back when a batch holds older times.
    update.prepare(QStringLiteral("UPDATE sessions SET samples=samples+?, errors=errors+?, bytes=bytes+?,"
                                  " first_id=COALESCE(first_id, ?), last_id=?, last_t=MAX(COALESCE(last_t, 0), ?)"
                                  " WHERE id=?"));
    for (const QVariant &v : {QVariant(qint64(batch.samples.size())), QVariant(totals.errors), QVariant(totals.bytes),
                              QVariant(totals.firstId), QVariant(totals.lastId), QVariant(totals.lastT),
                              QVariant(batch.session)})
        update.addBindValue(v);
    return update.exec() ? QSqlError() : update.lastError();
}

// lockedSince marks the first lock failure since the last successful write, which resets it in
// write(). If the first failure comes at 1000 ms, batches wait until 11000 ms and then fail. With
// lastChance set, or for any other error, there is no waiting.
bool LogStore::Thread::waitsForLock(const QSqlError &failure, bool lastChance)
{
    const int code = primaryCode(failure);
    if ((code != Busy && code != Locked) || lastChance)
        return false;
    const qint64 now = steadyMs();
    if (!lockedSince)
        lockedSince = now;
    return now - lockedSince < lockedGiveUpMs;
}

QString LogStore::Thread::writeFailure(const QSqlError &failure) const
{
    const int code = primaryCode(failure);
    // Locks, a full disk and a read-only file get plain wording; any other code passes SQLite's
    // own text through.
    const QString why = code == Busy || code == Locked ? QStringLiteral("it is locked by another program")
                        : code == Full               ? QStringLiteral("the disk is full")
                        : code == ReadOnly           ? QStringLiteral("it is read-only")
                                                     : errorText(failure);
    return QStringLiteral("Stopped: the log database could not be written (%1: %2). "
                          "The samples written before are kept.")
        .arg(why, settings.path);
}

} // namespace logger
