// Whole connections of arbitrary bytes through the HTTP engine itself, over a
// socket pair: pipelined requests, bodies of every framing, refusals followed
// by more requests. What must hold whatever the bytes:
// - after a refusal (a 4xx, which ends its connection) no request is answered,
//   and none after it reaches the handler;
// - the handler is called once for every answer it gave, and never otherwise;
// - every answer is a well-formed status line.

#include "fuzzsupport.h"

#include "http/httprequest.h"
#include "http/httprequesthandler.h"
#include "http/httpresponse.h"
#include "http/httpserver.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int listeningPort = 8088;

// Answers every request alike; paths under /wait/ go through the worker
// pool, like the pages' AJAX calls.
class RecordingHandler : public HttpRequestHandler
{
public:
    void service(HttpRequest &request, HttpResponse &response) override
    {
        ++calls;
        if (request.getPath().startsWith("/wait/"))
            --pending;
        response.setStatus(200);
        response.setHeader("Content-Type", "text/plain");
        response.write("handled", true);
    }
    bool mayBlock(const HttpRequest &request) const override
    {
        const bool waits = request.getPath().startsWith("/wait/");
        // Asked once per request, before it is handed to a worker: counts the
        // requests a worker still has to take.
        if (waits)
            ++pending;
        return waits;
    }
    std::atomic<int> calls{0};
    mutable std::atomic<int> pending{0};
};

struct Server {
    std::unique_ptr<RecordingHandler> handler;
    std::unique_ptr<HttpServer> server;
};

Server &server()
{
    static Server s = [] {
        fuzzsupport::ensureApplication();
        Server made;
        made.handler = std::make_unique<RecordingHandler>();
        HttpServer::Options options;
        options.listen = false;
        options.port = listeningPort;
        options.keptWorkers = 2;
        options.maxWorkers = 4;
        options.readTimeoutMs = 1000;
        options.maxRequestSize = 4096;
        options.maxMultiPartSize = 8192;
        options.pollThreads = 1;
        made.server = std::make_unique<HttpServer>(options, made.handler.get());
        if (!made.server->start())
            std::abort();
        return made;
    }();
    return s;
}

// Sends the bytes and reads every answer. The client never half-closes (the
// engine would take that for a client gone and drop an answer it owes): it
// stops once nothing arrives for 100 ms while no handler is pending, or when
// the engine closes the connection.
QByteArray exchange(const uint8_t *data, size_t size)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        std::abort();
    if (!server().server->addConnection(pair[1]))
        std::abort();
    RecordingHandler &handler = *server().handler;
    QByteArray reply;
    size_t sent = 0;
    int quiet = 0;
    while (quiet < 2) {
        const bool writing = sent < size;
        pollfd pfd{pair[0], static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (::poll(&pfd, 1, 50) != 1) {
            quiet = writing || handler.pending > 0 ? 0 : quiet + 1;
            continue;
        }
        quiet = 0;
        if (pfd.revents & POLLIN) {
            char buffer[16384];
            const ssize_t n = ::recv(pair[0], buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            reply.append(buffer, n);
        }
        if (writing && (pfd.revents & POLLOUT)) {
            const ssize_t n = ::send(pair[0], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0)
                sent = size; // the engine closed its end: nothing more goes in
            else
                sent += static_cast<size_t>(n);
        }
    }
    ::close(pair[0]);
    return reply;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Server &s = server();
    const int callsBefore = s.handler->calls.load();
    const QByteArray reply = exchange(data, size);
    // No handler is pending and nothing came for a while: every call made has
    // had its answer written, so the counts can be compared.
    const int calls = s.handler->calls.load() - callsBefore;

    int handled = 0;
    bool refused = false;
    qsizetype at = 0;
    while ((at = reply.indexOf("HTTP/1.", at)) >= 0) {
        if (at + 12 > reply.size() || reply.at(at + 8) != ' ')
            std::abort();
        const int status = reply.mid(at + 9, 3).toInt();
        if (status < 100 || status > 599)
            std::abort();
        // After a refusal nothing but the refusal itself (the engine may repeat
        // its own error's status line) ever comes back.
        if (refused && status < 400)
            std::abort();
        if (status >= 400)
            refused = true;
        // Only the handler answers 200 here.
        if (status == 200)
            ++handled;
        at += 12;
    }
    if (handled != calls)
        std::abort();
    return 0;
}
