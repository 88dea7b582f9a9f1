#pragma once
// Small helpers several test files share.

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QString>

#include <httplib.h>

// A value as the pages send "regVals", "modulesList", "json", "map" and
// "address": percent-encoded twice, so that '%', '&', '=' and '+' survive.
inline QByteArray encodedTwice(const QByteArray &value)
{
    return value.toPercentEncoding().toPercentEncoding();
}

// Every file below `root` with its contents, and every folder as "name/" with
// nothing: to show that a folder was not touched, or holds exactly this.
inline QMap<QString, QByteArray> snapshot(const QString &root)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString name = QDir(root).relativeFilePath(it.filePath());
        if (it.fileInfo().isDir()) {
            tree.insert(name + QLatin1Char('/'), QByteArray());
        } else {
            QFile f(it.filePath());
            tree.insert(name, f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>"));
        }
    }
    return tree;
}

// The control side of tests/fixtures/update_server.py.
class UpdateServerClient
{
public:
    explicit UpdateServerClient(int port) : port(port) {}

    // Replaces what the server offers (its JSON configuration); with `reset`
    // it also forgets the requests it recorded.
    bool configure(const QByteArray &json, bool reset = true) const
    {
        httplib::Client c("127.0.0.1", port);
        if (!c.Post("/_config", json.toStdString(), "application/json"))
            return false;
        return !reset || c.Post("/_reset", "", "text/plain");
    }

    // The requests the server has recorded, oldest first.
    QJsonArray requests() const
    {
        httplib::Client c("127.0.0.1", port);
        auto res = c.Get("/_requests");
        return res ? QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).array() : QJsonArray();
    }

private:
    int port;
};
