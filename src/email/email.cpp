#include "email/email.h"

#include "core/version.h"

#include "core/replies.h"
#include "core/threadsupport.h"
#include "core/userstore.h"
#include "platform/platform.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QSettings>

#include <array>

namespace {

const QByteArray replyOk = QByteArrayLiteral("{\"status\":\"ok!\"}");
const QByteArray replyErr = QByteArrayLiteral("{\"status\":\"err!\"}");
const QByteArray replyTooLong = QByteArrayLiteral("{\"error\":\"err2!\"}");

constexpr qint64 windowSeconds = 900;
constexpr int sendsPerRun = 3;
constexpr int curlTimeoutMs = 30000;

// Longest name, surname, e-mail, company, phone, active module and message, in UTF-16 units.
constexpr std::array<qsizetype, 7> fieldLimits{20, 30, 30, 50, 25, 20, 2000};

// The window check, the count and the sends under way, checked and changed
// together; never held while curl runs.
QMutex stateMutex;
int sends = 0;
int sendsUnderWay = 0;
QDateTime pendingTime;
// One curl run at a time: they share the message file.
QMutex sendMutex;

} // namespace

std::function<QDateTime()> Email::clock = [] { return QDateTime::currentDateTime(); };

Email::Email(const QString &configPath, QObject *parent)
    : QObject(parent), configPath(configPath), folder(QFileInfo(configPath).absolutePath())
{
}

int Email::sendCount()
{
    const QMutexLocker lock(&stateMutex);
    return sends;
}

void Email::resetSendCount()
{
    const QMutexLocker lock(&stateMutex);
    sends = 0;
}

QString Email::messageFilePath() const
{
    return folder + QStringLiteral("/emailMessage.txt");
}

QString Email::errorFilePath() const
{
    return folder + QStringLiteral("/emailError.txt");
}

void Email::writeEmailError(const QString &text) const
{
    QFile file(errorFilePath());
    // The error text was read as Latin-1, so its bytes go back unchanged.
    if (file.open(QIODevice::ReadWrite | QIODevice::Truncate))
        file.write(text.toLatin1());
}

QStringList Email::parseFields(const QByteArray &json)
{
    // Pages encode the text twice, so that '%', '&', '=' and '+' survive the query.
    QString text = QString::fromUtf8(QByteArray::fromPercentEncoding(json));
    text.remove(QLatin1Char('{')).remove(QLatin1Char('}')).remove(QLatin1Char('"'));
    const QStringList items = text.split(QLatin1Char(','), Qt::KeepEmptyParts);
    if (items.size() < static_cast<qsizetype>(fieldLimits.size()))
        return {};
    QStringList fields;
    // Only the position counts; whatever follows the seventh item (text after a
    // comma in the message) is left out.
    for (qsizetype i = 0; i < static_cast<qsizetype>(fieldLimits.size()); ++i) {
        const QStringList pieces = items.at(i).split(QLatin1Char(':'), Qt::KeepEmptyParts);
        if (pieces.size() < 2)
            return {};
        fields << pieces.at(1);
    }
    return fields;
}

QByteArray Email::composeMessage(const QStringList &fields)
{
    // The form's text is percent-decoded, so it may hold CR or LF: in the
    // subject they would start header lines of the sender's choosing, elsewhere
    // they would break the one-line-per-field layout. They become spaces.
    QStringList safe = fields;
    for (QString &field : safe)
        field.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QString &name = safe.at(0);
    const QString &surname = safe.at(1);
    QString text = QStringLiteral("Subject: ") + name + QLatin1Char(' ') + surname + QStringLiteral(" sent a message.\r\n");
    const QStringList lines{
        QStringLiteral("MIME-Version: 1.0"),
        QStringLiteral("Content-Transfer-Encoding: 8bit"),
        QStringLiteral("Content-Type: text/plain;charset=utf-8"),
        QStringLiteral("Client name   ") + name,
        QStringLiteral("Client surname   ") + surname,
        QStringLiteral("Client email   ") + safe.at(2),
        QStringLiteral("Client company   ") + safe.at(3),
        QStringLiteral("Client phone   ") + safe.at(4),
        QStringLiteral("Client Orvo version   ") + QStringLiteral(ORVO_VERSION_TEXT),
        QStringLiteral("Client Orvo active module   ") + safe.at(5),
        QStringLiteral("Client message   "),
        safe.at(6),
    };
    for (const QString &line : lines)
        text += line + QLatin1Char('\r');
    return text.toUtf8();
}

namespace {

// What config.ini's group "email" says about the mail server.
struct SmtpSettings {
    QString host;
    QString port;
    QString user;
    QString password;
    QString recipient;
    bool complete() const { return !host.isEmpty() && !user.isEmpty() && !recipient.isEmpty(); }
};

SmtpSettings smtpSettings(const QString &configPath)
{
    QSettings config(configPath, QSettings::IniFormat);
    config.beginGroup(QStringLiteral("email"));
    return {config.value(QStringLiteral("smtpHost")).toString(),
            config.value(QStringLiteral("smtpPort"), QStringLiteral("465")).toString(),
            config.value(QStringLiteral("user")).toString(), config.value(QStringLiteral("password")).toString(),
            config.value(QStringLiteral("recipient")).toString()};
}

// The seconds left of the 15-minute window after `last`, or 0 when a message
// may go. The same second and a stored time in the future both let it through.
qint64 windowLeft(const QDateTime &last, const QDateTime &now)
{
    if (!last.isValid())
        return 0;
    const qint64 s = last.secsTo(now);
    return s >= 1 && s < windowSeconds ? windowSeconds - s : 0;
}

} // namespace

