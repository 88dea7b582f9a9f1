#pragma once
// The per-user settings store (organisation "Brask", application "Orvo";
// ~/.config/Brask/Orvo.conf), not config.ini: the Modbus connection settings,
// the last identified device and the e-mail rate limit. Opened afresh for each
// use, so that a later request, or another process, always sees the last write.

#include <QSettings>
#include <QString>
#include <QVariant>

class UserStore
{
public:
    enum class Key {
        PortName,     // "portName": the serial port as the user chose it
        SelectedPort, // "Selected_Port": that text without its first three characters
        SlaveId,      // "slaveID"
        BaudRate,     // "baudRate": index into the baud-rate table
        Mode,         // "mode": index into the mode table
        Timeout,      // "timeout": reply time-out in ms
        TcpIp,        // "tcpIp"
        TcpPort,      // "tcpPort"
        BraskId,      // "Brask_ID": slave-id byte of the last identification
        EmailTime,    // "time": when the last contact e-mail went out
        EmailCount,   // "how_many_email_send": e-mails sent in this run
    };

    UserStore();

    static QString name(Key key);

    QVariant value(Key key, const QVariant &fallback = QVariant()) const;
    // The stored value as an integer; `fallback` when absent, 0 when it is not a number.
    int number(Key key, int fallback = 0) const;
    // The stored value as text; `fallback`'s text when absent.
    QString text(Key key, const QVariant &fallback) const;
    void setValue(Key key, const QVariant &value);
    // Written to disk now: a hand-over may end the process without destructors.
    void sync() { store.sync(); }

private:
    QSettings store;
};
