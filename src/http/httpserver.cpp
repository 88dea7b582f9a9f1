#include "http/httpserver.h"

#include "core/threadsupport.h"
#include "http/gate.h"
#include "http/httprequest.h"
#include "http/httprequesthandler.h"
#include "http/httpresponse.h"
#include "http/requesttarget.h"
#include "http/workerpool.h"
#include "platform/platform.h"

#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <netdb.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One request and its answer, shared by the engine's threads and, while the
// handler runs, by a worker.
struct Exchange {
    QByteArray target;
    bool headersSeen = false;
    int refusal = 0;
    QByteArray refusalReason;
    qint64 bodyLimit = 0;
    qint64 bodyBytes = 0;
    bool hasBody = false;
    MHD_PostProcessor *post = nullptr;
    bool postFailed = false;
    HttpRequestData data;
    ParameterMap bodyParameters;
    // The field the post processor is filling: its value, or nullptr when it is
    // a repeat of a field already taken.
    QByteArray *field = nullptr;

    std::mutex mutex;
    MHD_Connection *connection = nullptr;
    bool suspended = false;
    bool answered = false;
    bool abandoned = false;
    std::unique_ptr<HttpResponse> response;

    ~Exchange()
    {
        if (post)
            MHD_destroy_post_processor(post);
    }
};

using ExchangePtr = std::shared_ptr<Exchange>;

// How far past its limit a refused body is still read and dropped.
constexpr qint64 bodyDrainLimit = 1024 * 1024;

const char *const securityHeaders[][2] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "SAMEORIGIN"},
    {"Referrer-Policy", "same-origin"},
};

QByteArray clientAddress(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return QByteArrayLiteral("?");
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    const socklen_t length = info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (getnameinfo(info->client_addr, length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return QByteArrayLiteral("?");
    return QByteArray(host) + ':' + service;
}

MHD_Response *bufferResponse(const QByteArray &body)
{
    auto *copy = new QByteArray(body);
    return MHD_create_response_from_buffer_with_free_callback_cls(
        static_cast<size_t>(copy->size()), copy->data(),
        [](void *cls) { delete static_cast<QByteArray *>(cls); }, copy);
}

void addSecurityHeaders(MHD_Response *response)
{
    for (const auto &header : securityHeaders)
        MHD_add_response_header(response, header[0], header[1]);
}

MHD_Response *streamResponse(HttpResponse::BodySource source)
{
    auto *held = new HttpResponse::BodySource(std::move(source));
    return MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 64 * 1024,
        [](void *cls, uint64_t, char *buffer, size_t max) -> ssize_t {
            const qint64 n = (*static_cast<HttpResponse::BodySource *>(cls))(buffer, static_cast<qint64>(max));
            if (n > 0)
                return static_cast<ssize_t>(std::min<qint64>(n, static_cast<qint64>(max)));
            return n == 0 ? MHD_CONTENT_READER_END_OF_STREAM : MHD_CONTENT_READER_END_WITH_ERROR;
        },
        held, [](void *cls) { delete static_cast<HttpResponse::BodySource *>(cls); });
}

// The handler's answer as the engine sends it.
MHD_Response *toEngineResponse(HttpResponse &answer)
{
    qint64 fileSize = 0;
    const int fd = answer.takeFile(&fileSize);
    HttpResponse::BodySource stream = answer.takeStream();
    MHD_Response *response = fd >= 0  ? MHD_create_response_from_fd64(static_cast<uint64_t>(fileSize), fd)
                             : stream ? streamResponse(std::move(stream))
                                      : bufferResponse(answer.body());
    if (!response)
        return nullptr;
    addSecurityHeaders(response);
    for (const auto &[name, value] : answer.headers())
        MHD_add_response_header(response, name.constData(), value.constData());
    if (!answer.hasHeader("Content-Type") && (fd >= 0 || !answer.body().isEmpty()))
        MHD_add_response_header(response, "Content-Type", "text/plain");
    return response;
}

// A refusal ends its connection: nothing the client sent after the header
// lines is ever read as a request.
MHD_Result queueRefusal(MHD_Connection *connection, int status)
{
    const char *phrase = MHD_get_reason_phrase_for(static_cast<unsigned>(status));
    MHD_Response *response = bufferResponse(QByteArray::number(status) + ' ' + phrase);
    addSecurityHeaders(response);
    MHD_add_response_header(response, "Content-Type", "text/plain");
    MHD_add_response_header(response, "Connection", "close");
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result queueAnswer(MHD_Connection *connection, HttpResponse &answer)
{
    MHD_Response *response = toEngineResponse(answer);
    if (!response)
        return queueRefusal(connection, 500);
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status()), response);
    MHD_destroy_response(response);
    return queued;
}

