#include "http/httprequest.h"

#include <QBuffer>

#include "platform/platform.h"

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
    // A pipelined next request only makes the socket readable, which is not a departure.
    return data.socket >= 0 && platform::peerClosed(data.socket);
}
