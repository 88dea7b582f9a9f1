#pragma once

#include "http/httprequest.h"

#include <QByteArray>

#include <functional>
#include <utility>

// The answer to one request. Headers are set before the body; write() is
// called once per request with the whole body. The server reads the result
// once the handler returns.
class HttpResponse
{
public:
    HttpResponse() = default;
    ~HttpResponse();
    HttpResponse(const HttpResponse &) = delete;
    HttpResponse &operator=(const HttpResponse &) = delete;

    void setStatus(int statusCode, const QByteArray &description = QByteArray());
    // Replaces any header of the same name (compared without regard to case).
    void setHeader(const QByteArray &name, const QByteArray &value);
    void write(const QByteArray &data, bool lastPart = false);
    // Sends `size` bytes of an open file as the body, without holding it whole
    // in memory. Takes ownership of the descriptor.
    void writeFile(int fd, qint64 size);

    // Fills up to `max` bytes at `buffer` with the next piece of a body of
    // unknown length; returns how many (at least 1), 0 at the end, -1 on a
    // failure (the connection is then cut, so the client sees the answer is
    // incomplete). Called one piece after another, from the server's own
    // threads once the handler has returned: it should not wait long.
    using BodySource = std::function<qint64(char *buffer, qint64 max)>;
    // Sends the body as it is produced (chunked), never holding it whole.
    void writeStream(BodySource source);

    int status() const { return statusCode; }
    const HttpHeaderList &headers() const { return headerList; }
    bool hasHeader(const QByteArray &name) const;
    const QByteArray &body() const { return content; }
    // The file given to writeFile(), handed over with its size; -1 when none.
    int takeFile(qint64 *size);
    // The source given to writeStream(), handed over; empty when none.
    BodySource takeStream() { return std::exchange(stream, nullptr); }

private:
    int statusCode = 200;
    HttpHeaderList headerList;
    QByteArray content;
    int fileFd = -1;
    qint64 fileSize = 0;
    BodySource stream;
};
