#include "http/httpserver_engine.h"

#include "http/gate.h"
#include "http/httprequesthandler.h"
#include "http/requesttarget.h"

#include <cstdio>
#include <sys/socket.h>

// The way of one request: header lines, limits and gate, body, handler,
// answer. Runs on the engine's threads, the handler on a worker when it may
// block.

using namespace mhd;

void *HttpServer::Engine::onTarget(void *, const char *uri, MHD_Connection *)
{
    auto *x = new ExchangePtr(std::make_shared<Exchange>());
    (*x)->target = QByteArray(uri);
    return x;
}

MHD_Result HttpServer::Engine::onHeader(void *cls, MHD_ValueKind, const char *key, size_t keySize,
                                        const char *value, size_t valueSize)
{
    auto *headers = static_cast<HttpHeaderList *>(cls);
    headers->append({QByteArray(key, static_cast<qsizetype>(keySize)),
                     value ? QByteArray(value, static_cast<qsizetype>(valueSize)) : QByteArray()});
    return MHD_YES;
}

MHD_Result HttpServer::Engine::onAccess(void *cls, MHD_Connection *connection, const char *, const char *method,
                                        const char *, const char *upload, size_t *uploadSize, void **context)
{
    auto *engine = static_cast<Engine *>(cls);
    if (!*context)
        *context = onTarget(nullptr, "", connection);
    const ExchangePtr &x = *static_cast<ExchangePtr *>(*context);
    if (!x->headersSeen)
        return engine->headersArrived(connection, x, method);
    if (*uploadSize != 0) {
        engine->bodyArrived(*x, upload, *uploadSize);
        *uploadSize = 0;
        // A body past its limit is read no further than a little beyond it
        // (so that a client that stops there still gets its answer in order).
        if (x->refusal && x->bodyBytes > x->bodyLimit + bodyDrainLimit)
            return engine->cutOff(connection, *x);
        return MHD_YES;
    }
    return engine->requestComplete(connection, x);
}

void HttpServer::Engine::onCompleted(void *cls, MHD_Connection *, void **context, MHD_RequestTerminationCode)
{
    auto *x = static_cast<ExchangePtr *>(*context);
    if (x && (*x)->sending) {
        auto *e = static_cast<Engine *>(cls);
        {
            const std::lock_guard<std::mutex> lock(e->mutex);
            --e->sending;
        }
        e->changed.notify_all();
    }
    delete x;
    *context = nullptr;
}

void HttpServer::Engine::onLog(void *, const char *format, va_list ap)
{
    std::fputs("orvo http: ", stderr);
    std::vfprintf(stderr, format, ap);
    std::fflush(stderr);
}

// Logs the refusal with the client's address; `status` 0 only logs.
MHD_Result HttpServer::Engine::refuse(MHD_Connection *connection, Exchange &x, int status)
{
    std::fprintf(stderr, "orvo http: refused %s %s from %s: %d %s\n", x.data.method.constData(),
                 x.target.left(200).constData(), clientAddress(connection).constData(), status ? status : x.refusal,
                 x.refusalReason.constData());
    std::fflush(stderr);
    return status ? queueRefusal(connection, status) : MHD_NO;
}

