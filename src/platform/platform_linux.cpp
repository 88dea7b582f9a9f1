/*
 * Linux process plumbing: a single-instance lock, descriptor marking before exec, launching
 * detached or through pkexec, and the per-user application folder. startDetached resolves the
 * program, builds its argv with ExecArguments before forking, and forks twice so the launched
 * program does not stay the caller's child. A close-on-exec pipe tells the parent whether execv
 * succeeded. applicationFolder computes its answer once and caches it. When the executable's
 * folder is not writable, it seeds a per-user copy of config.ini and the bundled www tree, and
 * refreshes www whenever the stored version stamp differs from the built one.
 */
#include "platform/platform.h"

#include "core/version.h"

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

ExecArguments::ExecArguments(const QString &program, const QStringList &arguments)
{
    // argv[0] is the program encoded as a file name; the other arguments use the local 8-bit
    // encoding.
    storage.push_back(QFile::encodeName(program));
    for (const QString &a : arguments)
        storage.push_back(a.toLocal8Bit());
    // Pointers are taken only after storage is complete, so no later push_back can move the bytes
    // they point to; the trailing nullptr ends the array for execv.
    for (QByteArray &s : storage)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
}

bool acquireInstanceGuard(const QString &name)
{
    // Falls back to a per-user folder under the temp path when XDG_RUNTIME_DIR is unset or not a
    // directory, e.g. /tmp/orvo-1000 for uid 1000.
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || !QFileInfo(dir).isDir())
        dir = QDir::tempPath() + QStringLiteral("/orvo-") + QString::number(getuid());
    QDir().mkpath(dir);
    const QByteArray path = QFile::encodeName(dir + QLatin1Char('/') + name + QStringLiteral(".lock"));
    // Never closed: the kernel drops the lock with the process, even after SIGKILL.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // LOCK_NB makes a second instance fail at once instead of waiting; its descriptor is closed,
    // so only the holder keeps one open.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;
}

void closeInheritedDescriptors()
{
    // close_range with CLOEXEC keeps QProcess' own start-up pipe working until exec.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // Fallback when close_range fails: each descriptor from 3 up to the open-file limit, capped at
    // 65536, is marked close-on-exec; fcntl simply fails on numbers that are not open.
    const long maxFd = std::min<long>(::sysconf(_SC_OPEN_MAX), 65536);
    for (int fd = 3; fd < maxFd; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0)
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

namespace {

QString findProgram(const QString &program)
{
    // A name containing a slash is taken as a path and must be executable; otherwise PATH is
    // searched. An empty result means not found.
    if (program.contains(QLatin1Char('/')))
        return QFileInfo(program).isExecutable() ? program : QString();
    return QStandardPaths::findExecutable(program);
}

} // namespace

bool startDetached(const QString &program, const QStringList &arguments, const QString &workingDirectory)
{
    const QString resolved = findProgram(program);
    if (resolved.isEmpty())
        return false;

    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are made.
    ExecArguments argv(resolved, arguments);
    const QByteArray wd = QFile::encodeName(workingDirectory);

    int pipeFd[2];
    if (::pipe2(pipeFd, O_CLOEXEC) != 0)
        return false;

    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFd[0]);
        ::close(pipeFd[1]);
        return false;
    }
    // In the first child: a new session, then a second fork. This intermediate child exits at once
    // with 0, or with 1 if the second fork failed, and that status is what the parent's waitpid
    // sees.
    if (child == 0) {
        ::setsid();
        const pid_t grandChild = ::fork();
        if (grandChild != 0)
            ::_exit(grandChild < 0 ? 1 : 0);
        // A chdir failure exits with 127 without writing to the pipe, so the parent sees a
        // non-zero status.
        if (!wd.isEmpty() && ::chdir(wd.constData()) != 0)
            ::_exit(127);
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        ::fcntl(pipeFd[1], F_SETFD, FD_CLOEXEC);
        ::execv(argv.argv()[0], argv.argv());
        // Reached only if execv failed; the single byte tells the parent.
        const char failed = 1;
        [[maybe_unused]] auto n = ::write(pipeFd[1], &failed, 1);
        ::_exit(127);
    }
    ::close(pipeFd[1]);
    int status = 0;
    // Waits only for the intermediate child, which exits right after its fork, so this does not
    // block on the launched program.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes on a successful exec (CLOEXEC) and carries one byte on failure.
    char buf = 0;
    ssize_t n;
    // read returns 0 once every write end is closed: the parent's above, the intermediate child's
    // when it exits, and the grandchild's on exec or _exit.
    do {
        n = ::read(pipeFd[0], &buf, 1);
    } while (n < 0 && errno == EINTR);
    ::close(pipeFd[0]);
    // Success needs the intermediate child to have exited with 0 and no failure byte to have
    // arrived (n == 0).
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

