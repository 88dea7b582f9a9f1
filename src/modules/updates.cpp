#include "modules/updates.h"

#include "core/jsontext.h"
#include "core/replies.h"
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
#include <QScopeGuard>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace {

using replies::Reply;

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
    updateStatus = replies::text(Reply::UpdateNotStarted);

    connect(listManager, &QNetworkAccessManager::finished, this, &Updates::fileListDownloadFinished);
    connect(fileManager, &QNetworkAccessManager::finished, this, &Updates::fileDownloadFinished);
}

Updates::~Updates()
{
    // Replies torn down with the managers must not reach a half-destroyed object.
    listManager->disconnect(this);
    fileManager->disconnect(this);
    QMutexLocker lock(&mutex);
    if (listReply)
        listReply->disconnect(this);
    for (Transfer &transfer : transfers) {
        if (transfer.reply)
            transfer.reply->disconnect(this);
        transfer.file.reset();
    }
}

QByteArray Updates::check4Updates(const ParameterMap &params)
{
    if (!params.contains("json"))
        return replies::text(Reply::ParameterError);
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
        return replies::text(Reply::ServerUnreachable);
    }
    timer.stop();
    if (reply->error() != QNetworkReply::NoError || !isSuccess(reply.get()))
        return replies::text(Reply::ServerUnreachable);
    return reply->readAll();
}

QByteArray Updates::startUpdating(const ParameterMap &params)
{
    if (!params.contains("modulesList"))
        return replies::text(Reply::ParameterError);

    QMutexLocker lock(&mutex);
    // A start that is refused still ends the "In progress" answer of a run that
    // goes on; the browser then sees that run's last status.
    inProgress = 0;

    QStringList modules;
    if (!parseArray(QUrl::fromPercentEncoding(params.value("modulesList")).toUtf8(), &modules) || modules.isEmpty())
        return replies::text(Reply::ParameterError);

    // From here on replies of an earlier run are dropped, and its files are
    // closed before its staged files go away below it. Its transfers are
    // aborted on the main thread, by the invocation queued below.
    ++generation;
    stopRequests(false);
    const quint64 run = generation;
    // The network managers live on the main thread; this worker hands the first
    // request over and answers at once, without waiting for it.
    QMetaObject::invokeMethod(this, [this, run] { beginRun(run); }, Qt::QueuedConnection);

    switch (resetStagingFolder()) {
    case Staging::Ready:
        break;
    case Staging::Foreign:
        return foreignStagingStatus();
    case Staging::Failed:
        return replies::text(Reply::DiskWriteFailed);
    }

    modulesToUpdate = modules;
    inProgress = 1;
    runActive = true;
    runStoredFile = false;
    return replies::text(Reply::UpdateStarted);
}

QByteArray Updates::getUpdateStatus()
{
    QMutexLocker lock(&mutex);
    if (inProgress == 1)
        return replies::text(Reply::UpdateInProgress);
    return updateStatus;
}

void Updates::stopRequests(bool removePartialFiles)
{
    runActive = false;
    for (Transfer &transfer : transfers) {
        // A run that is replaced only closes its files: the staging folder they
        // are in goes as a whole.
        if (removePartialFiles)
            discardStagingFile(transfer);
        else
            transfer.file.reset();
        deferredReplies.push_back({transfer.reply, false});
    }
    transfers.clear();
    if (listReply)
        deferredReplies.push_back({listReply, false});
    listReply = nullptr;
    listPending = false;
    deferredLookupAborts += pendingLookups;
    pendingLookups.clear();
}

void Updates::runDeferred()
{
    std::vector<ReplyAction> replies;
    QList<int> lookups;
    {
        QMutexLocker lock(&mutex);
        replies.swap(deferredReplies);
        lookups.swap(deferredLookupAborts);
    }
    for (const int id : std::as_const(lookups))
        QHostInfo::abortHostLookup(id);
    for (const ReplyAction &action : replies) {
        if (!action.reply)
            continue;
        if (action.followRedirect)
            Q_EMIT action.reply->redirectAllowed();
        else
            action.reply->abort(); // finished() follows at once; the slot finds the reply no longer current
    }
}

