// Faults of the world around the program (slaves that misbehave or vanish,
// update servers and mail servers that break off, a full disk, clients that
// never finish their requests) against the real binary. After each fault the
// program must still serve pages and Modbus reads, and nothing may be lost or
// half-installed.

#include "fixtures/modbus_slave.h"
#include "smtpsserver.h"
#include "testhelpers.h"
#include "support/orvoinstance.h"

#include <modbus.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Replies are compared byte for byte with these texts, so each must match what the program writes
// exactly, spacing and punctuation included.
const QByteArray noReply = R"({"error":"I/O error: did not receive any data from slave."})";
const QByteArray noSocket = R"({"error":"Unable to connect with TCP socket."})";
const QByteArray replyError = R"({"error":"Reply error!"})";
const QByteArray diskError = R"({"error":"Unable to write to disk!"})";
const QByteArray completed = R"({"ok":"Completed correctly."})";
const QByteArray inProgress = R"({"ok":"In progress"})";
const QByteArray testPage = "<!doctype html><title>Orvo</title><p>Orvo test page</p>\n";

// Builds the reply for a libmodbus error code by appending modbus_strerror's text. For example,
// protocolError(ECONNRESET) ends with the system's wording for a connection reset, so these
// expectations follow the library's wording on the machine that runs them.
QByteArray protocolError(int errnum)
{
    return QByteArray(R"({"error":"Protocol error! )") + modbus_strerror(errnum) + R"("})";
}

// Every reply a register read may give: an array of `count` numbers, or one
// of the error texts the engine writes.
bool isWrittenReadReply(const QByteArray &reply, int count)
{
    // An array counts only if it parses as JSON, has exactly count elements and every element is a
    // number. With count 2, "[5,6]" passes while "[5]" fails.
    if (reply.startsWith('[')) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(reply, &error);
        if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != count)
            return false;
        for (const QJsonValue &v : doc.array())
            if (!v.isDouble())
                return false;
        return true;
    }
    // Built once, on the first call, as a static local. It covers errno values 1 to 199 and the
    // first 20 codes from MODBUS_ENOBASE up, so a protocol error of any of those kinds is accepted
    // while any other text is not.
    static const QSet<QByteArray> known = [] {
        QSet<QByteArray> texts{noReply, noSocket, R"({"error":"Not connected"})",
                               R"({"error":"Number of registers returned does not match!"})"};
        for (int e = 1; e < 200; ++e)
            texts.insert(protocolError(e));
        for (int e = MODBUS_ENOBASE; e < MODBUS_ENOBASE + 20; ++e)
            texts.insert(protocolError(e));
        return texts;
    }();
    return known.contains(reply);
}


// Gives an empty array when the file cannot be opened, so a missing file compares equal to an
// empty one.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates the parent folders first, so a path deep inside a fresh document root can be written. A
// failed open writes nothing and reports nothing.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(content);
}

