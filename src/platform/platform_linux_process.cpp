// Linux: programs run under limits the system enforces.
#include "platform/platform.h"


#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

void closeDescriptor(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Moves a descriptor above 2, so that placing one end on 0 or 1 in the child
// cannot overwrite another that still has to be placed.
int aboveStandardStreams(int fd)
{
    if (fd > 2)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// Sockets rather than pipes: a write to a program that has gone fails with
// EPIPE (MSG_NOSIGNAL) instead of raising SIGPIPE in whatever process runs this.
bool channel(int fds[2])
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    fds[0] = aboveStandardStreams(fds[0]);
    fds[1] = aboveStandardStreams(fds[1]);
    if (fds[0] >= 0 && fds[1] >= 0)
        return true;
    closeDescriptor(fds[0]);
    closeDescriptor(fds[1]);
    return false;
}

// `soft`, with `soft + grace` as the hard limit, both no higher than the hard
// limit in force (which an unprivileged process cannot raise).
rlimit within(int resource, rlim_t soft, rlim_t grace)
{
    rlimit current{RLIM_INFINITY, RLIM_INFINITY};
    ::getrlimit(resource, &current);
    const rlim_t hard = current.rlim_max == RLIM_INFINITY ? soft + grace : std::min(soft + grace, current.rlim_max);
    return rlimit{std::min(soft, hard), hard};
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The child's standard input and output (the child's ends are [1]), and the
// pipe that reports a failed start.
struct Channels
{
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int report[2] = {-1, -1};

    void closeAll()
    {
        for (int *fd : {&in[0], &in[1], &out[0], &out[1], &report[0], &report[1]})
            closeDescriptor(*fd);
    }
};

// What the child sets before exec, made ready before fork.
struct ChildSetup
{
    rlimit cpu;
    rlimit memory;
    rlimit noCore{0, 0};
    sigset_t noSignals;
    struct sigaction defaultAction = {};
};

ChildSetup childSetup(const LimitedProcess::Limits &limits)
{
    ChildSetup setup;
    // Past the soft processor limit comes SIGXCPU, a second later SIGKILL. A
    // limit Orvo itself runs under already is kept where it is lower.
    setup.cpu = within(RLIMIT_CPU, static_cast<rlim_t>(limits.cpuSeconds), 1);
    setup.memory = within(RLIMIT_AS, static_cast<rlim_t>(limits.memoryBytes), 0);
    sigemptyset(&setup.noSignals);
    setup.defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&setup.defaultAction.sa_mask);
    return setup;
}

// In the child, between fork and exec: async-signal-safe calls only. An error
// number goes back through the report pipe when the program cannot be started.
[[noreturn]] void runChild(ExecArguments &argv, const LimitedProcess::Limits &limits, const ChildSetup &setup,
                           const Channels &channels, pid_t parent)
{
    // The signal follows the thread that forked, which waits for the child.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(127); // Orvo ended before the line above took effect
    int e = 0;
    if (::dup2(channels.in[1], STDIN_FILENO) < 0 || ::dup2(channels.out[1], STDOUT_FILENO) < 0)
        e = errno;
    if (e == 0) {
        if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            const long maxFd = std::min<long>(::sysconf(_SC_OPEN_MAX), 65536);
            for (int fd = 3; fd < maxFd; ++fd) {
                if (fd != channels.report[1])
                    ::close(fd);
            }
        }
        ::sigprocmask(SIG_SETMASK, &setup.noSignals, nullptr);
        for (const int s : {SIGPIPE, SIGXCPU, SIGXFSZ, SIGINT, SIGTERM})
            ::sigaction(s, &setup.defaultAction, nullptr);
        ::setrlimit(RLIMIT_CORE, &setup.noCore);
        if (limits.cpuSeconds > 0 && ::setrlimit(RLIMIT_CPU, &setup.cpu) != 0)
            e = errno;
        if (e == 0 && limits.memoryBytes > 0 && ::setrlimit(RLIMIT_AS, &setup.memory) != 0)
            e = errno;
        if (e == 0 && limits.niceness > 0) {
            [[maybe_unused]] const int niceness = ::nice(limits.niceness);
        }
        if (e == 0) {
            ::execv(argv.argv()[0], argv.argv());
            e = errno;
        }
    }
    [[maybe_unused]] auto n = ::write(channels.report[1], &e, sizeof e);
    ::_exit(127);
}

