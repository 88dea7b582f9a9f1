#include "modules/updates.h"

#include "core/jsontext.h"
#include "platform/platform.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <cmath>

namespace {

const QByteArray parameterError = QByteArrayLiteral("{\"error\":\"Parameter error!\"}");
const QByteArray connectError = QByteArrayLiteral("{\"error\":\"Unable to connect with server!\"}");
const QByteArray diskError = QByteArrayLiteral("{\"error\":\"Unable to write to disk!\"}");
const QByteArray replyError = QByteArrayLiteral("{\"error\":\"Reply error!\"}");
const QByteArray completed = QByteArrayLiteral("{\"ok\":\"Completed correctly.\"}");
// Something other than Orvo's own staging folder has the name "tmp"; the reply
// also names its path, so that the user can find it.
const QByteArray foreignStagingText = QByteArrayLiteral("Staging folder tmp is not Orvo's: move it away.");
constexpr qint64 readBufferBytes = 1024 * 1024;

// Lists arrive as JSON arrays; they are parsed, never run as script.
bool parseArray(const QByteArray &json, QStringList *items)
{
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isArray())
        return false;
    items->clear();
    for (const QJsonValue &value : doc.array())
        items->append(jsontext::scriptText(value));
    return true;
}

quint64 generationOf(const QNetworkReply *reply)
{
    return reply->request().attribute(QNetworkRequest::User).toULongLong();
}

QByteArray listFailure(QNetworkReply::NetworkError error)
{
    return "{\"error\":\"Reply error!\",\"errorNo\":" + QByteArray::number(int(error)) + '}';
}

// An address that names a host to connect to. Anything else (an unconfigured
// server ".", another scheme) reaches no host and fails in the network layer,
// with the status it has always had.
bool isNetworkUrl(const QUrl &url)
{
    return (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) && !url.host().isEmpty();
}

// Only a 2xx answer carries the file: an error page or a redirect's body is not one.
bool isSuccess(const QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 200 && status <= 299;
}

bool isOrvosStagingFolder(const QString &path)
{
    const QFileInfo info(path);
    return !info.isSymLink() && info.isDir()
           && QFileInfo::exists(path + QLatin1Char('/') + QLatin1String(Updates::stagingMarkerName));
}

// A fresh name beside `path` that starts with `prefix`.
QString siblingName(const QString &path, const char *prefix)
{
    return QFileInfo(path).absolutePath() + QLatin1Char('/') + QLatin1String(prefix)
           + QString::number(QRandomGenerator::global()->generate64(), 16);
}

} // namespace

Updates::Updates(QSettings *settings, QObject *parent) : QObject(parent)
{
    // Both managers live on this (the main) thread, so the reply slots run here.
    listManager = new QNetworkAccessManager(this);
    fileManager = new QNetworkAccessManager(this);
    // Files may move on the server; every redirect is checked before it is
    // followed (see redirectArrived).
    listManager->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
    fileManager->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);

    docRoot = QFileInfo(platform::resolveAppPath(settings->value(QStringLiteral("path"), QStringLiteral(".")).toString()));
    tmpDir = QFileInfo(QDir::cleanPath(docRoot.absoluteFilePath() + QStringLiteral("/../tmp")));

    // The settings object is shared with the request handler, which reads nothing
    // through it after this point.
    settings->endGroup();
    settings->beginGroup(QStringLiteral("updates"));
    updateServer = settings->value(QStringLiteral("updateServer"), QStringLiteral(".")).toString();

    inProgress = 0;
    updateStatus = QByteArrayLiteral("{}");

    connect(listManager, &QNetworkAccessManager::finished, this, &Updates::fileListDownloadFinished);
    connect(fileManager, &QNetworkAccessManager::finished, this, &Updates::fileDownloadFinished);
}

Updates::~Updates()
{
    // Replies torn down with the managers must not reach a half-destroyed object.
    listManager->disconnect(this);
    fileManager->disconnect(this);
    if (currentReply)
        currentReply->disconnect(this);
    QMutexLocker lock(&mutex);
    closeStagingFile();
}

