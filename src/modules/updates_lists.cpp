// The modules of a run, one after another: each module's file list, checked
// whole when it arrives, and where each listed file goes.
#include "modules/updates.h"

#include "core/replies.h"
#include "modules/updates_support.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>

using replies::Reply;
using namespace updatesupport;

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
        if (!admitTarget(target))
            return;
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
