/*
 * Runs the SMTPS fixture script for a test. start makes a fresh self-signed certificate and key
 * with openssl in the temporary folder, then picks a loopback port. It launches the script through
 * FixtureProcess and waits for its READY line. Received mail lands in the folder's mail/
 * subfolder, which messageCount, message and envelope read straight from disk.
 */
#include "smtpsserver.h"

#include <QDir>
#include <QFile>
#include <QProcess>

bool SmtpsServer::start(const QString &user, const QString &password)
{
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    // A prime256v1 EC key, left unencrypted by -nodes so the script loads it without a passphrase;
    // the certificate names the loopback address clients connect to.
    const int made = QProcess::execute(QStringLiteral("openssl"),
                                       {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                                        QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                        QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                                        QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert,
                                        QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                                        QStringLiteral("/CN=127.0.0.1")});
    // A non-zero openssl exit, or openssl not being found, stops start before any port is chosen.
    if (made != 0)
        return false;
    listenPort = freeLoopbackPort();
    const QString ready = proc.startPython(
        QStringLiteral("smtps_server.py"),
        {QStringLiteral("--port"), QString::number(listenPort), QStringLiteral("--cert"), cert, QStringLiteral("--key"),
         key, QStringLiteral("--user"), user, QStringLiteral("--password"), password, QStringLiteral("--maildir"),
         dir.filePath(QStringLiteral("mail"))},
        QStringLiteral("READY"), 20000);
    // An empty result from startPython counts as failure.
    return !ready.isEmpty();
}

int SmtpsServer::messageCount() const
{
    // Only .eml files are counted, so the .env envelope files beside them do not add to the total.
    return static_cast<int>(
        QDir(dir.filePath(QStringLiteral("mail"))).entryList({QStringLiteral("*.eml")}, QDir::Files).size());
}

QByteArray SmtpsServer::message(int n) const
{
    // Names are zero-padded to four digits, so message 7 is mail/0007.eml; a missing file gives an
    // empty array.
    QFile f(dir.filePath(QStringLiteral("mail/%1.eml").arg(n, 4, 10, QLatin1Char('0'))));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString SmtpsServer::envelope(int n) const
{
    // The same numbering with .env; a missing file gives an empty string.
    QFile f(dir.filePath(QStringLiteral("mail/%1.env").arg(n, 4, 10, QLatin1Char('0'))));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}