QByteArray Updates::check4Updates(const ParameterMap &params)
{
    if (!params.contains("json"))
        return parameterError;
    const QByteArray body = "json=" + params.value("json");

    // Runs on a worker thread that Qt adopted: the event loop object comes first
    // so that the thread has an event dispatcher before the timer and the
    // sockets need one. Everything made here is deleted here, directly: an
    // adopted thread would never run deferred deletions.
    QEventLoop loop;
    QNetworkAccessManager manager;
    // The answer must come from the configured server itself.
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest request{QUrl(updateServer)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    const std::unique_ptr<QNetworkReply> reply(manager.post(request, body));

    QTimer timer;
    timer.setSingleShot(true);
    // The default coarse timer may fire up to 5 % early: a server answering
    // in 9.7 s would get the failure reply.
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(checkTimeoutMs);
    if (!reply->isFinished())
        loop.exec();

    if (!timer.isActive()) {
        disconnect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        reply->abort();
        return connectError;
    }
    timer.stop();
    if (reply->error() != QNetworkReply::NoError)
        return connectError;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status > 299)
        return connectError;
    return reply->readAll();
}

QByteArray Updates::startUpdating(const ParameterMap &params)
{
    if (!params.contains("modulesList"))
        return parameterError;

    QMutexLocker lock(&mutex);
    // A start that is refused still ends the "In progress" answer of a run that
    // goes on; the browser then sees that run's last status.
    inProgress = 0;

    QStringList modules;
    if (!parseArray(QUrl::fromPercentEncoding(params.value("modulesList")).toUtf8(), &modules) || modules.isEmpty())
        return parameterError;

    // From here on replies of an earlier run are dropped, before its staged
    // files go away below it.
    ++generation;
    closeStagingFile();
    stagingTarget.clear();
    writeFailed = false;
    switch (resetStagingFolder()) {
    case Staging::Ready:
        break;
    case Staging::Foreign:
        return foreignStagingStatus();
    case Staging::Failed:
        return diskError;
    }

    modulesToUpdate = modules;
    inProgress = 1;
    const quint64 run = generation;
    // The network managers live on the main thread; this worker hands the first
    // request over and answers at once, without waiting for it.
    QMetaObject::invokeMethod(this, [this, run] { beginRun(run); }, Qt::QueuedConnection);
    return QByteArrayLiteral("{\"ok\":\"Update started\"}");
}

QByteArray Updates::getUpdateStatus()
{
    QMutexLocker lock(&mutex);
    if (inProgress == 1)
        return QByteArrayLiteral("{\"ok\":\"In progress\"}");
    return updateStatus;
}

void Updates::beginRun(quint64 runGeneration)
{
    // The earlier run's outstanding request is abandoned. abort() emits
    // finished() at once, and the slot takes the mutex, so this happens unlocked;
    // the slot then finds the reply is no longer current and drops it.
    if (QNetworkReply *old = currentReply) {
        currentReply = nullptr;
        old->abort();
    }
    if (pendingLookup >= 0) {
        QHostInfo::abortHostLookup(pendingLookup);
        pendingLookup = -1;
    }
    QMutexLocker lock(&mutex);
    if (runGeneration != generation)
        return;

    // Read here, on the main thread after start-up has finished, so the
    // listening port is known even for a run started by the first request.
    targetRules = downloadtargets::Rules{};
    targetRules.ownPort = listeningPort.load();
    targetRules.ownAddresses = QNetworkInterface::allAddresses();
    const QUrl server(updateServer);
    if (!isNetworkUrl(server)) {
        requestNextModule();
        return;
    }
    // The classes of address the update server itself has are open to its downloads.
    lookUp(server, [this](QMutexLocker<QMutex> &, const Target &target) {
        targetRules.allowedClasses = downloadtargets::classesOf(target.host, target.addresses);
        requestNextModule();
    });
}

bool Updates::isCurrent(QNetworkReply *reply) const
{
    return reply && reply == currentReply && generationOf(reply) == generation;
}

