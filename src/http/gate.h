#pragma once

#include "http/httprequest.h"

#include <QByteArray>

// The checks every request passes before any routing or body reading: only
// the loopback names may be asked for (no DNS rebinding), and no other site may
// make the browser call us.
namespace gate {

// Returns 0 when a request with these header lines and this request target
// (as sent: origin form "/path?query" or absolute form "http://host/path")
// may pass, otherwise the HTTP status to answer (403).
int check(const HttpHeaderList &headers, const QByteArray &target, int listeningPort);

// Host header allowed for `port`: 127.0.0.1, localhost or [::1] with ":port";
// on port 80 also without a port.
bool hostAllowed(const QByteArray &host, int port);

// Origin header allowed: "http://" + an allowed host.
bool originAllowed(const QByteArray &origin, int port);

} // namespace gate
