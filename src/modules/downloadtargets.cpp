/*
 * Sorts host addresses into loopback, private, link-local or public classes and decides whether a
 * download may go to a host and port. IPv4 addresses written in IPv6 form are folded back to IPv4
 * first, so both spellings land in the same class and compare equal. allowed first refuses any
 * class the rules do not permit. Only when the port is the rules' own port does it also compare
 * each address with loopback and with the machine's own addresses.
 */
#include "modules/downloadtargets.h"

namespace downloadtargets {

namespace {

AddressClass classifyIPv4(quint32 a)
{
    const quint32 first = a >> 24;
    if (first == 127 || first == 0)
        return AddressClass::Loopback;
    if (first == 10 || (a & 0xfff00000u) == 0xac100000u || (a & 0xffff0000u) == 0xc0a80000u)
        return AddressClass::Private;
    if ((a & 0xffff0000u) == 0xa9fe0000u)
        return AddressClass::LinkLocal;
    return AddressClass::Public;
}

// IPv4 addresses carried in IPv6 form: "::ffff:a.b.c.d" (mapped) and the old
// "::a.b.c.d" (compatible), which some stacks still route to IPv4.
bool embeddedIPv4(const Q_IPV6ADDR &b, quint32 *v4)
{
    // Both embedded forms need the first ten bytes to be zero.
    for (int i = 0; i < 10; ++i) {
        if (b[i] != 0)
            return false;
    }
    const bool mapped = b[10] == 0xff && b[11] == 0xff;
    const bool compatible = b[10] == 0 && b[11] == 0;
    if (!mapped && !compatible)
        return false;
    *v4 = quint32(b[12]) << 24 | quint32(b[13]) << 16 | quint32(b[14]) << 8 | quint32(b[15]);
    return true;
}

// The address as an IPv4 number where it is one, in either form.
bool asIPv4(const QHostAddress &address, quint32 *v4)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        *v4 = address.toIPv4Address();
        return true;
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return embeddedIPv4(address.toIPv6Address(), v4);
    return false;
}

bool sameAddress(const QHostAddress &a, const QHostAddress &b)
{
    quint32 a4 = 0;
    quint32 b4 = 0;
    const bool aIs4 = asIPv4(a, &a4);
    const bool bIs4 = asIPv4(b, &b4);
    if (aIs4 || bIs4)
        return aIs4 && bIs4 && a4 == b4;
    const Q_IPV6ADDR x = a.toIPv6Address();
    const Q_IPV6ADDR y = b.toIPv6Address();
    for (int i = 0; i < 16; ++i) {
        if (x[i] != y[i])
            return false;
    }
    return true;
}

} // namespace

AddressClass classify(const QHostAddress &address)
{
    quint32 v4 = 0;
    if (asIPv4(address, &v4))
        return classifyIPv4(v4);
    // Any address that is neither IPv4 nor IPv6, such as a null one, counts as public.
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return AddressClass::Public;
    const Q_IPV6ADDR b = address.toIPv6Address();
    // "::" and "::1" have the IPv4-compatible form and were handled above
    // as 0.0.0.0 and 0.0.0.1, both of which are loopback.
    if ((b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0))
        return AddressClass::Private;
    // The top two bits of the second byte separate fe80::/10 (0x80) from fec0::/10 (0xc0, handled
    // above as private).
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
        return AddressClass::LinkLocal;
    return AddressClass::Public;
}

bool isLoopbackName(const QString &host)
{
    QString name = host.toLower();
    // Only one final dot is dropped, so "localhost." matches but "localhost.." does not.
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    return name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost"));
}

unsigned classesOf(const QString &host, const QList<QHostAddress> &addresses)
{
    unsigned classes = isLoopbackName(host) ? unsigned(AddressClass::Loopback) : 0;
    for (const QHostAddress &address : addresses)
        classes |= unsigned(classify(address));
    return classes;
}

bool allowed(const QString &host, const QList<QHostAddress> &addresses, int port, const Rules &rules)
{
    const bool loopbackName = isLoopbackName(host);
    if (!loopbackName && addresses.isEmpty())
        return false;
    const unsigned classes = classesOf(host, addresses);
    // Public is 0, so it always passes. With allowedClasses 2 (private), a loopback address gives
    // 1 & ~2 = 1 and is refused.
    if ((classes & ~rules.allowedClasses) != 0)
        return false;
    if (rules.ownPort <= 0 || port != rules.ownPort)
        return true;
    // Orvo's own port on this machine: never, whatever the update server is.
    if (loopbackName)
        return false;
    // Loopback is refused here even when the update server's own classes allow it.
    for (const QHostAddress &address : addresses) {
        if (classify(address) == AddressClass::Loopback)
            return false;
        for (const QHostAddress &own : rules.ownAddresses) {
            if (sameAddress(address, own))
                return false;
        }
    }
    return true;
}

} // namespace downloadtargets
