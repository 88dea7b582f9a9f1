#pragma once
// The inside of HttpServer: what one request carries between the HTTP
// engine's threads and a worker, the engine's state, and the helpers that turn
// answers into libmicrohttpd responses. Only src/http/httpserver*.cpp use it.

#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "http/httpserver.h"
#include "http/workerpool.h"

#include <microhttpd.h>

#include <condition_variable>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

class HttpRequestHandler;

namespace mhd {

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
    // Its answer is queued and counted in Engine::sending until the engine
    // reports the request complete.
    bool sending = false;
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

// Headers every answer of Orvo's own carries.
extern const char *const securityHeaders[3][2];

// "address:port" of the connection's client, for the log.
QByteArray clientAddress(MHD_Connection *connection);
// A response that owns a copy of `body`.
MHD_Response *bufferResponse(const QByteArray &body);
void addSecurityHeaders(MHD_Response *response);
// The handler's answer as the engine sends it; nullptr when it cannot be made.
MHD_Response *toEngineResponse(HttpResponse &answer);
// A refusal ends its connection: nothing the client sent after the header
// lines is ever read as a request.
MHD_Result queueRefusal(MHD_Connection *connection, int status);
MHD_Result queueAnswer(MHD_Connection *connection, HttpResponse &answer);
// The bytes of a refusal written straight to a socket, with its headers.
QByteArray rawRefusal(int status);
bool isFormBody(const QByteArray &contentType);

} // namespace mhd

struct HttpServer::Engine {
    using Exchange = mhd::Exchange;
    using ExchangePtr = mhd::ExchangePtr;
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
    // Answers from workers queued on their connections and not yet written
    // out: Orvo may end right after a request (the boot loader's hand-over),
    // and must not drop its answer.
    int sending = 0;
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
