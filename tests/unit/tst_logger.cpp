// The data logger in-process, against a scripted device: what a session
// records and how it words what went wrong, the database's limits, damage and
// locks, the CSV export against hand-checked files, and the chart's thinning.

#include "http/httpresponse.h"
#include "logger/csvwriter.h"
#include "logger/datalogger.h"
#include "logger/downsample.h"
#include "logger/registermap.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <map>
#include <mutex>

using namespace logger;

namespace {

// A device of four tables whose answers the test changes while a session polls it.
class FakeDevice
{
public:
    // Holding and input tables share this map, keyed by address; operator[] in read() makes an
    // address that was never set read as 0.
    std::map<int, std::uint16_t> registers; // holding and input registers alike
    // Coils and discrete inputs share this map in the same way; an unset address reads as false,
    // which is sent as 0.
    std::map<int, bool> coils;
    // While set, every request fails with the same no-reply error JSON, whatever the table or
    // address.
    bool offline = false;
    // With -1 no request is refused, because a request's address range never reaches below 0.
    int refusedAddress = -1; // a request covering it is answered with an exception

    // Records each request under the lock before answering it, so takeRequests() sees refused and
    // failed requests too.
    modbus::RawReply read(const modbus::RawRequest &r)
    {
        std::lock_guard lock(mutex);
        requests.push_back(r);
        modbus::RawReply reply;
        if (offline) {
            reply.error = R"({"error":"I/O error: did not receive any data from slave."})";
            return reply;
        }
        // A request covers addresses address to address + count - 1; with address 4 and count 3 it
        // covers 4, 5 and 6, so refusedAddress 5 refuses it, while single reads at 4 and at 6
        // still succeed.
        if (refusedAddress >= r.address && refusedAddress < r.address + r.count) {
            reply.error = R"({"error":"Protocol error! Illegal data address"})";
            return reply;
        }
        // Bit tables answer one 0 or 1 per address; register tables answer the stored 16-bit word.
        const bool bits = r.table == modbus::Table::Coils || r.table == modbus::Table::DiscreteInputs;
        for (int i = 0; i < r.count; ++i)
            reply.values.push_back(bits ? (coils[r.address + i] ? 1u : 0u) : registers[r.address + i]);
        reply.ok = true;
        return reply;
    }
    // Called from init() before each test, so no registers, faults or recorded requests carry over
    // from an earlier test.
    void reset()
    {
        std::lock_guard lock(mutex);
        registers.clear();
        coils.clear();
        offline = false;
        refusedAddress = -1;
        requests.clear();
    }
    // Runs the change under the same mutex that read() takes, so a poll on any thread sees either
    // all of a change or none of it, for example offline and a new register value together.
    void set(const std::function<void(FakeDevice &)> &change)
    {
        std::lock_guard lock(mutex);
        change(*this);
    }
    // std::exchange hands back the recorded requests and leaves the list empty, so each call
    // returns only the requests made since the previous call.
    std::vector<modbus::RawRequest> takeRequests()
    {
        std::lock_guard lock(mutex);
        return std::exchange(requests, {});
    }

private:
    // Guards requests and the public fields whenever they are changed through set(), reset() or
    // read().
    std::mutex mutex;
    std::vector<modbus::RawRequest> requests;
};

// The map as the handler passes it on: pages encode it twice, the HTTP layer decodes once.
QByteArray encodedOnce(const QByteArray &text)
{
    // toPercentEncoding leaves only unreserved characters as they are, so the braces, quotes and
    // commas of the map all become %XX escapes.
    return text.toPercentEncoding();
}

// For text that is not a JSON object, the result is an empty object, so a later value() lookup on
// it yields an undefined value rather than crashing the test.
QJsonObject parse(const QByteArray &reply)
{
    return QJsonDocument::fromJson(reply).object();
}

// Collects a streamed body piece by piece through a buffer of 1000 bytes.
QByteArray readStream(HttpResponse &response)
{
    HttpResponse::BodySource source = response.takeStream();
    QByteArray out;
    char buffer[1000];
    // The source returns how many bytes it filled; 0 ends the loop, and an empty source function
    // skips the loop entirely.
    for (qint64 n; source && (n = source(buffer, sizeof buffer)) != 0;) {
        // A negative count ends the read with a marker, which then cannot match any expected file.
        if (n < 0)
            return "<cut off>";
        out.append(buffer, n);
    }
    // An answer that was not streamed leaves out empty, so the plain body is returned instead.
    return out.isEmpty() ? response.body() : out;
}

// Three rows: a float32 over registers 0 and 1 with word order CDAB, an int16 at register 2, and a
// coil at 5 on unit 3.
const QByteArray threeRows = R"({"orvoRegisterMap":2,"notation":"table","rows":[
    {"name":"Voltage","table":"holding","addr":0,"format":"float32","order":"CDAB"},
    {"name":"Status","table":"holding","addr":2,"format":"int16"},
    {"name":"Relay","table":"coils","addr":5,"unit":3}]})";

} // namespace

