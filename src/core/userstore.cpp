/*
 * Maps each UserStore key to its stored name through a table indexed by the enum's value. Every
 * accessor goes through name() into the QSettings that each UserStore object opens.
 */
#include "core/userstore.h"

#include <array>

namespace {

// The entries stand in the order of UserStore::Key, one for each of its 11 keys. A new key needs
// its name added at the matching position.
const std::array<const char *, 11> keyNames = {
    "portName", "Selected_Port", "slaveID", "baudRate", "mode", "timeout",
    "tcpIp",    "tcpPort",       "Brask_ID", "time",   "how_many_email_send",
};

} // namespace

UserStore::UserStore() : store(QStringLiteral("Brask"), QStringLiteral("Orvo")) {}

QString UserStore::name(Key key)
{
    return QString::fromLatin1(keyNames[static_cast<std::size_t>(key)]);
}

QVariant UserStore::value(Key key, const QVariant &fallback) const
{
    return store.value(name(key), fallback);
}

int UserStore::number(Key key, int fallback) const
{
    // toInt yields 0 when the stored value is not a number.
    return store.value(name(key), fallback).toInt();
}

QString UserStore::text(Key key, const QVariant &fallback) const
{
    return store.value(name(key), fallback).toString();
}

void UserStore::setValue(Key key, const QVariant &value)
{
    store.setValue(name(key), value);
}
