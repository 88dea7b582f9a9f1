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
    void service(HttpRequest &, HttpResponse &response) override
    {
        ++calls;
        response.setStatus(200);
        response.setHeader("Content-Type", "text/plain");
        response.write("handled", true);
    }
    bool mayBlock(const HttpRequest &request) const override { return request.getPath().startsWith("/wait/"); }
    std::atomic<int> calls{0};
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

QByteArray exchange(const uint8_t *data, size_t size)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        std::abort();
    if (!server().server->addConnection(pair[1]))
        std::abort();
    QByteArray reply;
    size_t sent = 0;
    bool writing = true;
    for (;;) {
        pollfd pfd{pair[0], static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (::poll(&pfd, 1, 3000) != 1)
            break; // the engine's read time-out ends a request that never completes
        if (pfd.revents & POLLIN) {
            char buffer[16384];
            const ssize_t n = ::recv(pair[0], buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            reply.append(buffer, n);
        }
        if (writing && (pfd.revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = sent < size ? ::send(pair[0], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT) : 0;
            if (n > 0)
                sent += static_cast<size_t>(n);
            if (n < 0 || sent >= size) {
                ::shutdown(pair[0], SHUT_WR);
                writing = false;
            }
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
    // Every handler call has finished writing its answer by now (the
    // connection closed after it), so the counts can be compared.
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
