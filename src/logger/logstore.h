#pragma once
// The log database: one SQLite file (WAL mode) reached through Qt SQL from one
// thread of its own. Every other thread hands it work and, where it needs an
// answer, waits for it; nothing here ever runs on the main thread or under the
// Modbus lock. Samples are written in batches, one transaction at most every
// `flushMs`, so a killed Orvo loses at most that last moment; a sample counts
// as kept (acknowledged) once its transaction has committed.

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace logger {

struct Sample
{
    qint64 t = 0;     // UTC milliseconds when the reply came
    int row = 0;      // index into the session's map
    QByteArray raw;   // the words as read, two bytes each, most significant first (a bit: one byte)
    std::optional<double> value; // for charts
    QByteArray text;  // the value as shown
    QByteArray error; // why there is no value; empty when there is one
    bool isError() const { return !error.isEmpty(); }
};

struct StoreSettings
{
    QString path;                 // the database file
    qint64 maxSessionBytes = 0;   // 0: no limit
    qint64 maxDatabaseBytes = 0;  // 0: no limit
    qint64 minFreeBytes = 0;      // free space kept on the database's disk
    int flushMs = 500;            // longest time a sample waits before it is written
};

struct SessionRecord
{
    qint64 id = 0;
    QString name;
    QByteArray map; // version 2 JSON
    int intervalMs = 0;
    qint64 started = 0;
    std::optional<qint64> ended;
    QString state;  // running, stopped, failed, interrupted
    QString status; // in words
    qint64 samples = 0;
    qint64 errors = 0;
    qint64 bytes = 0;
    qint64 firstId = 0;
    qint64 lastId = 0;
    std::optional<qint64> lastSample; // time of the newest sample kept
};

// One batch of an export: CSV text, and whether the session's samples are all out.
struct ExportCursor
{
    qint64 session = 0;
    qint64 afterId = 0; // samples after this id are next
    qint64 lastId = 0;  // the last one to export
    bool done = false;
    QString error;
};

class Downsampler;

class LogStore
{
public:
    explicit LogStore(const StoreSettings &settings);
    ~LogStore();
    LogStore(const LogStore &) = delete;
    LogStore &operator=(const LogStore &) = delete;

    // Called on the database thread when the store ends a running session by
    // itself (a size limit reached, the file could not be written), with the
    // session's status. Set before the first session starts.
    std::function<void(qint64 session, const QString &state, const QString &status)> onSessionEnded;

    struct Health
    {
        QString path;
        bool open = false;
        QString message; // what happened to the file, e.g. moved aside; empty when nothing
        qint64 usedBytes = 0;
    };
    Health health();

    // Opens (creating when needed) the database and adds a running session. No
    // id, and the reason in `error`, when the database cannot be used.
    std::optional<qint64> createSession(const QString &name, const QByteArray &map, int intervalMs, qint64 started,
                                        QString *error);
    // Queues samples of a running session; returns at once.
    void append(qint64 session, std::vector<Sample> samples);
    // Writes what is queued, then the session's end. Waits until done.
    void endSession(qint64 session, const QString &state, const QString &status, qint64 ended);
    // Writes what is queued now (tests, exports of a running session).
    void flush();

    std::vector<SessionRecord> sessions();
    std::optional<SessionRecord> session(qint64 id);
    // Feeds the samples of [from, to] into `sampler`; the latest error text of each row in `lastErrors`.
    bool querySamples(qint64 session, qint64 from, qint64 to, Downsampler &sampler,
                      std::vector<std::pair<qint64, QByteArray>> &lastErrors, QString *error);
    // Removes a session and its samples, in steps so that a running session's writes go on in between.
    bool deleteSession(qint64 id, QString *error);
    // The sentence for a session number that names none.
    static QString noSuchSession(qint64 id);
    // Reads the next samples of an export: calls `each(t, row, text, error)` for up to `limit` of them.
    void exportNext(ExportCursor &cursor, int limit,
                    const std::function<void(qint64, int, const QByteArray &, const QByteArray &, bool)> &each);

private:
    struct Pending
    {
        qint64 session;
        std::vector<Sample> samples;
    };
    class Thread;

    // Runs `job` on the database thread and waits for it; false when the store has ended.
    bool run(std::function<void()> job);
    // On the database thread: writes what is queued. Batches of a file locked by
    // another program go back to the queue, unless this is their last chance.
    void writePending(bool lastChance);
    void loop();
    // The steps of deleteSession: whether it may go, its samples, its row, and
    // the freed pages given back to the disk.
    bool checkDeletable(qint64 id, QString *error);
    bool deleteSamples(qint64 id, QString *error);
    bool deleteSessionRow(qint64 id, QString *error);
    void giveBackFreePages();

    StoreSettings settings;
    std::unique_ptr<Thread> db; // used on the database thread only
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable jobDone;
    std::deque<std::function<void()>> jobs;
    std::vector<Pending> pending;
    qint64 pendingSince = 0; // steady-clock ms of the oldest queued sample
    size_t pendingCount = 0;
    bool stopping = false;
    std::thread thread;
};

} // namespace logger
