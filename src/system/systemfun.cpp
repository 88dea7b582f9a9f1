#include "system/systemfun.h"

#include "core/replies.h"

#include "core/version.h"

#include "modbus/modbusengine.h"
#include "platform/platform.h"
#include "system/pdfprotocol.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace {

const QString versionText = QStringLiteral(ORVO_VERSION_TEXT);

// Goes between the JSON string quotes as it is: its attribute quotes are kept
// escaped, and nothing else in it needs escaping.
const QString aboutFragment = QStringLiteral(
    "<div class=\\\"about\\\"><p><b>Orvo</b> " ORVO_VERSION_TEXT "</p>"
    "<p>Configures and reads measuring devices that speak Modbus, over a serial line or TCP.</p>"
    "<p class=\\\"copyright\\\">Copyright &copy; 2012-2026 Brask. All rights reserved.</p></div>");

// Stored values may be numbers or texts; anything that is not an integer reads as 0.
qint64 storedInteger(const QSettings &settings, const QString &key)
{
    bool ok = false;
    const qint64 value = settings.value(key).toLongLong(&ok);
    return ok ? value : 0;
}

// The boot loader reads 16-bit and 32-bit signed numbers: wrap as such a field would.
QString asInt16(qint64 value)
{
    return QString::number(static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(value) & 0xFFFFu)));
}

QString asInt32(qint64 value)
{
    return QString::number(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value) & 0xFFFFFFFFu)));
}

} // namespace

SystemFun::SystemFun(QObject *parent) : SystemFun(QString(), parent) {}

SystemFun::SystemFun(const QString &configPath, QObject *parent) : QObject(parent), configPath(configPath)
{
    baudCodes.insert(2400, 0);
    baudCodes.insert(4800, 1);
    baudCodes.insert(9600, 2);
    baudCodes.insert(19200, 4);
    baudCodes.insert(38400, 6);
    baudCodes.insert(57600, 7);
    baudCodes.insert(115200, 9);
}

QByteArray SystemFun::getGeneralInfo()
{
    return generalInfo(QCoreApplication::applicationFilePath());
}

QByteArray SystemFun::generalInfo(const QString &executablePath)
{
    QString text = QStringLiteral("{\"ver\":\"") + versionText;
    text += QStringLiteral("\",\"canUpdate\":") + QLatin1Char('1');
    text += QStringLiteral(",\"canAddNewModules\":") + QLatin1Char('1');
    text += QStringLiteral(",\"canUpdateFirmware\":") + QLatin1Char('1');
    text += QStringLiteral(",\"canSendMailReport\":") + QLatin1Char('1');
    text += QStringLiteral(", \"copy\":\"") + aboutFragment + QLatin1Char('"');
    text += QStringLiteral(", \"langList\":") + QStringLiteral("[\"EN\",\"PL\",\"ESP\",\"DE\",\"IT\"]");
    text += QLatin1Char(',') + QStringLiteral("\"osType\":\"win\",\"osVer\":") + QString::number(platform::osVersionCode());
    const QString elevatedEnding = QStringLiteral("admin") + platform::executableSuffix();
    text += executablePath.endsWith(elevatedEnding, Qt::CaseSensitive) ? QStringLiteral(",\"runAsAdmin\":1")
                                                                      : QStringLiteral(",\"runAsAdmin\":0");
    text += QLatin1Char('}');
    return text.toLatin1();
}

QStringList SystemFun::bootloaderArguments()
{
    const QSettings settings(QStringLiteral("Brask"), QStringLiteral("Orvo"));
    const qint64 slaveId = storedInteger(settings, QStringLiteral("slaveID"));
    const qint64 baudIndex = storedInteger(settings, QStringLiteral("baudRate"));
    const qint64 mode = storedInteger(settings, QStringLiteral("mode"));
    const qint64 braskId = storedInteger(settings, QStringLiteral("Brask_ID"));
    const qint64 selectedPort = storedInteger(settings, QStringLiteral("Selected_Port"));

    // Rates the boot loader has no code for run at its 9600 code.
    // An index beyond the int range is out of the table too, not wrapped into it.
    const int index = baudIndex < 0 || baudIndex > INT_MAX ? -1 : static_cast<int>(baudIndex);
    const int baudCode = baudCodes.value(ModbusEngine::baudRateAt(index), 2);

    return {asInt16(selectedPort - 1), asInt16(baudCode), asInt16(mode + 3), asInt16(slaveId), asInt32(braskId)};
}

QByteArray SystemFun::runFirmwareUpdater()
{
    const QStringList arguments = bootloaderArguments();
    // The boot loader ships beside the executable; an installed one on PATH also serves.
    const QString program = QStringLiteral("Bootloader") + platform::executableSuffix();
    const QFileInfo besideUs(platform::executableFolder() + QLatin1Char('/') + program);
    const QString toStart = besideUs.isFile() && besideUs.isExecutable() ? besideUs.absoluteFilePath() : program;
    // Whether it starts is not the page's concern: the reply stays the same.
    platform::startDetached(toStart, arguments);
    return QByteArrayLiteral("{\"ok\":\"1\"}");
}

