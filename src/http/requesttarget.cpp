/*
 * Splits a raw request target into a decoded path and a raw query, and parses url-encoded text
 * into a ParameterMap. Only path and addParameters percent-decode; query returns its text as sent,
 * so its parameters are decoded exactly once, later.
 */
#include "http/requesttarget.h"

namespace requesttarget {

namespace {

QByteArray withoutAuthority(const QByteArray &target)
{
    if (target.startsWith('/'))
        return target;
    // The gate has already made sure that an absolute form names one of our hosts.
    const qsizetype scheme = target.indexOf("://");
    if (scheme < 0)
        return target;
    const qsizetype slash = target.indexOf('/', scheme + 3);
    const qsizetype question = target.indexOf('?', scheme + 3);
    if (slash < 0 || (question >= 0 && question < slash))
        return '/' + (question >= 0 ? target.mid(question) : QByteArray());
    return target.mid(slash);
}

// '+' becomes a blank before percent-decoding, so an encoded "%2B" still ends up as a literal '+'.
QByteArray decodeFormText(QByteArray text)
{
    text.replace('+', ' ');
    return QByteArray::fromPercentEncoding(text);
}

} // namespace

QByteArray path(const QByteArray &target)
{
    QByteArray rest = withoutAuthority(target);
    const qsizetype end = rest.indexOf('?');
    if (end >= 0)
        rest.truncate(end);
    // The fragment is cut before decoding, so an encoded "%23" stays part of the path.
    const qsizetype fragment = rest.indexOf('#');
    if (fragment >= 0)
        rest.truncate(fragment);
    if (rest.isEmpty())
        return QByteArrayLiteral("/");
    // Decoded once only: "/a%2520b" gives "/a%20b".
    return QByteArray::fromPercentEncoding(rest);
}

QByteArray query(const QByteArray &target)
{
    const qsizetype start = target.indexOf('?');
    if (start < 0)
        return QByteArray();
    QByteArray text = target.mid(start + 1);
    const qsizetype fragment = text.indexOf('#');
    if (fragment >= 0)
        text.truncate(fragment);
    return text;
}

void addParameters(const QByteArray &text, ParameterMap &map)
{
    for (const QByteArray &pair : text.split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype equals = pair.indexOf('=');
        const QByteArray name = decodeFormText(equals < 0 ? pair : pair.left(equals));
        // Empty names are skipped, and the first value of a repeated name wins: "a=1&a=2" keeps
        // "1".
        if (name.isEmpty() || map.contains(name))
            continue;
        map.insert(name, equals < 0 ? QByteArray() : decodeFormText(pair.mid(equals + 1)));
    }
}

} // namespace requesttarget
