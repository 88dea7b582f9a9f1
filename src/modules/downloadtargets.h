#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

// Where update downloads (file lists, files and the redirects they answer
// with) may go. A file list or a redirect comes from the network, so it must
// not be able to send Orvo to its own pages (its functions answer GET requests
// on loopback) or into the local network: a target is refused when it is
// Orvo's own listening port on this machine, or a loopback, private or
// link-local address, unless the update server itself has an address of that
// class (an update server on the local network may send its files from there).
namespace downloadtargets {

enum class AddressClass : unsigned {
    Public = 0,
    // 127/8, ::1, 0/8 and :: (which reach this machine), and "localhost" names
    Loopback = 1,
    // 10/8, 172.16/12, 192.168/16, fc00::/7 and the old site-local fec0::/10
    Private = 2,
    // 169.254/16, fe80::/10
    LinkLocal = 4,
};

// Every address class in one, also IPv4 addresses written as IPv4-mapped or
// IPv4-compatible IPv6 addresses.
AddressClass classify(const QHostAddress &address);

// "localhost" and every name below it ("meter.localhost"), in any letter case
// and with or without the final dot. Such names count as loopback without a lookup.
bool isLoopbackName(const QString &host);

struct Rules
{
    // Classes beyond Public that the update server's own addresses belong to.
    unsigned allowedClasses = 0;
    // Orvo's listening port; 0 while unknown.
    int ownPort = 0;
    // This machine's interface addresses: Orvo may listen on any of them.
    QList<QHostAddress> ownAddresses;
};

// The classes of a host named `host` with the looked-up `addresses`.
unsigned classesOf(const QString &host, const QList<QHostAddress> &addresses);

// Whether a download may go to `port` of the host named `host`, which was
// looked up as `addresses` (an address written in the URL is its own single
// address; a loopback name needs none). Every address must be allowed; a
// host with no address at all is refused.
bool allowed(const QString &host, const QList<QHostAddress> &addresses, int port, const Rules &rules);

} // namespace downloadtargets
