// Every table of the Modbus data model through the real binary: input
// registers, coils, discrete inputs and holding registers of any unit, against
// our own slave and against pymodbus; the refusals that come before any
// traffic; one kept TCP connection; and the slave scan.
#include "modbus_regs_support.h"
#include "orvoinstance.h"
#include "support/fixtureprocess.h"
#include "testhelpers.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <atomic>
#include <thread>

namespace {

// Replies are compared byte for byte, so these constants must match the program's JSON exactly,
// including key names, spacing and the trailing punctuation of each message.
const QByteArray notConnected = R"({"error":"Not connected"})";
const QByteArray inputError = R"({"error":"Input parameters error!"})";
const QByteArray tooMany = R"({"error":"Too many registers"})";
const QByteArray valuesError = R"({"error":"Registers values error!"})";
const QByteArray noReply = R"({"error":"I/O error: did not receive any data from slave."})";
const QByteArray sent = R"({"ok":"Values successfully sent."})";

// Builds the TCP connect request to the loopback address with a 1000 time-out, e.g. port 5020 and
// the default unit give "...timeout=1000&slaveID=1&port_tcp=5020"; slaveID becomes the unit the
// written functions keep addressing.
QByteArray connectQuery(int port, int slaveId = 1)
{
    return "func=connect&connType=tcp&ipAddres_tcp=127.0.0.1&timeout=1000&slaveID=" + QByteArray::number(slaveId)
           + "&port_tcp=" + QByteArray::number(port);
}

} // namespace

class TstModbusTables : public QObject
{
    Q_OBJECT

private:
    // One program instance for the whole class: started once in initTestCase, stopped in
    // cleanupTestCase, and reconnected by init before every test.
    OrvoInstance orvo;
    // Our own TCP slave, also started once; init resets its tables, units and request log so tests
    // don't see each other's data.
    ModbusSlave slave;

private Q_SLOTS:
    // The slave starts first so its port exists before any connect; if the program fails to start,
    // its standard error becomes the failure message.
    void initTestCase()
    {
        QVERIFY(slave.startTcp());
        QVERIFY2(orvo.start({QStringLiteral("-r")}), orvo.standardError().constData());
    }

    // Order matters: tables and units are reset before connecting, and the log is cleared only
    // after the connect, so any traffic the connect causes never shows up in what a test inspects.
    void init()
    {
        QCOMPARE(slave.command("clear"), QByteArray("OK"));
        QCOMPARE(slave.command("units"), QByteArray("OK"));
        QCOMPARE(orvo.ajax(connectQuery(slave.tcpPort())), QByteArray(R"({"ok":"Connected with Modbus TCP."})"));
        QCOMPARE(slave.command("clearlog"), QByteArray("OK"));
    }

    // Uses a separate, never-connected instance because the shared one is already connected by
    // init; every table function, the writes and the scan must all answer "Not connected", and the
    // instance must then exit with code 0.
    void notConnectedBeforeAnyConnect()
    {
        OrvoInstance fresh;
        QVERIFY(fresh.start({QStringLiteral("-r")}));
        // %5B1%5D is the percent-encoded list [1]; the refusal must come regardless of the value
        // given.
        for (const char *func : {"readInputRegisters&regAddr=0&valuesCnt=1", "readHoldingRegisters&regAddr=0&valuesCnt=1",
                                 "readCoils&regAddr=0&valuesCnt=1", "readDiscreteInputs&regAddr=0&valuesCnt=1",
                                 "writeCoils&regAddr=0&regVals=%5B1%5D", "writeSingleRegister&regAddr=0&regVal=1",
                                 "writeHoldingRegisters&regAddr=0&valuesCnt=1&regVals=%5B1%5D",
                                 "startScan&firstID=1&lastID=2&regAddr=0"})
            QCOMPARE(fresh.ajax(QByteArray("func=") + func), notConnected);
        QCOMPARE(fresh.stop(), 0);
    }

