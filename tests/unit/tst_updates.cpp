/*
 * Tests the Updates module against a Python fixture HTTP server: how download URLs map to
 * document-root paths, how target addresses are classified and allowed, and how a whole update run
 * behaves. A run fetches each module's file list, downloads every listed file into a staging
 * folder beside the document root, and then installs the files. initTestCase starts the shared
 * fixture once and reads its port. init resets the fixture's configuration before every test
 * function and data row. Each test posts its own file lists and canned bodies, builds a Site on a
 * fresh temporary folder, calls startUpdating and polls getUpdateStatus through finish. Results
 * are judged from the status JSON, from snapshots of the document root and staging folder, and
 * from the request log the fixture keeps.
 */
#include "testhelpers.h"
#include "modules/downloadtargets.h"
#include "modules/updates.h"

#include "support/fixtureprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sys/resource.h>

namespace {

// Status replies of the module. They are compared byte for byte, so key order, spacing and wording
// must match exactly what Updates produces.
const QByteArray inProgress("{\"ok\":\"In progress\"}");
const QByteArray completed("{\"ok\":\"Completed correctly.\"}");
const QByteArray replyError("{\"error\":\"Reply error!\"}");
const QByteArray diskError("{\"error\":\"Unable to write to disk!\"}");
const QByteArray parameterError("{\"error\":\"Parameter error!\"}");
// Error text of a start or run refused because the staging place is not the module's own. The same
// reply also carries a "path" key, as the test of foreign staging folders checks.
const QString foreignStaging = QStringLiteral("Staging folder tmp is not Orvo's: move it away.");

// The fixture server's generated content: byte i is i % 251.
QByteArray pattern(qsizetype size)
{
    // Uninitialized is enough because the loop writes every byte. Example: pattern(253) ends with
    // the bytes 0 and 1, because 251 % 251 is 0 and 252 % 251 is 1.
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char(i % 251);
    return out;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // A missing file reads as "<missing>", not as empty content, so a file that should exist with
    // empty content still fails the comparison when it is absent.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeFile(const QString &path, const QByteArray &content)
{
    // Creates parent folders first, so tests can plant files deep inside the document root or
    // staging folder, such as a file inside a folder named like a module file.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // QVERIFY returns only from this helper. The failure is still recorded, but the caller goes on
    // running.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}


// After a stopped run the staging folder is gone, or Orvo's own (its marker in
// it) holding nothing but the files in `whole`, each with that content: no
// error page, no file cut short.
void verifyStagingHoldsOnly(const QString &staging, const QMap<QString, QByteArray> &whole)
{
    // QFileInfo::exists follows links, so a dangling link reports false. The isSymLink check keeps
    // such a link from being taken as a staging folder that has gone.
    if (!QFileInfo::exists(staging) && !QFileInfo(staging).isSymLink())
        return;
    const QString marker = QLatin1String(Updates::stagingMarkerName);
    // A link standing in the staging place fails here, even when it points at a real folder.
    QVERIFY(QFileInfo(staging).isDir() && !QFileInfo(staging).isSymLink());
    QVERIFY(QFileInfo::exists(staging + QLatin1Char('/') + marker));
    // Hidden and System make the walk also return dotfiles and special files. Subdirectories makes
    // it descend, and only files are listed, so empty leftover folders are not judged.
    QDirIterator it(staging, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = QDir(staging).relativeFilePath(it.next());
        // The marker is the one file allowed beyond `whole`.
        if (rel == marker)
            continue;
        QVERIFY2(whole.contains(rel), qPrintable(QStringLiteral("left in the staging folder: ") + rel));
        // Content is compared in full, so a truncated download or a saved error page under a
        // module file's name fails here.
        QVERIFY2(readFile(it.filePath()) == whole.value(rel), qPrintable(QStringLiteral("not whole: ") + rel));
    }
}

// Example: the list ["m"] goes into the map as %5B%22m%22%5D, still percent-encoded once.
ParameterMap modulesParam(const QByteArray &jsonList)
{
    // The handler's map holds the value decoded once; pages encode it twice.
    return ParameterMap{{"modulesList", QUrl::toPercentEncoding(QString::fromUtf8(jsonList))}};
}

// A document root, the staging folder beside it and an Updates object on them.
struct Site
{
    // An empty template falls back to a pattern under the system temp folder. QTemporaryDir
    // replaces the XXXXXX with random characters and removes the whole tree on destruction.
    explicit Site(const QString &server, const QString &baseTemplate = QString())
        : base(baseTemplate.isEmpty() ? QDir::tempPath() + QStringLiteral("/tst_updates-XXXXXX") : baseTemplate)
    {
        // The server address and document root are written and synced through one QSettings object
        // before a second one opens the same file, so the second one reads the values just
        // written.
        QSettings ini(base.path() + QStringLiteral("/config.ini"), QSettings::IniFormat);
        ini.setValue(QStringLiteral("docroot/path"), docroot());
        ini.setValue(QStringLiteral("updates/updateServer"), server);
        ini.sync();
        // Only the document root is created. The staging folder is left for Updates to make, so
        // tests can check whether it exists.
        QDir().mkpath(docroot());
        settings = std::make_unique<QSettings>(base.path() + QStringLiteral("/config.ini"), QSettings::IniFormat);
        // Updates is handed a settings object already positioned in the "docroot" group.
        settings->beginGroup(QStringLiteral("docroot"));
        updates = std::make_unique<Updates>(settings.get());
    }
    QString docroot() const { return base.path() + QStringLiteral("/www"); }
    // The staging folder is a sibling of the document root under the same temporary base, so
    // everything a run leaves behind lies inside the base folder.
    QString staging() const { return base.path() + QStringLiteral("/tmp"); }

    // The declaration order matters. Members are destroyed in reverse, so updates goes first, then
    // the settings it points to, and the temporary folder last.
    QTemporaryDir base;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<Updates> updates;
};

// Stands in for Orvo's own listener: one port on 127.0.0.1 and ::1 that
// answers every request with a page, as Orvo would, and counts connections.
class OwnListener : public QObject
{
public:
    // Port 0 takes any free port for IPv4, and IPv6 then tries that same number. If IPv4 fails,
    // nothing is connected and port() returns 0, which the test's QVERIFY catches. An IPv6 failure
    // is ignored.
    OwnListener()
    {
        if (!v4.listen(QHostAddress::LocalHost, 0))
            return;
        v6.listen(QHostAddress::LocalHostIPv6, v4.serverPort()); // where IPv6 is available
        for (QTcpServer *server : {&v4, &v6})
            connect(server, &QTcpServer::newConnection, this, [this, server] { accept(server); });
    }
    int port() const { return v4.serverPort(); }
    // Counted per accepted connection. The own-port test expects it to stay at 0.
    int connections = 0;

private:
    void accept(QTcpServer *server)
    {
        // Drains every pending connection, since one newConnection signal can stand for several.
        while (QTcpSocket *socket = server->nextPendingConnection()) {
            ++connections;
            // Ignores the request and answers with a fixed 200 whose body is a two-space-padded
            // JSON array, exactly 10 bytes as Content-Length says. Any request that got through
            // would therefore look like a successful reply.
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                socket->readAll();
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n[\"orvo\"]  ");
                socket->disconnectFromHost();
            });
            // A socket is deleted only after its peer or the reply closes it. The server still
            // owns it until then.
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }
    QTcpServer v4;
    QTcpServer v6;
};

} // namespace

// Test class driven by Qt Test. Slots are run in declaration order, with init before each one and
// before each data row.
class TestUpdates : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void relativePathFromUrl_data();
    void relativePathFromUrl();
    void addressClass_data();
    void addressClass();
    void targetRules_data();
    void targetRules();

