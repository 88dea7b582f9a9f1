#include "http/httprequest.h"

#include <QBuffer>

#include <poll.h>

HttpRequest::HttpRequest(const HttpRequestData &data) : data(data) {}

HttpRequest::~HttpRequest() = default;

QByteArray HttpRequest::getMethod() const
{
    return data.method;
}

QByteArray HttpRequest::getPath() const
{
    return data.path;
}

ParameterMap HttpRequest::getParameterMap() const
{
    return data.parameters;
}

QByteArray HttpRequest::getHeader(const QByteArray &name) const
{
    for (const auto &[key, value] : data.headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return QByteArray();
}

QIODevice *HttpRequest::getUploadedFile(const QByteArray &fieldName)
{
    const auto it = data.uploads.constFind(fieldName);
    if (it == data.uploads.cend())
        return nullptr;
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(it->content);
    buffer->open(QIODevice::ReadOnly);
    uploads.push_back(std::move(buffer));
    return uploads.back().get();
}

bool HttpRequest::clientGone() const
{
    if (data.socket < 0)
        return false;
    // A peer that closed its end shows as RDHUP (or HUP/ERR); a pipelined next
    // request only makes the socket readable, which is not a departure.
    pollfd pfd{data.socket, POLLRDHUP, 0};
    if (::poll(&pfd, 1, 0) != 1)
        return false;
    return (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}
