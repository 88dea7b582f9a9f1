// Where downloads may go: the host of every file list, file and redirect is
// looked up and checked before a request goes there.
#include "modules/updates.h"

#include "core/replies.h"
#include "modules/updates_support.h"

#include <QHostInfo>
#include <QNetworkReply>
#include <QScopeGuard>

using replies::Reply;
using namespace updatesupport;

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

bool Updates::admitTarget(const Target &target)
{
    if (downloadtargets::allowed(target.host, target.addresses, target.port, targetRules))
        return true;
    qWarning("Updates: not downloading from %s: it is Orvo's own port, a local address or a name that does not resolve",
             qPrintable(target.url.toDisplayString()));
    endRun(replies::text(Reply::ReplyError));
    return false;
}

QUrl *Updates::currentUrlOf(const QNetworkReply *reply)
{
    if (isCurrentList(reply))
        return &listUrl;
    Transfer *transfer = transferOf(reply);
    return transfer ? &transfer->currentUrl : nullptr;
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
            if (!admitTarget(to))
                return;
            *current = to.url;
            deferredReplies.push_back({watched, true});
        });
    }
}