bool SystemFun::isOpenableAddress(const QString &address)
{
    if (address.isEmpty())
        return false;
    for (const QChar c : address) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    }
    for (const char *scheme : {"ftp://", "ftps://", "sftp://"}) {
        if (address.startsWith(QLatin1String(scheme), Qt::CaseInsensitive))
            return address.size() > static_cast<qsizetype>(qstrlen(scheme));
    }
    // A relative path would depend on whatever folder Orvo was started from.
    const QFileInfo info(address);
    return info.isAbsolute() && info.isDir();
}

QByteArray SystemFun::openFtpInExplorer(const ParameterMap &params)
{
    const QByteArray parameterError = replies::text(replies::Reply::ParameterError);
    if (!params.contains("address"))
        return parameterError;
    // Pages encode the address twice so that '%', '&' and '+' survive the query.
    const QString address = QString::fromUtf8(QByteArray::fromPercentEncoding(params.value("address")));
    if (!isOpenableAddress(address))
        return parameterError;
    // One argument, no shell: the address cannot become an option or a command.
    platform::startDetached(QStringLiteral("xdg-open"), {address});
    return QByteArrayLiteral("{\"ok\":\"FTP opened\"}");
}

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

SystemFun::PdfResult ended(SystemFun::PdfResult::Outcome outcome, const QString &message)
{
    SystemFun::PdfResult result;
    result.outcome = outcome;
    result.message = message;
    return result;
}

QString tooMuch(const QString &what, const char *key)
{
    return QStringLiteral("This document is too large or too complex to turn into a PDF within Orvo's limits: %1. "
                          "Make it shorter or simpler, or raise %2 in config.ini.")
        .arg(what, QLatin1String(key));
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
    using Outcome = PdfResult::Outcome;
    static const QString closing = QStringLiteral("Orvo is closing; the PDF was not made.");
    static const QString gone = QStringLiteral("The PDF was cancelled: the page closed the connection.");
    const auto isCancelled = [&cancelled] { return cancelled && cancelled(); };
    const PdfLimits limits = pdfLimits();
    RenderBoard &b = board();

    // A place among the renderers that may run at once.
    {
        std::unique_lock<std::mutex> lock(b.mutex);
        const QDeadlineTimer queue(std::chrono::seconds(limits.queueSeconds));
        while (b.running >= maxRenderers && !b.ending) {
            if (queue.hasExpired())
                return ended(Outcome::Busy,
                             QStringLiteral("Orvo is already making %1 PDF documents. Try again when one of them is "
                                            "finished.")
                                 .arg(maxRenderers));
            b.changed.wait_for(lock, std::chrono::milliseconds(std::min<qint64>(pollMs, queue.remainingTime())));
            lock.unlock();
            const bool stop = isCancelled();
            lock.lock();
            if (stop)
                return ended(Outcome::Cancelled, gone);
        }
        if (b.ending)
            return ended(Outcome::Aborted, closing);
        ++b.running;
    }
    struct Place
    {
        RenderBoard &b;
        ~Place()
        {
            const std::lock_guard<std::mutex> lock(b.mutex);
            --b.running;
            b.changed.notify_all();
        }
    } place{b};

    platform::LimitedProcess process;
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
    } listing(b, &process);

    platform::LimitedProcess::Limits processLimits;
    processLimits.cpuSeconds = limits.cpuSeconds;
    const qint64 memoryBytes = qint64(limits.memoryMB) * 1024 * 1024;
    processLimits.memoryBytes = memoryLimitApplies() ? memoryBytes : 0;
    // The PDF travels whole to this process: no larger than the renderer may grow.
    processLimits.outputBytes = memoryBytes;
    // Renderers give way to the threads that answer the pages.
    processLimits.niceness = 5;

    QString program;
    {
        const std::lock_guard<std::mutex> lock(b.mutex);
        program = b.program;
    }
    QString startError;
    if (!process.start(program, {QLatin1String(pdfprotocol::modeArgument)}, html.toUtf8(), processLimits,
                       &startError))
        return ended(Outcome::CannotStart,
                     QStringLiteral("Orvo's PDF renderer could not be started (%1); no PDF was made.").arg(startError));

    const QDeadlineTimer wall(std::chrono::seconds(limits.wallSeconds));
    std::optional<Outcome> stopped;
    while (!process.waitForFinished(static_cast<int>(std::clamp<qint64>(wall.remainingTime(), 0, pollMs)))) {
        if (b.ending)
            stopped = Outcome::Aborted;
        else if (isCancelled())
            stopped = Outcome::Cancelled;
        else if (wall.hasExpired())
            stopped = Outcome::TimeLimit;
        if (stopped) {
            process.kill();
            break;
        }
    }
    const QByteArray output = process.output();
    if (!stopped && process.exitSignal() == 0 && process.exitCode() == pdfprotocol::Rendered
        && output.startsWith("%PDF-")) {
        PdfResult result;
        result.outcome = Outcome::Rendered;
        result.pdf = output;
        return result;
    }
    if (stopped == Outcome::Aborted || b.ending)
        return ended(Outcome::Aborted, closing);
    if (stopped == Outcome::Cancelled)
        return ended(Outcome::Cancelled, gone);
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