MHD_Result HttpServer::Engine::cutOff(MHD_Connection *connection, Exchange &x)
{
    // The engine takes no answer while a body is still arriving, so the
    // refusal is written straight to the socket, where nothing else has been
    // sent on this connection yet, and the connection is dropped.
    refuse(connection, x, 0);
    const QByteArray answer = rawRefusal(x.refusal);
    if (const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
        [[maybe_unused]] const ssize_t sent =
            ::send(info->connect_fd, answer.constData(), static_cast<size_t>(answer.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(info->connect_fd, SHUT_WR);
    }
    return MHD_NO;
}

MHD_Result HttpServer::Engine::headersArrived(MHD_Connection *connection, const ExchangePtr &x, const char *method)
{
    x->headersSeen = true;
    x->connection = connection;
    x->data.method = QByteArray(method);
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &Engine::onHeader, &x->data.headers);
    if (const int status = refusalFor(connection, *x))
        return refuse(connection, *x, status);
    // A request without a body that still asks for "100 Continue" is answered
    // now: past the "100 Continue" the engine would take what follows for a
    // body and refuse the answer. Others are answered on the next call, once
    // the engine knows the request complete (an answer queued now ends a
    // keep-alive connection).
    if (!x->hasBody && !HttpRequest(x->data).getHeader("Expect").isEmpty())
        return requestComplete(connection, x);
    return MHD_YES;
}

int HttpServer::Engine::refusalFor(MHD_Connection *connection, Exchange &x)
{
    if (x.target.size() > maxTargetLength) {
        x.refusalReason = "request target too long";
        return 414;
    }
    if (x.data.headers.size() > maxHeaderLines) {
        x.refusalReason = "too many header lines";
        return 431;
    }
    for (const auto &[name, value] : x.data.headers) {
        if (name.size() + 2 + value.size() > maxHeaderLineLength) {
            x.refusalReason = "header line too long";
            return 431;
        }
    }
    if (const int status = gate::check(x.data.headers, x.target, listeningPort)) {
        x.refusalReason = "not a loopback name or a cross-site caller";
        return status;
    }

    HttpRequest head(x.data);
    const QByteArray transferEncoding = head.getHeader("Transfer-Encoding").trimmed().toLower();
    QByteArrayList lengths;
    for (const auto &[name, value] : x.data.headers) {
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            lengths.append(value.trimmed());
    }
    // Two framings at once, two lengths, or a transfer coding the engine does
    // not read, are how requests are smuggled.
    if (lengths.size() > 1 || (!lengths.isEmpty() && !transferEncoding.isEmpty())
        || (!transferEncoding.isEmpty() && transferEncoding != "chunked")) {
        x.refusalReason = "ambiguous body framing";
        return 400;
    }
    bool lengthOk = true;
    const qint64 declared = lengths.isEmpty() ? 0 : lengths.first().toLongLong(&lengthOk);
    if (!lengthOk || declared < 0) {
        x.refusalReason = "bad Content-Length";
        return 400;
    }
    x.hasBody = declared > 0 || !transferEncoding.isEmpty();
    const QByteArray contentType = head.getHeader("Content-Type");
    x.bodyLimit = contentType.trimmed().toLower().startsWith("multipart/form-data") ? options.maxMultiPartSize
                                                                                   : options.maxRequestSize;
    const QByteArray encoding = head.getHeader("Content-Encoding").trimmed().toLower();
    if (x.hasBody && !encoding.isEmpty() && encoding != "identity") {
        x.refusalReason = "encoded request body";
        return 415;
    }
    if (declared > x.bodyLimit) {
        x.refusalReason = "body too large";
        return 413;
    }
    if (x.hasBody && isFormBody(contentType)) {
        x.post = MHD_create_post_processor(connection, 16 * 1024, &Engine::onField, &x);
        if (!x.post) {
            x.refusalReason = "unreadable form body";
            return 400;
        }
    }
    return 0;
}

MHD_Result HttpServer::Engine::onField(void *cls, MHD_ValueKind, const char *key, const char *fileName,
                                       const char *, const char *, const char *data, uint64_t offset, size_t size)
{
    auto &x = *static_cast<Exchange *>(cls);
    if (offset == 0) {
        const QByteArray name(key ? key : "");
        // Only a part that names a file is an uploaded file; a repeated field
        // keeps its first value.
        if (fileName && *fileName) {
            if (x.data.uploads.contains(name)) {
                x.field = nullptr;
            } else {
                HttpUpload &upload = x.data.uploads[name];
                upload.fileName = QByteArray(fileName);
                x.field = &upload.content;
            }
        } else {
            x.field = x.bodyParameters.contains(name) ? nullptr : &x.bodyParameters[name];
        }
    }
    if (x.field && size > 0)
        x.field->append(data, static_cast<qsizetype>(size));
    return MHD_YES;
}

void HttpServer::Engine::bodyArrived(Exchange &x, const char *data, size_t size)
{
    x.bodyBytes += static_cast<qint64>(size);
    if (x.refusal)
        return;
    if (x.bodyBytes > x.bodyLimit) {
        // Counted as it arrives, whatever the framing: what was kept is dropped.
        x.refusal = 413;
        x.refusalReason = "body too large";
        x.field = nullptr;
        x.data.uploads.clear();
        x.bodyParameters.clear();
        return;
    }
    if (x.post && MHD_post_process(x.post, data, size) != MHD_YES)
        x.postFailed = true;
}

std::unique_ptr<HttpResponse> HttpServer::Engine::runHandler(Exchange &x)
{
    HttpRequest request(x.data);
    auto answer = std::make_unique<HttpResponse>();
    try {
        handler->service(request, *answer);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "orvo http: %s %s failed: %s\n", x.data.method.constData(),
                     x.target.left(200).constData(), e.what());
        answer = nullptr;
    } catch (...) {
        std::fprintf(stderr, "orvo http: %s %s failed\n", x.data.method.constData(), x.target.left(200).constData());
        answer = nullptr;
    }
    return answer;
}