    // Each row seeds the slave, sends one query and expects an exact reply; an empty check skips
    // the follow-up control command, and function is the Modbus function code every logged request
    // must carry.
    void everyTable_data()
    {
        QTest::addColumn<QByteArray>("setup");
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QByteArray>("check");    // a control command run afterwards...
        QTest::addColumn<QByteArray>("expected"); // ...and its answer
        QTest::addColumn<int>("function");        // the function the slave saw
        // Three input registers at 30..32 read back as unsigned, so 65535 stays 65535 rather than
        // turning negative; function 4.
        QTest::newRow("input registers") << QByteArray("iset 30 7 65535 3") << QByteArray("func=readInputRegisters&regAddr=30&valuesCnt=3&regType=uint")
                                         << QByteArray("[7,65535,3]") << QByteArray() << QByteArray() << 4;
        // One 32-bit value spans the two registers seeded at 40 and 41, so valuesCnt=1 still needs
        // both, decoded in the float4321 word and byte order.
        QTest::newRow("input registers as the written formats")
            << QByteArray("iset 40 16457 4059") << QByteArray("func=readInputRegisters&regAddr=40&valuesCnt=1&regType=float4321&valSize=32")
            << QByteArray("[3.14159]") << QByteArray() << QByteArray() << 4;
        QTest::newRow("holding registers") << QByteArray("set 10 1 2") << QByteArray("func=readHoldingRegisters&regAddr=10&valuesCnt=2")
                                           << QByteArray("[1,2]") << QByteArray() << QByteArray() << 3;
        QTest::newRow("coils") << QByteArray("cset 100 1 0 1 1") << QByteArray("func=readCoils&regAddr=100&valuesCnt=4")
                               << QByteArray("[1,0,1,1]") << QByteArray() << QByteArray() << 1;
        QTest::newRow("discrete inputs") << QByteArray("dset 7 0 1") << QByteArray("func=readDiscreteInputs&regAddr=7&valuesCnt=2")
                                         << QByteArray("[0,1]") << QByteArray() << QByteArray() << 2;
        // A single coil value must go as function 5, not as a one-element function 15; the list is
        // encoded twice because the value passes through two decodings before it is parsed.
        QTest::newRow("one coil goes as function 05")
            << QByteArray("cset 5 0") << "func=writeCoils&regAddr=5&regVals=" + encodedTwice("[true]") << sent
            << QByteArray("cget 5 1") << QByteArray("OK 1") << 5;
        // With more than one value the write becomes function 15; true/false and 1/0 are both
        // accepted in one list, as cget's "1 0 1" shows.
        QTest::newRow("several coils go as function 15")
            << QByteArray("cset 5 0 0 0") << "func=writeCoils&regAddr=5&regVals=" + encodedTwice("[1,false,1]") << sent
            << QByteArray("cget 5 3") << QByteArray("OK 1 0 1") << 15;
        // A negative value is stored as its 16-bit two's complement: -2 becomes 65536 - 2 = 65534,
        // sent with function 6.
        QTest::newRow("single register, signed")
            << QByteArray("set 20 0") << QByteArray("func=writeSingleRegister&regAddr=20&regVal=-2") << sent
            << QByteArray("get 20 1") << QByteArray("OK 65534") << 6;
        QTest::newRow("holding registers written")
            << QByteArray("set 21 0 0") << "func=writeHoldingRegisters&regAddr=21&valuesCnt=2&regType=uint&regVals=" + encodedTwice("[5,6]")
            << sent << QByteArray("get 21 2") << QByteArray("OK 5 6") << 16;
        // The slave answers with exception code 1; the reply names the exception, and the slave's
        // log still shows only the function 1 that was asked.
        QTest::newRow("refused function named")
            << QByteArray("exception 1") << QByteArray("func=readCoils&regAddr=0&valuesCnt=1")
            << QByteArray(R"({"error":"Protocol error! Illegal function"})") << QByteArray() << QByteArray() << 1;
    }