void Updates::lookUp(const QUrl &url, AfterLookup next)
{
    const quint64 run = generation;
    Target target;
    target.url = url;
    target.host = url.host();
    target.port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    // An address written in the URL needs no lookup (QHostInfo would look its
    // name up in reverse), and a loopback name is loopback whatever it resolves to.
    QHostAddress literal;
    if (downloadtargets::isLoopbackName(target.host) || literal.setAddress(target.host)) {
        if (!literal.isNull())
            target.addresses = {literal};
        QMetaObject::invokeMethod(
            this,
            [this, run, target, next] {
                QMutexLocker lock(&mutex);
                if (run == generation)
                    next(lock, target);
            },
            Qt::QueuedConnection);
        return;
    }
    pendingLookup = QHostInfo::lookupHost(target.host, this, [this, run, target, next](const QHostInfo &info) mutable {
        if (info.lookupId() == pendingLookup)
            pendingLookup = -1;
        QMutexLocker lock(&mutex);
        if (run != generation)
            return;
        if (info.error() == QHostInfo::NoError)
            target.addresses = info.addresses();
        next(lock, target);
    });
}

bool Updates::targetAllowed(const Target &target) const
{
    if (downloadtargets::allowed(target.host, target.addresses, target.port, targetRules))
        return true;
    qWarning("Updates: not downloading from %s: it is Orvo's own port, a local address or a name that does not resolve",
             qPrintable(target.url.toDisplayString()));
    return false;
}

QByteArray Updates::foreignStagingStatus() const
{
    return "{\"error\":\"" + foreignStagingText + "\",\"path\":\""
           + jsontext::escaped(QDir::toNativeSeparators(tmpDir.absoluteFilePath()).toUtf8()) + "\"}";
}

void Updates::setStatus(const QByteArray &text)
{
    inProgress = 0;
    updateStatus = text;
}

void Updates::stopWithStatus(const QByteArray &text)
{
    discardStagingTarget();
    setStatus(text);
}

void Updates::requestNextModule()
{
    if (modulesToUpdate.isEmpty()) {
        closeStagingFile();
        if (copyFolder(tmpDir.absoluteFilePath(), docRoot.absoluteFilePath())) {
            discardStagingFolder();
            setStatus(completed);
        } else {
            // The staged files stay for a look; the next start removes them.
            setStatus(diskError);
        }
        return;
    }

    QString url = updateServer;
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    url += QStringLiteral("fileList?moduleName=") + modulesToUpdate.first();
    const QUrl listUrl(url);
    if (!isNetworkUrl(listUrl)) {
        sendListRequest(listUrl);
        return;
    }
    lookUp(listUrl, [this](QMutexLocker<QMutex> &, const Target &target) {
        if (target.addresses.isEmpty() && !downloadtargets::isLoopbackName(target.host)) {
            // The name does not resolve: the status the request itself would end with.
            setStatus(listFailure(QNetworkReply::HostNotFoundError));
            return;
        }
        if (!targetAllowed(target)) {
            setStatus(replyError);
            return;
        }
        sendListRequest(target.url);
    });
}

void Updates::sendListRequest(const QUrl &url)
{
    QNetworkRequest request{url};
    request.setAttribute(QNetworkRequest::User, generation);
    request.setTransferTimeout(transferTimeoutMs);
    QNetworkReply *reply = listManager->get(request);
    currentReply = reply;
    currentUrl = url;
    connect(reply, &QNetworkReply::redirected, this,
            [this, reply = QPointer<QNetworkReply>(reply)](const QUrl &to) { redirectArrived(reply, to); });
}

void Updates::fileListDownloadFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    QMutexLocker lock(&mutex);
    if (!isCurrent(reply))
        return;
    currentReply = nullptr;

    if (reply->error() != QNetworkReply::NoError) {
        setStatus(listFailure(reply->error()));
        return;
    }

    QByteArray body = reply->readAll();
    const qsizetype nul = body.indexOf('\0');
    if (nul >= 0)
        body.truncate(nul);
    QStringList files;
    if (parseArray(QString::fromLatin1(body).toUtf8(), &files))
        filesToDownload = files;
    else
        setStatus(replyError); // the run still goes on, see requestNextFile
    requestNextFile();
}

