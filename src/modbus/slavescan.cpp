/*
 * Scans a range of slave addresses on a worker thread. start checks the request, resets the shared
 * state under the mutex and launches run, which asks each unit in turn through the probe and
 * records those that answer with a value or with a device exception. stop only raises the stopping
 * flag, which run checks between units and while retrying a busy device. status reads the same
 * mutex-guarded state, and the destructor stops and joins the worker.
 */
#include "modbus/slavescan.h"

#include "core/jsontext.h"
#include "core/replies.h"
#include "platform/platform.h"

#include <modbus.h>

#include <optional>

namespace {

// A whole number within [low, high] from the request; nothing otherwise.
std::optional<int> wholeNumber(const ParameterMap &params, const char *name, int low, int high)
{
    bool ok = false;
    // Base 10 after trimming, so " 12 " gives 12, while "12a", "0x0C" or an empty value fail and
    // yield nothing.
    const int value = params.value(name).trimmed().toInt(&ok, 10);
    if (!ok || value < low || value > high)
        return std::nullopt;
    return value;
}

} // namespace

SlaveScan::SlaveScan(Probe probe) : probe(std::move(probe)) {}

SlaveScan::~SlaveScan()
{
    stopping = true;
    join();
}

void SlaveScan::join()
{
    if (worker.joinable())
        worker.join();
}

QByteArray SlaveScan::start(const ParameterMap &params)
{
    const std::optional<int> firstId = wholeNumber(params, "firstID", 1, 247);
    const std::optional<int> lastId = wholeNumber(params, "lastID", 1, 247);
    const std::optional<int> address = wholeNumber(params, "regAddr", 0, 65535);
    // An absent timeout becomes 0, which the request takes as the stored time-out; a timeout that
    // is present but malformed rejects the whole request.
    const std::optional<int> timeout =
        params.contains("timeout") ? wholeNumber(params, "timeout", 1, 60000) : std::optional<int>(0);
    if (!firstId || !lastId || !address || !timeout || *firstId > *lastId)
        return replies::text(replies::Reply::InputParams);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (running)
            return replies::text(replies::Reply::ScanRunning);
    }
    // The previous worker may already have cleared running without returning yet; joining first
    // keeps the assignment below from landing on a joinable std::thread, which would call
    // std::terminate.
    join();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        running = true;
        first = *firstId;
        last = *lastId;
        current = first;
        found.clear();
    }
    // Cleared before launching, so a stop left over from the last scan does not end this one at
    // once.
    stopping = false;
    worker = std::thread(&SlaveScan::run, this, *firstId, *lastId, *address, *timeout);
    return replies::text(replies::Reply::ScanStarted);
}

QByteArray SlaveScan::stop()
{
    stopping = true;
    return replies::text(replies::Reply::ScanStopped);
}

void SlaveScan::run(int firstId, int lastId, int address, int timeoutMs)
{
    for (int unit = firstId; unit <= lastId && !stopping; ++unit) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            current = unit;
        }
        modbus::RawRequest request;
        request.unit = unit;
        request.address = address;
        request.timeoutMs = timeoutMs;
        request.singleAttempt = true;
        modbus::RawReply reply = probe(request);
        // A busy device is asked again: every unit of the range gets its turn.
        while (reply.busy && !stopping)
            reply = probe(request);
        // A lost connection ends the scan, leaving the rest of the range unasked.
        if (reply.error == replies::text(replies::Reply::NotConnected))
            break;
        const std::lock_guard<std::mutex> lock(mutex);
        if (reply.ok && !reply.values.empty())
            found.append({unit, false, static_cast<int>(reply.values.front())});
        // An exception means a device is there, except a gateway's own two
        // (path unavailable, target did not respond), which say it is not.
        else if (reply.exception != 0 && reply.exception != 10 && reply.exception != 11)
            found.append({unit, true, reply.exception});
    }
    const std::lock_guard<std::mutex> lock(mutex);
    // Cleared last, under the lock, so a status showing running false already holds the final
    // found list.
    running = false;
}

QByteArray SlaveScan::status() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    QByteArray reply = QByteArray("{\"running\":") + (running ? "true" : "false") + ",\"current\":"
                       + QByteArray::number(current) + ",\"first\":" + QByteArray::number(first)
                       + ",\"last\":" + QByteArray::number(last) + ",\"found\":[";
    for (qsizetype i = 0; i < found.size(); ++i) {
        const Found &f = found.at(i);
        reply += (i > 0 ? ",{\"unitID\":" : "{\"unitID\":") + QByteArray::number(f.unit);
        if (f.exception)
            reply += ",\"exception\":" + QByteArray::number(f.value) + ",\"text\":\""
                     + jsontext::escaped(QByteArray(modbus_strerror(MODBUS_ENOBASE + f.value))) + "\"}";
        else
            reply += ",\"value\":" + QByteArray::number(f.value) + '}';
    }
    return reply + "]}";
}
