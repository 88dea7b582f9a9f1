/*
 * Turns a handler's HttpResponse into a libmicrohttpd response and queues it on a connection. It
 * also builds the plain-text refusals sent when a request is not handed on. toEngineResponse picks
 * the body in a fixed order: an open file descriptor taken from the answer, then a streaming body
 * source, then an in-memory copy of the body. queueAnswer falls back to a 500 refusal when no
 * response can be built. Every response built here carries the same three headers from
 * securityHeaders, including the raw text from rawRefusal.
 */
#include "http/httpserver_engine.h"

#include <QByteArray>

#include <algorithm>
#include <netdb.h>
#include <sys/socket.h>

// Answers of every kind as libmicrohttpd responses.

namespace mhd {

// Added to every response this file builds; each row is a header name followed by its value.
const char *const securityHeaders[3][2] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "SAMEORIGIN"},
    {"Referrer-Policy", "same-origin"},
};

// Returns the client's numeric address as "host:port", or "?" when the engine reports none or
// getnameinfo fails. An IPv6 peer gives e.g. "::1:54321", without brackets.
QByteArray clientAddress(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return QByteArrayLiteral("?");
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    // getnameinfo needs the true sockaddr length; any family other than AF_INET6 is measured as
    // IPv4.
    const socklen_t length = info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (getnameinfo(info->client_addr, length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return QByteArrayLiteral("?");
    return QByteArray(host) + ':' + service;
}

MHD_Response *bufferResponse(const QByteArray &body)
{
    // The body is copied to the heap so its bytes outlive the caller; the free callback deletes
    // that copy when the engine releases the response.
    auto *copy = new QByteArray(body);
    return MHD_create_response_from_buffer_with_free_callback_cls(
        static_cast<size_t>(copy->size()), copy->data(),
        [](void *cls) { delete static_cast<QByteArray *>(cls); }, copy);
}

void addSecurityHeaders(MHD_Response *response)
{
    for (const auto &header : securityHeaders)
        MHD_add_response_header(response, header[0], header[1]);
}

MHD_Response *streamResponse(HttpResponse::BodySource source)
{
    // The source is moved to the heap and read in blocks of at most 64 KiB with no declared
    // length; the last callback deletes the source with the response.
    auto *held = new HttpResponse::BodySource(std::move(source));
    return MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 64 * 1024,
        [](void *cls, uint64_t, char *buffer, size_t max) -> ssize_t {
            // A positive count is clamped to `max` in case the source overreports, 0 ends the body
            // normally, and a negative count aborts the response with an error.
            const qint64 n = (*static_cast<HttpResponse::BodySource *>(cls))(buffer, static_cast<qint64>(max));
            if (n > 0)
                return static_cast<ssize_t>(std::min<qint64>(n, static_cast<qint64>(max)));
            return n == 0 ? MHD_CONTENT_READER_END_OF_STREAM : MHD_CONTENT_READER_END_WITH_ERROR;
        },
        held, [](void *cls) { delete static_cast<HttpResponse::BodySource *>(cls); });
}

// The handler's answer as the engine sends it.
MHD_Response *toEngineResponse(HttpResponse &answer)
{
    qint64 fileSize = 0;
    const int fd = answer.takeFile(&fileSize);
    HttpResponse::BodySource stream = answer.takeStream();
    // A file descriptor wins over a stream, and a stream wins over the buffered body; the engine
    // closes the fd when it destroys the response.
    MHD_Response *response = fd >= 0  ? MHD_create_response_from_fd64(static_cast<uint64_t>(fileSize), fd)
                             : stream ? streamResponse(std::move(stream))
                                      : bufferResponse(answer.body());
    if (!response)
        return nullptr;
    addSecurityHeaders(response);
    for (const auto &[name, value] : answer.headers())
        MHD_add_response_header(response, name.constData(), value.constData());
    // A file or a non-empty buffered body gets text/plain unless the handler set a type; a stream
    // or an empty body, such as a 304, gets none.
    if (!answer.hasHeader("Content-Type") && (fd >= 0 || !answer.body().isEmpty()))
        MHD_add_response_header(response, "Content-Type", "text/plain");
    return response;
}

// A refusal ends its connection: nothing the client sent after the header
// lines is ever read as a request.
MHD_Result queueRefusal(MHD_Connection *connection, int status)
{
    const char *phrase = MHD_get_reason_phrase_for(static_cast<unsigned>(status));
    // The body is just the status line, e.g. "404 Not Found".
    MHD_Response *response = bufferResponse(QByteArray::number(status) + ' ' + phrase);
    addSecurityHeaders(response);
    MHD_add_response_header(response, "Content-Type", "text/plain");
    MHD_add_response_header(response, "Connection", "close");
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), response);
    // The connection keeps its own reference once queued, so dropping ours here does not cancel
    // the send.
    MHD_destroy_response(response);
    return queued;
}

MHD_Result queueAnswer(MHD_Connection *connection, HttpResponse &answer)
{
    MHD_Response *response = toEngineResponse(answer);
    // A response that cannot be built becomes a 500 refusal, which also closes the connection.
    if (!response)
        return queueRefusal(connection, 500);
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status()), response);
    MHD_destroy_response(response);
    return queued;
}

// True when the Content-Type names either HTML form encoding, ignoring case, surrounding blanks
// and trailing parameters such as a boundary.
bool isFormBody(const QByteArray &contentType)
{
    const QByteArray type = contentType.trimmed().toLower();
    return type.startsWith("application/x-www-form-urlencoded") || type.startsWith("multipart/form-data");
}


// Builds a complete HTTP/1.1 response as raw bytes, for writing to a socket without the engine.
// For status 404 the body is "404 Not Found" and Content-Length is 13.
QByteArray rawRefusal(int status)
{
    const QByteArray line = QByteArray::number(status) + ' ' + MHD_get_reason_phrase_for(static_cast<unsigned>(status));
    QByteArray answer = "HTTP/1.1 " + line + "\r\nConnection: close\r\nContent-Type: text/plain\r\n";
    for (const auto &header : securityHeaders)
        answer += QByteArray(header[0]) + ": " + header[1] + "\r\n";
    return answer + "Content-Length: " + QByteArray::number(line.size()) + "\r\n\r\n" + line;
}

} // namespace mhd
