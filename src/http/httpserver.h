#pragma once

#include <QByteArray>

#include <chrono>
#include <memory>
#include <string>

class HttpRequestHandler;

// The HTTP engine behind HttpListener, over GNU libmicrohttpd. Its own threads
// read requests and write answers for every connection (thousands of idle ones
// cost little); the gate and the limits are checked as soon as a request's
// header lines are in, before any body byte is read and before "100 Continue";
// a request the handler may take long to answer waits, suspended, while a
// worker of the pool runs the handler.
class HttpServer
{
public:
    struct Options {
        std::string host = "127.0.0.1";
        int port = 0;                  // 0: any free port
        bool listen = true;            // false: connections only through addConnection()
        int keptWorkers = 32;
        int maxWorkers = 256;
        int readTimeoutMs = 10000;     // a connection quiet this long is closed
        qint64 maxRequestSize = 16000000;
        qint64 maxMultiPartSize = 64000000;
        unsigned connectionLimit = 4000;
        unsigned backlog = 1024;
        int pollThreads = 2;
    };

    // Largest request target, header line and number of header lines.
    static constexpr int maxTargetLength = 8192;
    static constexpr int maxHeaderLineLength = 8192;
    static constexpr int maxHeaderLines = 100;

    HttpServer(const Options &options, HttpRequestHandler *handler);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Binds and starts serving. False when the address cannot be bound.
    bool start();
    // The port bound (the real one when 0 was asked for).
    int port() const;
    // Serves one connected socket (taking it over), as if it had been accepted.
    bool addConnection(int fd);
    // Stops accepting, lets running handlers finish for at most `grace`,
    // answers the requests still waiting with 503, and stops the engine.
    // False when a handler was still running at the end: its thread is left
    // to the ending process, and this object must then never be destroyed.
    bool stop(std::chrono::milliseconds grace);

private:
    struct Engine;
    static bool stopEngine(Engine &e, std::chrono::milliseconds grace);
    std::unique_ptr<Engine> engine;
};