    // Clears the log after seeding so only this query's requests remain; the loop then requires
    // every one of them to carry the expected function, so a retry or a split using any other code
    // fails the row, and the emptiness check rules out a reply that came without traffic.
    void everyTable()
    {
        QFETCH(QByteArray, setup);
        QFETCH(QByteArray, query);
        QFETCH(QByteArray, reply);
        QFETCH(QByteArray, check);
        QFETCH(QByteArray, expected);
        QFETCH(int, function);
        QCOMPARE(slave.command(setup), QByteArray("OK"));
        QCOMPARE(slave.command("clearlog"), QByteArray("OK"));
        QCOMPARE(orvo.ajax(query), reply);
        if (!check.isEmpty())
            QCOMPARE(slave.command(check), expected);
        const QList<SlaveRequest> log = slaveLog(slave);
        QVERIFY(!log.isEmpty());
        for (const SlaveRequest &request : log)
            QCOMPARE(request.fn, function);
    }

    // The slave answers units 1 and 5 only, so unit 4 gets no reply and the request ends in the
    // I/O error after the connect's 1000 time-out.
    void unitAddresses()
    {
        // One gateway, several devices behind it.
        QCOMPARE(slave.command("units 1 5"), QByteArray("OK"));
        QCOMPARE(slave.command("iset 0 42"), QByteArray("OK"));
        QCOMPARE(orvo.ajax("func=readInputRegisters&regAddr=0&valuesCnt=1&unitID=5"), QByteArray("[42]"));
        QCOMPARE(orvo.ajax("func=readInputRegisters&regAddr=0&valuesCnt=1&unitID=4"), noReply);
        // The written functions keep the stored address, whatever the request says.
        QCOMPARE(slave.command("clearlog"), QByteArray("OK"));
        // readRegisters ignores unitID=4 and addresses unit 1 from the connect, which the slave
        // has and answers with its cleared value 0.
        QCOMPARE(orvo.ajax("func=readRegisters&regAddr=0&valuesCnt=1&unitID=4"), QByteArray("[0]"));
        const QByteArray log = slave.command("log");
        QVERIFY2(log.contains("\"unit\":1"), log.constData());
    }

