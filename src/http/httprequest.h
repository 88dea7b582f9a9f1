#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QMap>
#include <QPair>

#include "http/parametermap.h"

#include <memory>
#include <vector>

using HttpHeaderList = QList<QPair<QByteArray, QByteArray>>;

// One uploaded file of a multipart body.
struct HttpUpload {
    QByteArray fileName;
    QByteArray content;
};

// What the server collected about one request before the handler runs.
struct HttpRequestData {
    QByteArray method;
    // Percent-decoded, without the query; may hold any byte, NUL included.
    QByteArray path;
    // Header lines in the order received, names as the client spelled them.
    HttpHeaderList headers;
    // The query's parameters, then the fields of url-encoded and multipart
    // bodies, each decoded once; a name given twice keeps its first value.
    ParameterMap parameters;
    // Multipart parts that carried a file name: the first one of each field.
    QMap<QByteArray, HttpUpload> uploads;
    // The client's connection, for clientGone(); -1 when there is none.
    int socket = -1;
};

// One HTTP request as the request handler sees it. Valid only inside
// HttpRequestHandler::service, on the thread that called it.
class HttpRequest
{
public:
    explicit HttpRequest(const HttpRequestData &data);
    ~HttpRequest();
    HttpRequest(const HttpRequest &) = delete;
    HttpRequest &operator=(const HttpRequest &) = delete;

    QByteArray getMethod() const;
    // The decoded request path, without the query.
    QByteArray getPath() const;
    // The query's parameters and the fields of url-encoded and multipart bodies,
    // each decoded once. A name given twice keeps its first value.
    ParameterMap getParameterMap() const;
    // The header's value, empty when absent. Names compare without regard to case.
    QByteArray getHeader(const QByteArray &name) const;
    // The uploaded file of a multipart field, owned by the request; nullptr when absent.
    // Only a part that carried a file name is an uploaded file.
    QIODevice *getUploadedFile(const QByteArray &fieldName);
    // True once the client has closed its end of the connection: whatever the
    // handler still computes will never be read.
    bool clientGone() const;

private:
    const HttpRequestData &data;
    std::vector<std::unique_ptr<QIODevice>> uploads;
};