void Updates::requestNextFile()
{
    if (filesToDownload.isEmpty()) {
        if (!modulesToUpdate.isEmpty())
            modulesToUpdate.removeFirst();
        requestNextModule();
        return;
    }

    const QString url = filesToDownload.first();
    // Where the file goes is settled before anything is asked for, from the URL
    // that was listed, whatever redirects the server answers with.
    const QString relativePath = relativePathFromUrl(url);
    if (relativePath.isEmpty()) {
        stopWithStatus(replyError);
        return;
    }
    switch (prepareStagingTarget(relativePath)) {
    case Staging::Ready:
        break;
    case Staging::Foreign:
        stopWithStatus(foreignStagingStatus());
        return;
    case Staging::Failed:
        stopWithStatus(diskError);
        return;
    }

    const QUrl fileUrl(url);
    if (!isNetworkUrl(fileUrl)) {
        sendFileRequest(fileUrl);
        return;
    }
    lookUp(fileUrl, [this](QMutexLocker<QMutex> &, const Target &target) {
        if (!targetAllowed(target)) {
            stopWithStatus(replyError);
            return;
        }
        sendFileRequest(target.url);
    });
}

void Updates::sendFileRequest(const QUrl &url)
{
    QNetworkRequest request{url};
    request.setAttribute(QNetworkRequest::User, generation);
    request.setTransferTimeout(transferTimeoutMs);
    QNetworkReply *reply = fileManager->get(request);
    // Without a limit the network thread reads ahead of the disk and queues the
    // whole file in memory; with one it waits until the data is written.
    reply->setReadBufferSize(readBufferBytes);
    currentReply = reply;
    currentUrl = url;
    const QPointer<QNetworkReply> watched(reply);
    // Written as it arrives, so a large file never sits whole in memory.
    connect(reply, &QNetworkReply::readyRead, this, [this, watched] { fileDataArrived(watched); });
    connect(reply, &QNetworkReply::redirected, this, [this, watched](const QUrl &to) { redirectArrived(watched, to); });
}

void Updates::redirectArrived(QNetworkReply *reply, const QUrl &target)
{
    QMutexLocker lock(&mutex);
    if (!isCurrent(reply))
        return;
    // Never from https to plain http: anyone on the way could swap a module file.
    const bool lessSafe =
        currentUrl.scheme() == QLatin1String("https") && target.scheme() == QLatin1String("http");
    if (lessSafe || !isNetworkUrl(target)) {
        currentReply = nullptr;
        stopWithStatus(replyError);
        lock.unlock();
        letRedirectGo(reply, false);
        return;
    }
    lookUp(target, [this, watched = QPointer<QNetworkReply>(reply)](QMutexLocker<QMutex> &locker, const Target &to) {
        // The reply may have ended meanwhile (a transfer time-out).
        if (!isCurrent(watched))
            return;
        const bool allowed = targetAllowed(to);
        if (allowed) {
            currentUrl = to.url;
        } else {
            currentReply = nullptr;
            stopWithStatus(replyError);
        }
        locker.unlock();
        letRedirectGo(watched, allowed);
    });
}

void Updates::letRedirectGo(QNetworkReply *reply, bool follow)
{
    if (!reply)
        return;
    if (follow)
        Q_EMIT reply->redirectAllowed();
    else
        reply->abort(); // finished() follows at once; the slot drops it, as the reply is no longer current
}

void Updates::fileDataArrived(QNetworkReply *reply)
{
    QMutexLocker lock(&mutex);
    if (!isCurrent(reply))
        return;
    const QByteArray data = reply->readAll();
    // Read either way, so that the bounded buffer never holds up the reply.
    if (!isSuccess(reply))
        return;
    Staging opened = stagingFile ? Staging::Ready : openStagingFile();
    if (opened == Staging::Ready && writeToStagingFile(data))
        return;
    currentReply = nullptr;
    stopWithStatus(opened == Staging::Foreign ? foreignStagingStatus() : diskError);
    lock.unlock();
    // finished() follows at once; the slot drops it, as the reply is no longer current.
    reply->abort();
}