void Updates::beginRun(quint64 runGeneration)
{
    // The earlier run's outstanding requests and look-ups are abandoned first.
    runDeferred();
    // What the section below leaves to do to replies is done once the mutex
    // is let go (the guard is made first, so it runs last).
    const auto deferred = qScopeGuard([this] { runDeferred(); });
    QMutexLocker lock(&mutex);
    if (runGeneration != generation || !runActive)
        return;

    // Read here, on the main thread after start-up has finished, so the
    // listening port is known even for a run started by the first request.
    targetRules = downloadtargets::Rules{};
    targetRules.ownPort = listeningPort.load();
    targetRules.ownAddresses = QNetworkInterface::allAddresses();
    const QUrl server(updateServer);
    if (!isNetworkUrl(server)) {
        requestNextModule();
    } else {
        // The classes of address the update server itself has are open to its downloads.
        listPending = true;
        lookUp(server, [this](const Target &target) {
            listPending = false;
            targetRules.allowedClasses = downloadtargets::classesOf(target.host, target.addresses);
            requestNextModule();
        });
    }
}

void Updates::lookUp(const QUrl &url, AfterLookup next)
{
    const quint64 run = generation;
    Target target;
    target.url = url;
    target.host = url.host();
    target.port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    // Called with the look-up done: only a run that still goes goes on.
    auto deliver = [this, run, next](const Target &found) {
        const auto deferred = qScopeGuard([this] { runDeferred(); });
        QMutexLocker lock(&mutex);
        if (run == generation && runActive)
            next(found);
    };
    // An address written in the URL needs no lookup (QHostInfo would look its
    // name up in reverse), and a loopback name is loopback whatever it resolves to.
    QHostAddress literal;
    if (downloadtargets::isLoopbackName(target.host) || literal.setAddress(target.host)) {
        if (!literal.isNull())
            target.addresses = {literal};
        QMetaObject::invokeMethod(this, [deliver, target] { deliver(target); }, Qt::QueuedConnection);
        return;
    }
    const int id = QHostInfo::lookupHost(target.host, this, [this, target, deliver](const QHostInfo &info) mutable {
        {
            QMutexLocker lock(&mutex);
            pendingLookups.removeOne(info.lookupId());
        }
        if (info.error() == QHostInfo::NoError)
            target.addresses = info.addresses();
        deliver(target);
    });
    pendingLookups.append(id);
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
    // The path goes with it, so that the user can find what is in the way.
    return replies::foreignStagingFolder(QDir::toNativeSeparators(tmpDir.absoluteFilePath()));
}

QByteArray Updates::stagingFailure(Staging staging) const
{
    return staging == Staging::Foreign ? foreignStagingStatus() : replies::text(Reply::DiskWriteFailed);
}

void Updates::stagingWriteFailed(const Transfer &transfer, Staging staging)
{
    qWarning("Updates: %s could not be written to %s", qPrintable(transfer.url),
             qPrintable(QDir::toNativeSeparators(transfer.stagingTarget)));
    endRun(stagingFailure(staging));
}

void Updates::setStatus(const QByteArray &text)
{
    inProgress = 0;
    updateStatus = text;
}

void Updates::endRun(const QByteArray &text)
{
    // Nothing of a file that did not arrive whole stays behind, and the
    // transfers still going are aborted once the mutex is let go.
    stopRequests(true);
    setStatus(text);
}

void Updates::requestNextModule()
{
    if (modulesToUpdate.isEmpty()) {
        finishRun();
        return;
    }

    QString url = updateServer;
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    url += QStringLiteral("fileList?moduleName=") + modulesToUpdate.first();
    const QUrl fileListUrl(url);
    listPending = true;
    if (!isNetworkUrl(fileListUrl)) {
        sendListRequest(fileListUrl);
        return;
    }
    lookUp(fileListUrl, [this](const Target &target) {
        if (target.addresses.isEmpty() && !downloadtargets::isLoopbackName(target.host)) {
            // The name does not resolve: the status the request itself would end with.
            endRun(replies::replyErrorNumber(QNetworkReply::HostNotFoundError));
            return;
        }
        if (!targetAllowed(target)) {
            endRun(replies::text(Reply::ReplyError));
            return;
        }
        sendListRequest(target.url);
    });
}

QNetworkRequest Updates::requestFor(const QUrl &url) const
{
    QNetworkRequest request{url};
    // Replies of an earlier run are told apart by this.
    request.setAttribute(QNetworkRequest::User, generation);
    request.setTransferTimeout(transferTimeoutMs);
    return request;
}

void Updates::sendListRequest(const QUrl &url)
{
    QNetworkReply *reply = listManager->get(requestFor(url));
    listReply = reply;
    listUrl = url;
    connect(reply, &QNetworkReply::redirected, this,
            [this, reply = QPointer<QNetworkReply>(reply)](const QUrl &to) { redirectArrived(reply, to); });
}

bool Updates::isCurrentList(const QNetworkReply *reply) const
{
    return reply && reply == listReply && generationOf(reply) == generation;
}

