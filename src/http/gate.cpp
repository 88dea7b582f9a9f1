#include "http/gate.h"

#include <array>

namespace gate {

namespace {

// The header's values, however many times it was sent.
QByteArrayList valuesOf(const HttpHeaderList &headers, const char *name)
{
    QByteArrayList values;
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            values.append(value.trimmed());
    }
    return values;
}

bool startsWithNoCase(const QByteArray &text, const char *prefix)
{
    return text.left(static_cast<qsizetype>(qstrlen(prefix))).compare(prefix, Qt::CaseInsensitive) == 0;
}

} // namespace

bool hostAllowed(const QByteArray &host, int port)
{
    static const std::array<QByteArray, 3> names{"127.0.0.1", "localhost", "[::1]"};
    const QByteArray h = host.toLower();
    const QByteArray withPort = ':' + QByteArray::number(port);
    for (const QByteArray &name : names) {
        if (h == name + withPort)
            return true;
        if (port == 80 && h == name)
            return true;
    }
    return false;
}

bool originAllowed(const QByteArray &origin, int port)
{
    if (!startsWithNoCase(origin, "http://"))
        return false;
    return hostAllowed(origin.mid(7), port);
}

int check(const HttpHeaderList &headers, const QByteArray &target, int listeningPort)
{
    // A header sent twice is refused outright: two parsers (ours, a proxy's,
    // the browser's) may each believe a different one.
    const QByteArrayList host = valuesOf(headers, "Host");
    if (host.size() != 1 || !hostAllowed(host.first(), listeningPort))
        return 403;
    const QByteArrayList origin = valuesOf(headers, "Origin");
    if (origin.size() > 1 || (origin.size() == 1 && !originAllowed(origin.first(), listeningPort)))
        return 403;
    const QByteArrayList site = valuesOf(headers, "Sec-Fetch-Site");
    if (site.size() > 1)
        return 403;
    if (site.size() == 1) {
        const QByteArray value = site.first().toLower();
        if (value == "cross-site" || value == "same-site")
            return 403;
    }
    // An absolute-form target names its own host, which must be one of ours.
    if (!target.startsWith('/') && target != "*") {
        if (!startsWithNoCase(target, "http://"))
            return 403;
        const QByteArray rest = target.mid(7);
        const qsizetype slash = rest.indexOf('/');
        if (!hostAllowed(slash < 0 ? rest : rest.left(slash), listeningPort))
            return 403;
    }
    return 0;
}

} // namespace gate
