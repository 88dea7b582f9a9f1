/*
 * Runs all database work on one thread driven by loop. Other threads either queue samples with
 * append, which returns at once, or hand a job to run and block until it is done; flush,
 * endSession, health and createSession are such jobs. The loop writes queued samples first
 * whenever they are due, and runs jobs after that. On a stop it writes what is left and runs the
 * jobs already queued, then closes the database.
 */
#include "logger/logstore.h"

#include "core/replies.h"
#include "logger/logstore_thread.h"

#include <chrono>

namespace logger {

using namespace storesupport;

namespace {

// Samples written per transaction at most.
constexpr size_t maxBatch = 20000;

} // namespace

namespace storesupport {

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int primaryCode(const QSqlError &error)
{
    // The low byte of an SQLite extended result code is its primary code.
    return error.nativeErrorCode().toInt() & 0xff;
}

QString errorText(const QSqlError &error)
{
    const QString text = error.databaseText().isEmpty() ? error.text() : error.databaseText();
    return text.isEmpty() ? QStringLiteral("unknown error") : text;
}

QString closingText()
{
    return QString::fromUtf8(replies::sentence(replies::Reply::Closing));
}

} // namespace storesupport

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
    // The Thread object is made on this thread because a Qt SQL connection must be used from the
    // thread that created it.
    db = std::make_unique<Thread>(settings, this);
    // An existing file is checked at once, so damage is reported at start and
    // sessions that were running when Orvo last ended are marked.
    db->openExisting();

    std::unique_lock lock(mutex);
    for (;;) {
        const qint64 now = steadyMs();
        // Example: with flushMs 500 and pendingSince 10000, the queue becomes due at 10500, or
        // earlier once maxBatch samples are queued.
        const bool due = pendingCount > 0
                         && (stopping || now - pendingSince >= settings.flushMs || pendingCount >= maxBatch);
        if (due) {
            const bool lastChance = stopping;
            // The mutex is released during writes and jobs, so append and run do not wait on the
            // database.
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
        // Reached only when nothing is due and no job is waiting, so a stop still writes the queue
        // and runs every job queued before it.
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
    // job and done are captured by reference, which holds because this call waits until the
    // wrapper has set done. It must not be called on the database thread, which would then wait on
    // itself.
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
        // Consecutive batches of one session are merged into a single entry.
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
    // Retried samples go before anything queued meanwhile, which keeps time order. pendingSince
    // restarts, so the retry waits another flushMs.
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
        // The session's queued samples are written before its end is recorded.
        writePending(true);
        db->endSession(session, state, status, ended);
    });
}

LogStore::Health LogStore::health()
{
    Health h;
    h.path = settings.path;
    run([&] {
        // The file is checked again on each call, so the result shows its current state.
        db->openExisting();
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
    // run fails only when the store is stopping; a job that ran but failed has already set error.
    if (!ran)
        *error = closingText();
    return id;
}

} // namespace logger