// What the update server's generated files hold: byte i is i % 251.
QByteArray pattern(int length)
{
    // The loop sets every byte, so the uninitialized allocation is fully overwritten. For example,
    // byte 250 is 250, byte 251 is 0 and byte 252 is 1.
    QByteArray bytes(length, Qt::Uninitialized);
    for (int i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// A self-signed certificate for a TLS fixture on 127.0.0.1.
bool makeCertificate(const QString &cert, const QString &key)
{
    // True only when openssl exits with 0. QProcess::execute gives a negative value when the
    // program cannot be started or crashes, which also yields false. The key is written
    // unencrypted (-nodes) and the certificate is valid for two days.
    return QProcess::execute(QStringLiteral("openssl"),
                             {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                              QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                              QStringLiteral("-nodes"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert,
                              QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                              QStringLiteral("/CN=127.0.0.1")})
           == 0;
}

// A small tmpfs mounted on a temporary folder for as long as the object lives.
class SmallDisk
{
public:
    // Refuses without trying when not running as root or when the temporary folder could not be
    // made, and stagingDiskFull skips itself on false. The size is in kilobytes, so mount(1024)
    // asks for size=1024k.
    bool mount(int kilobytes)
    {
        if (::geteuid() != 0 || !dir.isValid())
            return false;
        mounted = QProcess::execute(QStringLiteral("mount"),
                                    {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                     QStringLiteral("size=%1k").arg(kilobytes), QStringLiteral("tmpfs"), dir.path()})
                  == 0;
        return mounted;
    }
    // The destructor body runs before the QTemporaryDir member is destroyed, so the tmpfs is
    // unmounted before the folder under it is removed.
    ~SmallDisk()
    {
        if (mounted)
            QProcess::execute(QStringLiteral("umount"), {dir.path()});
    }
    QString path() const { return dir.path(); }

private:
    QTemporaryDir dir;
    // Set only by a successful mount, so the destructor never unmounts a folder this object did
    // not mount.
    bool mounted = false;
};

// Connections that send the start of a request line and then nothing more.
class StalledClients
{
public:
    // Opens connections one by one and stops at the first socket, connect or send failure,
    // returning how many are held open. Each sends the first 18 bytes of a request line, since
    // sizeof minus one leaves out the terminating NUL. MSG_NOSIGNAL turns a peer that has closed
    // into an error return instead of SIGPIPE.
    int open(int port, int count)
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0)
                break;
            if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
                ::close(fd);
                break;
            }
            static const char partial[] = "GET /index.html HT";
            if (::send(fd, partial, sizeof partial - 1, MSG_NOSIGNAL) < 0) {
                ::close(fd);
                break;
            }
            fds.push_back(fd);
        }
        return static_cast<int>(fds.size());
    }
    // The connections stay open, and stalled, until the object is destroyed.
    ~StalledClients()
    {
        for (int fd : fds)
            ::close(fd);
    }

private:
    std::vector<int> fds;
};

} // namespace

// The slave and orvo members are started once in initTestCase and shared by the tests that use
// them. Tests that need their own settings start a separate OrvoInstance.
class TestFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void tcpSlaveFaults_data();
    void tcpSlaveFaults();
    void pollingWhileSlaveRestarts();
    void serialLineGoneAndBack();
    void updateServerDropsMidFile();
    void stagingDiskFull();
    void smtpServerVanishesMidSend();
    void stalledClientsDoNotStarveOthers();

private:
    QByteArray connectTcp(OrvoInstance &instance);
    void verifyServing(OrvoInstance &instance, bool reconnect);
    bool startSlave();
    bool startUpdateServer();
    void configureUpdates(const QByteArray &json);

    ModbusSlave slave;
    // Zero until the first slave is up. Afterwards it is the port every restart must bind again,
    // since the connection settings stored in the program name it.
    int slavePort = 0;
    OrvoInstance orvo;
    FixtureProcess updateServer;
    // Zero means the update server is not running yet. Once set, startUpdateServer reuses that
    // server for the rest of the run.
    int updatePort = 0;
};

// Slave id 1 with registers 300 and 301 holding 5 and 6. The first call passes port 0 and
// initTestCase reads the bound port back afterwards; later calls pass that recorded port.
bool TestFaults::startSlave()
{
    // The same registers after every restart.
    return slave.startTcp({QStringLiteral("--tcp"), QString::number(slavePort), QStringLiteral("--slave"),
                           QStringLiteral("1"), QStringLiteral("--reg"), QStringLiteral("300=5,6")});
}

// The slave must start first, because its port is recorded here and connectTcp reads it.
void TestFaults::initTestCase()
{
    QVERIFY(startSlave());
    slavePort = slave.tcpPort();
    QVERIFY(orvo.start({QStringLiteral("-r")}));
}

// Runs before each test function and each data row. It removes any fault left set and empties the
// request log, so the log counts in tcpSlaveFaults cover one row only.
void TestFaults::init()
{
    QCOMPARE(slave.command("clear"), QByteArray("OK"));
    QCOMPARE(slave.command("clearlog"), QByteArray("OK"));
}

// The 2000 ms timeout sent here is the stored time-out the late-reply rows depend on: a delay of
// 2400 ms must exceed it and 250 ms must not.
QByteArray TestFaults::connectTcp(OrvoInstance &instance)
{
    return instance.ajax("func=connect&connType=tcp&ipAddres_tcp=127.0.0.1&slaveID=1&timeout=2000&port_tcp="
                         + QByteArray::number(slavePort));
}