    void refusedStarts_data();
    void refusedStarts();
    void installsEveryModuleInOrder();
    void stoppedRunLeavesDocrootAlone_data();
    void stoppedRunLeavesDocrootAlone();
    void listThatIsNoArrayLetsTheRunGoOn();
    void listIsReadUpToFirstZeroByte();
    void stalledTransferStopsTheRun();
    void failedCopyIsReported();
    void shortWriteIsReported();
    void largeFileIsStreamedWhole();
    void redirectedFileKeepsRequestedPath();
    void ownPortIsNeverAsked_data();
    void ownPortIsNeverAsked();
    void foreignStagingFolderIsLeftAlone_data();
    void foreignStagingFolderIsLeftAlone();
    void stagingFolderTakenDuringRun();
    void leftoversOfACrashAreCleared();
    void nextRunStartsClean();
    void newStartDiscardsEarlierRun();
    void parallelRunInstallsEveryFile();
    void failedFileStopsTransfersGoing_data();
    void failedFileStopsTransfersGoing();
    void serverGoneDuringParallelRun();
    void stagingFolderRemovedDuringRun();

private:
    // Posts a fixture configuration. Tests that later expect requests() to be empty rely on this
    // leaving no earlier requests in the log.
    void configure(const QByteArray &json);
    QJsonArray requests();
    QStringList requestedPaths();
    // The recorded requests whose path contains `part`.
    QList<QJsonObject> requestsTo(const QString &part);
    // The fixture's address without a trailing slash. Tests append one, or leave it off on purpose
    // to check that Updates adds it.
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }
    // Waits until the run has left "In progress" and returns its status.
    QByteArray finish(Updates &updates, int timeoutMs = 30000);

    FixtureProcess server;
    // Set once in initTestCase. A value of 0 means the fixture never reported its port.
    int port = 0;
};

void TestUpdates::initTestCase()
{
    // The returned text is split at its last '='. For example, "ready port=43210" yields 43210,
    // and empty text means the fixture did not start.
    const QString ready = server.startPython(QStringLiteral("update_server.py"), {}, QStringLiteral("ready port="));
    QVERIFY2(!ready.isEmpty(), "update server did not start");
    port = ready.section(QLatin1Char('='), -1).toInt();
    QVERIFY(port > 0);
}

void TestUpdates::init()
{
    // An empty configuration, so a test that posts none gets no file lists at all.
    configure("{\"fileLists\":{},\"files\":{}}");
}

void TestUpdates::configure(const QByteArray &json)
{
    // A fresh client for each call. The QVERIFY fails the current test when the fixture rejects
    // the JSON.
    QVERIFY(UpdateServerClient(port).configure(json));
}

QJsonArray TestUpdates::requests()
{
    return UpdateServerClient(port).requests();
}

QStringList TestUpdates::requestedPaths()
{
    QStringList paths;
    for (const auto &r : requests())
        paths.append(r.toObject().value(QStringLiteral("path")).toString());
    return paths;
}

QList<QJsonObject> TestUpdates::requestsTo(const QString &part)
{
    QList<QJsonObject> found;
    for (const auto &r : requests()) {
        if (r.toObject().value(QStringLiteral("path")).toString().contains(part))
            found.append(r.toObject());
    }
    return found;
}

QByteArray TestUpdates::finish(Updates &updates, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // qWait spins the event loop, and Updates' network work only advances while it spins. A plain
    // sleep here would leave the run stuck.
    while (updates.getUpdateStatus() == inProgress && !deadline.hasExpired())
        QTest::qWait(10);
    return updates.getUpdateStatus();
}

void TestUpdates::relativePathFromUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");

    // A path is kept from the first "modules", "root" or "install" piece onward, whatever comes
    // before it.
    QTest::newRow("modules") << "http://h/dl/modules/meter/index.html" << "/modules/meter/index.html";
    QTest::newRow("root") << "http://h/a/root/Orvo_setup" << "/root/Orvo_setup";
    QTest::newRow("install") << "http://h:81/install/x/y.bin" << "/install/x/y.bin";
    QTest::newRow("first marker wins") << "http://h/root/modules/a.js" << "/root/modules/a.js";
    // The host part is never searched for a marker word.
    QTest::newRow("host that is a marker word") << "http://modules/m/a.js" << "/modules/m/a.js";
    QTest::newRow("path named in the query") << "http://h/get?f=/modules/m/a.js" << "/modules/m/a.js";
    QTest::newRow("query stays in the name") << "http://h/modules/m/a.js?v=2" << "/modules/m/a.js?v=2";
    QTest::newRow("fragment dropped") << "http://h/modules/m/a.js#x/../.." << "/modules/m/a.js";
    // "%252e" decodes once to "%2e". A second decoding would turn it into a dot, so this row pins
    // exactly one pass.
    QTest::newRow("decoded once") << "http://h/modules/m/my%20page%252e.html" << "/modules/m/my page%2e.html";
    QTest::newRow("double slash") << "http://h/modules//m/a.js" << "/modules/m/a.js";
    // An empty expected value means the URL is rejected.
    QTest::newRow("marker case matters") << "http://h/Modules/m/a.js" << "";
    QTest::newRow("no marker") << "http://h/files/m/a.js" << "";
    QTest::newRow("parent piece") << "http://h/modules/../../etc/passwd" << "";
    QTest::newRow("dot piece") << "http://h/modules/./a.js" << "";
    QTest::newRow("encoded parent") << "http://h/modules/%2e%2E/x.js" << "";
    QTest::newRow("encoded slash") << "http://h/modules/a%2F..%2F..%2Fb" << "";
    QTest::newRow("encoded backslash") << "http://h/modules/..%5C..%5Cb" << "";
    QTest::newRow("encoded NUL") << "http://h/modules/a%00.js" << "";
    QTest::newRow("parent in the query") << "http://h/modules/a.js?x=/../../b" << "";
    QTest::newRow("folder, no file") << "http://h/modules/m/" << "";
    // Not a URL at all: the IPv6 literal lacks its closing bracket.
    QTest::newRow("not a URL") << "http://[::1/modules/a.js" << "";
    QTest::newRow("https") << "https://h/modules/a.js" << "/modules/a.js";
    QTest::newRow("local file") << "file:///root/notes.txt" << "";
    QTest::newRow("other scheme") << "ftp://h/modules/a.js" << "";
}

void TestUpdates::relativePathFromUrl()
{
    QFETCH(QString, url);
    QFETCH(QString, expected);
    QCOMPARE(Updates::relativePathFromUrl(url), expected);
}