QByteArray Email::sendEmail(const ParameterMap &params)
{
    const QDateTime requestTime = clock();
    QStringList fields;
    SmtpSettings smtp;
    {
        // The checks and the reservation of a send belong together, or two
        // requests of the same moment would both pass and both count; the
        // send itself runs without this lock, so that a request refused at
        // once is never kept waiting behind a send.
        QMutexLocker lock(&stateMutex);
        QDateTime last = UserStore().value(UserStore::Key::EmailTime).toDateTime();
        if (pendingTime.isValid() && (!last.isValid() || pendingTime > last))
            last = pendingTime; // a send under way counts as sent
        if (const qint64 left = windowLeft(last, requestTime))
            return "{\"status\":\"time\",\"timeleft\":\"" + QByteArray::number(left) + "\"}";
        if (sends + sendsUnderWay >= sendsPerRun) {
            lock.unlock();
            platform::sleepMs(1500);
            return replyOk;
        }
        if (!params.contains("json"))
            return replies::text(replies::Reply::ParameterError);
        fields = parseFields(params.value("json"));
        if (fields.isEmpty())
            return replies::text(replies::Reply::ParameterError);
        for (qsizetype i = 0; i < fields.size(); ++i) {
            if (fields.at(i).size() > fieldLimits[static_cast<size_t>(i)])
                return replyTooLong;
        }
        smtp = smtpSettings(configPath);
        if (!smtp.complete()) {
            writeEmailError(QStringLiteral("The SMTP settings are missing: config.ini group \"email\" needs "
                                           "\"smtpHost\", \"user\", \"password\" and \"recipient\".\n"));
            return replyErr;
        }
        ++sendsUnderWay;
        pendingTime = requestTime;
    }
    // JSON line-break escapes arrive as text; the message stays one line.
    fields[6].replace(QStringLiteral("\\n"), QStringLiteral(" "));
    bool sent = false;
    {
        // One message file: sends of the same moment go one after another.
        const QMutexLocker sendLock(&sendMutex);
        sent = transfer(fields, smtp.host, smtp.port, smtp.user, smtp.password, smtp.recipient);
    }
    const QMutexLocker lock(&stateMutex);
    --sendsUnderWay;
    if (sendsUnderWay == 0)
        pendingTime = QDateTime();
    if (!sent)
        return replyErr;
    UserStore store;
    store.setValue(UserStore::Key::EmailTime, requestTime);
    ++sends;
    store.setValue(UserStore::Key::EmailCount, sends);
    store.sync();
    return replyOk;
}

bool Email::transfer(const QStringList &fields, const QString &host, const QString &port, const QString &user,
                     const QString &password, const QString &recipient)
{
    QFile message(messageFilePath());
    if (message.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        message.write(composeMessage(fields));
        message.flush();
    }
    message.close();

    threadsupport::ensureEventDispatcher();
    QProcess curl;
    curl.setChildProcessModifier(platform::closeInheritedDescriptors);
    curl.setWorkingDirectory(folder);
    curl.setStandardOutputFile(QProcess::nullDevice());
    curl.setStandardInputFile(QProcess::nullDevice());
    curl.setProgram(QStringLiteral("curl"));
    curl.setArguments({QStringLiteral("--ssl-reqd"), QStringLiteral("-k"), QStringLiteral("--insecure"),
                       QStringLiteral("--url"), QStringLiteral("smtps://") + host + QLatin1Char(':') + port,
                       QStringLiteral("--mail-from"), user, QStringLiteral("--mail-rcpt"), recipient,
                       QStringLiteral("--user"), user + QLatin1Char(':') + password, QStringLiteral("-T"),
                       QStringLiteral("emailMessage.txt")});
    curl.start();

    QString reason;
    if (!curl.waitForStarted(10000)) {
        reason = QStringLiteral("curl could not be started: ") + curl.errorString();
    } else if (!curl.waitForFinished(curlTimeoutMs)) {
        curl.kill();
        curl.waitForFinished(5000);
        reason = QStringLiteral("curl did not finish within 30 s");
    } else if (curl.exitStatus() != QProcess::NormalExit) {
        reason = QStringLiteral("curl crashed");
    } else if (curl.exitCode() != 0) {
        reason = QStringLiteral("curl exited with status ") + QString::number(curl.exitCode());
    }

    QByteArray errorBytes = curl.readAllStandardError();
    const qsizetype nul = errorBytes.indexOf('\0');
    if (nul >= 0)
        errorBytes.truncate(nul);
    const QString errorText = QString::fromLatin1(errorBytes);
    const bool complained = errorText.contains(QStringLiteral("'curl'")) || errorText.contains(QStringLiteral("curl:"));
    if (!complained && reason.isEmpty())
        return true;
    QString log = errorText;
    if (!reason.isEmpty()) {
        if (!log.isEmpty() && !log.endsWith(QLatin1Char('\n')))
            log += QLatin1Char('\n');
        log += reason + QLatin1Char('\n');
    }
    writeEmailError(log);
    return false;
}
