#pragma once
// Small helpers several test files share.

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>

#include <httplib.h>

// A value as the pages send "regVals", "modulesList", "json", "map" and
// "address": percent-encoded twice, so that '%', '&', '=' and '+' survive.
inline QByteArray encodedTwice(const QByteArray &value)
{
    return value.toPercentEncoding().toPercentEncoding();
}

// A poppler tool (pdftotext, pdfinfo, pdfimages) on a PDF held in memory: what
// it writes, or nothing when it could not run or failed. `options` go before
// the file's name; pdftotext is told to write to standard output.
inline QString runPoppler(const QString &tool, const QByteArray &pdf, const QStringList &options = {})
{
    QTemporaryFile file;
    if (!file.open())
        return QString();
    file.write(pdf);
    file.flush();
    QProcess p;
    QStringList arguments = options;
    arguments << file.fileName();
    if (tool == QLatin1String("pdftotext"))
        arguments << QStringLiteral("-");
    p.start(tool, arguments);
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return QString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The plain text of a PDF, as pdftotext reads it.
inline QString pdfText(const QByteArray &pdf)
{
    return runPoppler(QStringLiteral("pdftotext"), pdf);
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