    // Each row breaks one limit: unit 248, a non-numeric unit, 65530 + 10 running past the last
    // address 65535, two coils from 65535, a negative address, a missing count, 2001 coils, 201
    // registers, and written values that are out of range, empty or not numbers.
    void refusedBeforeAnyTraffic_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("unit above 247") << QByteArray("func=readCoils&regAddr=0&valuesCnt=1&unitID=248") << inputError;
        QTest::newRow("unit not a number") << QByteArray("func=readInputRegisters&regAddr=0&valuesCnt=1&unitID=x") << inputError;
        QTest::newRow("run past 65535") << QByteArray("func=readInputRegisters&regAddr=65530&valuesCnt=10") << inputError;
        QTest::newRow("coils past 65535") << QByteArray("func=readCoils&regAddr=65535&valuesCnt=2") << inputError;
        QTest::newRow("negative address") << QByteArray("func=readDiscreteInputs&regAddr=-1&valuesCnt=2") << inputError;
        QTest::newRow("no count") << QByteArray("func=readCoils&regAddr=0") << inputError;
        QTest::newRow("2001 coils") << QByteArray("func=readCoils&regAddr=0&valuesCnt=2001") << tooMany;
        QTest::newRow("201 values") << QByteArray("func=readInputRegisters&regAddr=0&valuesCnt=201") << tooMany;
        QTest::newRow("coil value 2") << "func=writeCoils&regAddr=0&regVals=" + encodedTwice("[2]") << valuesError;
        QTest::newRow("no coil values") << "func=writeCoils&regAddr=0&regVals=" + encodedTwice("[]") << valuesError;
        QTest::newRow("register value too large") << QByteArray("func=writeSingleRegister&regAddr=0&regVal=65536") << valuesError;
        QTest::newRow("register value text") << QByteArray("func=writeSingleRegister&regAddr=0&regVal=ten") << valuesError;
        QTest::newRow("written run past 65535")
            << "func=writeHoldingRegisters&regAddr=65535&valuesCnt=2&regVals=" + encodedTwice("[1,2]") << inputError;
    }

    // An empty slave log proves the refusal came before anything was sent.
    void refusedBeforeAnyTraffic()
    {
        QFETCH(QByteArray, query);
        QFETCH(QByteArray, reply);
        QCOMPARE(orvo.ajax(query), reply);
        QVERIFY(slaveLog(slave).isEmpty());
    }

    // n values yield n - 1 commas; 2000 coils fit one request, while 200 registers go as 125 + 75,
    // so the log must hold exactly those three requests, in that order.
    void longRunsAreSplitAtFrameLimits()
    {
        QCOMPARE(orvo.ajax("func=readCoils&regAddr=0&valuesCnt=2000").count(','), 1999);
        QCOMPARE(orvo.ajax("func=readInputRegisters&regAddr=0&valuesCnt=200&regType=uint").count(','), 199);
        const QList<SlaveRequest> log = slaveLog(slave);
        QCOMPARE(log, (QList<SlaveRequest>{{1, 0, 2000}, {4, 0, 125}, {4, 125, 75}}));
    }

    void oneConnectionKeptOpen()
    {
        // The connection the connect made serves every request after it. (One
        // request first: the slave counts a connection once its thread for it
        // has started, which may be after the connect has returned.)
        QVERIFY(!orvo.ajax("func=readRegisters&regAddr=0&valuesCnt=1").contains("error"));
        // "conns" answers "OK <count>" with the slave's connection count; it is compared after the
        // requests below to show none of them opened a new one.
        const QByteArray before = slave.command("conns");
        for (const char *query : {"func=readInputRegisters&regAddr=0&valuesCnt=1", "func=readCoils&regAddr=0&valuesCnt=3",
                                  "func=readRegisters&regAddr=0&valuesCnt=2", "func=identifySlave",
                                  "func=writeSingleRegister&regAddr=3&regVal=9"})
            QVERIFY(!orvo.ajax(query).contains("error"));
        QCOMPARE(slave.command("conns"), before);
        // A device that drops the link gets exactly one new one.
        QCOMPARE(slave.command("drop 1"), QByteArray("OK"));
        QCOMPARE(orvo.ajax("func=readRegisters&regAddr=3&valuesCnt=1"), QByteArray("[9]"));
        // mid(3) skips "OK " to get the earlier count, e.g. "OK 1" gives 1, so "OK 2" is expected.
        QCOMPARE(slave.command("conns"), "OK " + QByteArray::number(before.mid(3).toInt() + 1));
    }

    // Units 1, 7 and 200 hold 1234 at register 0; the scan covers 1..200, and a second start while
    // the first runs must be refused.
    void scanFindsExactlyTheUnitsThere()
    {
        QCOMPARE(slave.command("units 1 7 200"), QByteArray("OK"));
        QCOMPARE(slave.command("set 0 1234"), QByteArray("OK"));
        QCOMPARE(orvo.ajax("func=startScan&firstID=1&lastID=200&regAddr=0&timeout=30"),
                 QByteArray(R"({"ok":"Scan started."})"));
        QCOMPARE(orvo.ajax("func=startScan&firstID=1&lastID=2&regAddr=0"),
                 QByteArray(R"({"error":"A scan is already running."})"));
        // Other requests are answered while it runs.
        std::atomic<int> answered{0};
        QJsonObject status;
        QElapsedTimer clock;
        clock.start();
        // Alternates a normal read with a status poll until the scan reports it is no longer
        // running or 120000 ms have passed; at least one read must succeed meanwhile.
        do {
            if (orvo.ajax("func=readRegisters&regAddr=0&valuesCnt=1") == "[1234]")
                ++answered;
            status = QJsonDocument::fromJson(orvo.ajax("func=getScanStatus")).object();
        } while (status.value(QLatin1String("running")).toBool() && clock.elapsed() < 120000);
        QVERIFY(!status.value(QLatin1String("running")).toBool());
        QVERIFY(answered > 0);
        QList<int> units;
        // Found units must come in ascending order, exactly 1, 7 and 200, each reporting the 1234
        // stored at the scanned register.
        for (const QJsonValue &found : status.value(QLatin1String("found")).toArray()) {
            units.append(found.toObject().value(QLatin1String("unitID")).toInt());
            QCOMPARE(found.toObject().value(QLatin1String("value")).toInt(), 1234);
        }
        QCOMPARE(units, (QList<int>{1, 7, 200}));
    }

    void scanRangeRefused_data()
    {
        QTest::addColumn<QByteArray>("query");
        // Each range breaks one rule: a first unit below 1, a last unit above 247, first after
        // last, no register, or a zero time-out.
        QTest::newRow("below 1") << QByteArray("firstID=0&lastID=5&regAddr=0");
        QTest::newRow("above 247") << QByteArray("firstID=1&lastID=248&regAddr=0");
        QTest::newRow("reversed") << QByteArray("firstID=9&lastID=3&regAddr=0");
        QTest::newRow("no register") << QByteArray("firstID=1&lastID=3");
        QTest::newRow("time-out 0") << QByteArray("firstID=1&lastID=3&regAddr=0&timeout=0");
    }

    void scanRangeRefused()
    {
        QFETCH(QByteArray, query);
        QCOMPARE(orvo.ajax("func=startScan&" + query), inputError);
    }

    // Only unit 250 answers, outside the scanned 1..247, so every probe waits out its time-out;
    // stopScan must end the run, and a current unit below 100 shows it stopped well short of the
    // whole range.
    void scanStops()
    {
        QCOMPARE(slave.command("units 250"), QByteArray("OK"));
        QCOMPARE(orvo.ajax("func=startScan&firstID=1&lastID=247&regAddr=0&timeout=200"),
                 QByteArray(R"({"ok":"Scan started."})"));
        QCOMPARE(orvo.ajax("func=stopScan"), QByteArray(R"({"ok":"Scan stopped."})"));
        QTRY_VERIFY_WITH_TIMEOUT(orvo.ajax("func=getScanStatus").startsWith("{\"running\":false"), 10000);
        QVERIFY(QJsonDocument::fromJson(orvo.ajax("func=getScanStatus")).object().value(QLatin1String("current")).toInt() < 100);
    }

    // The program must exit with code 0; the slave is stopped after it.
    void cleanupTestCase()
    {
        QCOMPARE(orvo.stop(), 0);
        slave.stop();
    }
};