void TestUpdates::addressClass_data()
{
    // Classified only, never connected to.
    using downloadtargets::AddressClass;
    QTest::addColumn<QString>("address");
    QTest::addColumn<AddressClass>("expected");

    const struct
    {
        const char *address;
        AddressClass cls;
    } rows[] = {
        {"127.0.0.1", AddressClass::Loopback},         {"127.255.255.254", AddressClass::Loopback},
        {"0.0.0.0", AddressClass::Loopback},           {"0.1.2.3", AddressClass::Loopback},
        {"::1", AddressClass::Loopback},               {"::", AddressClass::Loopback},
        {"::ffff:127.0.0.1", AddressClass::Loopback},  {"::ffff:0.0.0.0", AddressClass::Loopback},
        {"::127.0.0.1", AddressClass::Loopback},       {"10.0.0.1", AddressClass::Private},
        {"10.255.255.255", AddressClass::Private},     {"172.16.0.1", AddressClass::Private},
        {"172.31.255.255", AddressClass::Private},     {"192.168.0.1", AddressClass::Private},
        {"::ffff:192.168.1.20", AddressClass::Private}, {"fc00::1", AddressClass::Private},
        {"fdff:ffff::1", AddressClass::Private},       {"fec0::1", AddressClass::Private},
        {"169.254.169.254", AddressClass::LinkLocal},  {"::ffff:169.254.0.1", AddressClass::LinkLocal},
        {"fe80::1", AddressClass::LinkLocal},          {"febf::1", AddressClass::LinkLocal},
        {"fe80::1%1", AddressClass::LinkLocal},        {"172.15.255.255", AddressClass::Public},
        {"172.32.0.0", AddressClass::Public},          {"192.169.0.1", AddressClass::Public},
        {"169.253.255.255", AddressClass::Public},     {"11.0.0.1", AddressClass::Public},
        {"126.255.255.255", AddressClass::Public},     {"128.0.0.1", AddressClass::Public},
        {"::ffff:93.184.216.34", AddressClass::Public}, {"2001:db8::1", AddressClass::Public},
        {"fbff::1", AddressClass::Public},             {"ff02::1", AddressClass::Public},
    };
    for (const auto &row : rows)
        QTest::newRow(row.address) << QString::fromLatin1(row.address) << row.cls;
}

void TestUpdates::addressClass()
{
    QFETCH(QString, address);
    QFETCH(downloadtargets::AddressClass, expected);
    const QHostAddress parsed(address);
    // Ensures each row parses, so a wrong class cannot come from a failed parse. "fe80::1%1"
    // carries a scope id and must still parse.
    QVERIFY(!parsed.isNull());
    QCOMPARE(downloadtargets::classify(parsed), expected);
}

void TestUpdates::targetRules_data()
{
    using downloadtargets::AddressClass;
    QTest::addColumn<QString>("host");
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<int>("port");
    QTest::addColumn<unsigned>("serverClasses");
    QTest::addColumn<bool>("allowed");

    // allowedClasses is a mask of classes open besides public ones. The rows treat the enum values
    // as its bits, and 0 leaves only public targets.
    const unsigned publicServer = 0;
    const unsigned loopbackServer = unsigned(AddressClass::Loopback);
    const unsigned lanServer = unsigned(AddressClass::Private);
    // Rows with no resolved addresses test the host name alone. "localhost" is judged by name,
    // while an unresolved public name is refused.
    const QStringList none;
    // Orvo listens on port 8080; this machine's LAN address is 192.168.1.7.
    QTest::newRow("public server, public file") << "files.example" << QStringList{"93.184.216.34"} << 80
                                                << publicServer << true;
    QTest::newRow("public server, loopback") << "127.0.0.1" << QStringList{"127.0.0.1"} << 9000 << publicServer
                                             << false;
    QTest::newRow("public server, IPv4-mapped loopback")
        << "::ffff:7f00:1" << QStringList{"::ffff:127.0.0.1"} << 9000 << publicServer << false;
    QTest::newRow("public server, localhost") << "localhost" << none << 9000 << publicServer << false;
    // Mixed case and a trailing dot are still taken as a name under localhost.
    QTest::newRow("public server, name below localhost")
        << "Meter.LocalHost." << none << 9000 << publicServer << false;
    QTest::newRow("public server, private") << "10.0.0.5" << QStringList{"10.0.0.5"} << 80 << publicServer << false;
    QTest::newRow("public server, metadata address")
        << "169.254.169.254" << QStringList{"169.254.169.254"} << 80 << publicServer << false;
    // One non-public address among several is enough to refuse the name.
    QTest::newRow("public server, name with one private address")
        << "mixed.example" << QStringList{"93.184.216.34", "192.168.0.1"} << 80 << publicServer << false;
    QTest::newRow("name that did not resolve") << "nowhere.example" << none << 80 << publicServer << false;
    QTest::newRow("loopback server, loopback elsewhere")
        << "127.0.0.1" << QStringList{"127.0.0.1"} << 9000 << loopbackServer << true;
    QTest::newRow("loopback server, localhost elsewhere") << "localhost" << none << 9000 << loopbackServer << true;
    QTest::newRow("loopback server, Orvo's port") << "127.0.0.1" << QStringList{"127.0.0.1"} << 8080
                                                  << loopbackServer << false;
    QTest::newRow("loopback server, Orvo's port on another loopback address")
        << "127.0.0.2" << QStringList{"127.0.0.2"} << 8080 << loopbackServer << false;
    QTest::newRow("loopback server, Orvo's port on ::1") << "::1" << QStringList{"::1"} << 8080 << loopbackServer
                                                         << false;
    QTest::newRow("loopback server, Orvo's port as 0.0.0.0")
        << "0.0.0.0" << QStringList{"0.0.0.0"} << 8080 << loopbackServer << false;
    QTest::newRow("loopback server, Orvo's port by name") << "localhost" << none << 8080 << loopbackServer << false;
    QTest::newRow("loopback server, private") << "10.0.0.5" << QStringList{"10.0.0.5"} << 80 << loopbackServer
                                              << false;
    QTest::newRow("LAN server, LAN file") << "10.0.0.5" << QStringList{"10.0.0.5"} << 80 << lanServer << true;
    QTest::newRow("LAN server, this machine on Orvo's port")
        << "192.168.1.7" << QStringList{"192.168.1.7"} << 8080 << lanServer << false;
    QTest::newRow("LAN server, this machine on another port")
        << "192.168.1.7" << QStringList{"192.168.1.7"} << 8081 << lanServer << true;
    QTest::newRow("LAN server, link-local") << "fe80::1" << QStringList{"fe80::1"} << 80 << lanServer << false;
    QTest::newRow("LAN server, loopback") << "127.0.0.1" << QStringList{"127.0.0.1"} << 9000 << lanServer << false;
}

void TestUpdates::targetRules()
{
    QFETCH(QString, host);
    QFETCH(QStringList, addresses);
    QFETCH(int, port);
    QFETCH(unsigned, serverClasses);
    QFETCH(bool, allowed);

    downloadtargets::Rules rules;
    rules.allowedClasses = serverClasses;
    // The machine's own port is 8080, and its own addresses are the two loopbacks plus the LAN
    // address the rows name.
    rules.ownPort = 8080;
    rules.ownAddresses = {QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("::1")),
                          QHostAddress(QStringLiteral("192.168.1.7"))};
    QList<QHostAddress> resolved;
    for (const QString &a : addresses)
        resolved.append(QHostAddress(a));
    QCOMPARE(downloadtargets::allowed(host, resolved, port, rules), allowed);
}

void TestUpdates::refusedStarts_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("decodedValue");

    // Every row must be refused. "missing" leaves the parameter out, while "empty text" sends it
    // with no value.
    QTest::newRow("missing") << false << QByteArray();
    QTest::newRow("empty text") << true << QByteArray();
    QTest::newRow("empty array") << true << QByteArray("[]");
    QTest::newRow("object") << true << QByteArray("{\"0\":\"meter\"}");
    QTest::newRow("script, not JSON") << true << QByteArray("['meter']");
    QTest::newRow("bare word") << true << QByteArray("meter");
}

void TestUpdates::refusedStarts()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, decodedValue);
    Site site(base() + QLatin1Char('/'));
    const ParameterMap params = present ? modulesParam(decodedValue) : ParameterMap{};
    // A refused start answers with the parameter error. The status then reads "{}", not "In
    // progress".
    QCOMPARE(site.updates->startUpdating(params), parameterError);
    QCOMPARE(site.updates->getUpdateStatus(), QByteArray("{}"));
    // Gives any wrongly started run time to reach the fixture before the log is checked.
    QTest::qWait(100);
    QVERIFY(requests().isEmpty());
    // A refused start must not even create the staging folder.
    QVERIFY(!QFileInfo::exists(site.staging()));
}