bool isFormBody(const QByteArray &contentType)
{
    const QByteArray type = contentType.trimmed().toLower();
    return type.startsWith("application/x-www-form-urlencoded") || type.startsWith("multipart/form-data");
}

} // namespace

struct HttpServer::Engine {
    Options options;
    HttpRequestHandler *handler;
    MHD_Daemon *daemon = nullptr;
    int listenFd = -1;
    int listeningPort = 0;
    std::unique_ptr<WorkerPool> pool;

    // Requests handed to a worker and not yet answered.
    std::mutex mutex;
    std::condition_variable changed;
    std::set<ExchangePtr> waiting;
    int suspended = 0;
    bool stopping = false;
    // Set once stop() has run: whether it ended cleanly.
    std::optional<bool> stopped;

    Engine(const Options &options, HttpRequestHandler *handler) : options(options), handler(handler) {}

    static void *onTarget(void *cls, const char *uri, MHD_Connection *connection);
    static MHD_Result onAccess(void *cls, MHD_Connection *connection, const char *url, const char *method,
                               const char *version, const char *upload, size_t *uploadSize, void **context);
    static void onCompleted(void *cls, MHD_Connection *connection, void **context, MHD_RequestTerminationCode);
    static MHD_Result onHeader(void *cls, MHD_ValueKind, const char *key, size_t keySize, const char *value,
                               size_t valueSize);
    static MHD_Result onField(void *cls, MHD_ValueKind, const char *key, const char *fileName,
                              const char *contentType, const char *transferEncoding, const char *data,
                              uint64_t offset, size_t size);
    static void onLog(void *cls, const char *format, va_list ap);

    MHD_Result headersArrived(MHD_Connection *connection, const ExchangePtr &x, const char *method);
    int refusalFor(MHD_Connection *connection, Exchange &x);
    void bodyArrived(Exchange &x, const char *data, size_t size);
    MHD_Result requestComplete(MHD_Connection *connection, const ExchangePtr &x);
    std::unique_ptr<HttpResponse> runHandler(Exchange &x);
    MHD_Result handOver(MHD_Connection *connection, const ExchangePtr &x);
    MHD_Result refuse(MHD_Connection *connection, Exchange &x, int status);
    MHD_Result cutOff(MHD_Connection *connection, Exchange &x);
    bool startDaemon();
    void abandonWaiting();
};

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

void HttpServer::Engine::onCompleted(void *, MHD_Connection *, void **context, MHD_RequestTerminationCode)
{
    delete static_cast<ExchangePtr *>(*context);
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
    const QByteArray status = QByteArray::number(x.refusal) + ' ' + MHD_get_reason_phrase_for(static_cast<unsigned>(x.refusal));
    QByteArray answer = "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Type: text/plain\r\n";
    for (const auto &header : securityHeaders)
        answer += QByteArray(header[0]) + ": " + header[1] + "\r\n";
    answer += "Content-Length: " + QByteArray::number(status.size()) + "\r\n\r\n" + status;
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
    // Answered on the next call, once the engine knows the request complete:
    // an answer queued now would end a keep-alive connection.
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
            }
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

