/*
 * Runs queued jobs on threads, keeping `kept` of them alive and adding extra threads up to `limit`
 * when jobs outnumber idle threads. The job queue, thread list, idle and running counts and stop
 * flags are all shared under one mutex. `wake` signals the workers and `ended` reports threads
 * that leave. Extra threads end after five idle seconds and park their std::thread in `finished`
 * for a later join. shutdown lets queued jobs drain before joining, while shutdownWithin drops
 * them, waits a bounded time and detaches threads still busy.
 */
#include "http/workerpool.h"

#include <algorithm>
#include <iterator>

namespace {

// How long a thread beyond the kept ones waits for more work before it ends.
constexpr std::chrono::seconds extraThreadLinger{5};

} // namespace

// limit is at least kept and at least one. The lock is held while threads start, so none of them
// looks at the pool before the constructor is done.
WorkerPool::WorkerPool(std::size_t kept, std::size_t limit, std::function<void()> threadStart)
    : limit(std::max<std::size_t>({kept, limit, 1})), threadStart(std::move(threadStart))
{
    const std::lock_guard<std::mutex> lock(mutex);
    for (std::size_t i = 0; i < kept; ++i)
        startThread(true);
}

WorkerPool::~WorkerPool()
{
    shutdown();
}

void WorkerPool::startThread(bool keep)
{
    // The slot is created before the thread, so the thread can be given an iterator to its own
    // entry.
    threads.emplace_back();
    const ThreadList::iterator self = std::prev(threads.end());
    // The new thread takes `mutex` before it looks at `self`, so it sees the handle stored.
    *self = std::thread(&WorkerPool::run, this, self, keep);
    ++running;
}

void WorkerPool::enqueue(std::function<void()> fn)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // Each thread here parked itself under the mutex and only returns after releasing it, so
        // these joins wait briefly.
        for (std::thread &t : finished)
            t.join();
        finished.clear();
        // Once a shutdown has begun, new jobs are dropped without running.
        if (stopping)
            return;
        jobs.push_back(std::move(fn));
        // An extra thread starts only when the queue holds more jobs than idle threads can take,
        // e.g. 3 queued with 2 idle.
        if (jobs.size() > idle && threads.size() < limit)
            startThread(false);
    }
    wake.notify_one();
}

void WorkerPool::run(ThreadList::iterator self, bool keep)
{
    if (threadStart)
        threadStart();
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        // idle counts threads waiting here; enqueue reads it to decide whether to start another
        // thread.
        ++idle;
        const auto ready = [this] { return stopping || !jobs.empty(); };
        if (keep)
            wake.wait(lock, ready);
        else
            wake.wait_for(lock, extraThreadLinger, ready);
        --idle;
        // The thread leaves on an idle timeout with an empty queue, or when stopping with nothing
        // queued. Under shutdown it keeps taking jobs until the queue is empty; under
        // shutdownWithin it leaves at once.
        if (jobs.empty() || dropQueued)
            break;
        std::function<void()> job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        job();
        // The job is destroyed before the lock is taken again, so its captured state is released
        // outside the mutex.
        job = nullptr;
        lock.lock();
    }
    // An extra thread that ran out of work: the next enqueue joins it. While
    // stopping, the shutdown joins (or leaves) every thread itself.
    if (!stopping) {
        finished.push_back(std::move(*self));
        threads.erase(self);
    }
    --running;
    ended.notify_all();
}

void WorkerPool::shutdown()
{
    ThreadList all;
    std::vector<std::thread> done;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // A later call, such as the one from the destructor, returns at once.
        if (stopped)
            return;
        stopped = true;
        stopping = true;
        // The lists are taken out under the lock so that joining happens without it. Running
        // threads can then still take the mutex to finish.
        all.swap(threads);
        done.swap(finished);
    }
    wake.notify_all();
    for (std::thread &t : all)
        t.join();
    for (std::thread &t : done)
        t.join();
}

bool WorkerPool::shutdownWithin(std::chrono::milliseconds grace)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (stopped)
        return true;
    stopped = true;
    stopping = true;
    dropQueued = true;
    jobs.clear();
    wake.notify_all();
    // running counts threads still inside run(); if it has not reached 0 within `grace`, the
    // remaining threads are detached and keep running.
    const bool allEnded = ended.wait_for(lock, grace, [this] { return running == 0; });
    ThreadList all;
    all.swap(threads);
    std::vector<std::thread> done;
    done.swap(finished);
    lock.unlock();
    for (std::thread &t : done)
        t.join();
    for (std::thread &t : all) {
        if (allEnded)
            t.join();
        else
            t.detach();
    }
    return allEnded;
}

std::size_t WorkerPool::threadCount()
{
    const std::lock_guard<std::mutex> lock(mutex);
    return threads.size();
}