void TestUpdates::installsEveryModuleInOrder()
{
    // "{base}" in the configuration stands for the fixture's own address. The "files" map gives
    // canned bodies for exact paths, and a /gen/N path returns N bytes of pattern.
    configure("{\"fileLists\":{"
              "\"meter\":[\"{base}/gen/3000/modules/meter/index.html\",\"{base}/files/modules/meter/js/meter.js\"],"
              "\"nothing\":[],"
              "\"setup\":[\"{base}/gen/10/root/Orvo_setup\"]},"
              "\"files\":{\"/files/modules/meter/js/meter.js\":\"var v = 1;\"}}");
    // No slash at the end of the server's address: one is put in.
    Site site(base());
    // One file to be overwritten and one outside the run that must survive untouched.
    writeFile(site.docroot() + QStringLiteral("/modules/meter/index.html"), "old page");
    writeFile(site.docroot() + QStringLiteral("/modules/other/keep.html"), "kept");

    QCOMPARE(site.updates->startUpdating(modulesParam("[\"meter\",\"nothing\",\"setup\"]")),
             QByteArray("{\"ok\":\"Update started\"}"));
    // Right after a start, the status is already "In progress".
    QCOMPARE(site.updates->getUpdateStatus(), inProgress);
    QCOMPARE(finish(*site.updates), completed);

    QCOMPARE(readFile(site.docroot() + QStringLiteral("/modules/meter/index.html")), pattern(3000));
    QCOMPARE(readFile(site.docroot() + QStringLiteral("/modules/meter/js/meter.js")), QByteArray("var v = 1;"));
    QCOMPARE(readFile(site.docroot() + QStringLiteral("/root/Orvo_setup")), pattern(10));
    QCOMPARE(readFile(site.docroot() + QStringLiteral("/modules/other/keep.html")), QByteArray("kept"));
    QVERIFY(!QFileInfo::exists(site.staging()));
    // The marker lives only in the staging folder and must never be installed with the files.
    QVERIFY(!QFileInfo::exists(site.docroot() + QLatin1Char('/') + QLatin1String(Updates::stagingMarkerName)));

    // One request at a time, modules in the page's order, files in the list's order.
    QCOMPARE(requestedPaths(), (QStringList{"/fileList?moduleName=meter", "/gen/3000/modules/meter/index.html",
                                            "/files/modules/meter/js/meter.js", "/fileList?moduleName=nothing",
                                            "/fileList?moduleName=setup", "/gen/10/root/Orvo_setup"}));
    // Only GET is ever used, for file lists and for files alike.
    for (const auto &r : requests())
        QCOMPARE(r.toObject().value(QStringLiteral("method")).toString(), QStringLiteral("GET"));
}

void TestUpdates::stoppedRunLeavesDocrootAlone_data()
{
    QTest::addColumn<QByteArray>("fileList");
    QTest::addColumn<QByteArray>("listStatus");
    QTest::addColumn<bool>("serverDown");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("neverRequested");
    // Where the failed file would be staged: an error page or a file cut short
    // must not be left there looking like a module file.
    QTest::addColumn<QString>("notStaged");

    // A good file listed first is staged before the failure, so the test can check that it alone
    // sits in staging.
    const QByteArray good = "\"{base}/gen/100/modules/m/good.js\",";
    QTest::newRow("file not found") << "[" + good + "\"{base}/status/404/modules/m/a.js\"]" << QByteArray()
                                    << false << replyError << QString() << QStringLiteral("modules/m/a.js");
    QTest::newRow("file server error") << "[" + good + "\"{base}/status/500/modules/m/a.js\"]" << QByteArray()
                                       << false << replyError << QString() << QStringLiteral("modules/m/a.js");
    // /drop/N cuts the connection partway through an N-byte body.
    QTest::newRow("connection dropped mid-body")
        << "[" + good + "\"{base}/drop/50000/modules/m/a.bin\"]" << QByteArray() << false << replyError
        << QString() << QStringLiteral("modules/m/a.bin");
    // A path that climbs out of the staging folder must not even be requested, and nothing may
    // land beside the base folder.
    QTest::newRow("path leaving the staging folder")
        << "[" + good + "\"{base}/gen/5/modules/../../evil.js\"]" << QByteArray() << false << replyError
        << QStringLiteral("evil.js") << QString();
    QTest::newRow("no marker piece") << "[" + good + "\"{base}/gen/5/files/a.js\"]" << QByteArray() << false
                                     << replyError << QStringLiteral("files/a.js") << QString();
    // The first download is a file named "a", and the second needs "a" as a folder. That is a disk
    // error, not a reply error.
    QTest::newRow("file where a folder must go")
        << "[" + good + "\"{base}/gen/5/modules/m/a\",\"{base}/gen/5/modules/m/a/b.js\"]" << QByteArray() << false
        << diskError << QStringLiteral("a/b.js") << QString();
    // With no list configured for "m", the fixture answers the list request itself with an error
    // status. Each list failure expects its own errorNo value.
    QTest::newRow("file list not found") << QByteArray() << QByteArray() << false
                                         << QByteArray("{\"error\":\"Reply error!\",\"errorNo\":203}") << QString()
                                         << QString();
    QTest::newRow("file list server error") << QByteArray("[]") << QByteArray("500") << false
                                            << QByteArray("{\"error\":\"Reply error!\",\"errorNo\":401}") << QString()
                                            << QString();
    QTest::newRow("server down") << QByteArray("[]") << QByteArray() << true
                                 << QByteArray("{\"error\":\"Reply error!\",\"errorNo\":1}") << QString()
                                 << QString();
}

void TestUpdates::stoppedRunLeavesDocrootAlone()
{
    QFETCH(QByteArray, fileList);
    QFETCH(QByteArray, listStatus);
    QFETCH(bool, serverDown);
    QFETCH(QByteArray, expected);
    QFETCH(QString, neverRequested);
    QFETCH(QString, notStaged);

    QByteArray config = "{\"fileLists\":{";
    // An empty fileList leaves module "m" out of the configuration. Example: "[]" with status
    // "500" builds {"fileLists":{"m":[]},"fileListStatus":{"m":500}}.
    if (!fileList.isEmpty())
        config += "\"m\":" + fileList;
    config += "}";
    if (!listStatus.isEmpty())
        config += ",\"fileListStatus\":{\"m\":" + listStatus + "}";
    config += "}";
    configure(config);

    // For "server down", the address is a free loopback port from freeLoopbackPort, where nothing
    // is expected to listen.
    Site site(serverDown ? QStringLiteral("http://127.0.0.1:%1/").arg(freeLoopbackPort()) : base() + QLatin1Char('/'));
    writeFile(site.docroot() + QStringLiteral("/modules/m/good.js"), "installed before");
    // The snapshot taken before the run must equal the one taken after, so a failed run installs
    // nothing.
    const auto before = snapshot(site.docroot());

    QCOMPARE(site.updates->startUpdating(modulesParam("[\"m\"]")), QByteArray("{\"ok\":\"Update started\"}"));
    QCOMPARE(finish(*site.updates), expected);
    // Waits, then checks again, so a late callback cannot overwrite the stop status.
    QTest::qWait(50); // nothing further may follow a stop
    QCOMPARE(site.updates->getUpdateStatus(), expected);
    QCOMPARE(snapshot(site.docroot()), before);
    if (!neverRequested.isEmpty()) {
        for (const QString &path : requestedPaths())
            QVERIFY2(!path.endsWith(neverRequested), qPrintable(path));
        // evil.js would land here if a climbing path had been written relative to the staging
        // folder.
        QVERIFY(!QFileInfo::exists(site.base.path() + QStringLiteral("/evil.js")));
    }
    if (!notStaged.isEmpty()) {
        // The file downloaded before the failure stays whole in staging, and the failed file is
        // absent there.
        QCOMPARE(readFile(site.staging() + QStringLiteral("/modules/m/good.js")), pattern(100));
        QVERIFY(!QFileInfo::exists(site.staging() + QLatin1Char('/') + notStaged));
    }
}

