#pragma once

#include <QObject>

class HttpRequest;
class HttpResponse;

// Base of the request handlers. service() runs once per request, possibly on
// several threads at once.
class HttpRequestHandler : public QObject
{
    Q_OBJECT
public:
    explicit HttpRequestHandler(QObject *parent = nullptr);
    ~HttpRequestHandler() override;

    virtual void service(HttpRequest &request, HttpResponse &response);

    // Whether service() may wait for something (a device, a server, a child
    // process) before it answers this request. Such requests run on the worker
    // pool; the others are answered at once on the server's own threads.
    virtual bool mayBlock(const HttpRequest &request) const;
};
