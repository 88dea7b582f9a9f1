/*
 * Starts, feeds and stops the libmicrohttpd daemon. start() binds (or skips binding when listening
 * is off), builds the worker pool, then starts the daemon; a failed start closes the socket again.
 * stop() runs stopEngine() once and remembers its verdict: it refuses new hand-overs, waits for
 * workers, abandons the rest, and stops the daemon only when every suspended request has been
 * resumed.
 */
#include "http/httpserver_engine.h"

#include "core/threadsupport.h"
#include "platform/platform.h"

#include <QString>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

bool HttpServer::Engine::startDaemon()
{
    // Descriptors for thousands of connections, with room for everything else.
    const long descriptors = platform::raiseDescriptorLimit();
    // With 1024 descriptors the limit is min(4000, 768) = 768; at 512 or fewer it is 256.
    const unsigned connectionLimit =
        std::min<unsigned>(options.connectionLimit, descriptors > 512 ? static_cast<unsigned>(descriptors - 256) : 256);
    // Milliseconds rounded up to whole seconds, at least 1: 10000 gives 10, 100 gives 1.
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
    // Without a listening socket the daemon serves only sockets given to addConnection().
    if (listenFd >= 0)
        items.push_back({MHD_OPTION_LISTEN_SOCKET, listenFd, nullptr});
    else
        flags |= MHD_USE_NO_LISTEN_SOCKET;
    // The option array must end with MHD_OPTION_END, so it is appended after the optional listen
    // socket.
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
    // When listening is off the configured port is reported as is.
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
    // The pool exists before the daemon starts, so the first request may already be handed to it.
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
    // The peer is always reported as IPv4 loopback; the socket's real peer is not looked up.
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return MHD_add_connection(engine->daemon, fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) == MHD_YES;
}

bool HttpServer::stop(std::chrono::milliseconds grace)
{
    Engine &e = *engine;
    // Only the first call runs the shutdown; later calls return its remembered result, whatever
    // grace they pass.
    if (!e.stopped)
        e.stopped = stopEngine(e, grace);
    return *e.stopped;
}

bool HttpServer::stopEngine(Engine &e, std::chrono::milliseconds grace)
{
    // No daemon (start failed or never ran): only the pool is left to end.
    if (!e.daemon) {
        const bool ended = !e.pool || e.pool->shutdownWithin(grace);
        e.pool.reset();
        return ended;
    }
    {
        const std::lock_guard<std::mutex> lock(e.mutex);
        // From here handOver() answers new blocking requests with 503 instead of queueing them.
        e.stopping = true;
    }
    if (e.listenFd >= 0)
        MHD_quiesce_daemon(e.daemon);
    bool clean = true;
    {
        std::unique_lock<std::mutex> lock(e.mutex);
        // Running handlers get up to `grace` to answer; whatever is still waiting after that is
        // abandoned and resumed.
        e.changed.wait_for(lock, grace, [&e] { return e.waiting.empty(); });
    }
    e.abandonWaiting();
    {
        // The resumed requests are answered (503 for the abandoned ones) by the
        // engine's threads before it may stop.
        std::unique_lock<std::mutex> lock(e.mutex);
        clean = e.changed.wait_for(lock, std::chrono::seconds(2), [&e] { return e.suspended == 0; });
        // Their answers written out (a client that reads nothing is not waited for long).
        if (clean)
            e.changed.wait_for(lock, std::chrono::seconds(1), [&e] { return e.sending == 0; });
    }
    // If a connection stays suspended, the daemon is left running, because its threads still own
    // that connection.
    if (clean) {
        MHD_stop_daemon(e.daemon);
        e.daemon = nullptr;
        if (e.listenFd >= 0)
            ::close(e.listenFd);
        e.listenFd = -1;
    }
    // After an unclean stop the pool is not waited for, and it is kept rather than reset, since a
    // worker may still be using it.
    const bool workersEnded = e.pool->shutdownWithin(clean ? std::chrono::milliseconds(500) : std::chrono::milliseconds(0));
    if (!clean || !workersEnded)
        return false;
    e.pool.reset();
    return true;
}