void TestUpdates::listThatIsNoArrayLetsTheRunGoOn()
{
    // The broken list is reported while the run goes on; the end replaces it.
    configure("{\"fileLists\":{\"broken\":\"<html>oops</html>\","
              "\"slow\":[\"{base}/drip/0.2/5/modules/slow/a.bin\"]}}");
    Site site(base() + QLatin1Char('/'));
    QCOMPARE(site.updates->startUpdating(modulesParam("[\"broken\",\"slow\"]")),
             QByteArray("{\"ok\":\"Update started\"}"));
    // First the error for the broken list must show, and then the end of the run replaces it with
    // "Completed".
    QTRY_COMPARE_WITH_TIMEOUT(site.updates->getUpdateStatus(), replyError, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(site.updates->getUpdateStatus(), completed, 20000);
    QCOMPARE(readFile(site.docroot() + QStringLiteral("/modules/slow/a.bin")), pattern(5));
}

void TestUpdates::listIsReadUpToFirstZeroByte()
{
    // After JSON decoding, the list body is a valid array, a NUL byte and junk. Only the part
    // before the NUL is parsed.
    configure("{\"fileLists\":{\"m\":\"[\\\"{base}/gen/5/modules/m/a.js\\\"]\\u0000trailing bytes\"}}");
    Site site(base() + QLatin1Char('/'));
    QCOMPARE(site.updates->startUpdating(modulesParam("[\"m\"]")), QByteArray("{\"ok\":\"Update started\"}"));
    QCOMPARE(finish(*site.updates), completed);
    QCOMPARE(readFile(site.docroot() + QStringLiteral("/modules/m/a.js")), pattern(5));
}

void TestUpdates::stalledTransferStopsTheRun()
{
    // A server that stops sending does not leave the run "In progress" for ever.
    configure("{\"fileLists\":{\"m\":[\"{base}/drip/2/3/modules/m/a.bin\"]}}");
    Site site(base() + QLatin1Char('/'));
    // The drip sends one byte every 2 s, so the 300 ms transfer timeout passes between bytes and
    // ends the run.
    site.updates->setTransferTimeout(300);
    QCOMPARE(site.updates->startUpdating(modulesParam("[\"m\"]")), QByteArray("{\"ok\":\"Update started\"}"));
    QCOMPARE(finish(*site.updates), replyError);
    QVERIFY(!QFileInfo::exists(site.docroot() + QStringLiteral("/modules/m/a.bin")));
}

void TestUpdates::failedCopyIsReported()
{
    configure("{\"fileLists\":{\"m\":[\"{base}/gen/10/modules/m/a.js\",\"{base}/gen/20/modules/m/b.js\"]}}");
    Site site(base() + QLatin1Char('/'));
    // A non-empty folder where the downloaded file must go cannot be replaced.
    writeFile(site.docroot() + QStringLiteral("/modules/m/b.js/inside.txt"), "x");
    QCOMPARE(site.updates->startUpdating(modulesParam("[\"m\"]")), QByteArray("{\"ok\":\"Update started\"}"));
    // The folder in the way of b.js cannot be replaced by the downloaded file, so the run reports
    // a disk error.
    QCOMPARE(finish(*site.updates), diskError);
    // The staged files stay, and the next start may still clear them away.
    QCOMPARE(readFile(site.staging() + QStringLiteral("/modules/m/b.js")), pattern(20));
    // A second start is accepted even though staging still holds the first run's files. It fails
    // again only because the folder in the document root is still there.
    QCOMPARE(site.updates->startUpdating(modulesParam("[\"m\"]")), QByteArray("{\"ok\":\"Update started\"}"));
    QCOMPARE(finish(*site.updates), diskError);
}

void TestUpdates::shortWriteIsReported()
{
    configure("{\"fileLists\":{\"m\":[\"{base}/big/3MB/modules/m/big.bin\"]}}");
    Site site(base() + QLatin1Char('/'));
    const auto before = snapshot(site.docroot());

    // A file size limit makes the disk refuse part of the download.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limited = old;
    // A 1 MiB soft limit, below the 3 MB file, so the download can only be written in part.
    limited.rlim_cur = 1024 * 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    QCOMPARE(site.updates->startUpdating(modulesParam("[\"m\"]")), QByteArray("{\"ok\":\"Update started\"}"));
    const QByteArray status = finish(*site.updates);
    // Restored before any QCOMPARE can return early, so the limit never leaks into later tests.
    setrlimit(RLIMIT_FSIZE, &old);

    QCOMPARE(status, diskError);
    // The partial write leaves the document root exactly as before.
    QCOMPARE(snapshot(site.docroot()), before);
}

void TestUpdates::largeFileIsStreamedWhole()
{
    configure("{\"fileLists\":{\"m\":[\"{base}/big/24MB/modules/m/big.bin\"]}}");
    Site site(base() + QLatin1Char('/'));
    QCOMPARE(site.updates->startUpdating(modulesParam("[\"m\"]")), QByteArray("{\"ok\":\"Update started\"}"));
    // A 60 s deadline, since 24 MiB takes longer than the default 30 s might allow.
    QCOMPARE(finish(*site.updates, 60000), completed);
    // Compared as a bool so a mismatch does not print two 24 MiB arrays.
    QCOMPARE(readFile(site.docroot() + QStringLiteral("/modules/m/big.bin")) == pattern(24 * 1024 * 1024), true);
}

void TestUpdates::redirectedFileKeepsRequestedPath()
{
    // The file redirects to a path with no marker word. It must still be stored under the path
    // first requested, so the run completes.
    configure("{\"fileLists\":{\"m\":[\"{base}/modules/m/moved.js\"]},"
              "\"files\":{\"/modules/m/moved.js\":{\"status\":302,\"body\":\"moved\","
              "\"headers\":{\"Location\":\"{base}/gen/77/elsewhere/x.bin\"}}}}");
    Site site(base() + QLatin1Char('/'));
    QCOMPARE(site.updates->startUpdating(modulesParam("[\"m\"]")), QByteArray("{\"ok\":\"Update started\"}"));
    QCOMPARE(finish(*site.updates), completed);
    QCOMPARE(readFile(site.docroot() + QStringLiteral("/modules/m/moved.js")), pattern(77));
}

void TestUpdates::ownPortIsNeverAsked_data()
{
    // "{own}" is the port of Orvo's own listener. The update server is on
    // loopback, so loopback targets are open to it, except Orvo's own port.
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<bool>("serverOnOwnPort");

    // A "%1" slot, filled by QByteArray::replace, holds the target aimed at the own listener,
    // either as a redirect Location or as a listed file.
    const QByteArray redirect = "{\"fileLists\":{\"m\":[\"{base}/modules/m/moved.js\"]},"
                                "\"files\":{\"/modules/m/moved.js\":{\"status\":302,\"body\":\"moved\","
                                "\"headers\":{\"Location\":\"%1\"}}}}";
    const QByteArray listed = "{\"fileLists\":{\"m\":[\"{base}/gen/10/modules/m/first.js\",\"%1\"]}}";
    QTest::newRow("function listed as a file")
        << QByteArray(listed).replace("%1", "http://127.0.0.1:{own}/ajax.html?func=getGeneralInfo&f=/modules/m/info.js") << false;
    QTest::newRow("listed as localhost")
        << QByteArray(listed).replace("%1", "http://localhost:{own}/modules/m/a.js") << false;
    QTest::newRow("listed as ::1") << QByteArray(listed).replace("%1", "http://[::1]:{own}/modules/m/a.js") << false;
    QTest::newRow("listed as IPv4-mapped 127.0.0.1")
        << QByteArray(listed).replace("%1", "http://[::ffff:127.0.0.1]:{own}/modules/m/a.js") << false;
    QTest::newRow("listed as one number")
        << QByteArray(listed).replace("%1", "http://2130706433:{own}/modules/m/a.js") << false;
    QTest::newRow("file redirected there")
        << QByteArray(redirect).replace("%1", "http://127.0.0.1:{own}/ajax.html?func=getGeneralInfo") << false;
    QTest::newRow("file redirected there by name")
        << QByteArray(redirect).replace("%1", "http://localhost:{own}/x.js") << false;
    // The file list itself redirects to the own port.
    QTest::newRow("file list redirected there")
        << QByteArray("{\"fileLists\":{\"m\":[]},\"fileListStatus\":{\"m\":302},"
                      "\"fileListHeaders\":{\"m\":{\"Location\":\"http://127.0.0.1:{own}/fileList?moduleName=m\"}}}")
        << false;
    // The configured update server itself is the own listener, so even the first list request must
    // not go out.
    QTest::newRow("update server configured there") << QByteArray("{\"fileLists\":{\"m\":[]}}") << true;
}

void TestUpdates::ownPortIsNeverAsked()
{
    QFETCH(QByteArray, config);
    QFETCH(bool, serverOnOwnPort);
    // The listener starts before the configuration, because the "{own}" placeholders need its
    // port.
    OwnListener own;
    QVERIFY(own.port() > 0);
    configure(config.replace("{own}", QByteArray::number(own.port())));
    Site site(serverOnOwnPort ? QStringLiteral("http://127.0.0.1:%1/").arg(own.port()) : base() + QLatin1Char('/'));
    // Tells Updates which port is its own. Every row then expects a reply error with no connection
    // made.
    site.updates->setListeningPort(own.port());
    writeFile(site.docroot() + QStringLiteral("/index.html"), "home");
    const auto before = snapshot(site.docroot());

    QCOMPARE(site.updates->startUpdating(modulesParam("[\"m\"]")), QByteArray("{\"ok\":\"Update started\"}"));
    QCOMPARE(finish(*site.updates), replyError);
    QTest::qWait(50);
    QCOMPARE(site.updates->getUpdateStatus(), replyError);
    // Not one connection may reach the listener, not even one refused after connecting.
    QCOMPARE(own.connections, 0);
    QCOMPARE(snapshot(site.docroot()), before);
}

void TestUpdates::foreignStagingFolderIsLeftAlone_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("the user's folder") << QStringLiteral("folder");
    QTest::newRow("an empty folder") << QStringLiteral("empty");
    QTest::newRow("a file") << QStringLiteral("file");
    QTest::newRow("a link to a folder of Orvo's") << QStringLiteral("link");
}

