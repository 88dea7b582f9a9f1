// The helpers every engine shares: how a JSON value becomes text by the script
// rules (list items, register values), JSON string escaping, and the table of
// reply texts the pages know byte for byte.
#include "core/jsontext.h"
#include "core/replies.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <cmath>
#include <limits>
#include <utility>

// Data-driven checks of jsontext and replies; each _data slot fills a table that QTest runs its
// partner slot against, one row at a time.
class TestCore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Numbers print in shortest round-trip form: plain digits below 1e21 and down to 1e-6,
    // exponent form outside that range, e.g. 1e21 gives "1e+21" while 999999999999999900000 keeps
    // all its digits.
    void scriptText_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("integer") << QJsonValue(12) << QStringLiteral("12");
        // Negative zero loses its sign, so -0.0 prints like 0.
        QTest::newRow("negative zero") << QJsonValue(-0.0) << QStringLiteral("0");
        QTest::newRow("fraction") << QJsonValue(0.1) << QStringLiteral("0.1");
        QTest::newRow("large integer") << QJsonValue(123456789012.0) << QStringLiteral("123456789012");
        QTest::newRow("1e21") << QJsonValue(1e21) << QStringLiteral("1e+21");
        QTest::newRow("just below 1e21") << QJsonValue(999999999999999900000.0) << QStringLiteral("999999999999999900000");
        QTest::newRow("small") << QJsonValue(0.000001) << QStringLiteral("0.000001");
        QTest::newRow("smaller") << QJsonValue(1e-7) << QStringLiteral("1e-7");
        QTest::newRow("negative fraction") << QJsonValue(-2.5) << QStringLiteral("-2.5");
        QTest::newRow("digits and exponent") << QJsonValue(1.2345e25) << QStringLiteral("1.2345e+25");
        QTest::newRow("shortest round trip") << QJsonValue(3.14159274) << QStringLiteral("3.14159274");
        QTest::newRow("true") << QJsonValue(true) << QStringLiteral("true");
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << QStringLiteral("null");
        // Strings pass through untouched, with no trimming and no reading of a hex prefix as a
        // number.
        QTest::newRow("string as it is") << QJsonValue(QStringLiteral(" 0x10 ")) << QStringLiteral(" 0x10 ");
        // Arrays flatten recursively and join with commas, a null item giving an empty slot:
        // [1,null,"a",[2,3]] gives "1,,a,2,3".
        QTest::newRow("array joined, null empty")
            << QJsonValue(QJsonArray{1, QJsonValue(QJsonValue::Null), QStringLiteral("a"), QJsonArray{2, 3}})
            << QStringLiteral("1,,a,2,3");
        // Any object, whatever its keys, gives the same fixed text.
        QTest::newRow("object") << QJsonValue(QJsonObject{{QStringLiteral("a"), 1}}) << QStringLiteral("[object Object]");
    }

    void scriptText()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QString, text);
        QCOMPARE(jsontext::scriptText(value), text);
    }

    // Each row holds characters that must be escaped inside a JSON string, or non-ASCII letters
    // that must not be.
    void escapedTextParsesBack_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("ordinary, byte for byte") << QStringLiteral("COM3 (USB-RS485)");
        QTest::newRow("quote and backslash") << QStringLiteral("a\"b\\c");
        QTest::newRow("control characters") << QStringLiteral("line\nnext\ttab\x01");
        QTest::newRow("beyond ASCII") << QStringLiteral("Zürich łódź");
    }

    void escapedTextParsesBack()
    {
        QFETCH(QString, text);
        // The escaped text is placed inside quotes by hand, so a clean parse proves it is a valid
        // string body, and the comparison proves it decodes back to the input.
        const QByteArray json = "{\"v\":\"" + jsontext::escaped(text) + "\"}";
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(doc.object().value(QLatin1String("v")).toString(), text);
        if (!text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\\')) && !text.contains(QLatin1Char('\n')))
            QVERIFY(!text.contains(QLatin1Char('\x01')) ? jsontext::escaped(text) == text.toUtf8() : true);
    }

    void replyTable()
    {
        // The engine's own codes, and texts the pages and modules compare byte for byte.
        QCOMPARE(QByteArray(replies::engineCode(replies::Reply::NotConnected)), QByteArray("ERR_NOT_CONNECTED"));
        // ParameterError has no engine code, so engineCode gives a null pointer.
        QCOMPARE(replies::engineCode(replies::Reply::ParameterError), nullptr);
        QCOMPARE(replies::text(replies::Reply::Timeout),
                 QByteArray(R"({"error":"I/O error: did not receive any data from slave."})"));
        QCOMPARE(replies::text(replies::Reply::InvalidOneValueSize), QByteArray(R"({"error":"Invalid one value size!"})"));
        QCOMPARE(replies::text(replies::Reply::ParameterError), QByteArray(R"({"error":"Parameter error!"})"));
        // protocolError puts its argument after the fixed prefix, separated by one space.
        QCOMPARE(replies::protocolError("Illegal function"), QByteArray(R"({"error":"Protocol error! Illegal function"})"));

        // The module list and the updates: the pages word each of these texts.
        const std::pair<replies::Reply, QByteArray> updates[] = {
            {replies::Reply::NoModules, R"({"modules":{}})"},
            {replies::Reply::ServerUnreachable, R"({"error":"Unable to connect with server!"})"},
            {replies::Reply::DiskWriteFailed, R"({"error":"Unable to write to disk!"})"},
            {replies::Reply::ReplyError, R"({"error":"Reply error!"})"},
            {replies::Reply::UpdateNotStarted, R"({})"},
            {replies::Reply::UpdateStarted, R"({"ok":"Update started"})"},
            {replies::Reply::UpdateInProgress, R"({"ok":"In progress"})"},
            {replies::Reply::UpdateCompleted, R"({"ok":"Completed correctly."})"},
        };
        for (const auto &[reply, bytes] : updates)
            QCOMPARE(replies::text(reply), bytes);
        // replyErrorNumber adds "errorNo" as a JSON number, not a string.
        QCOMPARE(replies::replyErrorNumber(3), QByteArray(R"({"error":"Reply error!","errorNo":3})"));
        // The message names only the folder's last path component; the full path goes into "path"
        // with its embedded quote escaped.
        QCOMPARE(replies::foreignStagingFolder(QStringLiteral("/srv/or\"vo/tmp")),
                 QByteArray("{\"error\":\"Staging folder tmp is not Orvo's: move it away.\",\"path\":\"/srv/or\\\"vo/tmp\"}"));
    }
};

// A GUI-less QCoreApplication is enough, since nothing here draws.
QTEST_GUILESS_MAIN(TestCore)
#include "tst_core.moc"
