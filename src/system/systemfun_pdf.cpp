// Rendering HTML to PDF: a child process under limits, a few at a time.
#include "system/systemfun.h"

#include "platform/platform.h"
#include "system/pdfprotocol.h"

#include <QDeadlineTimer>
#include <QSettings>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace {

// The renderings of the whole process: how many run, which processes they
// wait for, and whether the process is ending.
struct RenderBoard
{
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    std::vector<platform::LimitedProcess *> processes;
    std::atomic<bool> ending = false;
    QString program = QStringLiteral("/proc/self/exe");
};

RenderBoard &board()
{
    static RenderBoard instance;
    return instance;
}

// How often a rendering looks at its caller's cancellation and at the clock.
constexpr int pollMs = 50;

// Sanitizers reserve terabytes of address space as the program starts: under
// them a renderer could not start at all with an address-space limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool addressSpaceReserved = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool addressSpaceReserved = true;
#else
constexpr bool addressSpaceReserved = false;
#endif
#else
constexpr bool addressSpaceReserved = false;
#endif

int limitValue(const QSettings &config, const char *key, int fallback, int lowest, int highest)
{
    bool ok = false;
    const int value = config.value(QLatin1String(key)).toInt(&ok);
    if (!ok || value < lowest)
        return fallback;
    return std::min(value, highest);
}

using Outcome = SystemFun::PdfResult::Outcome;

SystemFun::PdfResult ended(Outcome outcome, const QString &message)
{
    SystemFun::PdfResult result;
    result.outcome = outcome;
    result.message = message;
    return result;
}

SystemFun::PdfResult closing()
{
    return ended(Outcome::Aborted, QStringLiteral("Orvo is closing; the PDF was not made."));
}

SystemFun::PdfResult gone()
{
    return ended(Outcome::Cancelled, QStringLiteral("The PDF was cancelled: the page closed the connection."));
}

QString tooMuch(const QString &what, const char *key)
{
    return QStringLiteral("This document is too large or too complex to turn into a PDF within Orvo's limits: %1. "
                          "Make it shorter or simpler, or raise %2 in config.ini.")
        .arg(what, QLatin1String(key));
}

bool isCancelled(const std::function<bool()> &cancelled)
{
    return cancelled && cancelled();
}

// Waits for a place among the renderers that may run at once and takes it.
// Without one (the queue wait is over, the caller gave up, Orvo is ending) it
// says why.
std::optional<SystemFun::PdfResult> takePlace(RenderBoard &b, int queueSeconds, const std::function<bool()> &cancelled)
{
    std::unique_lock<std::mutex> lock(b.mutex);
    const QDeadlineTimer queue(std::chrono::seconds{queueSeconds});
    while (b.running >= SystemFun::maxRenderers && !b.ending) {
        if (queue.hasExpired())
            return ended(Outcome::Busy,
                         QStringLiteral("Orvo is already making %1 PDF documents. Try again when one of them is "
                                        "finished.")
                             .arg(SystemFun::maxRenderers));
        b.changed.wait_for(lock, std::chrono::milliseconds(std::min<qint64>(pollMs, queue.remainingTime())));
        lock.unlock();
        const bool stop = isCancelled(cancelled);
        lock.lock();
        if (stop)
            return gone();
    }
    if (b.ending)
        return closing();
    ++b.running;
    return std::nullopt;
}

// The place takePlace() took, given back when the rendering ends.
struct Place
{
    RenderBoard &b;
    ~Place()
    {
        const std::lock_guard<std::mutex> lock(b.mutex);
        --b.running;
        b.changed.notify_all();
    }
};

// Listed while it may run, so that abortRenders() can kill it; taken off the
// list before the process object reaps it.
struct Listing
{
    RenderBoard &b;
    platform::LimitedProcess *process;
    explicit Listing(RenderBoard &b, platform::LimitedProcess *p) : b(b), process(p)
    {
        const std::lock_guard<std::mutex> lock(b.mutex);
        b.processes.push_back(process);
    }
    ~Listing()
    {
        const std::lock_guard<std::mutex> lock(b.mutex);
        b.processes.erase(std::find(b.processes.begin(), b.processes.end(), process));
    }
};

platform::LimitedProcess::Limits rendererLimits(const SystemFun::PdfLimits &limits)
{
    platform::LimitedProcess::Limits processLimits;
    processLimits.cpuSeconds = limits.cpuSeconds;
    const qint64 memoryBytes = qint64(limits.memoryMB) * 1024 * 1024;
    processLimits.memoryBytes = SystemFun::memoryLimitApplies() ? memoryBytes : 0;
    // The PDF travels whole to this process: no larger than the renderer may grow.
    processLimits.outputBytes = memoryBytes;
    // Renderers give way to the threads that answer the pages.
    processLimits.niceness = 5;
    return processLimits;
}

QString rendererProgram(RenderBoard &b)
{
    const std::lock_guard<std::mutex> lock(b.mutex);
    return b.program;
}

