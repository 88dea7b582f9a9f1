/*
 * Polls one register map on a thread of its own and turns each reply into samples for the store.
 * Each cycle plans shared requests with planReads and reads them through the reader. A shared
 * request the device refuses is split into single-row requests, and those rows are remembered for
 * later cycles. Replies are decoded by samplesOfReply, and the cycle's samples go to
 * LogStore::append. Between cycles the thread sleeps on a condition variable that requestStop
 * wakes. The thread holds a shared_ptr to the session, so the session lives until both its owners
 * and the thread let go.
 */
#include "logger/logsession.h"

#include "logger/logstore.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>

namespace logger {

namespace {

// A shared request the device answered with an exception (or a reply that is
// not Modbus at all): its rows are then read one by one, as the page does, so
// that one address the device does not know costs only its own row.
bool isRefusal(const QByteArray &error)
{
    static const QRegularExpression timeout(QStringLiteral("did not receive any data|time-?out|timed out"),
                                            QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression refusal(QStringLiteral("^Protocol error!|exception"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QString text = QString::fromUtf8(error);
    // A timeout text is never a refusal, even when it also matches the refusal pattern.
    return !timeout.match(text).hasMatch() && refusal.match(text).hasMatch();
}

} // namespace

QByteArray replyErrorText(const modbus::RawReply &reply)
{
    if (reply.busy)
        return QByteArrayLiteral("Device busy: another request held the Modbus link for 5 s.");
    // An error that is not a JSON object with an error field falls through to the raw text, or to
    // the generic sentence when that is empty.
    const QJsonDocument doc = QJsonDocument::fromJson(reply.error);
    const QString text = doc.object().value(QLatin1String("error")).toString();
    if (!text.isEmpty())
        return text.toUtf8();
    return reply.error.isEmpty() ? QByteArrayLiteral("The read failed.") : reply.error;
}

void samplesOfReply(const RegisterMap &map, const ReadGroup &group, const modbus::RawReply &reply, qint64 t,
                    std::vector<Sample> &out)
{
    // A reply whose value count differs from the request's fails for every row of the group, and
    // each row gets the same error sample.
    const bool complete = reply.ok && reply.values.size() == static_cast<size_t>(group.request.count);
    const QByteArray error = complete ? QByteArray()
                             : reply.ok ? QByteArrayLiteral("The device sent fewer values than asked for.")
                                        : replyErrorText(reply);
    for (const ReadGroup::Member &member : group.members) {
        const MapRow &row = map.rows[static_cast<size_t>(member.row)];
        Sample s;
        s.t = t;
        s.row = member.row;
        if (!complete) {
            s.error = error;
            out.push_back(std::move(s));
            continue;
        }
        std::vector<std::uint16_t> words;
        const auto at = static_cast<size_t>(member.offset);
        if (row.isBits()) {
            s.raw.append(static_cast<char>(reply.values[at] ? 1 : 0));
            words.push_back(reply.values[at] ? 1 : 0);
        } else if (row.spec().reg32) {
            const std::uint32_t v = reply.values[at];
            // A 32-bit register comes as one value, split into its high and low words: 0x12345678
            // gives 0x1234, then 0x5678.
            words = {static_cast<std::uint16_t>(v >> 16), static_cast<std::uint16_t>(v & 0xffff)};
        } else {
            for (int i = 0; i < row.width(); ++i)
                words.push_back(static_cast<std::uint16_t>(reply.values[at + static_cast<size_t>(i)]));
        }
        if (!row.isBits())
            for (std::uint16_t w : words) {
                // Most significant byte first: the word 0x1234 is stored as 0x12, 0x34.
                s.raw.append(static_cast<char>(w >> 8));
                s.raw.append(static_cast<char>(w & 0xff));
            }
        DecodedValue decoded = decodeValue(row.spec(), words, row.order, row.decimals);
        s.text = std::move(decoded.text);
        s.value = decoded.number;
        out.push_back(std::move(s));
    }
}

LogSession::LogSession(qint64 id, const QString &name, RegisterMap map, int intervalMs, DeviceReader reader,
                       std::shared_ptr<LogStore> store)
    : sessionId(id), sessionName(name), map(std::move(map)), interval(intervalMs), reader(std::move(reader)),
      store(std::move(store))
{
}

LogSession::~LogSession()
{
    // The stop is requested first so the poll loop leaves its wait. A thread cannot join itself,
    // so it is detached when it drops the last reference.
    requestStop();
    // The last owner may be the thread itself (an abandoned session whose request came back).
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

void LogSession::start()
{
    // shared_from_this needs the session to be owned by a shared_ptr before start is called.
    // finished is set under the mutex so that waitFinished cannot miss it.
    thread = std::thread([self = shared_from_this()] {
        self->poll();
        {
            std::lock_guard lock(self->mutex);
            self->finished = true;
        }
        self->wake.notify_all();
    });
}

void LogSession::requestStop()
{
    {
        // The flag is set under the mutex although it is atomic, so a waiter between checking its
        // predicate and sleeping cannot miss the notify.
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
}

bool LogSession::waitFinished(int ms)
{
    std::unique_lock lock(mutex);
    const bool done = wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return finished; });
    lock.unlock();
    if (done && thread.joinable())
        thread.join();
    return done;
}

void LogSession::abandon()
{
    if (thread.joinable())
        thread.detach();
}

void LogSession::poll()
{
    using clock = std::chrono::steady_clock;
    std::vector<int> everyRow(map.rows.size());
    for (size_t i = 0; i < everyRow.size(); ++i)
        everyRow[i] = static_cast<int>(i);
    auto next = clock::now();
    while (!stopping) {
        const auto cycleStart = clock::now();
        std::vector<Sample> samples;
        samples.reserve(map.rows.size());
        std::vector<ReadGroup> queue = planReads(map, everyRow, alone);
        // Reversed so that pop_back takes the groups in plan order.
        std::reverse(queue.begin(), queue.end());
        while (!queue.empty() && !stopping) {
            const ReadGroup group = std::move(queue.back());
            queue.pop_back();
            const modbus::RawReply reply = reader(group.request);
            const qint64 t = QDateTime::currentMSecsSinceEpoch();
            // Only a failed shared request that is not busy and looks like a refusal is split. A
            // single-row group, or a timeout, is logged as error samples instead.
            if (!reply.ok && !reply.busy && group.members.size() > 1 && isRefusal(replyErrorText(reply))) {
                std::vector<int> rows;
                for (const ReadGroup::Member &m : group.members) {
                    alone.insert(m.row);
                    rows.push_back(m.row);
                }
                std::vector<ReadGroup> split = planReads(map, rows, alone);
                // The split groups go to the back, reversed, so they are read next and in plan
                // order. Their rows stay in alone for all later cycles.
                queue.insert(queue.end(), std::make_move_iterator(split.rbegin()), std::make_move_iterator(split.rend()));
                continue;
            }
            samplesOfReply(map, group, reply, t, samples);
        }
        // The rows of a cycle go out in row order: that is how an export tells the cycles apart.
        std::stable_sort(samples.begin(), samples.end(), [](const Sample &a, const Sample &b) { return a.row < b.row; });
        // Samples of a cycle cut short by a stop are still stored.
        store->append(sessionId, std::move(samples));
        if (stopping)
            break;
        const auto now = clock::now();
        lastCycle = std::chrono::duration_cast<std::chrono::milliseconds>(now - cycleStart).count();
        next += std::chrono::milliseconds(interval);
        if (next < now) {
            // The device took longer than the interval: the next cycle starts at once.
            ++late;
            // Example: with a 1000 ms interval and a 1300 ms cycle, next falls 300 ms behind now,
            // so it is reset to now rather than running catch-up cycles.
            next = now;
        }
        std::unique_lock lock(mutex);
        wake.wait_until(lock, next, [this] { return stopping.load(); });
    }
}

} // namespace logger