bool HttpServer::Engine::startDaemon()
{
    // Descriptors for thousands of connections, with room for everything else.
    const long descriptors = platform::raiseDescriptorLimit();
    const unsigned connectionLimit =
        std::min<unsigned>(options.connectionLimit, descriptors > 512 ? static_cast<unsigned>(descriptors - 256) : 256);
    const unsigned timeoutSeconds = static_cast<unsigned>(std::max(1, (options.readTimeoutMs + 999) / 1000));
    std::vector<MHD_OptionItem> items{
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Engine::onLog), this},
        {MHD_OPTION_THREAD_POOL_SIZE, std::max(1, options.pollThreads), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, connectionLimit, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, timeoutSeconds, nullptr},
        // Bounds what one connection may hold: request line, header lines and
        // read buffer together.
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 64 * 1024, nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Engine::onTarget), this},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Engine::onCompleted), this},
        {MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, nullptr},
    };
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (listenFd >= 0)
        items.push_back({MHD_OPTION_LISTEN_SOCKET, listenFd, nullptr});
    else
        flags |= MHD_USE_NO_LISTEN_SOCKET;
    items.push_back({MHD_OPTION_END, 0, nullptr});
    daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Engine::onAccess, this, MHD_OPTION_ARRAY, items.data(),
                              MHD_OPTION_END);
    return daemon != nullptr;
}

HttpServer::HttpServer(const Options &options, HttpRequestHandler *handler)
    : engine(std::make_unique<Engine>(options, handler))
{
}

HttpServer::~HttpServer()
{
    if (engine && !stop(std::chrono::milliseconds(3000)))
        (void)engine.release(); // a handler still runs and holds it; the process is ending
}

bool HttpServer::start()
{
    Engine &e = *engine;
    if (e.options.listen) {
        e.listenFd = platform::listenTcp(QString::fromStdString(e.options.host), e.options.port,
                                         static_cast<int>(e.options.backlog));
        if (e.listenFd < 0)
            return false;
        e.listeningPort = platform::localPort(e.listenFd);
    } else {
        e.listeningPort = e.options.port;
    }
    // Handlers use QProcess, timers and network objects: every worker has an
    // event dispatcher from its start.
    e.pool = std::make_unique<WorkerPool>(static_cast<std::size_t>(std::max(1, e.options.keptWorkers)),
                                          static_cast<std::size_t>(std::max(1, e.options.maxWorkers)),
                                          threadsupport::ensureEventDispatcher);
    if (e.startDaemon())
        return true;
    if (e.listenFd >= 0)
        ::close(e.listenFd);
    e.listenFd = -1;
    return false;
}

int HttpServer::port() const
{
    return engine->listeningPort;
}

bool HttpServer::addConnection(int fd)
{
    if (!engine->daemon) {
        ::close(fd);
        return false;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return MHD_add_connection(engine->daemon, fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) == MHD_YES;
}

bool HttpServer::stop(std::chrono::milliseconds grace)
{
    Engine &e = *engine;
    if (!e.stopped)
        e.stopped = stopEngine(e, grace);
    return *e.stopped;
}

bool HttpServer::stopEngine(Engine &e, std::chrono::milliseconds grace)
{
    if (!e.daemon) {
        const bool ended = !e.pool || e.pool->shutdownWithin(grace);
        e.pool.reset();
        return ended;
    }
    {
        const std::lock_guard<std::mutex> lock(e.mutex);
        e.stopping = true;
    }
    if (e.listenFd >= 0)
        MHD_quiesce_daemon(e.daemon);
    bool clean = true;
    {
        std::unique_lock<std::mutex> lock(e.mutex);
        e.changed.wait_for(lock, grace, [&e] { return e.waiting.empty(); });
    }
    e.abandonWaiting();
    {
        // The resumed requests are answered (503 for the abandoned ones) by the
        // engine's threads before it may stop.
        std::unique_lock<std::mutex> lock(e.mutex);
        clean = e.changed.wait_for(lock, std::chrono::seconds(2), [&e] { return e.suspended == 0; });
    }
    if (clean) {
        MHD_stop_daemon(e.daemon);
        e.daemon = nullptr;
        if (e.listenFd >= 0)
            ::close(e.listenFd);
        e.listenFd = -1;
    }
    const bool workersEnded = e.pool->shutdownWithin(clean ? std::chrono::milliseconds(500) : std::chrono::milliseconds(0));
    if (!clean || !workersEnded)
        return false;
    e.pool.reset();
    return true;
}
