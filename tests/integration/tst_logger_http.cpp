// Logging sessions in the real binary, over HTTP: against our Modbus slave and
// pymodbus, through a slave that goes away and comes back, an Orvo killed or
// closed mid-session, and a database on a disk that fills up or cannot be written.

#include "modbus_regs_support.h"
#include "support/orvoinstance.h"
#include "testhelpers.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <signal.h>

namespace {

// An invalid or non-object reply yields an empty object. Lookups on it read as 0 or empty strings,
// and callers treat an id of 0 as failure.
QJsonObject parse(const QByteArray &reply)
{
    return QJsonDocument::fromJson(reply).object();
}

// A tmpfs mounted for one test, unmounted when it ends.
class SmallDisk
{
public:
    // Creates the directory and mounts a tmpfs with the given options, such as size=512k. Mounting
    // needs privileges, so callers skip the test when this returns false.
    bool mount(const QString &path, const QString &options)
    {
        where = path;
        QDir().mkpath(path);
        mounted = QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                             options, QStringLiteral("tmpfs"), path})
                  == 0;
        return mounted;
    }
    // Changes the options of the mounted tmpfs in place through mount's remount option, on the
    // path given to mount().
    bool remount(const QString &options)
    {
        return QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,") + options, where}) == 0;
    }
    // A lazy unmount (-l) detaches the tmpfs even while files on it are still open. Nothing is
    // done if mount() failed.
    ~SmallDisk()
    {
        if (mounted)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), where});
    }

private:
    QString where;
    bool mounted = false;
};

} // namespace

// Each test starts its own OrvoInstance, and a Modbus slave where it needs one, so no state
// carries over between tests.
class TestLoggerHttp : public QObject
{
    Q_OBJECT
private slots:
    void fixtureSlave();
    void pymodbusEveryTable();
    void slaveGoneAndBack();
    void killedOrvoKeepsWhatWasWritten();
    void quitStopsTheSession();
    void fullDisk();
    void readOnlyDisk();

private:
    QByteArray connectTcp(OrvoInstance &orvo, int port);
    qint64 start(OrvoInstance &orvo, const QByteArray &map, int intervalMs = 200);
    QJsonObject session(OrvoInstance &orvo, qint64 id);
    QJsonArray rowsOf(OrvoInstance &orvo, qint64 id);
};

QByteArray TestLoggerHttp::connectTcp(OrvoInstance &orvo, int port)
{
    return orvo.ajax("func=connect&connType=tcp&ipAddres_tcp=127.0.0.1&slaveID=1&timeout=300&port_tcp=" + QByteArray::number(port));
}

// Starts a session named Meter A that polls every intervalMs milliseconds, with the map passed
// through encodedTwice. Returns the session id from the reply, or 0 if it has none; in that case
// the reply is printed so a failing check shows the server's words.
qint64 TestLoggerHttp::start(OrvoInstance &orvo, const QByteArray &map, int intervalMs)
{
    const QByteArray reply = orvo.ajax("func=startLogging&name=Meter%20A&interval=" + QByteArray::number(intervalMs)
                                       + "&map=" + encodedTwice(map));
    const qint64 id = parse(reply).value(QLatin1String("session")).toInteger();
    if (id <= 0)
        qWarning() << reply;
    return id;
}

// Looks up the session by id in getLogSessions. An unknown id gives an empty object, so QTRY loops
// that read samples or errors see 0 and keep waiting.
QJsonObject TestLoggerHttp::session(OrvoInstance &orvo, qint64 id)
{
    for (const QJsonValue &s : parse(orvo.ajax("func=getLogSessions")).value(QLatin1String("sessions")).toArray())
        if (s.toObject().value(QLatin1String("id")).toInteger() == id)
            return s.toObject();
    return {};
}

// Returns one entry per map row, in map order; each entry holds its values under v, a samples
// count and lastError.
QJsonArray TestLoggerHttp::rowsOf(OrvoInstance &orvo, qint64 id)
{
    return parse(orvo.ajax("func=getLogSamples&points=10000&session=" + QByteArray::number(id))).value(QLatin1String("rows")).toArray();
}