class TestLogger : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void recordsValuesErrorsAndRecovery();
    void refusedSharedRequestIsReadRowByRow();
    void badInputStartsNothing_data();
    void badInputStartsNothing();
    void oneSessionAtATime();
    void limitsStopTheSessionWithAReason_data();
    void limitsStopTheSessionWithAReason();
    void damagedFileIsMovedAside();
    void lockedDatabaseIsWaitedForThenGivenUp();
    void exportMatchesHandCheckedFiles_data();
    void exportMatchesHandCheckedFiles();
    void exportStreamsInPieces();
    void thinningKeepsSpikesAndGaps();

private:
    // Builds a logger on this test's database file; adjust may change the settings before they are
    // used.
    std::unique_ptr<DataLogger> makeLogger(const std::function<void(LoggerSettings &)> &adjust = {});
    // Sends the same parameters a start request would carry, with the map percent-encoded once.
    QByteArray start(DataLogger &logger, const QByteArray &map = threeRows, int intervalMs = 100,
                     const QByteArray &name = "Test run");
    // Returns the entry for id from the session list, or an empty object when no such session
    // exists.
    QJsonObject sessionInfo(DataLogger &logger, qint64 id);

    std::unique_ptr<QTemporaryDir> dir;
    FakeDevice device;
};

// Runs before every test function.
void TestLogger::init()
{
    dir = std::make_unique<QTemporaryDir>();
    device.reset();
}

// Destroying the QTemporaryDir deletes the database file along with the directory.
void TestLogger::cleanup()
{
    dir.reset();
}

std::unique_ptr<DataLogger> TestLogger::makeLogger(const std::function<void(LoggerSettings &)> &adjust)
{
    LoggerSettings settings;
    // Each test gets its own database file inside that test's temporary directory, so sessions and
    // ids never carry over between tests.
    settings.store.path = dir->filePath(QStringLiteral("log.sqlite"));
    // A short flush period, so that samples reach the database soon enough for the polling checks
    // below.
    settings.store.flushMs = 100;
    // Runs after the defaults above, so a test's adjustment can override the path and flush period
    // as well as the limits.
    if (adjust)
        adjust(settings);
    // The logger reads through the shared FakeDevice, so whatever a test changes with device.set()
    // is what the next poll sees.
    return std::make_unique<DataLogger>(settings, [this](const modbus::RawRequest &r) { return device.read(r); });
}

QByteArray TestLogger::start(DataLogger &logger, const QByteArray &map, int intervalMs, const QByteArray &name)
{
    return logger.startLogging({{"name", name}, {"interval", QByteArray::number(intervalMs)}, {"map", encodedOnce(map)}});
}

QJsonObject TestLogger::sessionInfo(DataLogger &logger, qint64 id)
{
    // Searches the sessions array of a getLogSessions() reply for the entry whose id matches.
    for (const QJsonValue &s : parse(logger.getLogSessions({})).value(QLatin1String("sessions")).toArray())
        if (s.toObject().value(QLatin1String("id")).toInteger() == id)
            return s.toObject();
    return {};
}

