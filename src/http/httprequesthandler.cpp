/*
 * Default handler: every request is answered 501, and each is treated as blocking.
 */
#include "http/httprequesthandler.h"

#include "http/httprequest.h"
#include "http/httpresponse.h"

HttpRequestHandler::HttpRequestHandler(QObject *parent) : QObject(parent) {}

HttpRequestHandler::~HttpRequestHandler() = default;

void HttpRequestHandler::service(HttpRequest &, HttpResponse &response)
{
    response.setStatus(501, "Not Implemented");
    response.write("501 Not Implemented", true);
}

// Returning true sends every request to the worker pool unless a subclass says otherwise.
bool HttpRequestHandler::mayBlock(const HttpRequest &) const
{
    return true;
}
