// The run: what a start does, the run's generation and state under the
// mutex, and how a run stops. The other parts of Updates are in updates_*.cpp.
#include "modules/updates.h"

#include "core/jsontext.h"
#include "core/replies.h"
#include "modules/updates_support.h"
#include "platform/platform.h"

#include <QDir>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QSettings>
#include <QUrl>

using replies::Reply;
using namespace updatesupport;

namespace updatesupport {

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

bool isNetworkUrl(const QUrl &url)
{
    return (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) && !url.host().isEmpty();
}

bool isSuccess(const QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 200 && status <= 299;
}

} // namespace updatesupport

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

bool Updates::parseList(const QByteArray &json, QStringList *items)
{
    return parseArray(json, items);
}