void TestLogger::recordsValuesErrorsAndRecovery()
{
    // Register 2 holds 0xfffe, which read as int16 is -2, the first Status value checked below.
    device.set([](FakeDevice &d) {
        // 230.5 as float32 is 0x43668000; CDAB keeps the low word first.
        d.registers = {{0, 0x8000}, {1, 0x4366}, {2, 0xfffe}};
        d.coils = {{5, true}};
    });
    auto logger = makeLogger();
    // Records each change of the running session's name, so the test can count the start and the
    // stop.
    QSignalSpy running(logger.get(), &DataLogger::runningSessionChanged);
    const QJsonObject started = parse(start(*logger));
    QCOMPARE(started.value(QLatin1String("ok")).toString(), QStringLiteral("Logging started."));
    const qint64 id = started.value(QLatin1String("session")).toInteger();
    QCOMPARE(running.count(), 1);
    QCOMPARE(running.at(0).at(0).toString(), QStringLiteral("Test run"));
    QCOMPARE(logger->runningSession(), QStringLiteral("Test run"));

    // Waits up to 10 s until at least nine samples have been logged.
    QTRY_VERIFY_WITH_TIMEOUT(sessionInfo(*logger, id).value(QLatin1String("samples")).toInteger() >= 9, 10000);
    // Rows of one table and unit side by side travel in one request; the coil of unit 3 in its own.
    const std::vector<modbus::RawRequest> requests = device.takeRequests();
    QVERIFY(requests.size() >= 2);
    QCOMPARE(requests[0].table, modbus::Table::HoldingRegisters);
    QCOMPARE(requests[0].address, 0);
    // The float32 at 0 takes registers 0 and 1 and the int16 at 2 takes one more, so the shared
    // read spans 3 registers.
    QCOMPARE(requests[0].count, 3);
    // The first two rows name no unit, and their request carries -1.
    QCOMPARE(requests[0].unit, -1);
    QCOMPARE(requests[1].table, modbus::Table::Coils);
    QCOMPARE(requests[1].unit, 3);

    // Puts the device offline while polling goes on.
    device.set([](FakeDevice &d) { d.offline = true; });
    // At least six errors are awaited, so the outage spans several polls.
    QTRY_VERIFY_WITH_TIMEOUT(sessionInfo(*logger, id).value(QLatin1String("errors")).toInteger() >= 6, 10000);
    // Ends the outage and changes Status, so that the samples after recovery can be told apart
    // from those before it.
    device.set([](FakeDevice &d) {
        d.offline = false;
        d.registers[2] = 7;
    });
    // The count is taken after recovery, so only samples logged from here on satisfy the next
    // wait.
    const qint64 before = sessionInfo(*logger, id).value(QLatin1String("samples")).toInteger();
    QTRY_VERIFY_WITH_TIMEOUT(sessionInfo(*logger, id).value(QLatin1String("samples")).toInteger() >= before + 6, 10000);

    const QJsonObject stopped = parse(logger->stopLogging({}));
    QCOMPARE(stopped.value(QLatin1String("ok")).toString(), QStringLiteral("Logging stopped."));
    // The stop is the second change, and it carries an empty name.
    QCOMPARE(running.count(), 2);
    QVERIFY(running.at(1).at(0).toString().isEmpty());
    const QJsonObject info = sessionInfo(*logger, id);
    QCOMPARE(info.value(QLatin1String("state")).toString(), QStringLiteral("stopped"));
    QCOMPARE(info.value(QLatin1String("status")).toString(), QStringLiteral("Stopped by the user."));
    // The count in the stop reply must equal the stored count, so no sample is written after the
    // stop is answered.
    QCOMPARE(info.value(QLatin1String("samples")).toInteger(), stopped.value(QLatin1String("samples")).toInteger());
    // The coil at address 5 in the map is labelled 00006, followed by its unit.
    QCOMPARE(info.value(QLatin1String("rows")).toArray().at(2).toObject().value(QLatin1String("label")).toString(),
             QStringLiteral("Relay (00006, unit 3)"));

    const QJsonObject samples = parse(logger->getLogSamples({{"session", QByteArray::number(id)}}));
    const QJsonArray rows = samples.value(QLatin1String("rows")).toArray();
    QCOMPARE(rows.size(), 3);
    // Copies row's "v" array into a list, so first(), last() and contains() can be used on it.
    const auto valuesOf = [&](int row) {
        QList<QJsonValue> list;
        for (const QJsonValue &v : rows.at(row).toObject().value(QLatin1String("v")).toArray())
            list << v;
        return list;
    };
    // Values, then the outage as gaps, then the values again: polling went on throughout.
    const QList<QJsonValue> voltage = valuesOf(0);
    QCOMPARE(voltage.first().toDouble(), 230.5);
    // A null value marks a cycle that failed during the outage.
    QVERIFY(voltage.contains(QJsonValue(QJsonValue::Null)));
    QCOMPARE(voltage.last().toDouble(), 230.5);
    QCOMPARE(valuesOf(1).first().toDouble(), -2.0);
    // 7 is the value set at recovery, so the last sample comes from after the outage.
    QCOMPARE(valuesOf(1).last().toDouble(), 7.0);
    QCOMPARE(valuesOf(2).first().toDouble(), 1.0);
    // lastError holds the text of the device's "error" field, without the JSON around it.
    QCOMPARE(rows.at(1).toObject().value(QLatin1String("lastError")).toString(),
             QStringLiteral("I/O error: did not receive any data from slave."));

    // Nothing more is read once stopped.
    device.takeRequests();
    // 300 ms is three polling intervals of 100 ms.
    QTest::qWait(300);
    QVERIFY(device.takeRequests().empty());
    // A second stop finds nothing running and fails with an error message.
    QCOMPARE(parse(logger->stopLogging({})).value(QLatin1String("error")).toString(),
             QStringLiteral("No logging session is running."));
}

