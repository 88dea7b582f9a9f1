/*
 * Runs a copy of the orvo binary in a temporary folder of its own for tests. The constructor lays
 * out that folder: the binary, home, runtime, fake programs, call logs and a one-page document
 * root. It also seeds default config entries, which setConfig, setEnv and writeDocFile adjust.
 * start writes config.ini, launches the process through startRaw into proc and waits for its
 * listening line; stop ends it with SIGTERM and the destructor with SIGKILL. Fake programs append
 * their arguments under calls/, which fakeCalls reads back, while client, ajax and
 * waitForUpdateEnd talk HTTP to the chosen loopback port.
 */
#include "orvoinstance.h"

#include "fixtureprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTest>

#include <signal.h>
#include <sys/prctl.h>

namespace {

// Copies every file and folder below `from`, hidden ones included, to the same relative place
// below `to`; QFile::copy does not overwrite, so target files that already exist are left as they
// are.
void copyTree(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // Each entry is placed by its path relative to `from`: from/a/b.css becomes to/a/b.css.
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(it.filePath());
        if (it.fileInfo().isDir())
            QDir().mkpath(target);
        else
            QFile::copy(it.filePath(), target);
    }
}

} // namespace

OrvoInstance::OrvoInstance()
{
    listenPort = freeLoopbackPort();
    // The process is started from this copy, so both its program and its working folder lie inside
    // the temporary folder.
    QFile::copy(QStringLiteral(ORVO_BINARY), dir.path() + QStringLiteral("/orvo"));
    QDir().mkpath(dir.path() + QStringLiteral("/home/.config"));
    QDir().mkpath(dir.path() + QStringLiteral("/runtime"));
    // Owner-only access (0700), as an XDG runtime folder is expected to have.
    QFile::setPermissions(dir.path() + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir().mkpath(dir.path() + QStringLiteral("/fakebin"));
    QDir().mkpath(dir.path() + QStringLiteral("/calls"));
    // Each fake appends to calls/<name>.log, which fakeCalls reads.
    for (const char *name : {"xdg-open", "pkexec", "Bootloader"})
        writeFake(QString::fromLatin1(name));
    // Default document root of one index.html; useBundledDocroot replaces the whole folder.
    writeDocFile(QStringLiteral("index.html"), "<!doctype html><title>Orvo</title><p>Orvo test page</p>\n");

    config.insert(QStringLiteral("listener/port"), QString::number(listenPort));
    config.insert(QStringLiteral("listener/host"), QStringLiteral("127.0.0.1"));
    // A relative path; startRaw makes the temporary folder the working folder, and docroot() names
    // the same www folder inside it.
    config.insert(QStringLiteral("docroot/path"), QStringLiteral("www"));
    // Update requests go to loopback unless a test overrides this key with setConfig.
    config.insert(QStringLiteral("updates/updateServer"), QStringLiteral("http://127.0.0.1:9/"));
}

OrvoInstance::~OrvoInstance()
{
    // SIGKILL tears the instance down without a clean shutdown; up to 5 s are allowed for the
    // process to be reaped.
    if (proc && proc->state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(proc->processId()), SIGKILL);
        proc->waitForFinished(5000);
    }
}

