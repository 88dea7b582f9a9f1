#pragma once
// What the parts of Updates (updates*.cpp) share; nothing else uses it.

#include <QByteArray>
#include <QStringList>

class QNetworkReply;
class QUrl;

namespace updatesupport {

// Lists arrive as JSON arrays; they are parsed, never run as script.
bool parseArray(const QByteArray &json, QStringList *items);

// The run a request was sent for.
quint64 generationOf(const QNetworkReply *reply);

// An address that names a host to connect to. Anything else (an unconfigured
// server ".", another scheme) reaches no host and fails in the network layer,
// with the status it has always had.
bool isNetworkUrl(const QUrl &url);

// Only a 2xx answer carries the file: an error page or a redirect's body is not one.
bool isSuccess(const QNetworkReply *reply);

} // namespace updatesupport