MHD_Result HttpServer::Engine::requestComplete(MHD_Connection *connection, const ExchangePtr &x)
{
    {
        const std::lock_guard<std::mutex> lock(x->mutex);
        if (x->answered) {
            // Back from a worker (or answered for it while Orvo stops).
            {
                const std::lock_guard<std::mutex> engineLock(mutex);
                --suspended;
                ++sending;
            }
            x->sending = true;
            changed.notify_all();
            return x->response ? queueAnswer(connection, *x->response) : queueRefusal(connection, 503);
        }
    }
    if (x->refusal)
        return refuse(connection, *x, x->refusal);
    if (x->post) {
        // Its verdict on how the body ended is not taken: a last url-encoded
        // name without "=" is enough for a "no".
        MHD_destroy_post_processor(x->post);
        x->post = nullptr;
    }
    if (x->postFailed) {
        x->refusalReason = "malformed form body";
        return refuse(connection, *x, 400);
    }

    x->data.path = requesttarget::path(x->target);
    requesttarget::addParameters(requesttarget::query(x->target), x->data.parameters);
    for (auto it = x->bodyParameters.cbegin(); it != x->bodyParameters.cend(); ++it) {
        if (!x->data.parameters.contains(it.key()))
            x->data.parameters.insert(it.key(), it.value());
    }
    x->bodyParameters.clear();
    if (const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
        x->data.socket = info->connect_fd;

    const HttpRequest request(x->data);
    if (!handler->mayBlock(request)) {
        const std::unique_ptr<HttpResponse> answer = runHandler(*x);
        return answer ? queueAnswer(connection, *answer) : queueRefusal(connection, 500);
    }
    return handOver(connection, x);
}

MHD_Result HttpServer::Engine::handOver(MHD_Connection *connection, const ExchangePtr &x)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (stopping)
            return queueRefusal(connection, 503);
        waiting.insert(x);
        ++suspended;
    }
    MHD_suspend_connection(connection);
    pool->enqueue([this, x] {
        std::unique_ptr<HttpResponse> answer = runHandler(*x);
        if (!answer) {
            answer = std::make_unique<HttpResponse>();
            answer->setStatus(500);
            answer->setHeader("Content-Type", "text/plain");
            answer->write("500 Internal Server Error");
        }
        const std::lock_guard<std::mutex> lock(x->mutex);
        if (x->abandoned)
            return;
        x->response = std::move(answer);
        x->answered = true;
        {
            const std::lock_guard<std::mutex> engineLock(mutex);
            waiting.erase(x);
        }
        changed.notify_all();
        MHD_resume_connection(x->connection);
    });
    return MHD_YES;
}

void HttpServer::Engine::abandonWaiting()
{
    std::set<ExchangePtr> left;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        left = waiting;
    }
    for (const ExchangePtr &x : left) {
        const std::lock_guard<std::mutex> lock(x->mutex);
        if (x->answered)
            continue;
        x->abandoned = true;
        x->answered = true;
        {
            const std::lock_guard<std::mutex> engineLock(mutex);
            waiting.erase(x);
        }
        MHD_resume_connection(x->connection);
    }
}