void OrvoInstance::writeFake(const QString &name)
{
    const QString path = dir.path() + QStringLiteral("/fakebin/") + name;
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    // The script sets IFS to a tab so that "$*" joins the arguments with tabs, then appends one
    // line per call; an argument holding a newline therefore spans several lines of the log.
    f.write("#!/bin/sh\nIFS=\"$(printf '\\t')\"\nprintf '%s\\n' \"$*\" >> \"" + dir.path().toUtf8() + "/calls/"
            + name.toUtf8() + ".log\"\n");
    f.close();
    // Owner read, write and execute, so the fake can be run when found through PATH.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void OrvoInstance::setConfig(const QString &key, const QString &value)
{
    config.insert(key, value);
}

void OrvoInstance::writeConfig()
{
    // Removed first so that keys no longer in `config` do not survive from an earlier write;
    // QSettings would otherwise merge into the existing file.
    QFile::remove(configPath());
    QSettings ini(configPath(), QSettings::IniFormat);
    for (auto it = config.cbegin(); it != config.cend(); ++it)
        ini.setValue(it.key(), it.value());
    // QSettings writes lazily, so the file is forced onto disk here, before orvo can read it.
    ini.sync();
}

void OrvoInstance::useBundledDocroot()
{
    // The old tree is removed first, so none of the default index.html or earlier writeDocFile
    // files remain.
    QDir(docroot()).removeRecursively();
    copyTree(QStringLiteral(ORVO_SOURCE_DIR "/www"), docroot());
}

void OrvoInstance::writeDocFile(const QString &relativePath, const QByteArray &content)
{
    // relativePath may hold folders, e.g. "css/a.css"; mkpath creates them below the document
    // root.
    const QString path = docroot() + QLatin1Char('/') + relativePath;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // Truncate replaces a file written earlier instead of overwriting only its start.
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(content);
}

void OrvoInstance::setEnv(const QString &name, const QString &value)
{
    extraEnv.insert(name, value);
}

QProcess *OrvoInstance::startRaw(const QStringList &arguments)
{
    auto p = std::make_unique<QProcess>();
    // Starts from the test's own environment, then points display, home, config, runtime and PATH
    // at the temporary folder; extraEnv is applied last, so setEnv can override any of these.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("HOME"), dir.path() + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path() + QStringLiteral("/runtime"));
    // fakebin comes first, so xdg-open, pkexec and Bootloader resolve to the recording fakes.
    env.insert(QStringLiteral("PATH"), dir.path() + QStringLiteral("/fakebin:") + env.value(QStringLiteral("PATH")));
    for (auto it = extraEnv.cbegin(); it != extraEnv.cend(); ++it)
        env.insert(it.key(), it.value());
    p->setProcessEnvironment(env);
    p->setWorkingDirectory(dir.path());
    p->setProgram(dir.path() + QStringLiteral("/orvo"));
    // An orvo must not outlive a test that crashed or was killed.
    p->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    p->setArguments(arguments);
    p->start();
    // The caller takes ownership of the released pointer; if the start failed, the process is
    // still returned, with state NotRunning.
    p->waitForStarted(5000);
    return p.release();
}

bool OrvoInstance::start(const QStringList &arguments)
{
    // Config is rewritten on every start, so setConfig calls made between two starts take effect.
    writeConfig();
    out.clear();
    err.clear();
    // A process from an earlier start is killed first, so a second start within one test replaces
    // it.
    if (proc && proc->state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(proc->processId()), SIGKILL);
        proc->waitForFinished(5000);
    }
    proc.reset(startRaw(arguments));
    QProcess *p = proc.get();
    QDeadlineTimer deadline(15000);
    // Reads stdout in 100 ms slices for up to 15 s and stops early if the process exits;
    // everything read stays in `out` for standardOutput.
    while (!deadline.hasExpired() && p->state() == QProcess::Running) {
        p->waitForReadyRead(100);
        out += p->readAllStandardOutput();
        // Matched against all output so far, so the marker is found even when it arrives split
        // over two reads.
        if (out.contains("listening on http://127.0.0.1:"))
            return true;
    }
    // On failure stderr is collected so a test can show why.
    err += p->readAllStandardError();
    return false;
}

int OrvoInstance::stop(int timeoutMs)
{
    // No process was ever started: -1, as for a timeout or a crash.
    if (!proc)
        return -1;
    if (proc->state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(proc->processId()), SIGTERM);
        // A process that does not exit within timeoutMs is left running and -1 is returned.
        if (!proc->waitForFinished(timeoutMs))
            return -1;
    }
    // A process that had already exited reports its earlier exit code; a crash gives -1.
    return proc->exitStatus() == QProcess::NormalExit ? proc->exitCode() : -1;
}

QByteArray OrvoInstance::standardError()
{
    // Appends whatever arrived since the last read, so repeated calls return the whole stream so
    // far.
    if (proc)
        err += proc->readAllStandardError();
    return err;
}

QByteArray OrvoInstance::standardOutput()
{
    // Same accumulation as standardError, sharing `out` with start.
    if (proc)
        out += proc->readAllStandardOutput();
    return out;
}

QStringList OrvoInstance::fakeCalls(const QString &program) const
{
    QFile f(dir.path() + QStringLiteral("/calls/") + program + QStringLiteral(".log"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // One entry per recorded start; empty lines are skipped, so a start with no arguments leaves
    // no entry.
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

std::unique_ptr<httplib::Client> OrvoInstance::client(int timeoutSec) const
{
    auto c = std::make_unique<httplib::Client>("127.0.0.1", listenPort);
    c->set_read_timeout(timeoutSec, 0);
    // Connecting gives up after 5 s, whatever read timeout was asked for.
    c->set_connection_timeout(5, 0);
    return c;
}

QByteArray OrvoInstance::waitForUpdateEnd(int timeoutMs) const
{
    QByteArray status;
    QDeadlineTimer deadline(timeoutMs);
    do {
        // Waits while pumping the event loop before every query, so the first status is fetched at
        // least 50 ms after the call.
        QTest::qWait(50);
        status = ajax("func=getUpdateStatus");
    } while (status == R"({"ok":"In progress"})" && !deadline.hasExpired());
    return status;
}

QByteArray OrvoInstance::ajax(const QByteArray &query, int *status) const
{
    auto c = client();
    auto res = c->Get(("/ajax.html?" + query).toStdString());
    // -1 marks a transport failure, where no HTTP response came back.
    if (status)
        *status = res ? res->status : -1;
    if (!res)
        return QByteArray("<no response>");
    return QByteArray::fromStdString(res->body);
}