void TestUpdates::foreignStagingFolderIsLeftAlone()
{
    QFETCH(QString, kind);
    configure("{\"fileLists\":{\"m\":[]}}");
    // A quote and a backslash in the path, which the reply names.
    Site site(base() + QLatin1Char('/'), QDir::tempPath() + QStringLiteral("/tst \"updates\\-XXXXXX"));
    QVERIFY(site.base.isValid());
    if (kind == QLatin1String("folder"))
        writeFile(site.staging() + QStringLiteral("/user-notes.txt"), "mine");
    else if (kind == QLatin1String("empty"))
        QVERIFY(QDir().mkdir(site.staging()));
    else if (kind == QLatin1String("file"))
        writeFile(site.staging(), "mine");
    else {
        // The link points at a folder that holds the marker, yet a link in the staging place must
        // still be refused.
        writeFile(site.base.path() + QStringLiteral("/elsewhere/") + QLatin1String(Updates::stagingMarkerName), "x");
        QVERIFY(QFile::link(site.base.path() + QStringLiteral("/elsewhere"), site.staging()));
    }
    // The snapshot covers the whole base folder, so any change to the foreign item or its
    // surroundings shows.
    const auto before = snapshot(site.base.path());

    const QByteArray reply = site.updates->startUpdating(modulesParam("[\"m\"]"));
    QJsonParseError error{};
    const QJsonObject parsed = QJsonDocument::fromJson(reply, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, reply.constData());
    QCOMPARE(parsed.value(QStringLiteral("error")).toString(), foreignStaging);
    QCOMPARE(parsed.value(QStringLiteral("path")).toString(), site.staging());
    // Exactly two keys, "error" and "path".
    QCOMPARE(parsed.size(), 2);
    QCOMPARE(site.updates->getUpdateStatus(), QByteArray("{}"));
    QTest::qWait(100);
    QVERIFY(requests().isEmpty());
    QCOMPARE(snapshot(site.base.path()), before);
}

void TestUpdates::stagingFolderTakenDuringRun()
{
    // Someone puts a folder of their own in the staging folder's place while a
    // file is on its way: the next file is not written into it.
    configure("{\"fileLists\":{\"m\":[\"{base}/drip/0.1/10/modules/m/slow.bin\",\"{base}/gen/5/modules/m/b.js\"]}}");
    Site site(base() + QLatin1Char('/'));
    QCOMPARE(site.updates->startUpdating(modulesParam("[\"m\"]")), QByteArray("{\"ok\":\"Update started\"}"));
    // Waits until the slow file is on its way before swapping the folder.
    QTRY_VERIFY_WITH_TIMEOUT(requestedPaths().contains(QStringLiteral("/drip/0.1/10/modules/m/slow.bin")), 10000);
    // The module's staging folder is moved aside, and a user's folder with a file takes its name.
    QVERIFY(QDir().rename(site.staging(), site.base.path() + QStringLiteral("/moved")));
    writeFile(site.staging() + QStringLiteral("/user-notes.txt"), "mine");

    const QJsonObject status = QJsonDocument::fromJson(finish(*site.updates)).object();
    QCOMPARE(status.value(QStringLiteral("error")).toString(), foreignStaging);
    QCOMPARE(status.value(QStringLiteral("path")).toString(), site.staging());
    // The user's folder still holds only the user's file, with no marker and no downloaded file.
    QCOMPARE(QDir(site.staging()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("user-notes.txt")});
    // The file after the swap is never requested.
    QVERIFY(!requestedPaths().contains(QStringLiteral("/gen/5/modules/m/b.js")));
    QVERIFY(!QFileInfo::exists(site.docroot() + QStringLiteral("/modules/m")));
}