namespace {

// A null value becomes NaN, so a missing sample stays visible as a gap in the list.
QList<double> numbers(const QJsonObject &row)
{
    QList<double> out;
    for (const QJsonValue &v : row.value(QLatin1String("v")).toArray())
        out << (v.isNull() ? qQNaN() : v.toDouble());
    return out;
}

} // namespace

// Logs four rows from the fixture slave, then checks the requests the slave saw, the stored
// values, the sample counts and the CSV export.
void TestLoggerHttp::fixtureSlave()
{
    ModbusSlave slave;
    // 230.5 as float32 CDAB, -2, and 70000 in a 32-bit register.
    QVERIFY(slave.startTcp({QStringLiteral("--reg"), QStringLiteral("0=32768,17254,65534"), QStringLiteral("--range32"),
                            QStringLiteral("5000:10"), QStringLiteral("--reg32"), QStringLiteral("5000=70000")}));
    OrvoInstance orvo;
    // A user locale that writes "3,14": nothing logged may follow it.
    orvo.setEnv(QStringLiteral("LC_ALL"), QStringLiteral("de_DE.UTF-8"));
    QVERIFY(orvo.start());
    QCOMPARE(connectTcp(orvo, slave.tcpPort()), QByteArray(R"({"ok":"Connected with Modbus TCP."})"));
    // Input registers are a table of their own: the same value there.
    QVERIFY(slave.command("iset 2 65534").startsWith("OK"));
    // Empties the slave's request log, so slaveLog() below holds only what was sent after this
    // point.
    slave.command("clearlog");
    const qint64 id = start(orvo, R"({"orvoRegisterMap":2,"rows":[
        {"name":"Voltage","table":"holding","addr":0,"format":"float32","order":"CDAB"},
        {"name":"Status","table":"holding","addr":2,"format":"int16"},
        {"name":"Same, as input","table":"input","addr":2,"format":"int16"},
        {"name":"Energy","table":"holding","addr":5000,"format":"uint32r"}]})");
    QVERIFY(id > 0);
    // Twenty samples over four rows means at least five cycles.
    QTRY_VERIFY_WITH_TIMEOUT(session(orvo, id).value(QLatin1String("samples")).toInteger() >= 20, 15000);
    // The pages stay usable: each session request holds the Modbus lock only for itself.
    QCOMPARE(orvo.ajax("func=readRegisters&regAddr=2&valuesCnt=1&regType=int&regSize=16&valSize=16"), QByteArray("[-2]"));
    // Both tables change to 5. The wait below watches the holding Status row, and a later check
    // reads the input row.
    QVERIFY(slave.command("set 2 5").startsWith("OK"));
    QVERIFY(slave.command("iset 2 5").startsWith("OK"));
    QTRY_VERIFY_WITH_TIMEOUT(numbers(rowsOf(orvo, id).at(1).toObject()).last() == 5.0, 10000);
    QCOMPARE(parse(orvo.ajax("func=stopLogging")).value(QLatin1String("ok")).toString(), QStringLiteral("Logging stopped."));

    // Three requests per cycle: holding 0..2 together, input 2, the 32-bit register.
    const QList<SlaveRequest> log = slaveLog(slave);
    // Function 3 reads holding registers and function 4 reads input registers. Voltage's two
    // registers and Status at 2 merge into one read of three at 0, and the 32-bit register at 5000
    // counts as one address.
    QVERIFY(log.contains(SlaveRequest{3, 0, 3}));
    QVERIFY(log.contains(SlaveRequest{4, 2, 1}));
    QVERIFY(log.contains(SlaveRequest{3, 5000, 1}));
    // The fourth allowed request, holding 2 for one register, is the readRegisters call made
    // during the session.
    for (const SlaveRequest &r : log)
        QVERIFY2(r == SlaveRequest({3, 0, 3}) || r == SlaveRequest({4, 2, 1}) || r == SlaveRequest({3, 5000, 1})
                     || r == SlaveRequest({3, 2, 1}),
                 qPrintable(QStringLiteral("%1 %2 %3").arg(r.fn).arg(r.addr).arg(r.qty)));

    const QJsonArray rows = rowsOf(orvo, id);
    QCOMPARE(numbers(rows.at(0).toObject()).first(), 230.5);
    QCOMPARE(numbers(rows.at(1).toObject()).first(), -2.0);
    QCOMPARE(numbers(rows.at(2).toObject()).last(), 5.0);
    QCOMPARE(numbers(rows.at(3).toObject()).first(), 70000.0);
    const QJsonObject info = session(orvo, id);
    QCOMPARE(info.value(QLatin1String("errors")).toInteger(), 0);
    // The session's samples total must equal the sum over rows, so it counts values, not cycles.
    qint64 total = 0;
    for (const QJsonValue &row : rows)
        total += row.toObject().value(QLatin1String("samples")).toInteger();
    QCOMPARE(total, info.value(QLatin1String("samples")).toInteger());

    auto client = orvo.client();
    // time=utc selects the UTC time column named in the header checked below.
    auto res = client->Get("/ajax.html?func=exportLogCsv&time=utc&session=" + std::to_string(id));
    QVERIFY(res);
    QCOMPARE(res->status, 200);
    QCOMPARE(QByteArray::fromStdString(res->get_header_value("Content-Type")), QByteArray("text/csv; charset=utf-8"));
    QCOMPARE(QByteArray::fromStdString(res->get_header_value("Content-Disposition")),
             QByteArray("attachment; filename=\"orvo-log-1-Meter-A.csv\""));
    const QList<QByteArray> lines = QByteArray::fromStdString(res->body).trimmed().split('\n');
    // The header opens with the UTF-8 byte order mark, and each row gives a value column and a
    // status column. Columns are named with 1-based table numbers: holding 0 as 40001, 2 as 40003,
    // 5000 as 45001, and input 2 as 30003. Names containing a comma are quoted. The trailing \r
    // remains because lines end in CRLF and the split is on \n.
    QCOMPARE(lines.first(), QByteArray("\xEF\xBB\xBFTime (UTC),Voltage (40001),Voltage (40001) status,Status (40003),Status (40003) status,"
                                       "\"Same, as input (30003)\",\"Same, as input (30003) status\",Energy (45001),Energy (45001) status\r"));
    // One line per cycle (the last one may have been cut short by the stop).
    QCOMPARE(lines.size() - 1, static_cast<int>((total + 3) / 4));
    // The first cycle has both -2 values, read before the set to 5, and 230.5 written with a point
    // although the locale is de_DE. Each status column is empty.
    QVERIFY(lines.at(1).endsWith(",230.5,,-2,,-2,,70000,\r"));
}