// A static page and a register read answer correctly.
void TestFaults::verifyServing(OrvoInstance &instance, bool reconnect)
{
    auto client = instance.client(20);
    const auto page = client->Get("/index.html");
    QVERIFY2(page, "no answer for a static page");
    QCOMPARE(page->status, 200);
    QCOMPARE(QByteArray::fromStdString(page->body), testPage);
    if (reconnect)
        QCOMPARE(connectTcp(instance), QByteArray(R"({"ok":"Connected with Modbus TCP."})"));
    QCOMPARE(instance.ajax("func=readRegisters&regAddr=300&valuesCnt=2"), QByteArray("[5,6]"));
}

// Each row gives a fault command for the slave, the query, the exact reply, and how many requests
// the slave must have logged for that one query. Counts above 1 show repeated attempts: with
// "badtid" every reply is broken and 4 requests are logged, while "badtid 1" breaks one reply and
// the second of 2 requests succeeds. The late rows log 1, so a timed-out request is not sent
// again.
void TestFaults::tcpSlaveFaults_data()
{
    QTest::addColumn<QByteArray>("fault");
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("requests");

    const QByteArray read = "func=readRegisters&regAddr=300&valuesCnt=2";
    const QByteArray write = "func=writeRegisters&regAddr=300&valuesCnt=2&regVals=[5,6]";
    const QByteArray sent = R"({"ok":"Values successfully sent."})";
    // The stored time-out (2 s) bounds TCP replies too: a reply after it is no
    // reply, and must not be taken for the answer to a later request.
    QTest::newRow("late reply") << QByteArray("delay 2400") << read << noReply << 1;
    QTest::newRow("late write echo") << QByteArray("delay 2400") << write << noReply << 1;
    QTest::newRow("slow but in time") << QByteArray("delay 250") << read << QByteArray("[5,6]") << 1;
    QTest::newRow("wrong transaction id") << QByteArray("badtid") << read << protocolError(EMBBADDATA) << 4;
    QTest::newRow("wrong transaction id once") << QByteArray("badtid 1") << read << QByteArray("[5,6]") << 2;
    QTest::newRow("wrong function") << QByteArray("badfunc") << read << protocolError(EMBBADDATA) << 4;
    QTest::newRow("write, wrong function") << QByteArray("badfunc") << write << protocolError(EMBBADDATA) << 4;
    QTest::newRow("reset mid-frame") << QByteArray("halfdrop") << read << protocolError(ECONNRESET) << 4;
    QTest::newRow("reset mid-frame once") << QByteArray("halfdrop 1") << read << QByteArray("[5,6]") << 2;
    QTest::newRow("write, reset mid-frame once") << QByteArray("halfdrop 1") << write << sent << 2;
}

// Values are set back to 5 and 6 before the fault, so a write row cannot change what later rows
// read.
void TestFaults::tcpSlaveFaults()
{
    QFETCH(QByteArray, fault);
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, reply);
    QFETCH(int, requests);

    QCOMPARE(connectTcp(orvo), QByteArray(R"({"ok":"Connected with Modbus TCP."})"));
    QCOMPARE(slave.command("set 300 5 6"), QByteArray("OK"));
    QCOMPARE(slave.command(fault), QByteArray("OK"));
    QCOMPARE(orvo.ajax(query), reply);
    // The fault is cleared before verifyServing, so only the query under test meets it.
    QCOMPARE(slave.command("clear"), QByteArray("OK"));

    // The log reply is "OK " followed by a JSON array of the logged requests; mid(3) drops the
    // prefix.
    const QByteArray log = slave.command("log");
    QVERIFY(log.startsWith("OK "));
    QCOMPARE(QJsonDocument::fromJson(log.mid(3)).array().size(), requests);
    // The slave's registers hold what they held (or what was written).
    QCOMPARE(slave.command("get 300 2"), QByteArray("OK 5 6"));
    verifyServing(orvo, false);
}

