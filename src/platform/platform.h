#pragma once
// Operating-system services behind one header, implemented per OS (the build
// picks the files); the desktop's services, which need the GUI library, are in
// desktop.h.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QByteArray>
#include <QUrl>

#include <vector>

#include <mutex>

namespace platform {

// Single-instance guard. Returns true when this process now holds the guard;
// false when another instance holds it (or the guard cannot be made). The guard
// lives until the process ends, however it ends.
bool acquireInstanceGuard(const QString &name);

// Starts a program detached from Orvo, with no inherited descriptors beyond 0-2.
// Returns false when it could not be started.
bool startDetached(const QString &program, const QStringList &arguments,
                   const QString &workingDirectory = QString());

// Starts `path` with `arguments` elevated (pkexec on Linux), passing the
// display environment through so it can reach the user's desktop.
bool startElevated(const QString &path, const QStringList &arguments);

// Marks every descriptor above 2 close-on-exec. For QProcess::setChildProcessModifier.
void closeInheritedDescriptors();

// The Windows version code in the enumeration where XP is 48; 0 elsewhere.
int osVersionCode();

// Suffix of executables: ".exe" on Windows, empty on Linux.
QString executableSuffix();

// A program and its arguments as exec wants them, prepared before a fork so
// that the child makes only async-signal-safe calls.
class ExecArguments
{
public:
    ExecArguments(const QString &program, const QStringList &arguments);
    char *const *argv() { return pointers.data(); }

private:
    std::vector<QByteArray> storage;
    std::vector<char *> pointers;
};

// Ends the process at once with `status`, without unwinding or running destructors.
[[noreturn]] void exitNow(int status);

void sleepMs(int milliseconds);

// The folder Orvo keeps config.ini, the document root, the staging folder and
// the setup program in: the executable's folder when it is writable, otherwise a
// per-user copy seeded from it.
QString applicationFolder();

// Resolves a possibly relative path against applicationFolder().
QString resolveAppPath(const QString &path);

// The executable's own folder (catalogues, the elevated copy, the boot loader).
QString executableFolder();

// True when a display server can be reached (X11 or Wayland).
bool hasDisplay();

// ---- Files, sockets, serial lines and signals -------------------------------

// Opens `relative` below the open directory `dirFd` for reading; neither ".."
// nor a symlink may lead outside it. -1 when it cannot be opened so.
int openBeneath(int dirFd, const char *relative);

// A listening TCP socket on `host` (a numeric address or a name) and `port`
// (0: any free port), close-on-exec, SO_REUSEADDR only (so that a second
// process can never bind the same port), with room for `backlog` connections
// waiting to be accepted. -1 when the address cannot be bound.
int listenTcp(const QString &host, int port, int backlog);
// The local port a socket is bound to, 0 when unknown.
int localPort(int fd);

// A TCP connection to the IPv4 `address` and `port`, made within `waitMs`
// milliseconds (0 or less: only what connects at once): a blocking,
// close-on-exec socket with TCP_NODELAY, or -1 with errno set.
int connectTcp(const QString &address, quint16 port, int waitMs);

// True once the peer of a connected socket has closed its end (or the socket
// has failed); a socket with data waiting is not closed.
bool peerClosed(int fd);

// Sets any bit rate on an open serial line, also those without a termios
// constant (256000). False when the line refuses it or ends up more than 2 %
// away from it.
bool setLineSpeed(int fd, int baud);

// Raises the limit of open descriptors as far as the system allows and
// returns the limit now in force.
long raiseDescriptorLimit();

// SIGINT and SIGTERM from now on only make a byte readable on the returned
// descriptor (-1 when that cannot be arranged), so that the event loop can
// end the process the way Quit does. A peer that goes away mid-answer
// (SIGPIPE) never ends the process.
int catchTerminationSignals();

// A program run under limits the system itself enforces, for work that must not
// be able to take Orvo down with it. Its standard input is fed from memory and
// its standard output is collected; its standard error is Orvo's. It inherits no
// descriptor above 2, starts with no signal blocked, and is killed when the
// thread that started it ends, so also when Orvo ends, however it ends: start it
// from the thread that waits for it.
class LimitedProcess
{
public:
    struct Limits
    {
        int cpuSeconds = 0;      // processor time; past it the system ends the program (0: none)
        qint64 memoryBytes = 0;  // address space (0: none)
        qint64 outputBytes = 0;  // standard output kept; more ends the program (0: none)
        int niceness = 0;        // added to the scheduling niceness
    };

    LimitedProcess() = default;
    // Kills a program still running and waits for it.
    ~LimitedProcess();
    LimitedProcess(const LimitedProcess &) = delete;
    LimitedProcess &operator=(const LimitedProcess &) = delete;

    // Starts `program` (a path) with `arguments`. False, with the reason in
    // `error`, when it cannot be started; then nothing is left running.
    bool start(const QString &program, const QStringList &arguments, const QByteArray &input, const Limits &limits,
               QString *error);
    // Feeds the input and collects the output for up to `timeoutMs`, returning
    // early once the program has ended. True once it has ended and its output
    // has been read to the end.
    bool waitForFinished(int timeoutMs);
    // Ends the program with SIGKILL. Safe from any thread, before and after it ends.
    void kill();

    bool hasFinished() const { return finished; }
    QByteArray output() const { return collected; }
    // The program wrote more than `outputBytes` and was killed for it.
    bool outputOverflowed() const { return overflowed; }
    // After the end: the exit status, or the signal that ended it (0 when it exited).
    int exitCode() const { return exitStatus; }
    int exitSignal() const { return endSignal; }

private:
    bool reap();
    void closeChannels();

    std::mutex mutex; // the process id is signalled only while it has not been reaped
    qint64 pid = -1;
    bool finished = false;
    int inputFd = -1;
    int outputFd = -1;
    QByteArray pendingInput;
    qsizetype inputWritten = 0;
    QByteArray collected;
    qint64 outputLimit = 0;
    bool overflowed = false;
    int exitStatus = 0;
    int endSignal = 0;
};

} // namespace platform
