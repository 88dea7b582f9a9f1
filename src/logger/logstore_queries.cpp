// What workers ask the store for: sessions, samples for a chart, an export's
// next piece, and deleting a session.
#include "logger/logstore_thread.h"

#include "logger/downsample.h"

#include <QVariant>

namespace logger {

using namespace storesupport;

namespace {

// Samples removed per step of a deletion.
constexpr int deleteStep = 20000;

// `why` is a sentence, its full stop included.
QString notDeleted(const QString &why)
{
    // Callers pass a reason that already ends in a full stop; SQLite's wording from errorText gets
    // one appended before it arrives here.
    return QStringLiteral("The session could not be deleted: ") + why;
}

QString readFailure(const QSqlError &error)
{
    return QStringLiteral("The log database could not be read: %1.").arg(errorText(error));
}

// Reads columns by position, so indices 0 to 13 must follow the order of the sessionColumns SELECT
// list. A NULL ended or last_t leaves its optional empty.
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

// Shared head of the session queries; callers append their own WHERE or ORDER BY, and recordOf
// depends on its column order.
const QString sessionColumns = QStringLiteral(
    "SELECT id, name, map, interval_ms, started, ended, state, status, samples, errors, bytes, first_id, last_id, last_t"
    " FROM sessions");

} // namespace

// Every session, ordered by id. openExisting never makes the file, so with no database file or a
// failed query the list is simply empty.
std::vector<SessionRecord> LogStore::sessions()
{
    std::vector<SessionRecord> out;
    run([&] {
        if (!db->openExisting())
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
        if (!db->openExisting())
            return;
        QSqlQuery q(db->database());
        q.prepare(sessionColumns + QStringLiteral(" WHERE id=?"));
        q.addBindValue(id);
        if (q.exec() && q.next())
            out = recordOf(q);
    });
    return out;
}

// Feeds every sample of the session with from <= t <= to into sampler. For each row index that
// fits in lastErrors it also keeps the latest error; the caller sizes lastErrors, and rows outside
// it are still sampled but their errors are not kept. Returns false with *error set when the file
// is missing or unreadable, or when run reports false, which is reported as closingText().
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
            *error = readFailure(q.lastError());
            return;
        }
        while (q.next()) {
            const qint64 t = q.value(0).toLongLong();
            const int row = q.value(1).toInt();
            const QVariant value = q.value(2);
            const QVariant failure = q.value(3);
            // Error samples reach the sampler as gaps. Because of >=, an error with the same t as
            // the kept one replaces it, so the one read last wins a tie.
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
    // The order matters: a running session is refused before anything is removed, the samples go
    // before the row that counts them, and free pages are given back only after both are gone. A
    // failing step skips all later ones.
    if (!checkDeletable(id, error) || !deleteSamples(id, error) || !deleteSessionRow(id, error))
        return false;
    giveBackFreePages();
    return true;
}

QString LogStore::noSuchSession(qint64 id)
{
    return QStringLiteral("There is no log session %1.").arg(id);
}

bool LogStore::checkDeletable(qint64 id, QString *error)
{
    bool found = false;
    bool running = false;
    run([&] {
        if (!db->openExisting())
            return;
        // A session still in active keeps receiving batches, so it is refused here.
        running = db->active.count(id) > 0;
        QSqlQuery q(db->database());
        q.prepare(QStringLiteral("SELECT 1 FROM sessions WHERE id=?"));
        q.addBindValue(id);
        found = q.exec() && q.next();
    });
    // When there is no file, openExisting fails and found stays false, so this also answers with
    // "no such session".
    if (!found) {
        *error = noSuchSession(id);
        return false;
    }
    if (running) {
        *error = QStringLiteral("Session %1 is running; stop it before deleting it.").arg(id);
        return false;
    }
    return true;
}

bool LogStore::deleteSamples(qint64 id, QString *error)
{
    // Step by step, so that a running session's batches are written in between.
    for (;;) {
        // Each round removes at most deleteStep rows of the session, and a count below deleteStep
        // means nothing is left. With 45000 samples the rounds remove 20000, 20000 and 5000; with
        // exactly 40000, a third round removes 0 and ends the loop.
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
        // removed stays -1 when the statement failed. A false run means the store is closing, so
        // closingText() is reported instead of SQLite's words.
        if (!ran || removed < 0) {
            *error = notDeleted(ran ? failure + QLatin1Char('.') : closingText());
            return false;
        }
        if (removed < deleteStep)
            return true;
    }
}

bool LogStore::deleteSessionRow(qint64 id, QString *error)
{
    QString failure;
    run([&] {
        QSqlQuery q(db->database());
        q.prepare(QStringLiteral("DELETE FROM sessions WHERE id=?"));
        q.addBindValue(id);
        if (!q.exec())
            failure = errorText(q.lastError());
        // The byte count behind the per-session size limit goes with the row.
        db->sessionBytes.erase(id);
    });
    if (!failure.isEmpty()) {
        *error = notDeleted(failure + QLatin1Char('.'));
        return false;
    }
    return true;
}

// Runs incremental_vacuum in rounds, each in its own run call like the deletion steps. It stops
// when the free list is empty or after 10000 rounds; a failed freelist_count leaves left at 0 and
// ends the loop too.
void LogStore::giveBackFreePages()
{
    // A few at a time.
    for (int step = 0; step < 10000; ++step) {
        qint64 left = 0;
        run([&] {
            QSqlQuery q(db->database());
            // Each round frees up to 2048 pages, and its rows are read to the end so the statement
            // finishes its work.
            if (q.exec(QStringLiteral("PRAGMA incremental_vacuum(2048)")))
                while (q.next()) {
                }
            if (q.exec(QStringLiteral("PRAGMA freelist_count")) && q.next())
                left = q.value(0).toLongLong();
        });
        if (left == 0)
            break;
    }
}

// Hands the next limit samples of cursor.session with ids in (afterId, lastId] to each, passing t,
// row, text, error and whether an error is set. afterId moves to the last id handed over, so the
// next call continues from there. Fewer than limit rows marks the cursor done: with limit 1000, a
// call that gets 1000 rows leaves it open, and a following call that gets 0 closes it.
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
            cursor.error = readFailure(q.lastError());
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