// A second thread reads about every 100 ms while the main thread stops the slave for one second
// and restarts it, twice. The replies list is shared between the threads and guarded by the mutex.
void TestFaults::pollingWhileSlaveRestarts()
{
    QCOMPARE(connectTcp(orvo), QByteArray(R"({"ok":"Connected with Modbus TCP."})"));

    std::atomic<bool> stop{false};
    std::mutex repliesMutex;
    QList<QByteArray> replies;
    std::thread poller([&] {
        while (!stop) {
            const QByteArray reply = orvo.ajax("func=readRegisters&regAddr=300&valuesCnt=2");
            {
                const std::lock_guard<std::mutex> lock(repliesMutex);
                replies.append(reply);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // Each restart must get the same port back, or the program's stored address would point at
    // nothing and later reads could not succeed.
    for (int round = 0; round < 2; ++round) {
        QTest::qWait(700);
        slave.stop();
        QTest::qWait(1000);
        QVERIFY(startSlave());
        QCOMPARE(slave.tcpPort(), slavePort);
    }
    // A final 700 ms with the slave up gives the program time to read it again before polling
    // ends.
    QTest::qWait(700);
    stop = true;
    poller.join();

    // After join the poller has finished, so replies is read without the lock. Any reply outside
    // the set isWrittenReadReply accepts fails the test.
    int values = 0;
    int errors = 0;
    for (const QByteArray &reply : replies) {
        QVERIFY2(isWrittenReadReply(reply, 2), reply.constData());
        reply.startsWith('[') ? ++values : ++errors;
    }
    // Both states were seen: the slave was read, and its absence reported.
    QVERIFY2(values > 0 && errors > 0, qPrintable(QStringLiteral("%1 values, %2 errors").arg(values).arg(errors)));
    // The last read, taken with the slave back, must hold the values, so the program recovered
    // without a new connect call.
    QCOMPARE(replies.last(), QByteArray("[5,6]"));
    verifyServing(orvo, false);
}

// The slave speaks RTU on one end of a pseudo-terminal pair and the program opens the other end,
// made known to it through serial/extraPorts before start. The 300 ms time-out keeps each expected
// noReply short.
void TestFaults::serialLineGoneAndBack()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    PtyPair pty;
    QVERIFY(pty.start(dir.path()));
    ModbusSlave rtu;
    const QStringList options{QStringLiteral("--slave"), QStringLiteral("3"), QStringLiteral("--reg"),
                              QStringLiteral("40=7,8")};
    QVERIFY(rtu.startRtu(pty.endB(), 19200, options));

    OrvoInstance instance;
    instance.setConfig(QStringLiteral("serial/extraPorts"), pty.endA());
    QVERIFY(instance.start({QStringLiteral("-r")}));
    // Baud index 4 is 19200, mode 3 is 8N1.
    QCOMPARE(instance.ajax("func=connect&connType=serial&slaveID=3&baudRate=4&mode=3&timeout=300&portSelect="
                           + QUrl::toPercentEncoding(pty.endA())),
             QByteArray(R"({"ok":"Connected with serial port."})"));
    const QByteArray read = "func=readRegisters&regAddr=40&valuesCnt=2";
    QCOMPARE(instance.ajax(read), QByteArray("[7,8]"));

    // The slave falls silent, then answers again.
    QCOMPARE(rtu.command("silence"), QByteArray("OK"));
    QCOMPARE(instance.ajax(read), noReply);
    QCOMPARE(rtu.command("clear"), QByteArray("OK"));
    QCOMPARE(instance.ajax(read), QByteArray("[7,8]"));

    // A reply cut off after half a frame is no reply; the next one is read whole.
    QCOMPARE(rtu.command("halfdrop 1"), QByteArray("OK"));
    QCOMPARE(instance.ajax(read), noReply);
    QCOMPARE(instance.ajax(read), QByteArray("[7,8]"));

    // The line itself goes away (an adapter unplugged) and comes back under
    // the same name: the device is opened again from the stored settings.
    rtu.stop();
    pty.stop();
    // The first request finds the line failing, the next cannot open it.
    QCOMPARE(instance.ajax(read), noReply);
    QCOMPARE(instance.ajax(read), noReply);
    // Both are started again in the same folder. No connect call follows, so the read that
    // succeeds relies on the settings stored by the first connect.
    QVERIFY(pty.start(dir.path()));
    QVERIFY(rtu.startRtu(pty.endB(), 19200, options));
    QCOMPARE(instance.ajax(read), QByteArray("[7,8]"));

    auto client = instance.client(20);
    const auto page = client->Get("/index.html");
    QVERIFY(page);
    QCOMPARE(page->status, 200);
}

// Started once and shared by both update tests. The port is whatever follows the last '=' of the
// ready line, so a line ending "port=41234" gives 41234. A line without a number gives 0, which
// leaves updatePort at zero and returns false, so a later call tries again.
bool TestFaults::startUpdateServer()
{
    if (updatePort)
        return true;
    const QString ready = updateServer.startPython(QStringLiteral("update_server.py"), {}, QStringLiteral("ready port="));
    updatePort = ready.section(QLatin1Char('='), -1).toInt();
    return updatePort > 0;
}

// A failing QVERIFY returns from this helper only; the calling test carries on but is already
// marked failed.
void TestFaults::configureUpdates(const QByteArray &json)
{
    QVERIFY(UpdateServerClient(updatePort).configure(json, false));
}

// In the file lists, a /gen/N path yields N bytes of pattern(), a /files/ path yields the text
// given under files, and the /drop/ path breaks off part way through.
void TestFaults::updateServerDropsMidFile()
{
    QVERIFY(startUpdateServer());
    OrvoInstance instance;
    instance.setConfig(QStringLiteral("updates/updateServer"), QStringLiteral("http://127.0.0.1:%1/").arg(updatePort));
    instance.writeDocFile(QStringLiteral("modules/alpha/index.html"), "<p>alpha 1</p>");
    instance.writeDocFile(QStringLiteral("modules/alpha/alpha.js"), "var alpha = 1;");
    instance.writeDocFile(QStringLiteral("modules/gamma/gamma.js"), "var gamma = 1;");
    QVERIFY(instance.start({QStringLiteral("-r")}));
    // The snapshot is taken after start, so anything the program creates at start-up is part of
    // the state that must survive the failed run.
    const QMap<QString, QByteArray> before = snapshot(instance.docroot());

    // alpha arrives whole; beta's second file breaks off half-way.
    configureUpdates(R"({"fileLists":{
        "alpha":["{base}/gen/3000/modules/alpha/index.html","{base}/files/modules/alpha/alpha.js"],
        "beta":["{base}/files/modules/beta/beta.js","{base}/drop/60000/modules/beta/data.bin"]},
        "files":{"/files/modules/alpha/alpha.js":"var alpha = 2;","/files/modules/beta/beta.js":"var beta = 2;"}})");
    const QByteArray modules = encodedTwice(R"(["alpha","beta"])");
    QCOMPARE(instance.ajax("func=startUpdating&modulesList=" + modules), QByteArray(R"({"ok":"Update started"})"));
    // A transfer that breaks off ends as replyError, not as the disk error of stagingDiskFull.
    QCOMPARE(instance.waitForUpdateEnd(), replyError);
    // The earlier files had been staged, and none of it reached the document root.
    QCOMPARE(readFile(instance.folder() + QStringLiteral("/tmp/modules/alpha/alpha.js")), QByteArray("var alpha = 2;"));
    QCOMPARE(snapshot(instance.docroot()), before);
    // This instance has not connected yet, so verifyServing connects first.
    verifyServing(instance, true);

    // The server is mended: the next run installs everything.
    configureUpdates(R"({"fileLists":{
        "alpha":["{base}/gen/3000/modules/alpha/index.html","{base}/files/modules/alpha/alpha.js"],
        "beta":["{base}/files/modules/beta/beta.js","{base}/gen/60000/modules/beta/data.bin"]},
        "files":{"/files/modules/alpha/alpha.js":"var alpha = 2;","/files/modules/beta/beta.js":"var beta = 2;"}})");
    QCOMPARE(instance.ajax("func=startUpdating&modulesList=" + modules), QByteArray(R"({"ok":"Update started"})"));
    // The same module list now succeeds, because beta's second file comes whole from a /gen path.
    QCOMPARE(instance.waitForUpdateEnd(), completed);

    // Starts from the old tree: gamma stays as it was, alpha's two files are replaced, and beta is
    // new, its folder appearing as "modules/beta/" with empty content.
    QMap<QString, QByteArray> expected = before;
    expected.insert(QStringLiteral("modules/alpha/index.html"), pattern(3000));
    expected.insert(QStringLiteral("modules/alpha/alpha.js"), "var alpha = 2;");
    expected.insert(QStringLiteral("modules/beta/"), QByteArray());
    expected.insert(QStringLiteral("modules/beta/beta.js"), "var beta = 2;");
    expected.insert(QStringLiteral("modules/beta/data.bin"), pattern(60000));
    QCOMPARE(snapshot(instance.docroot()), expected);
    // After a successful run the staging folder is removed.
    QVERIFY(!QFileInfo::exists(instance.folder() + QStringLiteral("/tmp")));
    verifyServing(instance, false);
}