void TestLogger::refusedSharedRequestIsReadRowByRow()
{
    device.set([](FakeDevice &d) {
        // Address 5 is not given a value; with refusedAddress 5, any read that covers it is
        // refused.
        d.registers = {{4, 40}, {6, 60}};
        d.refusedAddress = 5;
    });
    auto logger = makeLogger();
    // Three holding registers side by side, with no unit, so they are first read together in one
    // request of count 3.
    const QByteArray map = R"({"orvoRegisterMap":2,"rows":[{"addr":4},{"addr":5},{"addr":6}]})";
    const qint64 id = parse(start(*logger, map)).value(QLatin1String("session")).toInteger();
    QTRY_VERIFY_WITH_TIMEOUT(sessionInfo(*logger, id).value(QLatin1String("samples")).toInteger() >= 6, 10000);
    logger->stopLogging({});
    // One refused shared request, then each row on its own.
    const std::vector<modbus::RawRequest> requests = device.takeRequests();
    // Only the first request is shared; every later one reads a single register.
    QCOMPARE(requests.at(0).count, 3);
    for (size_t i = 1; i < requests.size(); ++i)
        QCOMPARE(requests[i].count, 1);
    const QJsonArray rows = parse(logger->getLogSamples({{"session", QByteArray::number(id)}})).value(QLatin1String("rows")).toArray();
    QCOMPARE(rows.at(0).toObject().value(QLatin1String("v")).toArray().first().toDouble(), 40.0);
    // Every sample of the refused row is an error, so its error count equals its sample count.
    QCOMPARE(rows.at(1).toObject().value(QLatin1String("errors")).toInteger(),
             rows.at(1).toObject().value(QLatin1String("samples")).toInteger());
    QCOMPARE(rows.at(1).toObject().value(QLatin1String("lastError")).toString(),
             QStringLiteral("Protocol error! Illegal data address"));
    // The row at 6 is read alone and never fails.
    QCOMPARE(rows.at(2).toObject().value(QLatin1String("errors")).toInteger(), 0);
}

// Each row is one bad start request and a fragment of the error it must produce.
void TestLogger::badInputStartsNothing_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("interval");
    QTest::addColumn<QByteArray>("map");
    QTest::addColumn<QString>("error");
    const QByteArray map = threeRows;
    QTest::newRow("no name") << QByteArray("  ") << QByteArray("1000") << map << "Give the session a name.";
    // A line break and a tab are both refused as control characters.
    QTest::newRow("line break in the name") << QByteArray("a\nb") << QByteArray("1000") << map << "control characters";
    QTest::newRow("tab in the name") << QByteArray("a\tb") << QByteArray("1000") << map << "control characters";
    // 99 is one below the minimum of 100 ms, and the message quotes the value back.
    QTest::newRow("interval below the minimum") << QByteArray("x") << QByteArray("99") << map
                                                << "at least 100 ms (every request to the device takes at least 50 ms); 99 ms is too short.";
    QTest::newRow("interval not a number") << QByteArray("x") << QByteArray("1s") << map << "not “1s”";
    // A null interval is not sent at all, and the message then quotes an empty value.
    QTest::newRow("interval missing") << QByteArray("x") << QByteArray() << map << "not “”";
    QTest::newRow("map not JSON") << QByteArray("x") << QByteArray("1000") << QByteArray("{rows:") << "not valid JSON";
    QTest::newRow("map missing") << QByteArray("x") << QByteArray("1000") << QByteArray() << "No register map was sent.";
    // A map that parses but has an empty rows array.
    QTest::newRow("map without rows") << QByteArray("x") << QByteArray("1000") << QByteArray(R"({"orvoRegisterMap":2,"rows":[]})")
                                      << "holds no register rows";
    // Rows are counted from 1, so the second row, whose address 70000 is above 65535, is reported
    // as row 2.
    QTest::newRow("row out of range") << QByteArray("x") << QByteArray("1000")
                                      << QByteArray(R"({"orvoRegisterMap":2,"rows":[{"addr":1},{"table":"input","addr":70000}]})")
                                      << "row 2: The address must be a whole number from 0 to 65535, not “70000”.";
}

void TestLogger::badInputStartsNothing()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, interval);
    QFETCH(QByteArray, map);
    QFETCH(QString, error);
    auto logger = makeLogger();
    // The interval is inserted only when the row gives one, so the missing case really leaves the
    // parameter out.
    ParameterMap params{{"name", name}, {"map", encodedOnce(map)}};
    if (!interval.isNull())
        params.insert("interval", interval);
    const QJsonObject reply = parse(logger->startLogging(params));
    // Uses contains, so a row needs only the telling part of the message; on failure the full
    // message is printed.
    QVERIFY2(reply.value(QLatin1String("error")).toString().contains(error), qPrintable(reply.value(QLatin1String("error")).toString()));
    // A refused start leaves no session behind in the list.
    QVERIFY(parse(logger->getLogSessions({})).value(QLatin1String("sessions")).toArray().isEmpty());
    // Nothing is read from the device either.
    QVERIFY(device.takeRequests().empty());
    // No database file is made for nothing.
    QVERIFY(!QFile::exists(dir->filePath(QStringLiteral("log.sqlite"))));
}

