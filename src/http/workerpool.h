#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

// The threads that run request handlers. Handlers block (Modbus pauses and
// time-outs, the update check, the e-mail, a PDF render), so the pool keeps
// `kept` threads ready; a job that finds none of them free gets a thread of
// its own, up to `limit` threads in all, which ends once it has been idle for
// a few seconds. Only beyond `limit` does a job wait in the queue.
class WorkerPool final
{
public:
    // `threadStart` runs first on every thread the pool starts.
    WorkerPool(std::size_t kept, std::size_t limit, std::function<void()> threadStart = {});
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    void enqueue(std::function<void()> fn);
    // Runs the jobs still queued, then joins every thread.
    void shutdown();
    // Stops taking jobs from the queue and waits at most `grace` for the
    // running ones. True when every thread has ended; otherwise the threads
    // still busy are left running (detached) and the pool must outlive them,
    // which only a process about to end can promise.
    bool shutdownWithin(std::chrono::milliseconds grace);

    // Threads alive now (for the tests).
    std::size_t threadCount();

private:
    using ThreadList = std::list<std::thread>;
    // With `mutex` held.
    void startThread(bool keep);
    void run(ThreadList::iterator self, bool keep);

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<std::function<void()>> jobs;
    ThreadList threads;
    std::vector<std::thread> finished;
    std::size_t idle = 0;
    std::size_t running = 0;
    const std::size_t limit;
    const std::function<void()> threadStart;
    bool stopping = false;
    bool dropQueued = false;
    bool stopped = false;
};
