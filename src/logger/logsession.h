#pragma once
// One running logging session: a thread of its own that reads the map's rows
// every interval through the device reader (which takes the Modbus lock for
// one request at a time, so the pages stay answerable) and hands the decoded
// samples to the store. A request that fails is logged as an error sample and
// polling goes on, so a device that goes away and comes back shows as a gap.

#include "logger/registermap.h"
#include "modbus/rawread.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace logger {

class LogStore;
struct Sample;

using DeviceReader = std::function<modbus::RawReply(const modbus::RawRequest &)>;

// The text of an engine error reply ({"error":"..."}), or a sentence for a busy device.
QByteArray replyErrorText(const modbus::RawReply &reply);
// Decodes the values of one request into samples of its rows, taken at `t`.
void samplesOfReply(const RegisterMap &map, const ReadGroup &group, const modbus::RawReply &reply, qint64 t,
                    std::vector<Sample> &out);

class LogSession : public std::enable_shared_from_this<LogSession>
{
public:
    LogSession(qint64 id, const QString &name, RegisterMap map, int intervalMs, DeviceReader reader,
               std::shared_ptr<LogStore> store);
    ~LogSession();
    LogSession(const LogSession &) = delete;
    LogSession &operator=(const LogSession &) = delete;

    void start();
    // Asks the thread to end after the request under way; returns at once.
    void requestStop();
    // Waits up to `ms` for the thread to end; true when it has.
    bool waitFinished(int ms);
    // Leaves a thread that is still inside a request to the ending process (it
    // keeps the session alive until it returns).
    void abandon();

    qint64 id() const { return sessionId; }
    QString name() const { return sessionName; }
    int intervalMs() const { return interval; }
    bool stopRequested() const { return stopping.load(); }
    // Duration of the last complete poll cycle, in ms (-1 before the first).
    qint64 lastCycleMs() const { return lastCycle.load(); }
    // Cycles that took longer than the interval.
    qint64 lateCycles() const { return late.load(); }

private:
    void poll();

    qint64 sessionId;
    QString sessionName;
    RegisterMap map;
    int interval;
    DeviceReader reader;
    std::shared_ptr<LogStore> store;
    std::set<int> alone; // rows the device refused to share a request with

    std::mutex mutex;
    std::condition_variable wake;
    bool finished = false;
    std::atomic<bool> stopping{false};
    std::atomic<qint64> lastCycle{-1};
    std::atomic<qint64> late{0};
    std::thread thread;
};

} // namespace logger