// While one session runs, a second start, deleting it, and stopping another id are all refused,
// and the ids keep counting up across sessions.
void TestLogger::oneSessionAtATime()
{
    auto logger = makeLogger();
    const qint64 first = parse(start(*logger)).value(QLatin1String("session")).toInteger();
    QCOMPARE(parse(start(*logger, threeRows, 100, "Second")).value(QLatin1String("error")).toString(),
             QStringLiteral("Session %1 (“Test run”) is still running; stop it first.").arg(first));
    QCOMPARE(parse(logger->deleteLogSession({{"session", QByteArray::number(first)}})).value(QLatin1String("error")).toString(),
             QStringLiteral("Session %1 is running; stop it before deleting it.").arg(first));
    // A stop that names a session other than the running one is refused, and the reply names the
    // running one.
    QCOMPARE(parse(logger->stopLogging({{"session", "99"}})).value(QLatin1String("error")).toString(),
             QStringLiteral("Session 99 is not running; session %1 is.").arg(first));
    logger->stopLogging({});
    const qint64 second = parse(start(*logger, threeRows, 100, "Second")).value(QLatin1String("session")).toInteger();
    // Ids follow each other, so the second session is the first plus one.
    QCOMPARE(second, first + 1);
    logger->stopLogging({});
    // A stopped session can be deleted, and the other session stays in the list.
    QCOMPARE(parse(logger->deleteLogSession({{"session", QByteArray::number(first)}})).value(QLatin1String("ok")).toString(),
             QStringLiteral("Session %1 deleted.").arg(first));
    QVERIFY(sessionInfo(*logger, first).isEmpty());
    QVERIFY(!sessionInfo(*logger, second).isEmpty());
    // Deleting the same id twice reports that no such session exists.
    QCOMPARE(parse(logger->deleteLogSession({{"session", QByteArray::number(first)}})).value(QLatin1String("error")).toString(),
             QStringLiteral("There is no log session %1.").arg(first));
}

// "which" picks the limit to set: 0 for the session size, 1 for the database size, 2 for free disk
// space.
void TestLogger::limitsStopTheSessionWithAReason_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("refusedAtStart");
    QTest::addColumn<QString>("reason");
    // 2000 bytes are reported as 0.002 MB, so these messages count 1,000,000 bytes to the MB.
    QTest::newRow("session size") << 0 << qint64(2000) << false
                                  << "Stopped: the session reached its size limit of 0.002 MB (logger/maxSessionMB).";
    QTest::newRow("database size") << 1 << qint64(60000) << false
                                   << "Stopped: the log database reached its size limit of 0.06 MB (logger/maxDatabaseMB).";
    // The free-space check refuses before anything starts; the bytes column is not read for this
    // row.
    QTest::newRow("free disk space") << 2 << qint64(1) << true
                                     << "Nothing was started: less than 1e+12 MB is free on the disk that holds the log database (logger/minFreeDiskMB).";
}

void TestLogger::limitsStopTheSessionWithAReason()
{
    QFETCH(int, which);
    QFETCH(qint64, bytes);
    QFETCH(bool, refusedAtStart);
    QFETCH(QString, reason);
    // A big map fills the limits quickly.
    QJsonArray rows;
    // A hundred text rows of length 20 each make every cycle large, so the limits are reached
    // quickly.
    for (int i = 0; i < 100; ++i)
        rows.append(QJsonObject{{QStringLiteral("addr"), i}, {QStringLiteral("format"), QStringLiteral("text")}, {QStringLiteral("length"), 20}});
    const QByteArray map = QJsonDocument(QJsonObject{{QStringLiteral("orvoRegisterMap"), 2}, {QStringLiteral("rows"), rows}}).toJson();
    // For which 2 the free-space minimum becomes 1e18 bytes, which the message words as 1e+12 MB.
    auto logger = makeLogger([&](LoggerSettings &s) {
        if (which == 0)
            s.store.maxSessionBytes = bytes;
        else if (which == 1)
            s.store.maxDatabaseBytes = bytes;
        else
            s.store.minFreeBytes = qint64(1e18);
    });
    QSignalSpy running(logger.get(), &DataLogger::runningSessionChanged);
    const QJsonObject reply = parse(start(*logger, map));
    // A refused start has no session to watch, so the test ends here.
    if (refusedAtStart) {
        QCOMPARE(reply.value(QLatin1String("error")).toString(), reason);
        return;
    }
    const qint64 id = reply.value(QLatin1String("session")).toInteger();
    // Up to 20 s is allowed for the limit to be reached and the session to stop.
    QTRY_COMPARE_WITH_TIMEOUT(sessionInfo(*logger, id).value(QLatin1String("state")).toString(), QStringLiteral("stopped"), 20000);
    QVERIFY2(sessionInfo(*logger, id).value(QLatin1String("status")).toString().startsWith(reason),
             qPrintable(sessionInfo(*logger, id).value(QLatin1String("status")).toString()));
    // The tray hears that nothing runs any more, and the poller has stopped reading.
    QTRY_COMPARE(running.count(), 2);
    // The running-name spy must also see the stop, and a manual stop must then find nothing
    // running.
    QCOMPARE(parse(logger->stopLogging({})).value(QLatin1String("error")).toString(), QStringLiteral("No logging session is running."));
    device.takeRequests();
    QTest::qWait(300);
    QVERIFY(device.takeRequests().empty());
}

