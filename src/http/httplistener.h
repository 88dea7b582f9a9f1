#pragma once

#include <QObject>

#include <chrono>
#include <memory>

class QSettings;
class HttpRequestHandler;
class HttpServer;

// The HTTP server as the application sees it. It binds in the constructor, so
// isListening() answers at once, and serves on threads of its own; the
// handler's service() runs there or on a pool of workers. Deleting it closes
// the port.
//
// Keys of its settings group: "port", "host" (default 127.0.0.1), "maxThreads"
// (workers kept ready, default 32), "readTimeout" (ms), "maxRequestSize" and
// "maxMultiPartSize" (bytes), "maxConnections" (default 4000).
class HttpListener : public QObject
{
    Q_OBJECT
public:
    HttpListener(QSettings *settings, HttpRequestHandler *requestHandler, QObject *parent = nullptr);
    ~HttpListener() override;

    bool isListening() const { return listening; }
    int port() const { return listeningPort; }

    // Closes the port and ends the connections, giving running handlers at
    // most `grace` to finish. False when one is still running: the process
    // must then end at once, without destroying what that handler uses.
    bool close(std::chrono::milliseconds grace);

private:
    std::unique_ptr<HttpServer> server;
    int listeningPort = 0;
    bool listening = false;
};