void Updates::fileDownloadFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    QMutexLocker lock(&mutex);
    if (!isCurrent(reply))
        return;
    currentReply = nullptr;

    if (reply->error() != QNetworkReply::NoError || !isSuccess(reply)) {
        // Nothing of a failed download stays behind: an error page is no module
        // file, and a file cut short must not look whole.
        stopWithStatus(replyError);
        return;
    }
    const Staging opened = stagingFile ? Staging::Ready : openStagingFile();
    bool stored = opened == Staging::Ready && writeToStagingFile(reply->readAll());
    if (stored) {
        stored = stagingFile->flush();
        stagingFile->close();
        stored = stored && stagingFile->error() == QFileDevice::NoError;
    }
    if (!stored) {
        // Never "Completed correctly." over a file that did not reach the disk whole.
        stopWithStatus(opened == Staging::Foreign ? foreignStagingStatus() : diskError);
        return;
    }
    closeStagingFile();
    stagingTarget.clear();
    filesToDownload.removeFirst();
    requestNextFile();
}

Updates::Staging Updates::prepareStagingTarget(const QString &relativePath)
{
    closeStagingFile();
    stagingTarget.clear();
    const QString stagingPath = tmpDir.absoluteFilePath();
    const QFileInfo folder(stagingPath);
    if (!folder.exists() && !folder.isSymLink()) {
        // Removed behind Orvo's back: make it ours again.
        const Staging made = resetStagingFolder();
        if (made != Staging::Ready)
            return made;
    } else if (!isOrvosStagingFolder(stagingPath)) {
        // Never write into a folder of that name that someone else made.
        return Staging::Foreign;
    }

    const QString target =
        stagingPath + (relativePath.startsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + relativePath;
    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        return Staging::Failed;
    stagingTarget = target;
    return Staging::Ready;
}

Updates::Staging Updates::openStagingFile()
{
    if (stagingTarget.isEmpty())
        return Staging::Failed;
    if (!isOrvosStagingFolder(tmpDir.absoluteFilePath()))
        return Staging::Foreign;
    // Unbuffered, so that a short write shows at the write that made it.
    auto file = std::make_unique<QFile>(stagingTarget);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return Staging::Failed;
    stagingFile = std::move(file);
    writeFailed = false;
    return Staging::Ready;
}

bool Updates::writeToStagingFile(const QByteArray &data)
{
    if (!stagingFile || writeFailed)
        return false;
    if (data.isEmpty())
        return true;
    if (stagingFile->write(data) != data.size()) {
        writeFailed = true;
        return false;
    }
    return true;
}

void Updates::closeStagingFile()
{
    // A QFile made on the main thread may be closed from a worker: it owns no
    // timers or children, and every use of it happens under the mutex.
    stagingFile.reset();
}

void Updates::discardStagingTarget()
{
    // Only a file this download opened (and so truncated) is removed.
    if (stagingFile) {
        closeStagingFile();
        QFile::remove(stagingTarget);
    }
    stagingTarget.clear();
}

Updates::Staging Updates::resetStagingFolder()
{
    const QString path = tmpDir.absoluteFilePath();
    removeLeftovers();
    const QFileInfo info(path);
    if (info.exists() || info.isSymLink()) {
        // With a document root of "." the folder beside it may be the user's own
        // tmp: only a folder that carries Orvo's marker is ever deleted.
        if (!isOrvosStagingFolder(path))
            return Staging::Foreign;
        if (!discardStagingFolder())
            return Staging::Failed;
    }

    // Made whole under another name, marker included, and then renamed into
    // place: whenever Orvo stops, a "tmp" of its own always carries the marker.
    // The rename never replaces anything (an empty folder someone made meanwhile).
    const QString fresh = siblingName(path, stagingNewPrefix);
    if (!QDir().mkdir(fresh))
        return Staging::Failed;
    QFile marker(fresh + QLatin1Char('/') + QLatin1String(stagingMarkerName));
    const QByteArray note = "Staging folder of Orvo's module updates; deleted at the start of each update.\n";
    const bool marked = marker.open(QIODevice::WriteOnly) && marker.write(note) == note.size() && marker.flush();
    marker.close();
    if (!marked) {
        removeDir(fresh);
        return Staging::Failed;
    }
    if (!QDir().rename(fresh, path)) {
        removeDir(fresh);
        const QFileInfo now(path);
        return now.exists() || now.isSymLink() ? Staging::Foreign : Staging::Failed;
    }
    return Staging::Ready;
}

bool Updates::discardStagingFolder()
{
    const QString path = tmpDir.absoluteFilePath();
    if (!isOrvosStagingFolder(path))
        return !QFileInfo::exists(path);
    // Moved aside first, so that a crash while its files go leaves a leftover
    // that the next start removes, never a "tmp" that has lost its marker.
    const QString old = siblingName(path, stagingOldPrefix);
    if (!QDir().rename(path, old))
        return removeDir(path);
    return removeDir(old);
}

void Updates::removeLeftovers() const
{
    const QDir parent(QFileInfo(tmpDir.absoluteFilePath()).absolutePath());
    const QStringList patterns{QLatin1String(stagingNewPrefix) + QLatin1Char('*'),
                               QLatin1String(stagingOldPrefix) + QLatin1Char('*')};
    for (const QFileInfo &entry :
         parent.entryInfoList(patterns, QDir::Dirs | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot))
        removeDir(entry.absoluteFilePath());
}

bool Updates::removeDir(const QString &path)
{
    const QFileInfo self(path);
    if (!self.isDir())
        return true;
    const QDir dir(path);
    const QFileInfoList entries = dir.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::DirsFirst);
    for (const QFileInfo &entry : entries) {
        // A link is removed itself, never followed into what it points at.
        if (entry.isDir() && !entry.isSymLink()) {
            if (!removeDir(entry.absoluteFilePath()))
                return false;
        } else if (!QFile::remove(entry.absoluteFilePath())) {
            return false;
        }
    }
    return QDir().rmdir(path);
}