// A file that is not a database is moved aside whole, and a new database is made in its place.
void TestLogger::damagedFileIsMovedAside()
{
    const QString path = dir->filePath(QStringLiteral("log.sqlite"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 8192 bytes of 'x' have no SQLite header, so opening the file reports "file is not a
        // database".
        f.write(QByteArray(8192, 'x'));
    }
    auto logger = makeLogger();
    // The "database" object in the session list reply carries the message about the recovery.
    const QJsonObject database = parse(logger->getLogSessions({})).value(QLatin1String("database")).toObject();
    const QString message = database.value(QLatin1String("message")).toString();
    // The aside name starts with the original path followed by .damaged-; the rest of the name is
    // not checked.
    QVERIFY2(message.startsWith(QStringLiteral("The log database %1 was damaged (file is not a database); it was moved aside to %1.damaged-").arg(path)),
             qPrintable(message));
    QVERIFY(message.endsWith(QLatin1String(" and a new one was made.")));
    // Exactly one aside file matches the pattern.
    const QStringList aside = QDir(dir->path()).entryList({QStringLiteral("log.sqlite.damaged-*")});
    QCOMPARE(aside.size(), 1);
    QFile moved(dir->filePath(aside.first()));
    QVERIFY(moved.open(QIODevice::ReadOnly));
    // The aside file keeps the damaged bytes unchanged.
    QCOMPARE(moved.readAll(), QByteArray(8192, 'x'));
    // The new database accepts a session straight away.
    QVERIFY(parse(start(*logger)).contains(QLatin1String("ok")));
    logger->stopLogging({});
}

// A short lock from another process is waited out without losing samples; a lock that lasts is
// given up on, and the session fails.
void TestLogger::lockedDatabaseIsWaitedForThenGivenUp()
{
    auto logger = makeLogger();
    const qint64 id = parse(start(*logger, threeRows, 100)).value(QLatin1String("session")).toInteger();
    QTRY_VERIFY_WITH_TIMEOUT(sessionInfo(*logger, id).value(QLatin1String("samples")).toInteger() >= 6, 10000);
    // Another program takes the file for a while: nothing logged meanwhile is lost.
    const QString script = QStringLiteral(
        "import sqlite3, sys, time\n"
        "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "c.execute('BEGIN EXCLUSIVE')\n"
        "print('locked', flush=True)\n"
        "time.sleep(float(sys.argv[2]))\n");
    const auto lockFor = [&](QProcess &p, const QString &seconds) {
        // The Python script holds an exclusive SQLite transaction on the log file, prints
        // "locked", then sleeps for the given number of seconds.
        p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script, dir->filePath(QStringLiteral("log.sqlite")), seconds});
        // Waits up to 10 s for the script's output and checks that it holds "locked", so the lock
        // is known to be held before the test goes on.
        return p.waitForReadyRead(10000) && p.readAll().contains("locked");
    };
    // This lock ends after 3 s.
    QProcess brief;
    QVERIFY(lockFor(brief, QStringLiteral("3")));
    QVERIFY(brief.waitForFinished(10000));
    // Logging must carry on past the lock, and the session must still be running.
    QTRY_VERIFY_WITH_TIMEOUT(sessionInfo(*logger, id).value(QLatin1String("samples")).toInteger() >= 90, 20000);
    QCOMPARE(sessionInfo(*logger, id).value(QLatin1String("state")).toString(), QStringLiteral("running"));
    // A batch lost to the lock would leave a hole as long as the lock (3 s); there is none.
    const QJsonObject series = parse(logger->getLogSamples({{"session", QByteArray::number(id)}, {"rows", "0"}, {"points", "10000"}}))
                                   .value(QLatin1String("rows")).toArray().at(0).toObject();
    const QJsonArray t = series.value(QLatin1String("t")).toArray();
    // With a 100 ms interval, a 3 s hole would exceed the 2500 ms allowed between neighbouring
    // timestamps; points 10000 asks for many more points than the row has logged.
    for (int i = 1; i < t.size(); ++i)
        QVERIFY2(t.at(i).toInteger() - t.at(i - 1).toInteger() < 2500, "a hole in the samples");

    // A lock that does not end: the session stops and says why.
    QProcess held;
    // This lock lasts 60 s, well beyond the 30 s the test waits for the session to fail.
    QVERIFY(lockFor(held, QStringLiteral("60")));
    // The failed state, and not stopped, is what a write failure leaves.
    QTRY_COMPARE_WITH_TIMEOUT(sessionInfo(*logger, id).value(QLatin1String("state")).toString(), QStringLiteral("failed"), 30000);
    QVERIFY2(sessionInfo(*logger, id).value(QLatin1String("status")).toString().startsWith(
                 QStringLiteral("Stopped: the log database could not be written (it is locked by another program: ")),
             qPrintable(sessionInfo(*logger, id).value(QLatin1String("status")).toString()));
    // Ends the lock process, so it does not outlive the test.
    held.kill();
    held.waitForFinished(5000);
}