// Logs input registers, holding registers, coils and discrete inputs from the pymodbus slave in
// one session.
void TestLoggerHttp::pymodbusEveryTable()
{
    FixtureProcess peer;
    const QString ready = peer.startPython(QStringLiteral("pymodbus_slave.py"),
                                           {QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--reg"), QStringLiteral("10=16457,4059,65535"),
                                            QStringLiteral("--coil"), QStringLiteral("3=1,0,1")},
                                           QStringLiteral("READY"));
    QVERIFY(!ready.isEmpty());
    // The port is the text after the last colon of the ready line.
    const int port = ready.section(QLatin1Char(':'), -1).toInt();
    OrvoInstance orvo;
    QVERIFY(orvo.start());
    QCOMPARE(connectTcp(orvo, port), QByteArray(R"({"ok":"Connected with Modbus TCP."})"));
    const qint64 id = start(orvo, R"({"orvoRegisterMap":2,"rows":[
        {"name":"Pi","table":"input","addr":10,"format":"float32"},
        {"name":"Minus one","table":"holding","addr":12,"format":"int16"},
        {"name":"Relay","table":"coils","addr":3},{"name":"Relay 2","table":"coils","addr":4},
        {"name":"Input","table":"discrete","addr":5,"unit":1}]})");
    QVERIFY(id > 0);
    // Fifteen samples over five rows is three cycles.
    QTRY_VERIFY_WITH_TIMEOUT(session(orvo, id).value(QLatin1String("samples")).toInteger() >= 15, 15000);
    orvo.ajax("func=stopLogging");
    const QJsonArray rows = rowsOf(orvo, id);
    QCOMPARE(session(orvo, id).value(QLatin1String("errors")).toInteger(), 0);
    // The expected first sample of each row, in map order. The Pi value is written at double
    // precision because a float32 widened to double is exact, so QCOMPARE can match it exactly.
    const QList<double> want{3.1415927410125732, -1, 1, 0, 1};
    for (int i = 0; i < want.size(); ++i)
        QCOMPARE(numbers(rows.at(i).toObject()).first(), want.at(i));
}