// pymodbus as an independent peer: separate tables, several units behind one
// TCP port and on one RTU bus.
class TstModbusTablesPymodbus : public QObject
{
    Q_OBJECT

private:
    // Units 1 and 7 share these seeds: input registers 11,12 at 0, holding registers 21,22 at 0,
    // coils 1,0,1 at 0 and one discrete input set at 3.
    QStringList peerOptions{QStringLiteral("--units"), QStringLiteral("1,7"), QStringLiteral("--ir"), QStringLiteral("0=11,12"),
                            QStringLiteral("--reg"), QStringLiteral("0=21,22"), QStringLiteral("--co"), QStringLiteral("0=1,0,1"),
                            QStringLiteral("--di"), QStringLiteral("3=1")};

    // Runs the same checks for both units; input register 9999 is expected to hold the unit's own
    // number, and discrete inputs 2..3 read 0,1 because only 3 is set.
    void readsEveryTable(OrvoInstance &orvo)
    {
        for (const QByteArray &unit : {QByteArray("1"), QByteArray("7")}) {
            const QByteArray u = "&unitID=" + unit;
            QCOMPARE(orvo.ajax("func=readInputRegisters&regAddr=0&valuesCnt=2&regType=uint" + u), QByteArray("[11,12]"));
            QCOMPARE(orvo.ajax("func=readInputRegisters&regAddr=9999&valuesCnt=1" + u), "[" + unit + "]");
            QCOMPARE(orvo.ajax("func=readHoldingRegisters&regAddr=0&valuesCnt=2" + u), QByteArray("[21,22]"));
            QCOMPARE(orvo.ajax("func=readCoils&regAddr=0&valuesCnt=3" + u), QByteArray("[1,0,1]"));
            QCOMPARE(orvo.ajax("func=readDiscreteInputs&regAddr=2&valuesCnt=2" + u), QByteArray("[0,1]"));
        }
        // Setting coil 1 on unit 7 leaves unit 1's coils at 1,0,1, which shows the units keep
        // separate tables.
        QCOMPARE(orvo.ajax("func=writeCoils&regAddr=1&unitID=7&regVals=" + encodedTwice("[1]")), sent);
        QCOMPARE(orvo.ajax("func=readCoils&regAddr=0&valuesCnt=3&unitID=7"), QByteArray("[1,1,1]"));
        QCOMPARE(orvo.ajax("func=readCoils&regAddr=0&valuesCnt=3&unitID=1"), QByteArray("[1,0,1]"));
        // 40000 exceeds the signed 16-bit range yet reads back unchanged as uint; unit 3 is not
        // served, so it gets the no-reply error.
        QCOMPARE(orvo.ajax("func=writeSingleRegister&regAddr=5&regVal=40000&unitID=1"), sent);
        QCOMPARE(orvo.ajax("func=readHoldingRegisters&regAddr=5&valuesCnt=1&regType=uint&unitID=1"), QByteArray("[40000]"));
        QCOMPARE(orvo.ajax("func=readInputRegisters&regAddr=0&valuesCnt=1&unitID=3"), noReply);
    }

private Q_SLOTS:
    void behindOneTcpPort()
    {
        FixtureProcess peer;
        const QString ready = peer.startPython(QStringLiteral("pymodbus_slave.py"),
                                               QStringList{QStringLiteral("--tcp"), QStringLiteral("0")} + peerOptions,
                                               QStringLiteral("READY"));
        QVERIFY(!ready.isEmpty());
        // The ready line ends in the listening port, taken from after its last colon.
        const int port = ready.section(QLatin1Char(':'), -1).trimmed().toInt();
        OrvoInstance orvo;
        QVERIFY(orvo.start({QStringLiteral("-r")}));
        QCOMPARE(orvo.ajax(connectQuery(port)), QByteArray(R"({"ok":"Connected with Modbus TCP."})"));
        readsEveryTable(orvo);
        QCOMPARE(orvo.stop(), 0);
    }