// The same stored session is exported once in UTC and once in local time, and each export is
// compared with its own file.
void TestLogger::exportMatchesHandCheckedFiles_data()
{
    QTest::addColumn<QByteArray>("time");
    QTest::addColumn<QString>("file");
    QTest::newRow("utc") << QByteArray("utc") << QStringLiteral("logger-export-utc.csv");
    QTest::newRow("local time across the spring change") << QByteArray("local") << QStringLiteral("logger-export-local.csv");
}

void TestLogger::exportMatchesHandCheckedFiles()
{
    QFETCH(QByteArray, time);
    QFETCH(QString, file);
    // Set before any export, so that "local" means Warsaw time, whose clocks change between the
    // first and second batches below.
    qputenv("TZ", "Europe/Warsaw");
    // The name holds a comma, the rows come from three tables, and a text row is included, so the
    // CSV must quote and escape values.
    const QByteArray map = R"({"orvoRegisterMap":2,"notation":"table","rows":[
        {"name":"Voltage, L1","table":"input","addr":0,"format":"float32"},
        {"name":"Door","table":"discrete","addr":7,"unit":2},
        {"name":"Model","table":"holding","addr":100,"format":"text","length":4}]})";
    {
        LoggerSettings settings;
        settings.store.path = dir->filePath(QStringLiteral("log.sqlite"));
        // A LogStore is opened directly on the file, so the samples have fixed timestamps instead
        // of polled ones; it is closed at the end of the block, before the logger opens the same
        // file.
        LogStore store(settings.store);
        QString error, ignored;
        // The session's start time equals the first sample's timestamp.
        const std::optional<qint64> id = store.createSession(QStringLiteral("Spring"), registerMapJson(*parseRegisterMap(map, &ignored)),
                                                             1000, 1743296399000, &error);
        QVERIFY2(id, qPrintable(error));
        // Builds a good sample; every value carries the same raw bytes.
        const auto value = [](qint64 t, int row, const QByteArray &text, double v) {
            Sample s;
            s.t = t, s.row = row, s.text = text, s.value = v, s.raw = "\x01\x02";
            return s;
        };
        // Builds a failed sample, which has an error but no value.
        const auto failure = [](qint64 t, int row, const QByteArray &why) {
            Sample s;
            s.t = t, s.row = row, s.error = why;
            return s;
        };
        // 2025-03-30 00:59:59 UTC, one second before clocks in Warsaw go from 02:00 to 03:00.
        store.append(*id, {value(1743296399000, 0, "230.1", 230.1), value(1743296399020, 1, "1", 1),
                           value(1743296399040, 2, "AB,\"C\"", 0)});
        // 1743296400005 is 01:00:00.005 UTC, which in Warsaw is already 03:00:00.005, one second
        // of UTC after 01:59:59 local.
        store.append(*id, {failure(1743296400005, 0, "I/O error: did not receive any data from slave."),
                           value(1743296400010, 1, "0", 0), failure(1743296400050, 2, "Protocol error! Illegal data address")});
        // Stopped while the cycle was under way: the last row was not read.
        store.append(*id, {value(1743296401000, 0, "-0.5", -0.5), value(1743296401021, 1, "1", 1)});
        // The end time is 100 ms after the last batch began.
        store.endSession(*id, QStringLiteral("stopped"), QStringLiteral("Stopped by the user."), 1743296401100);
    }
    auto logger = makeLogger();
    HttpResponse response;
    // Session 1 is the only session in this fresh database.
    logger->exportLogCsv({{"session", "1"}, {"time", time}}, response);
    QCOMPARE(response.status(), 200);
    // Header names are compared without regard to case.
    const auto header = [&](const QByteArray &name) {
        for (const auto &[n, v] : response.headers())
            if (n.compare(name, Qt::CaseInsensitive) == 0)
                return v;
        return QByteArray();
    };
    QCOMPARE(header("Content-Type"), QByteArray("text/csv; charset=utf-8"));
    // The file name joins the session id and the session name.
    QCOMPARE(header("Content-Disposition"), QByteArray("attachment; filename=\"orvo-log-1-Spring.csv\""));
    QFile expected(QStringLiteral(ORVO_FIXTURES_DIR "/") + file);
    QVERIFY(expected.open(QIODevice::ReadOnly));
    // The whole body must match the hand-checked file byte for byte.
    QCOMPARE(readStream(response), expected.readAll());
    qunsetenv("TZ");
}