void TestUpdates::leftoversOfACrashAreCleared()
{
    // What a crash can leave beside the document root: a staging folder on its
    // way in (made, marker not yet written) or on its way out (half deleted).
    configure("{\"fileLists\":{\"m\":[\"{base}/gen/5/modules/m/a.js\"]}}");
    Site site(base() + QLatin1Char('/'));
    const QString parent = site.base.path() + QLatin1Char('/');
    // A half-made staging folder, whose name uses the new prefix and which holds no marker.
    QVERIFY(QDir().mkdir(parent + QLatin1String(Updates::stagingNewPrefix) + QStringLiteral("1f2e")));
    // A half-deleted staging folder under the old prefix, with some content left.
    writeFile(parent + QLatin1String(Updates::stagingOldPrefix) + QStringLiteral("3c4d/modules/m/old.js"), "old");
    // A folder matching neither prefix, which must survive the cleanup.
    writeFile(parent + QStringLiteral(".tmp-mine/notes.txt"), "mine");

    QCOMPARE(site.updates->startUpdating(modulesParam("[\"m\"]")), QByteArray("{\"ok\":\"Update started\"}"));
    QCOMPARE(finish(*site.updates), completed);
    QCOMPARE(readFile(site.docroot() + QStringLiteral("/modules/m/a.js")), pattern(5));
    // A sorted listing: only the user's folder, the config and the document root remain. Both
    // prefixed leftovers and the staging folder are gone.
    QCOMPARE(QDir(site.base.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
             (QStringList{QStringLiteral(".tmp-mine"), QStringLiteral("config.ini"), QStringLiteral("www")}));
}

void TestUpdates::nextRunStartsClean()
{
    configure("{\"fileLists\":{\"m\":[\"{base}/gen/10/modules/m/a.js\",\"{base}/status/404/modules/m/b.js\"]}}");
    Site site(base() + QLatin1Char('/'));
    QCOMPARE(site.updates->startUpdating(modulesParam("[\"m\"]")), QByteArray("{\"ok\":\"Update started\"}"));
    QCOMPARE(finish(*site.updates), replyError);
    // After a reply error, the staged file stays until the next start.
    QVERIFY(QFileInfo::exists(site.staging() + QStringLiteral("/modules/m/a.js")));

    // An empty module installs nothing, and the first run's partial download is gone.
    configure("{\"fileLists\":{\"m\":[]}}");
    QCOMPARE(site.updates->startUpdating(modulesParam("[\"m\"]")), QByteArray("{\"ok\":\"Update started\"}"));
    QCOMPARE(finish(*site.updates), completed);
    // The file staged by the failed run is not installed by the later one.
    QVERIFY(!QFileInfo::exists(site.docroot() + QStringLiteral("/modules/m/a.js")));
    QVERIFY(!QFileInfo::exists(site.staging()));
}

void TestUpdates::newStartDiscardsEarlierRun()
{
    configure("{\"fileLists\":{\"slow\":[\"{base}/drip/0.1/15/modules/slow/late.bin\"],"
              "\"fast\":[\"{base}/gen/40/modules/fast/a.js\"]}}");
    Site site(base() + QLatin1Char('/'));
    QCOMPARE(site.updates->startUpdating(modulesParam("[\"slow\"]")), QByteArray("{\"ok\":\"Update started\"}"));
    // The first run is left mid-transfer: its file drips 15 bytes at 0.1 s, about 1.5 s.
    QTRY_VERIFY_WITH_TIMEOUT(requestedPaths().contains(QStringLiteral("/drip/0.1/15/modules/slow/late.bin")), 10000);

    // A refused start ends "In progress" for the browser, but not the run.
    QCOMPARE(site.updates->startUpdating(modulesParam("[]")), parameterError);
    QCOMPARE(site.updates->getUpdateStatus(), QByteArray("{}"));

    // The new start discards the still-running first run and its staging.
    QCOMPARE(site.updates->startUpdating(modulesParam("[\"fast\"]")), QByteArray("{\"ok\":\"Update started\"}"));
    QCOMPARE(finish(*site.updates), completed);
    QCOMPARE(readFile(site.docroot() + QStringLiteral("/modules/fast/a.js")), pattern(40));
    QTest::qWait(2000); // longer than the first run's file takes, had it been let through
    QCOMPARE(site.updates->getUpdateStatus(), completed);
    // The discarded run's file never reaches the document root.
    QVERIFY(!QFileInfo::exists(site.docroot() + QStringLiteral("/modules/slow")));
    QVERIFY(!QFileInfo::exists(site.staging()));
}

void TestUpdates::parallelRunInstallsEveryFile()
{
    // The drips take a while, so several transfers overlap; dup.bin is listed
    // twice, and the later file (of other bytes than the first) is the one
    // installed, whole.
    configure("{\"fileLists\":{\"m\":["
              "\"{base}/gen/1000/modules/m/first.bin\","
              "\"{base}/drip/0.02/15/modules/m/dup.bin\","
              "\"{base}/drip/0.02/20/modules/m/d1.bin\","
              "\"{base}/drip/0.02/20/modules/m/d2.bin\","
              "\"{base}/big/3MB/modules/m/big.bin\","
              "\"{base}/files/modules/m/dup.bin\","
              "\"{base}/drip/0.02/20/modules/m/sub/d3.bin\","
              "\"{base}/gen/5000/modules/m/sub/g1.bin\","
              "\"{base}/gen/6000/modules/m/sub/g2.bin\","
              "\"{base}/gen/70000/modules/m/sub/g3.bin\","
              "\"{base}/files/modules/m/text.js\"]},"
              "\"files\":{\"/files/modules/m/text.js\":\"var m = 2;\","
              "\"/files/modules/m/dup.bin\":\"the file listed later, of other bytes\"}}");
    Site site(base() + QLatin1Char('/'));
    // The old text.js must be replaced, and index.html, which no list names, must stay.
    writeFile(site.docroot() + QStringLiteral("/modules/m/text.js"), "var m = 1;");
    writeFile(site.docroot() + QStringLiteral("/index.html"), "home");

    QCOMPARE(site.updates->startUpdating(modulesParam("[\"m\"]")), QByteArray("{\"ok\":\"Update started\"}"));
    QCOMPARE(finish(*site.updates), completed);

    const QMap<QString, QByteArray> installed{
        {"index.html", "home"},
        {"modules/m/first.bin", pattern(1000)},
        {"modules/m/dup.bin", "the file listed later, of other bytes"},
        {"modules/m/d1.bin", pattern(20)},
        {"modules/m/d2.bin", pattern(20)},
        {"modules/m/big.bin", pattern(3 * 1024 * 1024)},
        {"modules/m/sub/d3.bin", pattern(20)},
        {"modules/m/sub/g1.bin", pattern(5000)},
        {"modules/m/sub/g2.bin", pattern(6000)},
        {"modules/m/sub/g3.bin", pattern(70000)},
        {"modules/m/text.js", "var m = 2;"},
    };
    // The snapshot lists folders with a trailing slash and an empty value, so the expected map
    // adds them to the files.
    QMap<QString, QByteArray> expected{{"modules/", {}}, {"modules/m/", {}}, {"modules/m/sub/", {}}};
    for (auto it = installed.cbegin(); it != installed.cend(); ++it)
        expected.insert(it.key(), it.value());
    QCOMPARE(snapshot(site.docroot()), expected);
    QVERIFY(!QFileInfo::exists(site.staging()));

    // Several at once, never more than the limit, over kept-alive connections.
    const QList<QJsonObject> files = requestsTo(QStringLiteral("/modules/m/"));
    // Eleven requests under /modules/m/: the two listed /files/ paths are counted along with the
    // others.
    QCOMPARE(files.size(), 11);
    QSet<int> connections;
    int mostAtOnce = 0;
    for (const QJsonObject &r : files) {
        connections.insert(r.value(QStringLiteral("client")).toInt());
        mostAtOnce = std::max(mostAtOnce, r.value(QStringLiteral("inflight")).toInt());
    }
    // The fixture records how many transfers were in flight at each request, and at least three
    // must have overlapped.
    QVERIFY2(mostAtOnce >= 3, qPrintable(QString::number(mostAtOnce)));
    // Distinct connection ids must not exceed parallelFiles, since connections are kept alive and
    // reused.
    QVERIFY2(connections.size() <= Updates::parallelFiles, qPrintable(QString::number(connections.size())));
}

void TestUpdates::failedFileStopsTransfersGoing_data()
{
    // Each answers once the three slow files are on their way too.
    QTest::addColumn<QByteArray>("failing");
    // /when/4 holds its answer until four transfers are in flight.
    QTest::newRow("not found") << QByteArray("{base}/when/4/status/404/modules/m/failing.bin");
    QTest::newRow("server error") << QByteArray("{base}/when/4/status/500/modules/m/failing.bin");
    QTest::newRow("connection cut") << QByteArray("{base}/when/4/drop/50000/modules/m/failing.bin");
    QTest::newRow("stalled") << QByteArray("{base}/when/4/drip/5/3/modules/m/failing.bin");
}

void TestUpdates::failedFileStopsTransfersGoing()
{
    // The run's first file arrives alone; then three slow files and the failing
    // one download at once, and after.bin waits for a free place.
    QFETCH(QByteArray, failing);
    // The failing entry is spliced into the list between the slow files and after.bin.
    configure("{\"fileLists\":{\"m\":[\"{base}/gen/100/modules/m/first.bin\","
              "\"{base}/drip/0.05/200/modules/m/r1.bin\",\"{base}/drip/0.05/200/modules/m/r2.bin\","
              "\"{base}/drip/0.05/200/modules/m/r3.bin\",\"" + failing + "\","
              "\"{base}/gen/10/modules/m/after.bin\"]}}");
    Site site(base() + QLatin1Char('/'));
    // The running files deliver a byte every 50 ms; the stalled one stops after one.
    site.updates->setTransferTimeout(1500);
    writeFile(site.docroot() + QStringLiteral("/index.html"), "home");
    // Old copies of first.bin and r1.bin must stay as they were, although first.bin downloaded
    // fine.
    writeFile(site.docroot() + QStringLiteral("/modules/m/first.bin"), "installed before");
    writeFile(site.docroot() + QStringLiteral("/modules/m/r1.bin"), "installed before");
    const auto before = snapshot(site.docroot());

    QCOMPARE(site.updates->startUpdating(modulesParam("[\"m\"]")), QByteArray("{\"ok\":\"Update started\"}"));
    QCOMPARE(finish(*site.updates), replyError);
    // All three slow files were requested before the failure stopped the run.
    QCOMPARE(requestsTo(QStringLiteral("/modules/m/r")).size(), 3);

    // The transfers still going were aborted: the server sees them go long
    // before their 10 s are over.
    QTRY_VERIFY_WITH_TIMEOUT(
        [this] {
            for (const QJsonObject &r : requestsTo(QStringLiteral("/modules/m/r"))) {
                if (r.value(QStringLiteral("outcome")).toString() != QLatin1String("client gone"))
                    return false;
            }
            return true;
        }(),
        5000);
    QCOMPARE(site.updates->getUpdateStatus(), replyError);
    // The file waiting for a free place is never requested once the run has failed.
    QVERIFY(requestsTo(QStringLiteral("after.bin")).isEmpty());
    QCOMPARE(snapshot(site.docroot()), before);
    // Only first.bin may remain staged. Parts of the aborted files must not be left.
    verifyStagingHoldsOnly(site.staging(), {{"modules/m/first.bin", pattern(100)}});
}

void TestUpdates::serverGoneDuringParallelRun()
{
    // A server of this test's own, which goes away while four files are on their way.
    FixtureProcess own;
    const QString ready = own.startPython(QStringLiteral("update_server.py"), {}, QStringLiteral("ready port="));
    QVERIFY2(!ready.isEmpty(), "update server did not start");
    const int ownPort = ready.section(QLatin1Char('='), -1).toInt();
    httplib::Client c("127.0.0.1", ownPort);
    // Configured directly over HTTP, since configure() talks to the shared fixture's port.
    QVERIFY(c.Post("/_config",
                   "{\"fileLists\":{\"m\":[\"{base}/gen/100/modules/m/first.bin\","
                   "\"{base}/drip/0.05/200/modules/m/r1.bin\",\"{base}/drip/0.05/200/modules/m/r2.bin\","
                   "\"{base}/drip/0.05/200/modules/m/r3.bin\",\"{base}/drip/0.05/200/modules/m/r4.bin\"]}}",
                   "application/json"));
    // Counts "/drip/" in the raw request log, and returns 0 when the fixture cannot be reached.
    auto dripsAsked = [&c] {
        auto res = c.Get("/_requests");
        return res ? QByteArray::fromStdString(res->body).count("/drip/") : 0;
    };

    Site site(QStringLiteral("http://127.0.0.1:%1/").arg(ownPort));
    writeFile(site.docroot() + QStringLiteral("/modules/m/r1.bin"), "installed before");
    const auto before = snapshot(site.docroot());
    QCOMPARE(site.updates->startUpdating(modulesParam("[\"m\"]")), QByteArray("{\"ok\":\"Update started\"}"));
    // Waits until all four drips have been asked for, then lets a few bytes arrive before stopping
    // the server.
    QTRY_COMPARE_WITH_TIMEOUT(dripsAsked(), 4, 10000);
    QTest::qWait(200); // a few bytes of each are written
    own.stop();

    QCOMPARE(finish(*site.updates), replyError);
    // The remaining transfers end after the first failure, and none of them may change the status.
    QTest::qWait(300); // the other transfers' ends change nothing
    QCOMPARE(site.updates->getUpdateStatus(), replyError);
    QCOMPARE(snapshot(site.docroot()), before);
    verifyStagingHoldsOnly(site.staging(), {{"modules/m/first.bin", pattern(100)}});
}

void TestUpdates::stagingFolderRemovedDuringRun()
{
    // Removed while files are on their way into it: what had arrived is gone
    // with it, so the run ends with an error instead of installing what is left.
    configure("{\"fileLists\":{\"m\":[\"{base}/gen/100/modules/m/first.bin\","
              "\"{base}/drip/0.05/20/modules/m/r1.bin\",\"{base}/drip/0.05/20/modules/m/r2.bin\","
              "\"{base}/gen/10/modules/m/later.bin\"]}}");
    Site site(base() + QLatin1Char('/'));
    writeFile(site.docroot() + QStringLiteral("/index.html"), "home");
    const auto before = snapshot(site.docroot());
    QCOMPARE(site.updates->startUpdating(modulesParam("[\"m\"]")), QByteArray("{\"ok\":\"Update started\"}"));
    // Both drips are in flight when the staging folder is deleted under them.
    QTRY_COMPARE_WITH_TIMEOUT(requestsTo(QStringLiteral("/drip/")).size(), 2, 10000);
    QVERIFY(QDir(site.staging()).removeRecursively());

    // The loss of staged files is reported as a disk error, and nothing partial is installed.
    QCOMPARE(finish(*site.updates), diskError);
    QCOMPARE(snapshot(site.docroot()), before);
    // An empty map: staging is gone, or holds only its marker.
    verifyStagingHoldsOnly(site.staging(), {});
}

// Runs the tests with a QCoreApplication, which needs no GUI but gives the event loop that qWait
// and the network code rely on.
QTEST_GUILESS_MAIN(TestUpdates)
#include "tst_updates.moc"