// Waits for the renderer to end, and kills it once Orvo is ending, the caller
// gives up or the wall-clock limit is over: which of them it was, if any.
std::optional<Outcome> waitForRenderer(platform::LimitedProcess &process, const RenderBoard &b, int wallSeconds,
                                       const std::function<bool()> &cancelled)
{
    const QDeadlineTimer wall(std::chrono::seconds{wallSeconds});
    std::optional<Outcome> stopped;
    while (!process.waitForFinished(static_cast<int>(std::clamp<qint64>(wall.remainingTime(), 0, pollMs)))) {
        if (b.ending)
            stopped = Outcome::Aborted;
        else if (isCancelled(cancelled))
            stopped = Outcome::Cancelled;
        else if (wall.hasExpired())
            stopped = Outcome::TimeLimit;
        if (stopped) {
            process.kill();
            break;
        }
    }
    return stopped;
}

// The PDF, or what kept the renderer from making it.
SystemFun::PdfResult howItEnded(const platform::LimitedProcess &process, std::optional<Outcome> stopped,
                                const SystemFun::PdfLimits &limits, const RenderBoard &b)
{
    const QByteArray output = process.output();
    if (!stopped && process.exitSignal() == 0 && process.exitCode() == pdfprotocol::Rendered
        && output.startsWith("%PDF-")) {
        SystemFun::PdfResult result;
        result.outcome = Outcome::Rendered;
        result.pdf = output;
        return result;
    }
    if (stopped == Outcome::Aborted || b.ending)
        return closing();
    if (stopped == Outcome::Cancelled)
        return gone();
    if (stopped == Outcome::TimeLimit)
        return ended(Outcome::TimeLimit,
                     tooMuch(QStringLiteral("it was not finished after %1 s").arg(limits.wallSeconds), "pdf/wallSeconds"));
    if (process.outputOverflowed() || process.exitCode() == pdfprotocol::OutOfMemory)
        return ended(Outcome::MemoryLimit,
                     tooMuch(QStringLiteral("it needed more than %1 MB of memory").arg(limits.memoryMB), "pdf/memoryMB"));
    if (process.exitSignal() == SIGXCPU)
        return ended(Outcome::CpuLimit,
                     tooMuch(QStringLiteral("it needed more than %1 s of processor time").arg(limits.cpuSeconds),
                             "pdf/cpuSeconds"));
    const QString how = process.exitSignal() != 0
                            ? QStringLiteral("signal %1").arg(process.exitSignal())
                            : QStringLiteral("exit status %1").arg(process.exitCode());
    return ended(Outcome::Failed, QStringLiteral("Orvo's PDF renderer stopped without a PDF (%1).").arg(how));
}

} // namespace

SystemFun::PdfLimits SystemFun::pdfLimits() const
{
    PdfLimits limits;
    if (configPath.isEmpty())
        return limits;
    QSettings config(configPath, QSettings::IniFormat);
    config.beginGroup(QStringLiteral("pdf"));
    limits.cpuSeconds = limitValue(config, "cpuSeconds", limits.cpuSeconds, 1, 3600);
    limits.memoryMB = limitValue(config, "memoryMB", limits.memoryMB, 1, 1 << 20);
    limits.wallSeconds = limitValue(config, "wallSeconds", limits.wallSeconds, 1, 3600);
    limits.queueSeconds = limitValue(config, "queueSeconds", limits.queueSeconds, 0, 3600);
    return limits;
}

SystemFun::PdfResult SystemFun::htmlToPdf(const QString &html, const std::function<bool()> &cancelled)
{
    const PdfLimits limits = pdfLimits();
    RenderBoard &b = board();

    if (std::optional<PdfResult> refused = takePlace(b, limits.queueSeconds, cancelled))
        return *refused;
    Place place{b};

    platform::LimitedProcess process;
    Listing listing(b, &process);
    QString startError;
    if (!process.start(rendererProgram(b), {QLatin1String(pdfprotocol::modeArgument)}, html.toUtf8(),
                       rendererLimits(limits), &startError))
        return ended(Outcome::CannotStart,
                     QStringLiteral("Orvo's PDF renderer could not be started (%1); no PDF was made.").arg(startError));

    const std::optional<Outcome> stopped = waitForRenderer(process, b, limits.wallSeconds, cancelled);
    return howItEnded(process, stopped, limits, b);
}

QByteArray SystemFun::htmlToPdf(const QString &html)
{
    return htmlToPdf(html, {}).pdf;
}

bool SystemFun::memoryLimitApplies()
{
    return !addressSpaceReserved;
}

void SystemFun::abortRenders()
{
    RenderBoard &b = board();
    const std::lock_guard<std::mutex> lock(b.mutex);
    b.ending = true;
    for (platform::LimitedProcess *process : b.processes)
        process->kill();
    b.changed.notify_all();
}

void SystemFun::setRendererProgram(const QString &program)
{
    RenderBoard &b = board();
    const std::lock_guard<std::mutex> lock(b.mutex);
    b.program = program;
}