// A running session can be exported while it logs, and bad export requests get error statuses with
// a body.
void TestLogger::exportStreamsInPieces()
{
    auto logger = makeLogger();
    const qint64 id = parse(start(*logger, threeRows, 100)).value(QLatin1String("session")).toInteger();
    // At least 30 samples are awaited, enough for ten or more CSV lines.
    QTRY_VERIFY_WITH_TIMEOUT(sessionInfo(*logger, id).value(QLatin1String("samples")).toInteger() >= 30, 10000);
    // A running session exports what it logged until the request.
    HttpResponse response;
    logger->exportLogCsv({{"session", QByteArray::number(id)}, {"time", "utc"}}, response);
    const QList<QByteArray> lines = readStream(response).split('\n');
    QVERIFY(lines.size() >= 11);
    // In UTC, the first data line's time ends in Z.
    QVERIFY(lines.at(1).contains("Z,"));
    logger->stopLogging({});

    // 77 is an unknown session (404), "x" is not a number (400), and "cet" is a time value that is
    // refused (400) for an existing session.
    const QList<std::pair<ParameterMap, int>> refused{{{{"session", "77"}}, 404}, {{{"session", "x"}}, 400},
                                                       {{{"session", "1"}, {"time", "cet"}}, 400}};
    for (const auto &[params, status] : refused) {
        HttpResponse answer;
        logger->exportLogCsv(params, answer);
        QCOMPARE(answer.status(), status);
        // Each refusal explains itself in its body.
        QVERIFY(!answer.body().isEmpty());
    }
}

void TestLogger::thinningKeepsSpikesAndGaps()
{
    // An hour of one sample a second, with one spike up, one down and one error.
    const qint64 t0 = 1700000000000;
    // Covers exactly the hour of samples below; the test expects at most 60 points per series and
    // adds samples to series 0 and 1.
    Downsampler sampler(t0, t0 + 3599000, 60, 2);
    for (int i = 0; i < 3600; ++i) {
        const qint64 t = t0 + i * 1000LL;
        // Spike at sample 1234 and dip at sample 2345; every other value stays between 229 and
        // 231.
        const double v = i == 1234 ? 9999 : i == 2345 ? -50 : 230 + std::sin(i / 100.0);
        // Sample 3000 is an error, passed as a missing value.
        sampler.add(0, t, i == 3000 ? std::nullopt : std::optional<double>(v));
    }
    for (int i = 0; i < 5; ++i)
        sampler.add(1, t0 + i * 1000LL, i);
    const Downsampler::Series thin = sampler.series(0);
    QVERIFY(thin.downsampled);
    // 3600 samples are thinned to at most 60 points, yet the counts below still cover every
    // sample.
    QVERIFY(thin.t.size() <= 60);
    QCOMPARE(thin.samples, 3600);
    QCOMPARE(thin.errors, 1);
    QVERIFY(std::is_sorted(thin.t.begin(), thin.t.end()));
    // Returns no outer value when t was not kept; otherwise it returns the kept value, which is
    // itself empty for an error.
    const auto at = [&](qint64 t) {
        const auto it = std::find(thin.t.begin(), thin.t.end(), t);
        return it == thin.t.end() ? std::optional<std::optional<double>>() : thin.v[static_cast<size_t>(it - thin.t.begin())];
    };
    // The spike and the dip survive thinning at their own timestamps, with their exact values.
    QCOMPARE(at(t0 + 1234000), std::optional<std::optional<double>>(9999.0));
    QCOMPARE(at(t0 + 2345000), std::optional<std::optional<double>>(-50.0));
    // The error is kept as a point that holds no value, so the chart shows a gap there.
    QCOMPARE(at(t0 + 3000000), std::optional<std::optional<double>>(std::in_place, std::nullopt));
    // A row with few samples keeps them all, exactly.
    const Downsampler::Series few = sampler.series(1);
    // Five samples are far below the point budget, so this series is not thinned.
    QVERIFY(!few.downsampled);
    QCOMPARE(few.t.size(), size_t(5));
    QCOMPARE(few.v.back(), std::optional<double>(4));
}

// Runs the tests without a GUI application; the moc include supplies the code for the Q_OBJECT
// class defined in this file.
QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