// Keeps one session running through an outage: errors are counted while the slave is gone, and
// polling resumes against a new slave on the same port.
void TestLoggerHttp::slaveGoneAndBack()
{
    ModbusSlave slave;
    QVERIFY(slave.startTcp({QStringLiteral("--reg"), QStringLiteral("0=11")}));
    const int port = slave.tcpPort();
    OrvoInstance orvo;
    QVERIFY(orvo.start());
    QCOMPARE(connectTcp(orvo, port), QByteArray(R"({"ok":"Connected with Modbus TCP."})"));
    const qint64 id = start(orvo, R"({"orvoRegisterMap":2,"rows":[{"name":"Counter","addr":0}]})");
    QVERIFY(id > 0);
    QTRY_VERIFY_WITH_TIMEOUT(session(orvo, id).value(QLatin1String("samples")).toInteger() >= 3, 10000);
    slave.stop();
    // Three errors show the outage was noticed before the replacement starts.
    QTRY_VERIFY_WITH_TIMEOUT(session(orvo, id).value(QLatin1String("errors")).toInteger() >= 3, 15000);
    // The slave comes back on the same port, with another value.
    FixtureProcess sameport;
    QVERIFY(!sameport.startPython(QStringLiteral("modbus_slave.py"), {QStringLiteral("--tcp"), QString::number(port), QStringLiteral("--reg"), QStringLiteral("0=22")},
                                  QStringLiteral("READY"))
                 .isEmpty());
    // Done once the newest value of the only row is 22, read from the replacement slave.
    QTRY_VERIFY_WITH_TIMEOUT(numbers(rowsOf(orvo, id).at(0).toObject()).last() == 22.0, 15000);
    QCOMPARE(session(orvo, id).value(QLatin1String("state")).toString(), QStringLiteral("running"));
    orvo.ajax("func=stopLogging");
    const QJsonObject row = rowsOf(orvo, id).at(0).toObject();
    const QList<double> values = numbers(row);
    QCOMPARE(values.first(), 11.0);
    // The value just before the first 22 must be NaN, a failed cycle between the two slaves.
    // indexOf is at least 1 here because the first value is 11.
    QVERIFY(std::isnan(values.at(values.indexOf(22.0) - 1)));
    QVERIFY2(!row.value(QLatin1String("lastError")).toString().isEmpty(), "the outage is worded");
}

// SIGKILL gives Orvo no chance to close the session. After the same instance restarts, the session
// must read as interrupted, keep every acknowledged sample and hold only whole cycles.
void TestLoggerHttp::killedOrvoKeepsWhatWasWritten()
{
    ModbusSlave slave;
    QVERIFY(slave.startTcp({QStringLiteral("--reg"), QStringLiteral("0=1,2,3")}));
    OrvoInstance orvo;
    QVERIFY(orvo.start());
    QCOMPARE(connectTcp(orvo, slave.tcpPort()), QByteArray(R"({"ok":"Connected with Modbus TCP."})"));
    // Three rows at a 100 ms interval, so 30 samples are ten cycles.
    const qint64 id = start(orvo, R"({"orvoRegisterMap":2,"rows":[{"addr":0},{"addr":1},{"addr":2}]})", 100);
    QTRY_VERIFY_WITH_TIMEOUT(session(orvo, id).value(QLatin1String("samples")).toInteger() >= 30, 15000);
    // The count already reported over HTTP; none of it may be missing after the restart.
    const qint64 seen = session(orvo, id).value(QLatin1String("samples")).toInteger();
    ::kill(static_cast<pid_t>(orvo.process().processId()), SIGKILL);
    QVERIFY(orvo.process().waitForFinished(5000));

    QVERIFY(orvo.start());
    const QJsonObject info = session(orvo, id);
    QCOMPARE(info.value(QLatin1String("state")).toString(), QStringLiteral("interrupted"));
    QVERIFY(info.value(QLatin1String("status")).toString().startsWith(QLatin1String("Interrupted: Orvo ended without stopping the session")));
    // Everything acknowledged before the kill is there, and whole cycles only.
    const qint64 kept = info.value(QLatin1String("samples")).toInteger();
    QVERIFY2(kept >= seen, qPrintable(QStringLiteral("%1 < %2").arg(kept).arg(seen)));
    // There are three values per cycle, so a half-written cycle would leave a remainder.
    QCOMPARE(kept % 3, 0);
    // The end time of an interrupted session equals the time of its last sample.
    QCOMPARE(info.value(QLatin1String("ended")).toInteger(), info.value(QLatin1String("lastSample")).toInteger());
    const QJsonArray rows = rowsOf(orvo, id);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(rows.at(i).toObject().value(QLatin1String("samples")).toInteger(), kept / 3);
        // Registers 0, 1 and 2 hold 1, 2 and 3, so row i's last value is i + 1.
        QCOMPARE(numbers(rows.at(i).toObject()).last(), double(i + 1));
    }
    const QByteArray csv = orvo.client()->Get("/ajax.html?func=exportLogCsv&session=" + std::to_string(id))->body.c_str();
    QCOMPARE(csv.trimmed().split('\n').size() - 1, static_cast<int>(kept / 3));
    // A new session starts in the same file.
    QVERIFY(start(orvo, R"({"orvoRegisterMap":2,"rows":[{"addr":0}]})") > id);
}