void TestFaults::stagingDiskFull()
{
    // A 1024 KB tmpfs cannot hold the 4MB table.bin, so the first run must fail for lack of space.
    SmallDisk disk;
    if (!disk.mount(1024))
        QSKIP("needs root and a tmpfs mount for a small disk");
    QVERIFY(startUpdateServer());

    // The document root and its staging folder beside it both on the small disk.
    const QString docroot = disk.path() + QStringLiteral("/www");
    writeFile(docroot + QStringLiteral("/index.html"), testPage);
    writeFile(docroot + QStringLiteral("/modules/meter/meter.js"), "var meter = 1;");
    OrvoInstance instance;
    instance.setConfig(QStringLiteral("docroot/path"), docroot);
    instance.setConfig(QStringLiteral("updates/updateServer"), QStringLiteral("http://127.0.0.1:%1/").arg(updatePort));
    QVERIFY(instance.start({QStringLiteral("-r")}));
    const QMap<QString, QByteArray> before = snapshot(docroot);

    configureUpdates(R"({"fileLists":{
        "meter":["{base}/files/modules/meter/meter.js","{base}/big/4MB/modules/meter/table.bin"],
        "small":["{base}/files/modules/small/small.js"]},
        "files":{"/files/modules/meter/meter.js":"var meter = 2;","/files/modules/small/small.js":"var small = 1;"}})");
    // Only meter is requested in the first run; small joins the list in the second run.
    QCOMPARE(instance.ajax("func=startUpdating&modulesList=" + encodedTwice(R"(["meter"])")),
             QByteArray(R"({"ok":"Update started"})"));
    // The failure is reported as diskError, not replyError, since the write failed rather than the
    // transfer.
    QCOMPARE(instance.waitForUpdateEnd(), diskError);
    QCOMPARE(snapshot(docroot), before);
    verifyServing(instance, true);

    // The next run starts from an empty staging folder and fits.
    configureUpdates(R"({"fileLists":{"meter":["{base}/files/modules/meter/meter.js"],
        "small":["{base}/files/modules/small/small.js"]},
        "files":{"/files/modules/meter/meter.js":"var meter = 2;","/files/modules/small/small.js":"var small = 1;"}})");
    QCOMPARE(instance.ajax("func=startUpdating&modulesList=" + encodedTwice(R"(["meter","small"])")),
             QByteArray(R"({"ok":"Update started"})"));
    QCOMPARE(instance.waitForUpdateEnd(), completed);
    QCOMPARE(readFile(docroot + QStringLiteral("/modules/meter/meter.js")), QByteArray("var meter = 2;"));
    QCOMPARE(readFile(docroot + QStringLiteral("/modules/small/small.js")), QByteArray("var small = 1;"));
    // The staging folder sits beside the document root on the same small disk and is gone after
    // the successful run.
    QVERIFY(!QFileInfo::exists(disk.path() + QStringLiteral("/tmp")));
    verifyServing(instance, false);
    // Stopping here checks for a zero exit code before the tmpfs is unmounted at scope end.
    QCOMPARE(instance.stop(), 0);
}