bool Updates::copyFolder(const QString &source, const QString &target)
{
    const QDir sourceDir(source);
    if (!sourceDir.exists())
        return false;
    if (!QDir(target).exists() && !QDir().mkdir(target))
        return false;

    for (const QString &name : sourceDir.entryList(QDir::Files, QDir::Unsorted)) {
        const QString targetFile = target + QLatin1Char('/') + name;
        if (QFileInfo::exists(targetFile) || QFileInfo(targetFile).isSymLink())
            QFile::remove(targetFile);
        if (!QFile::copy(source + QLatin1Char('/') + name, targetFile))
            return false;
    }
    for (const QString &name : sourceDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted)) {
        if (!copyFolder(source + QLatin1Char('/') + name, target + QLatin1Char('/') + name))
            return false;
    }
    return true;
}

bool Updates::parseList(const QByteArray &json, QStringList *items)
{
    return parseArray(json, items);
}

QString Updates::relativePathFromUrl(const QString &url)
{
    const QUrl parsed(url);
    // Only network addresses: a listed "file:///root/notes.txt" would copy a
    // local file into the served document root.
    if (!parsed.isValid()
        || (parsed.scheme() != QLatin1String("http") && parsed.scheme() != QLatin1String("https")))
        return QString();
    // The search runs over the whole URL (scheme, host, path and query), so that
    // servers that name the file in a query ("get?f=/modules/m/a.js") work too.
    // Every piece is judged as the file system will see it: decoded once.
    const QStringList pieces =
        parsed.toString(QUrl::FullyEncoded | QUrl::RemoveFragment).split(QLatin1Char('/'), Qt::KeepEmptyParts);
    QStringList decoded;
    decoded.reserve(pieces.size());
    for (const QString &piece : pieces)
        decoded.append(QUrl::fromPercentEncoding(piece.toLatin1()));

    qsizetype start = -1;
    for (qsizetype i = 0; i < decoded.size(); ++i) {
        const QString &p = decoded.at(i);
        if (p == QLatin1String("root") || p == QLatin1String("modules") || p == QLatin1String("install")) {
            start = i;
            break;
        }
    }
    if (start < 0)
        return QString();

    QStringList kept;
    for (qsizetype i = start; i < decoded.size(); ++i) {
        const QString &p = decoded.at(i);
        if (p.isEmpty()) {
            if (i == decoded.size() - 1)
                return QString(); // names a folder, not a file
            continue;             // "a//b" is "a/b" to the file system
        }
        if (p == QLatin1String(".") || p == QLatin1String("..") || p.contains(QLatin1Char('/'))
            || p.contains(QLatin1Char('\\')) || p.contains(QChar(0)))
            return QString();
        kept.append(p);
    }
    return QLatin1Char('/') + kept.join(QLatin1Char('/'));
}