// The report pipe closes on a successful exec (close-on-exec) and carries the
// error number otherwise: empty when the program runs, else why it does not.
// The pipe is closed.
QString execReport(int &reportFd)
{
    int childError = 0;
    ssize_t n;
    do {
        n = ::read(reportFd, &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    closeDescriptor(reportFd);
    if (n == 0)
        return QString();
    return n == static_cast<ssize_t>(sizeof childError) ? errnoText(childError)
                                                        : QStringLiteral("no report from the new process");
}

} // namespace

LimitedProcess::~LimitedProcess()
{
    closeChannels();
    if (pid <= 0 || finished)
        return;
    kill();
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
    }
    const std::lock_guard<std::mutex> lock(mutex);
    finished = true;
}

bool LimitedProcess::start(const QString &program, const QStringList &arguments, const QByteArray &input,
                           const Limits &limits, QString *error)
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (pid > 0)
        return fail(QStringLiteral("already started"));

    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are made.
    ExecArguments argv(program, arguments);
    const ChildSetup setup = childSetup(limits);

    Channels channels;
    if (!channel(channels.in) || !channel(channels.out) || ::pipe2(channels.report, O_CLOEXEC) != 0) {
        const int e = errno;
        channels.closeAll();
        return fail(errnoText(e));
    }

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        const int e = errno;
        channels.closeAll();
        return fail(errnoText(e));
    }
    if (child == 0)
        runChild(argv, limits, setup, channels, parent);

    closeDescriptor(channels.in[1]);
    closeDescriptor(channels.out[1]);
    closeDescriptor(channels.report[1]);
    const QString childError = execReport(channels.report[0]);
    if (!childError.isEmpty()) {
        channels.closeAll();
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(childError);
    }

    pid = child;
    inputFd = channels.in[0];
    outputFd = channels.out[0];
    ::fcntl(inputFd, F_SETFL, ::fcntl(inputFd, F_GETFL) | O_NONBLOCK);
    ::fcntl(outputFd, F_SETFL, ::fcntl(outputFd, F_GETFL) | O_NONBLOCK);
    pendingInput = input;
    inputWritten = 0;
    outputLimit = limits.outputBytes;
    if (pendingInput.isEmpty())
        closeDescriptor(inputFd);
    return true;
}

bool LimitedProcess::waitForFinished(int timeoutMs)
{
    if (pid <= 0 || finished)
        return true;
    const QDeadlineTimer deadline(std::max(timeoutMs, 0));
    do {
        pollfd fds[2];
        nfds_t count = 0;
        if (inputFd >= 0)
            fds[count++] = {inputFd, POLLOUT, 0};
        if (outputFd >= 0)
            fds[count++] = {outputFd, POLLIN, 0};
        // With both channels closed only the end itself is left to see.
        const qint64 remaining = deadline.remainingTime();
        const int wait = static_cast<int>(std::clamp<qint64>(remaining, 0, count == 0 ? 5 : 1000));
        if (::poll(fds, count, wait) < 0 && errno != EINTR)
            ::usleep(static_cast<useconds_t>(wait) * 1000);

        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == inputFd) {
                const ssize_t sent = ::send(inputFd, pendingInput.constData() + inputWritten,
                                            static_cast<size_t>(pendingInput.size() - inputWritten),
                                            MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0)
                    inputWritten += sent;
                // Sent in full, or the program reads no more: either way it sees the end.
                if (inputWritten >= pendingInput.size() || (sent < 0 && errno != EAGAIN && errno != EINTR)) {
                    closeDescriptor(inputFd);
                    pendingInput.clear();
                }
            } else if (fds[i].fd == outputFd) {
                char buffer[64 * 1024];
                for (;;) {
                    const ssize_t got = ::recv(outputFd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (got > 0) {
                        collected.append(buffer, got);
                        if (outputLimit > 0 && collected.size() > outputLimit) {
                            overflowed = true;
                            collected.clear();
                            kill();
                            closeDescriptor(outputFd);
                            break;
                        }
                        continue;
                    }
                    if (got < 0 && errno == EINTR)
                        continue;
                    if (got == 0 || errno != EAGAIN)
                        closeDescriptor(outputFd);
                    break;
                }
            }
        }
        if (inputFd < 0 && outputFd < 0 && reap())
            return true;
    } while (!deadline.hasExpired());
    return false;
}

void LimitedProcess::kill()
{
    const std::lock_guard<std::mutex> lock(mutex);
    // Until it is reaped the id cannot belong to another process.
    if (pid > 0 && !finished)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
}

bool LimitedProcess::reap()
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (finished)
        return true;
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR))
        return false;
    finished = true;
    if (r < 0) {
        // Reaped elsewhere: the way it ended is unknown.
        exitStatus = -1;
    } else if (WIFSIGNALED(status)) {
        endSignal = WTERMSIG(status);
    } else {
        exitStatus = WEXITSTATUS(status);
    }
    return true;
}

void LimitedProcess::closeChannels()
{
    closeDescriptor(inputFd);
    closeDescriptor(outputFd);
}

} // namespace platform