// The fixture listens with TLS under a fresh self-signed certificate and breaks off during the
// send. Because --port 0 is passed, its ready line ends with the port it bound.
void TestFaults::smtpServerVanishesMidSend()
{
    QTemporaryDir certDir;
    const QString cert = certDir.filePath(QStringLiteral("cert.pem"));
    const QString key = certDir.filePath(QStringLiteral("key.pem"));
    QVERIFY(makeCertificate(cert, key));
    FixtureProcess vanishing;
    const QString ready = vanishing.startPython(QStringLiteral("smtps_vanishing.py"),
                                                {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--cert"),
                                                 cert, QStringLiteral("--key"), key},
                                                QStringLiteral("READY"));
    const int vanishingPort = ready.section(QLatin1Char(' '), -1).trimmed().toInt();
    QVERIFY2(vanishingPort > 0, qPrintable(ready));

    OrvoInstance mailer;
    mailer.setConfig(QStringLiteral("email/smtpHost"), QStringLiteral("127.0.0.1"));
    mailer.setConfig(QStringLiteral("email/smtpPort"), QString::number(vanishingPort));
    mailer.setConfig(QStringLiteral("email/user"), QStringLiteral("orvo@mail.test"));
    mailer.setConfig(QStringLiteral("email/password"), QStringLiteral("secret"));
    mailer.setConfig(QStringLiteral("email/recipient"), QStringLiteral("support@mail.test"));
    QVERIFY(mailer.start({QStringLiteral("-r")}));

    const QByteArray json = encodedTwice(R"({"name":"Jan","surname":"Nowak","email":"jan@example.com",)"
                                         R"("company":"ACME","phone":"600","module":"Meters","message":"Hello"})");
    // A failed send answers err! and leaves curl's message in emailError.txt in the instance
    // folder.
    QCOMPARE(mailer.ajax("func=sendEmail&json=" + json), QByteArray(R"({"status":"err!"})"));
    QVERIFY2(readFile(mailer.folder() + QStringLiteral("/emailError.txt")).contains("curl:"),
             readFile(mailer.folder() + QStringLiteral("/emailError.txt")).constData());
    const QString storePath = mailer.configHome() + QStringLiteral("/Brask/Orvo.conf");
    {
        // The send counters, time and how_many_email_send, live in this store, and a failed send
        // must not write them.
        QSettings store(storePath, QSettings::IniFormat);
        QVERIFY(!store.contains(QStringLiteral("time")));
        QVERIFY(!store.contains(QStringLiteral("how_many_email_send")));
    }
    verifyServing(mailer, true);

    // A working server: the failed send held nothing back.
    SmtpsServer server;
    QVERIFY(server.start(QStringLiteral("orvo@mail.test"), QStringLiteral("secret")));
    {
        // The config file is changed while the program runs. Ending the scope destroys the
        // QSettings object, which writes the change out before the next request, and the program
        // must use the new port without a restart.
        QSettings config(mailer.configPath(), QSettings::IniFormat);
        config.setValue(QStringLiteral("email/smtpPort"), server.port());
    }
    QCOMPARE(mailer.ajax("func=sendEmail&json=" + json), QByteArray(R"({"status":"ok!"})"));
    QCOMPARE(server.messageCount(), 1);
    QSettings store(storePath, QSettings::IniFormat);
    // After one successful send the counter is 1, so the failed attempt was not counted.
    QCOMPARE(store.value(QStringLiteral("how_many_email_send")).toInt(), 1);
}

