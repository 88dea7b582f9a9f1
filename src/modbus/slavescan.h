#pragma once

#include "http/parametermap.h"
#include "modbus/rawread.h"

#include <QByteArray>
#include <QList>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

// Asks a range of unit addresses, one after another, for one holding
// register, and keeps who answered. It runs on a thread of its own and reaches
// the device through `probe`, which takes the Modbus lock for one request at
// a time, so other requests get their turn between probes.
class SlaveScan
{
public:
    using Probe = std::function<modbus::RawReply(const modbus::RawRequest &)>;

    explicit SlaveScan(Probe probe);
    ~SlaveScan();
    SlaveScan(const SlaveScan &) = delete;
    SlaveScan &operator=(const SlaveScan &) = delete;

    // "startScan": "firstID" and "lastID" (1..247, first not above last),
    // "regAddr" (0..65535), optional "timeout" (ms per unit, 1..60000; the
    // stored time-out when absent). Answers at once.
    QByteArray start(const ParameterMap &params);
    // "getScanStatus": {"running":…,"current":N,"first":F,"last":L,"found":[…]}.
    QByteArray status() const;
    // "stopScan": ends a running scan after the unit being asked.
    QByteArray stop();

private:
    struct Found {
        int unit;
        bool exception;
        int value; // the register's value, or the exception code
    };
    void run(int first, int last, int address, int timeoutMs);
    void join();

    Probe probe;
    mutable std::mutex mutex;
    std::thread worker;
    std::atomic<bool> stopping{false};
    bool running = false;
    int current = 0;
    int first = 0;
    int last = 0;
    QList<Found> found;
};
