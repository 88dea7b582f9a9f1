/*
 * Collects the handler's answer: status, headers and one of three body forms (bytes, an owned file
 * descriptor, or a stream source), which the server takes after the handler returns.
 */
#include "http/httpresponse.h"

#include <unistd.h>

HttpResponse::~HttpResponse()
{
    if (fileFd >= 0)
        ::close(fileFd);
}

void HttpResponse::setStatus(int code, const QByteArray &)
{
    // The server writes the standard reason phrase for the code.
    statusCode = code;
}

void HttpResponse::setHeader(const QByteArray &name, const QByteArray &value)
{
    // Removing first keeps one entry per name; a replaced header moves to the end of the list.
    headerList.removeIf([&name](const auto &header) { return header.first.compare(name, Qt::CaseInsensitive) == 0; });
    headerList.append({name, value});
}

bool HttpResponse::hasHeader(const QByteArray &name) const
{
    for (const auto &header : headerList) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

void HttpResponse::write(const QByteArray &data, bool)
{
    // The flag is ignored; each call appends, so several writes join into one body.
    content.append(data);
}

void HttpResponse::writeFile(int fd, qint64 size)
{
    // A second file replaces the first, whose descriptor is closed here rather than leaked.
    if (fileFd >= 0)
        ::close(fileFd);
    fileFd = fd;
    fileSize = size;
}

void HttpResponse::writeStream(BodySource source)
{
    stream = std::move(source);
}

int HttpResponse::takeFile(qint64 *size)
{
    *size = fileSize;
    const int fd = fileFd;
    // Clearing the field hands ownership over, so the destructor no longer closes it.
    fileFd = -1;
    return fd;
}