// Two hundred connections each stall after part of a request line. While they stay open, the
// static page, an AJAX call and a register read must each be answered, three times over.
void TestFaults::stalledClientsDoNotStarveOthers()
{
    QCOMPARE(connectTcp(orvo), QByteArray(R"({"ok":"Connected with Modbus TCP."})"));
    StalledClients stalled;
    // Requires all 200 to be made, so the test runs with every stalled connection held open.
    QCOMPARE(stalled.open(orvo.port(), 200), 200);
    // Give the server time to take them all in.
    QTest::qWait(500);

    // Well within the time the stalled connections may hold a worker.
    auto client = orvo.client(20);
    for (int i = 0; i < 3; ++i) {
        const auto page = client->Get("/index.html");
        QVERIFY2(page, "a static page got no answer while slow clients were connected");
        QCOMPARE(page->status, 200);
        QCOMPARE(QByteArray::fromStdString(page->body), testPage);
        const auto status = client->Get("/ajax.html?func=getUpdateStatus");
        QVERIFY2(status, "an AJAX call got no answer while slow clients were connected");
        // No update has run on this shared instance, so the status is an empty object.
        QCOMPARE(QByteArray::fromStdString(status->body), QByteArray("{}"));
        const auto read = client->Get("/ajax.html?func=readRegisters&regAddr=300&valuesCnt=2");
        QVERIFY2(read, "a register read got no answer while slow clients were connected");
        QCOMPARE(QByteArray::fromStdString(read->body), QByteArray("[5,6]"));
    }
}

// QTEST_GUILESS_MAIN builds a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