Updates::Transfer *Updates::transferOf(const QNetworkReply *reply)
{
    if (!reply || generationOf(reply) != generation)
        return nullptr;
    for (Transfer &transfer : transfers) {
        if (transfer.reply == reply)
            return &transfer;
    }
    return nullptr;
}

Updates::Transfer *Updates::transferById(quint64 fileId)
{
    for (Transfer &transfer : transfers) {
        if (transfer.fileId == fileId)
            return &transfer;
    }
    return nullptr;
}

QUrl *Updates::currentUrlOf(const QNetworkReply *reply)
{
    if (isCurrentList(reply))
        return &listUrl;
    Transfer *transfer = transferOf(reply);
    return transfer ? &transfer->currentUrl : nullptr;
}

void Updates::fileListDownloadFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    const auto deferred = qScopeGuard([this] { runDeferred(); });
    QMutexLocker lock(&mutex);
    if (!isCurrentList(reply))
        return;
    listReply = nullptr;
    listPending = false;

    if (reply->error() != QNetworkReply::NoError) {
        qWarning("Updates: the file list %s did not arrive: %s", qPrintable(listUrl.toDisplayString()),
                 qPrintable(reply->errorString()));
        endRun(replies::replyErrorNumber(reply->error()));
        return;
    }

    QByteArray body = reply->readAll();
    const qsizetype nul = body.indexOf('\0');
    if (nul >= 0)
        body.truncate(nul);
    QStringList urls;
    if (parseArray(QString::fromLatin1(body).toUtf8(), &urls)) {
        QList<ListedFile> files;
        files.reserve(urls.size());
        for (const QString &url : std::as_const(urls)) {
            // Where each file goes is settled before anything is asked for: a
            // list naming a place outside the staging folder is refused whole.
            const QString relativePath = relativePathFromUrl(url);
            if (relativePath.isEmpty()) {
                qWarning("Updates: the file list %s names %s, which has no place in the document root",
                         qPrintable(listUrl.toDisplayString()), qPrintable(url));
                endRun(replies::text(Reply::ReplyError));
                return;
            }
            files.append({++nextFileId, url, relativePath});
        }
        filesToDownload = files;
    } else {
        // The run still goes on, with whatever files are left to fetch.
        setStatus(replies::text(Reply::ReplyError));
    }
    pump();
}

namespace {

// Two files that cannot be written at once: the same file, or one in the
// folder the other would have to be (which one wins then depends on which
// comes first, as the list says).
bool overlap(const QString &a, const QString &b)
{
    const qsizetype shorter = std::min(a.size(), b.size());
    if (a.size() == b.size())
        return a.compare(b, Qt::CaseInsensitive) == 0;
    const QString &longer = a.size() > b.size() ? a : b;
    return longer.at(shorter) == QLatin1Char('/')
           && QStringView(longer).left(shorter).compare(shorter == a.size() ? a : b, Qt::CaseInsensitive) == 0;
}

} // namespace

void Updates::pump()
{
    if (!runActive || listPending)
        return;
    const qsizetype window = runStoredFile ? parallelFiles : 1;
    // Files start in the list's order. One that overlaps a file on its way or
    // an earlier one still waiting waits too, so the same path listed twice
    // ends with the later file, and a file never lands where a folder must go.
    QStringList busy;
    for (qsizetype i = 0; i < filesToDownload.size() && qsizetype(transfers.size()) < window; ++i) {
        const ListedFile &listed = filesToDownload.at(i);
        bool waits = transferById(listed.id) != nullptr;
        for (qsizetype b = 0; !waits && b < busy.size(); ++b)
            waits = overlap(busy.at(b), listed.relativePath);
        if (!waits && !startFile(listed))
            return; // the run has ended
        busy.append(listed.relativePath);
    }
    if (transfers.empty() && filesToDownload.isEmpty()) {
        // This module is done.
        if (!modulesToUpdate.isEmpty())
            modulesToUpdate.removeFirst();
        requestNextModule();
    }
}

bool Updates::startFile(const ListedFile &listed)
{
    Transfer transfer;
    transfer.fileId = listed.id;
    transfer.url = listed.url;
    const Staging staging = prepareStagingTarget(listed.relativePath, &transfer.stagingTarget);
    if (staging != Staging::Ready) {
        endRun(stagingFailure(staging));
        return false;
    }
    transfers.push_back(std::move(transfer));
    Transfer &added = transfers.back();

    const QUrl fileUrl(listed.url);
    if (!isNetworkUrl(fileUrl)) {
        sendFileRequest(added, fileUrl);
        return true;
    }
    lookUp(fileUrl, [this, id = listed.id](const Target &target) {
        Transfer *waiting = transferById(id);
        if (!waiting)
            return;
        if (!targetAllowed(target)) {
            endRun(replies::text(Reply::ReplyError));
            return;
        }
        sendFileRequest(*waiting, target.url);
    });
    return true;
}