// Without connectTcp, each cycle fails as Not connected. A normal stop must then leave the session
// stopped with a closing status, not interrupted as after SIGKILL.
void TestLoggerHttp::quitStopsTheSession()
{
    OrvoInstance orvo;
    QVERIFY(orvo.start());
    // Not connected: every cycle is logged as an error, and polling goes on.
    const qint64 id = start(orvo, R"({"orvoRegisterMap":2,"rows":[{"addr":0}]})", 100);
    QTRY_VERIFY_WITH_TIMEOUT(session(orvo, id).value(QLatin1String("errors")).toInteger() >= 3, 10000);
    QCOMPARE(rowsOf(orvo, id).at(0).toObject().value(QLatin1String("lastError")).toString(), QStringLiteral("Not connected"));
    QCOMPARE(orvo.stop(), 0);
    QVERIFY(orvo.start());
    const QJsonObject info = session(orvo, id);
    QCOMPARE(info.value(QLatin1String("state")).toString(), QStringLiteral("stopped"));
    QCOMPARE(info.value(QLatin1String("status")).toString(), QStringLiteral("Stopped: Orvo was closed."));
}

// A 512 KiB tmpfs holds the database, and 200 text rows per cycle fill it. The session must fail
// with a status naming the path, while Orvo keeps answering and the stored samples stay in whole
// cycles.
void TestLoggerHttp::fullDisk()
{
    OrvoInstance orvo;
    SmallDisk disk;
    const QString where = orvo.folder() + QStringLiteral("/small");
    if (!disk.mount(where, QStringLiteral("size=512k")))
        QSKIP("mounting a tmpfs is not allowed here");
    ModbusSlave slave;
    QStringList words;
    // Sixty equal register values back the text fields of length 60 read from address 0.
    for (int i = 0; i < 60; ++i)
        words << QStringLiteral("16705");
    QVERIFY(slave.startTcp({QStringLiteral("--reg"), QStringLiteral("0=") + words.join(QLatin1Char(','))}));
    orvo.setConfig(QStringLiteral("logger/database"), where + QStringLiteral("/log.sqlite"));
    orvo.setConfig(QStringLiteral("logger/minFreeDiskMB"), QStringLiteral("0"));
    QVERIFY(orvo.start());
    QCOMPARE(connectTcp(orvo, slave.tcpPort()), QByteArray(R"({"ok":"Connected with Modbus TCP."})"));
    // Many long texts: the disk is full within a few seconds.
    QJsonArray rows;
    for (int i = 0; i < 200; ++i)
        rows.append(QJsonObject{{QStringLiteral("addr"), 0}, {QStringLiteral("format"), QStringLiteral("text")}, {QStringLiteral("length"), 60}});
    // Too long for a query: sent as the pages send it, a multipart field encoded once.
    const QByteArray map = QJsonDocument(QJsonObject{{QStringLiteral("orvoRegisterMap"), 2}, {QStringLiteral("rows"), rows}}).toJson();
    // In cpp-httplib form items the two empty strings are the filename and content type, so each
    // part is a plain form field.
    const httplib::MultipartFormDataItems fields{{"name", "Full disk", "", ""}, {"interval", "100", "", ""},
                                                 {"map", map.toPercentEncoding().toStdString(), "", ""}};
    const auto posted = orvo.client()->Post("/ajax.html?func=startLogging", fields);
    QVERIFY(posted);
    const qint64 id = parse(QByteArray::fromStdString(posted->body)).value(QLatin1String("session")).toInteger();
    QVERIFY2(id > 0, posted->body.c_str());
    // Waits up to 30 s for writes to fail and the session state to become failed.
    QTRY_COMPARE_WITH_TIMEOUT(session(orvo, id).value(QLatin1String("state")).toString(), QStringLiteral("failed"), 30000);
    const QJsonObject info = session(orvo, id);
    QVERIFY2(info.value(QLatin1String("status")).toString().startsWith(
                 QStringLiteral("Stopped: the log database could not be written (the disk is full: %1/log.sqlite).").arg(where)),
             qPrintable(info.value(QLatin1String("status")).toString()));
    // The rest of Orvo goes on, and what was written before is all there, in whole cycles.
    QCOMPARE(orvo.ajax("func=readRegisters&regAddr=0&valuesCnt=1&regType=uint&regSize=16&valSize=16"), QByteArray("[16705]"));
    QCOMPARE(parse(orvo.ajax("func=stopLogging")).value(QLatin1String("error")).toString(), QStringLiteral("No logging session is running."));
    const qint64 kept = info.value(QLatin1String("samples")).toInteger();
    // At least one full cycle of 200 values was written, and only whole cycles. Row 199, the last,
    // holds one value per cycle.
    QVERIFY(kept >= 200);
    QCOMPARE(kept % 200, 0);
    QCOMPARE(rowsOf(orvo, id).at(199).toObject().value(QLatin1String("samples")).toInteger(), kept / 200);
    // Orvo is stopped first so the database is closed before sqlite3 counts the samples table,
    // which must hold exactly as many rows as the session reported.
    QCOMPARE(orvo.stop(), 0);
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"), {where + QStringLiteral("/log.sqlite"), QStringLiteral("SELECT count(*) FROM samples")});
    QVERIFY(sqlite.waitForFinished(10000));
    QCOMPARE(sqlite.readAllStandardOutput().trimmed().toLongLong(), kept);
}

