// The update check: one request to the update server, answered on the worker
// that asked.
#include "modules/updates.h"

#include "core/replies.h"
#include "modules/updates_support.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <memory>

using replies::Reply;
using namespace updatesupport;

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