void Updates::sendFileRequest(Transfer &transfer, const QUrl &url)
{
    QNetworkReply *reply = fileManager->get(requestFor(url));
    // Without a limit the network thread reads ahead of the disk and queues the
    // whole file in memory; with one it waits until the data is written.
    reply->setReadBufferSize(readBufferBytes);
    transfer.reply = reply;
    transfer.currentUrl = url;
    const QPointer<QNetworkReply> watched(reply);
    // Written as it arrives, so a large file never sits whole in memory.
    connect(reply, &QNetworkReply::readyRead, this, [this, watched] { fileDataArrived(watched); });
    connect(reply, &QNetworkReply::redirected, this, [this, watched](const QUrl &to) { redirectArrived(watched, to); });
}

void Updates::redirectArrived(QNetworkReply *reply, const QUrl &target)
{
    const auto deferred = qScopeGuard([this] { runDeferred(); });
    QMutexLocker lock(&mutex);
    const QUrl *from = currentUrlOf(reply);
    if (!from)
        return;
    // Never from https to plain http: anyone on the way could swap a module file.
    const bool lessSafe =
        from->scheme() == QLatin1String("https") && target.scheme() == QLatin1String("http");
    if (lessSafe || !isNetworkUrl(target)) {
        qWarning("Updates: not following the redirect from %s to %s", qPrintable(from->toDisplayString()),
                 qPrintable(target.toDisplayString()));
        endRun(replies::text(Reply::ReplyError));
    } else {
        lookUp(target, [this, watched = QPointer<QNetworkReply>(reply)](const Target &to) {
            // The reply may have ended meanwhile (a transfer time-out).
            QUrl *current = currentUrlOf(watched);
            if (!current)
                return;
            if (!targetAllowed(to)) {
                endRun(replies::text(Reply::ReplyError));
                return;
            }
            *current = to.url;
            deferredReplies.push_back({watched, true});
        });
    }
}

void Updates::fileDataArrived(QNetworkReply *reply)
{
    const auto deferred = qScopeGuard([this] { runDeferred(); });
    QMutexLocker lock(&mutex);
    Transfer *transfer = transferOf(reply);
    if (!transfer)
        return;
    const QByteArray data = reply->readAll();
    // Read either way, so that the bounded buffer never holds up the reply.
    if (!isSuccess(reply))
        return;
    const Staging opened = transfer->file ? Staging::Ready : openStagingFile(*transfer);
    if (opened == Staging::Ready && writeToStagingFile(*transfer, data))
        return;
    // This transfer is aborted with the others.
    stagingWriteFailed(*transfer, opened);
}

void Updates::fileDownloadFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    const auto deferred = qScopeGuard([this] { runDeferred(); });
    QMutexLocker lock(&mutex);
    Transfer *transfer = transferOf(reply);
    if (!transfer)
        return;

    if (reply->error() != QNetworkReply::NoError || !isSuccess(reply)) {
        // Nothing of a failed download stays behind: an error page is no module
        // file, and a file cut short must not look whole.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        qWarning("Updates: %s did not arrive: %s", qPrintable(transfer->url),
                 qPrintable(reply->error() == QNetworkReply::NoError
                                ? QStringLiteral("the server answered %1").arg(status)
                                : reply->errorString()));
        endRun(replies::text(Reply::ReplyError));
        return;
    }
    Staging opened = transfer->file ? Staging::Ready : openStagingFile(*transfer);
    bool stored = opened == Staging::Ready && writeToStagingFile(*transfer, reply->readAll());
    if (stored) {
        stored = transfer->file->flush();
        transfer->file->close();
        stored = stored && transfer->file->error() == QFileDevice::NoError;
    }
    // The staging folder may have been moved or removed while the file was
    // written into it (an open file keeps being written wherever it went).
    if (stored && !QFileInfo::exists(transfer->stagingTarget)) {
        stored = false;
        opened = stagingFolderState() == Staging::Foreign ? Staging::Foreign : Staging::Failed;
    }
    if (!stored) {
        // Never "Completed correctly." over a file that did not reach the disk whole.
        stagingWriteFailed(*transfer, opened);
        return;
    }
    fileStored(transfer->fileId);
    pump();
}

void Updates::fileStored(quint64 fileId)
{
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
        if (it->fileId == fileId) {
            transfers.erase(it);
            break;
        }
    }
    for (qsizetype i = 0; i < filesToDownload.size(); ++i) {
        if (filesToDownload.at(i).id == fileId) {
            filesToDownload.removeAt(i);
            break;
        }
    }
    runStoredFile = true;
}

