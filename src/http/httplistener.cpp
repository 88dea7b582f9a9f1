#include "http/httplistener.h"

#include "core/version.h"

#include "http/httpserver.h"

#include <QSettings>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace {

// Threads the worker pool may start beyond "maxThreads" when every kept
// worker is busy (handlers that wait for a device, a server or a renderer).
constexpr int workerThreadLimit = 256;

HttpServer::Options optionsFrom(QSettings *settings)
{
    HttpServer::Options options;
    options.port = settings->value(QStringLiteral("port"), 0).toInt();
    options.host = settings->value(QStringLiteral("host"), QStringLiteral("127.0.0.1")).toString().toStdString();
    options.keptWorkers = std::max(2, settings->value(QStringLiteral("maxThreads"), 32).toInt());
    options.maxWorkers = std::max(options.keptWorkers, workerThreadLimit);
    options.readTimeoutMs = std::max(100, settings->value(QStringLiteral("readTimeout"), 10000).toInt());
    options.maxRequestSize = std::max<qint64>(1024, settings->value(QStringLiteral("maxRequestSize"), 16000000).toLongLong());
    options.maxMultiPartSize =
        std::max<qint64>(1024, settings->value(QStringLiteral("maxMultiPartSize"), 64000000).toLongLong());
    options.connectionLimit = static_cast<unsigned>(
        std::clamp(settings->value(QStringLiteral("maxConnections"), 4000).toInt(), 16, 60000));
    options.pollThreads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    return options;
}

} // namespace

HttpListener::HttpListener(QSettings *settings, HttpRequestHandler *requestHandler, QObject *parent)
    : QObject(parent), server(std::make_unique<HttpServer>(optionsFrom(settings), requestHandler))
{
    listening = server->start();
    listeningPort = listening ? server->port() : settings->value(QStringLiteral("port"), 0).toInt();
    if (listening) {
        std::printf("Orvo " ORVO_VERSION_TEXT " listening on http://127.0.0.1:%d\n", listeningPort);
        std::fflush(stdout);
    }
}

HttpListener::~HttpListener()
{
    close(std::chrono::milliseconds(3000));
    // A server whose handler still runs must outlive it: it stays behind for
    // the ending process.
    if (server && !server->stop(std::chrono::milliseconds(0)))
        (void)server.release();
}

bool HttpListener::close(std::chrono::milliseconds grace)
{
    return !server || server->stop(grace);
}