bool startElevated(const QString &path, const QStringList &arguments)
{
    // The elevated program runs under env, which sets whichever of these display variables are
    // present here, e.g. pkexec env DISPLAY=:0 /path/app args.
    QStringList args{QStringLiteral("env")};
    for (const char *name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
        const QByteArray value = qgetenv(name);
        if (!value.isEmpty())
            args << QString::fromLatin1(name) + QLatin1Char('=') + QString::fromLocal8Bit(value);
    }
    args << path << arguments;
    return startDetached(QStringLiteral("pkexec"), args);
}

int osVersionCode()
{
    return 0;
}

QString executableSuffix()
{
    return QString();
}

void exitNow(int status)
{
    // _Exit ends the process without running atexit handlers or static destructors.
    std::_Exit(status);
}

void sleepMs(int milliseconds)
{
    QThread::msleep(static_cast<unsigned long>(milliseconds));
}

QString executableFolder()
{
    return QCoreApplication::applicationDirPath();
}

namespace {

// Recursively copies from into to, hidden entries included; existing files are replaced only when
// overwrite is set. It keeps going after a failed copy and returns false if any copy failed.
bool copyTree(const QString &from, const QString &to, bool overwrite)
{
    QDir src(from);
    if (!src.exists())
        return false;
    if (!QDir().mkpath(to))
        return false;
    bool ok = true;
    for (const QFileInfo &fi : src.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const QString target = to + QLatin1Char('/') + fi.fileName();
        if (fi.isDir()) {
            // ok comes last, so an earlier failure does not skip this copy.
            ok = copyTree(fi.absoluteFilePath(), target, overwrite) && ok;
        } else {
            if (QFileInfo::exists(target)) {
                if (!overwrite)
                    continue;
                QFile::remove(target);
            }
            ok = QFile::copy(fi.absoluteFilePath(), target) && ok;
        }
    }
    return ok;
}

QString computeApplicationFolder()
{
    const QString exeDir = executableFolder();
    // A writable executable folder is used directly, with no per-user copy.
    if (QFileInfo(exeDir).isWritable())
        return exeDir;

    // A system-wide install is read-only for users: work from a per-user copy.
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty())
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    const QString folder = dataHome + QStringLiteral("/orvo");
    QDir().mkpath(folder);

    const QString stamp = folder + QStringLiteral("/.installed-version");
    QFile stampFile(stamp);
    QByteArray seeded;
    if (stampFile.open(QIODevice::ReadOnly))
        seeded = stampFile.readAll().trimmed();
    stampFile.close();
    const QByteArray current = QByteArrayLiteral(ORVO_VERSION_TEXT);
    // Seeding runs on first use or when the stamp differs from the built version. An existing
    // config.ini is never replaced, while files under www are overwritten.
    if (seeded != current) {
        if (!QFileInfo::exists(folder + QStringLiteral("/config.ini")))
            QFile::copy(exeDir + QStringLiteral("/config.ini"), folder + QStringLiteral("/config.ini"));
        // Bundled pages are refreshed; modules the user installed are kept.
        copyTree(exeDir + QStringLiteral("/www"), folder + QStringLiteral("/www"), true);
        // The stamp is written after the copies, so the seeding is redone if the process stops
        // before this point.
        if (stampFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
            stampFile.write(current);
    }
    return folder;
}

} // namespace

QString applicationFolder()
{
    // A function-local static: it is computed once, on the first call, even with concurrent
    // callers.
    static const QString folder = computeApplicationFolder();
    return folder;
}

QString resolveAppPath(const QString &path)
{
    // Relative paths are resolved against applicationFolder, e.g. www/index.html becomes
    // <folder>/www/index.html; absolute paths are returned unchanged.
    if (QDir::isRelativePath(path))
        return QDir::cleanPath(applicationFolder() + QLatin1Char('/') + path);
    return path;
}

bool hasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace platform