Updates::Staging Updates::prepareStagingTarget(const QString &relativePath, QString *target)
{
    const QString stagingPath = tmpDir.absoluteFilePath();
    const QFileInfo folder(stagingPath);
    if (!folder.exists() && !folder.isSymLink()) {
        // Removed behind Orvo's back. Before anything of this run is in it, it
        // is made again; after, files that had arrived (or are arriving into
        // the removed folder) are lost, and the run must not look complete.
        if (runStoredFile || !transfers.empty()) {
            qWarning("Updates: the staging folder %s went away during the update with files in it",
                     qPrintable(QDir::toNativeSeparators(stagingPath)));
            return Staging::Failed;
        }
        const Staging made = resetStagingFolder();
        if (made != Staging::Ready)
            return made;
    } else if (!isOrvosStagingFolder(stagingPath)) {
        // Never write into a folder of that name that someone else made.
        return Staging::Foreign;
    }

    const QString path =
        stagingPath + (relativePath.startsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + relativePath;
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return Staging::Failed;
    *target = path;
    return Staging::Ready;
}

Updates::Staging Updates::stagingFolderState() const
{
    const QString path = tmpDir.absoluteFilePath();
    if (isOrvosStagingFolder(path))
        return Staging::Ready;
    const QFileInfo info(path);
    return info.exists() || info.isSymLink() ? Staging::Foreign : Staging::Failed;
}

Updates::Staging Updates::openStagingFile(Transfer &transfer)
{
    // Gone, or something else in its place: never written into.
    const Staging folder = stagingFolderState();
    if (folder != Staging::Ready)
        return folder;
    // Unbuffered, so that a short write shows at the write that made it.
    auto file = std::make_unique<QFile>(transfer.stagingTarget);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return Staging::Failed;
    transfer.file = std::move(file);
    transfer.writeFailed = false;
    return Staging::Ready;
}

bool Updates::writeToStagingFile(Transfer &transfer, const QByteArray &data)
{
    if (!transfer.file || transfer.writeFailed)
        return false;
    if (data.isEmpty())
        return true;
    if (transfer.file->write(data) != data.size()) {
        transfer.writeFailed = true;
        return false;
    }
    return true;
}

void Updates::discardStagingFile(Transfer &transfer)
{
    // Only a file this download opened (and so truncated) is removed. A QFile
    // made on the main thread may be closed from a worker: it owns no timers
    // or children, and every use of it happens under the mutex.
    if (transfer.file) {
        transfer.file.reset();
        QFile::remove(transfer.stagingTarget);
    }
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

void Updates::finishRun()
{
    runActive = false;
    if (installFolder(tmpDir.absoluteFilePath(), docRoot.absoluteFilePath())) {
        discardStagingFolder();
        setStatus(replies::text(Reply::UpdateCompleted));
    } else {
        // The staged files stay for a look; the next start removes them.
        qWarning("Updates: the downloaded files could not all be moved from %s into %s",
                 qPrintable(QDir::toNativeSeparators(tmpDir.absoluteFilePath())),
                 qPrintable(QDir::toNativeSeparators(docRoot.absoluteFilePath())));
        setStatus(replies::text(Reply::DiskWriteFailed));
    }
}

bool Updates::installFolder(const QString &source, const QString &target)
{
    const QDir sourceDir(source);
    if (!sourceDir.exists())
        return false;
    if (!QDir(target).exists() && !QDir().mkdir(target))
        return false;

    for (const QString &name : sourceDir.entryList(QDir::Files, QDir::Unsorted)) {
        if (!installFile(source + QLatin1Char('/') + name, target + QLatin1Char('/') + name))
            return false;
    }
    for (const QString &name : sourceDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted)) {
        if (!installFolder(source + QLatin1Char('/') + name, target + QLatin1Char('/') + name))
            return false;
    }
    return true;
}

bool Updates::installFile(const QString &source, const QString &target)
{
    // Moved into place in one step where both lie on one file system (the
    // staging folder is beside the document root): a page loaded meanwhile
    // gets the old file or the new one, whole, and nothing is copied.
    std::error_code error;
    std::filesystem::rename(QFileInfo(source).filesystemAbsoluteFilePath(),
                            QFileInfo(target).filesystemAbsoluteFilePath(), error);
    if (!error)
        return true;
    // Anywhere else (a document root on a file system of its own) it is
    // copied, replacing what is there; a file that can be neither moved nor
    // copied stops the install.
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
        QFile::remove(target);
    return QFile::copy(source, target);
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