    // The peer owns one end of a pseudo-terminal pair and the program the other; endA is
    // registered in serial/extraPorts before start, and its path is percent-encoded in the connect
    // query.
    void onOneRtuBus()
    {
        QTemporaryDir dir;
        PtyPair pty;
        QVERIFY(pty.start(dir.path()));
        FixtureProcess peer;
        QVERIFY(!peer.startPython(QStringLiteral("pymodbus_slave.py"),
                                  QStringList{QStringLiteral("--rtu"), pty.endB()} + peerOptions, QStringLiteral("READY"))
                     .isEmpty());
        OrvoInstance orvo;
        orvo.setConfig(QStringLiteral("serial/extraPorts"), pty.endA());
        QVERIFY(orvo.start({QStringLiteral("-r")}));
        QCOMPARE(orvo.ajax("func=connect&connType=serial&portSelect=" + pty.endA().toUtf8().toPercentEncoding()
                           + "&slaveID=1&baudRate=3&mode=3&timeout=300"),
                 QByteArray(R"({"ok":"Connected with serial port."})"));
        readsEveryTable(orvo);
        QCOMPARE(orvo.stop(), 0);
    }
};

// Runs both classes in turn and ORs their results, so the exit status is non-zero if either fails;
// each object lives in its own scope, so the first class's processes are gone before the second
// starts.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int status = 0;
    {
        TstModbusTables tables;
        status |= QTest::qExec(&tables, argc, argv);
    }
    {
        TstModbusTablesPymodbus peer;
        status |= QTest::qExec(&peer, argc, argv);
    }
    return status;
}

#include "tst_modbus_tables.moc"