// With the database folder mounted read-only, startLogging must fail with an error naming the
// path. No session may be created, and other requests must still be answered.
void TestLoggerHttp::readOnlyDisk()
{
    OrvoInstance orvo;
    SmallDisk disk;
    const QString where = orvo.folder() + QStringLiteral("/readonly");
    // ro mounts the tmpfs read-only from the start, so the database file cannot be created there.
    if (!disk.mount(where, QStringLiteral("size=1m,ro")))
        QSKIP("mounting a tmpfs is not allowed here");
    orvo.setConfig(QStringLiteral("logger/database"), where + QStringLiteral("/log.sqlite"));
    QVERIFY(orvo.start());
    const QByteArray reply = orvo.ajax("func=startLogging&name=x&interval=1000&map=" + encodedTwice(R"({"orvoRegisterMap":2,"rows":[{"addr":0}]})"));
    QVERIFY2(parse(reply).value(QLatin1String("error")).toString().startsWith(QStringLiteral("The log database cannot be opened: ")), reply.constData());
    QVERIFY(reply.contains(where.toUtf8()));
    QVERIFY(parse(orvo.ajax("func=getLogSessions")).value(QLatin1String("sessions")).toArray().isEmpty());
    QVERIFY(orvo.ajax("func=getGeneralInfo").startsWith("{"));
}

// Builds main() around a QCoreApplication; no display is needed.
QTEST_GUILESS_MAIN(TestLoggerHttp)
#include "tst_logger_http.moc"
