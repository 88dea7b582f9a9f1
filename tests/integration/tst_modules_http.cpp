// The module listing, the update check and a module update through the real
// program, against the scriptable update server.
#include "testhelpers.h"
#include "support/fixtureprocess.h"
#include "support/orvoinstance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrl>

#include <memory>

namespace {

// The one reply every failed update check gets: an HTTP error status, a redirect, a refused
// connection or an unusable server address.
const QByteArray connectError("{\"error\":\"Unable to connect with server!\"}");

// Warnings Qt prints when an object is used from the wrong thread.
bool hasThreadWarnings(const QByteArray &stderrText)
{
    // Any of these substrings in the program's standard error counts as a thread warning, wherever
    // it appears.
    return stderrText.contains("QObject::") || stderrText.contains("QBasicTimer") || stderrText.contains("Timers ")
           || stderrText.contains("QSocketNotifier");
}

} // namespace

class TestModulesHttp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void listingUsesRelativeDocroot();
    void checkPostsExactlyWhatThePageSent();
    void checkFailures_data();
    void checkFailures();
    void checkWaitsTenSeconds_data();
    void checkWaitsTenSeconds();
    void updateInstallsModule();
    void updateNeverCallsOrvoItself_data();
    void updateNeverCallsOrvoItself();
    void updateRestartedDuringParallelRun();

private:
    // Sends the given JSON to the fixture server as its new behaviour; a failed send fails the
    // current test.
    void configure(const QByteArray &json);
    QJsonArray requests();
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }

    // The fixture update server, started once; its port is read from its "ready port=" line.
    FixtureProcess server;
    int port = 0;
    // Shared by the check tests that talk to the fixture server.
    std::unique_ptr<OrvoInstance> orvo;
};

// The shared instance is pointed at the fixture's /check/v1 path before it starts.
void TestModulesHttp::initTestCase()
{
    const QString ready = server.startPython(QStringLiteral("update_server.py"), {}, QStringLiteral("ready port="));
    QVERIFY2(!ready.isEmpty(), "update server did not start");
    port = ready.section(QLatin1Char('='), -1).toInt();
    orvo = std::make_unique<OrvoInstance>();
    orvo->setConfig(QStringLiteral("updates/updateServer"), base() + QStringLiteral("/check/v1"));
    QVERIFY2(orvo->start({QStringLiteral("-r")}), orvo->standardError().constData());
}

// Before each test the check answers 200 with body "{}" and no module files exist, so every test
// starts from the same server behaviour.
void TestModulesHttp::init()
{
    configure("{\"check\":{\"status\":200,\"body\":\"{}\"},\"fileLists\":{},\"files\":{}}");
}

void TestModulesHttp::configure(const QByteArray &json)
{
    QVERIFY(UpdateServerClient(port).configure(json));
}

QJsonArray TestModulesHttp::requests()
{
    return UpdateServerClient(port).requests();
}

// Only files directly in the module folder are listed, sorted by extension case-insensitively
// (meter.JS counts as js); lib/deep.js in a subfolder does not appear.
void TestModulesHttp::listingUsesRelativeDocroot()
{
    // config.ini says "www"; the program runs from another working directory.
    OrvoInstance instance;
    instance.writeDocFile(QStringLiteral("modules/meter/index.html"), "<p>meter</p>");
    instance.writeDocFile(QStringLiteral("modules/meter/meter.JS"), "1;");
    instance.writeDocFile(QStringLiteral("modules/meter/lib/deep.js"), "1;");
    QVERIFY(instance.start({QStringLiteral("-r")}));
    int status = 0;
    QCOMPARE(instance.ajax("func=getListOfInstalledModules", &status),
             QByteArray("{\"meter\":{\"html\":[\"index.html\"],\"css\":[],\"js\":[\"meter.JS\"]}}"));
    QCOMPARE(status, 200);
}

void TestModulesHttp::checkPostsExactlyWhatThePageSent()
{
    const QByteArray answer = "{\"modules\":[{\"name\":\"meter\",\"version\":\"1.2\"}]}\n";
    // Serializes a one-string array and strips the brackets with mid(1) and chopped(1), leaving
    // the answer as a quoted, escaped JSON string for the body; its trailing newline must come
    // back unchanged.
    configure("{\"check\":{\"status\":200,\"body\":" + QJsonDocument(QJsonArray{QString::fromLatin1(answer)})
                                                          .toJson(QJsonDocument::Compact)
                                                          .mid(1)
                                                          .chopped(1)
              + "}}");
    // What a page holds, with the characters a single encoding would lose.
    const QByteArray question = "{\"installed\":[\"a b\",\"x&y=z+%\"]}";
    QCOMPARE(orvo->ajax("func=check4Updates&json=" + encodedTwice(question)), answer);

    const QJsonArray received = requests();
    QCOMPARE(received.size(), 1);
    const QJsonObject post = received.first().toObject();
    QCOMPARE(post.value(QStringLiteral("method")).toString(), QStringLiteral("POST"));
    QCOMPARE(post.value(QStringLiteral("path")).toString(), QStringLiteral("/check/v1"));
    // The once-decoded value goes on as the form body, so the server's form
    // decoding yields the page's text.
    QCOMPARE(post.value(QStringLiteral("body")).toString().toLatin1(),
             "json=" + QUrl::toPercentEncoding(QString::fromUtf8(question)));
    // Exactly one Content-Type header is allowed, and it must be the form type.
    QStringList contentTypes;
    for (const auto &h : post.value(QStringLiteral("headers")).toArray()) {
        if (h.toArray().at(0).toString().compare(QStringLiteral("Content-Type"), Qt::CaseInsensitive) == 0)
            contentTypes.append(h.toArray().at(1).toString());
    }
    QCOMPARE(contentTypes, QStringList{QStringLiteral("application/x-www-form-urlencoded")});
}

void TestModulesHttp::checkFailures_data()
{
    QTest::addColumn<QByteArray>("checkConfig");
    // postsReceived is how many check requests the fixture must record for the row.
    QTest::addColumn<QString>("updateServer"); // empty: the fixture server
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("postsReceived");

    // A missing json parameter is refused without a POST, while an empty one is still posted and
    // its body relayed.
    QTest::newRow("no json parameter") << QByteArray("{\"status\":200,\"body\":\"x\"}") << QString()
                                       << QByteArray("func=check4Updates&other=1")
                                       << QByteArray("{\"error\":\"Parameter error!\"}") << 0;
    QTest::newRow("empty json parameter")
        << QByteArray("{\"status\":200,\"body\":\"fine\"}") << QString() << QByteArray("func=check4Updates&json=")
        << QByteArray("fine") << 1;
    QTest::newRow("204 without body") << QByteArray("{\"status\":204}") << QString()
                                      << QByteArray("func=check4Updates&json=1") << QByteArray() << 1;
    QTest::newRow("404") << QByteArray("{\"status\":404,\"body\":\"{}\"}") << QString()
                         << QByteArray("func=check4Updates&json=1") << connectError << 1;
    QTest::newRow("500") << QByteArray("{\"status\":500,\"body\":\"{}\"}") << QString()
                         << QByteArray("func=check4Updates&json=1") << connectError << 1;
    // Not followed: the server's answer must come from the configured address.
    QTest::newRow("redirect") << QByteArray("{\"status\":301,\"body\":\"{}\",\"headers\":{\"Location\":\"{base}/x\"}}")
                              << QString() << QByteArray("func=check4Updates&json=1") << connectError << 1;
    // freeLoopbackPort gives a port nobody listens on, and "." is no usable server; neither row
    // reaches the fixture, so zero POSTs.
    QTest::newRow("nobody listening") << QByteArray() << QStringLiteral("http://127.0.0.1:%1/").arg(freeLoopbackPort())
                                      << QByteArray("func=check4Updates&json=1") << connectError << 0;
    QTest::newRow("unconfigured server") << QByteArray() << QStringLiteral(".")
                                         << QByteArray("func=check4Updates&json=1") << connectError << 0;
}

// Rows with their own server address get a fresh instance; in every row the HTTP status of the
// reply is 200, the error being carried in the body.
void TestModulesHttp::checkFailures()
{
    QFETCH(QByteArray, checkConfig);
    QFETCH(QString, updateServer);
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, expected);
    QFETCH(int, postsReceived);

    if (!checkConfig.isEmpty())
        configure("{\"check\":" + checkConfig + "}");
    OrvoInstance *target = orvo.get();
    std::unique_ptr<OrvoInstance> own;
    if (!updateServer.isEmpty()) {
        own = std::make_unique<OrvoInstance>();
        own->setConfig(QStringLiteral("updates/updateServer"), updateServer);
        QVERIFY(own->start({QStringLiteral("-r")}));
        target = own.get();
    }
    int status = 0;
    QCOMPARE(target->ajax(query, &status), expected);
    QCOMPARE(status, 200);
    QCOMPARE(requests().size(), postsReceived);
}

void TestModulesHttp::checkWaitsTenSeconds_data()
{
    // delay is the number of seconds the fixture waits before answering.
    QTest::addColumn<double>("delay");
    QTest::addColumn<QByteArray>("expected");
    // Close to the limit on either side: a timer that may fire 5 % early
    // answered a server that took 9.7 s with the failure.
    QTest::newRow("answer at 9.5 s") << 9.5 << QByteArray("late");
    QTest::newRow("answer at 10.5 s") << 10.5 << connectError;
}

// After the check, getUpdateStatus must still answer "{}", showing the wait did not block other
// requests, and no thread warning may appear.
void TestModulesHttp::checkWaitsTenSeconds()
{
    QFETCH(double, delay);
    QFETCH(QByteArray, expected);
    configure("{\"check\":{\"status\":200,\"body\":\"late\",\"delay\":" + QByteArray::number(delay) + "}}");
    QCOMPARE(orvo->ajax("func=check4Updates&json=1"), expected);
    // Other requests were served meanwhile and afterwards.
    QCOMPARE(orvo->ajax("func=getUpdateStatus"), QByteArray("{}"));
    QVERIFY2(!hasThreadWarnings(orvo->standardError()), orvo->standardError().constData());
}

void TestModulesHttp::updateInstallsModule()
{
    // {base} stands for the fixture's address; a /gen/2048/ path yields a generated 2048-byte
    // file, and "files" gives literal content for the listed path.
    configure("{\"fileLists\":{\"meter\":[\"{base}/gen/2048/modules/meter/index.html\","
              "\"{base}/files/modules/meter/meter.js\"]},"
              "\"files\":{\"/files/modules/meter/meter.js\":\"var meter = 1;\"}}");
    OrvoInstance instance;
    instance.setConfig(QStringLiteral("updates/updateServer"), base() + QLatin1Char('/'));
    QVERIFY(instance.start({QStringLiteral("-r")}));
    QCOMPARE(instance.ajax("func=getUpdateStatus"), QByteArray("{}"));
    // With nothing installed, the listing has the form {"modules":{}}, unlike the per-module form
    // it has once a module exists.
    QCOMPARE(instance.ajax("func=getListOfInstalledModules"), QByteArray("{\"modules\":{}}"));

    QCOMPARE(instance.ajax("func=startUpdating&modulesList=" + encodedTwice("[\"meter\"]")),
             QByteArray("{\"ok\":\"Update started\"}"));
    QCOMPARE(instance.waitForUpdateEnd(), QByteArray("{\"ok\":\"Completed correctly.\"}"));

    QCOMPARE(instance.ajax("func=getListOfInstalledModules"),
             QByteArray("{\"meter\":{\"html\":[\"index.html\"],\"css\":[],\"js\":[\"meter.js\"]}}"));
    QFile js(instance.docroot() + QStringLiteral("/modules/meter/meter.js"));
    QVERIFY(js.open(QIODevice::ReadOnly));
    QCOMPARE(js.readAll(), QByteArray("var meter = 1;"));
    QCOMPARE(QFileInfo(instance.docroot() + QStringLiteral("/modules/meter/index.html")).size(), 2048);
    // The staging folder beside the document root is gone again.
    QVERIFY(!QFileInfo::exists(instance.folder() + QStringLiteral("/tmp")));
    // And the installed page is served.
    auto c = instance.client();
    auto res = c->Get("/modules/meter/meter.js");
    QVERIFY(res);
    QCOMPARE(res->status, 200);
    QVERIFY2(!hasThreadWarnings(instance.standardError()), instance.standardError().constData());
}

void TestModulesHttp::updateNeverCallsOrvoItself_data()
{
    // "{orvo}" is the address of the running Orvo. A file list or redirect
    // pointing there would have Orvo call its own functions.
    QTest::addColumn<QByteArray>("config");
    // The double-encoded modulesList names the module "other", so following this URL would start a
    // second update run from inside the program.
    const QByteArray call = "{orvo}/ajax.html?func=startUpdating&modulesList=%255B%2522other%2522%255D&f=/modules/m/x.js";
    QTest::newRow("file listed on Orvo's port")
        << "{\"fileLists\":{\"m\":[\"{base}/gen/10/modules/m/a.js\",\"" + call + "\"],\"other\":[]}}";
    QTest::newRow("file redirected to Orvo's port")
        << "{\"fileLists\":{\"m\":[\"{base}/modules/m/moved.js\"],\"other\":[]},"
           "\"files\":{\"/modules/m/moved.js\":{\"status\":302,\"headers\":{\"Location\":\"" + call + "\"}}}}";
}

void TestModulesHttp::updateNeverCallsOrvoItself()
{
    QFETCH(QByteArray, config);
    OrvoInstance instance;
    instance.setConfig(QStringLiteral("updates/updateServer"), base() + QLatin1Char('/'));
    QVERIFY(instance.start({QStringLiteral("-r")}));
    // The program's port is known only after start, so the fixture is configured afterwards with
    // {orvo} replaced by it.
    configure(config.replace("{orvo}", "http://127.0.0.1:" + QByteArray::number(instance.port())));

    QCOMPARE(instance.ajax("func=startUpdating&modulesList=" + encodedTwice("[\"m\"]")),
             QByteArray("{\"ok\":\"Update started\"}"));
    QCOMPARE(instance.waitForUpdateEnd(), QByteArray("{\"error\":\"Reply error!\"}"));
    // The pause gives any call to the program's own startUpdating time to start a run, which would
    // change the status below or make a request naming "other".
    QTest::qWait(200);
    // Orvo's own startUpdating was never called: no run for "other" followed.
    QCOMPARE(instance.ajax("func=getUpdateStatus"), QByteArray("{\"error\":\"Reply error!\"}"));
    for (const auto &r : requests())
        QVERIFY2(!r.toObject().value(QStringLiteral("path")).toString().contains(QStringLiteral("other")),
                 qPrintable(r.toObject().value(QStringLiteral("path")).toString()));
    // The run failed as a whole, so not even a.js, listed before the bad entry, may reach the
    // document root.
    QVERIFY(!QFileInfo::exists(instance.docroot() + QStringLiteral("/modules")));
}

void TestModulesHttp::updateRestartedDuringParallelRun()
{
    // The second start arrives on a worker thread while the main thread has
    // four transfers of the first run going: those are aborted, and nothing of
    // the first run reaches the document root.
    configure("{\"fileLists\":{"
              "\"slow\":[\"{base}/gen/100/modules/slow/first.bin\",\"{base}/drip/0.05/60/modules/slow/r1.bin\","
              "\"{base}/drip/0.05/60/modules/slow/r2.bin\",\"{base}/drip/0.05/60/modules/slow/r3.bin\","
              "\"{base}/drip/0.05/60/modules/slow/r4.bin\"],"
              "\"fast\":[\"{base}/gen/2000/modules/fast/a.bin\",\"{base}/gen/3000/modules/fast/b.bin\","
              "\"{base}/gen/4000/modules/fast/c.bin\",\"{base}/gen/5000/modules/fast/d.bin\","
              "\"{base}/gen/6000/modules/fast/e.bin\"]}}");
    OrvoInstance instance;
    instance.setConfig(QStringLiteral("updates/updateServer"), base() + QLatin1Char('/'));
    QVERIFY(instance.start({QStringLiteral("-r")}));
    // Collects the fixture's recorded requests whose path begins with /drip/, the slow module's
    // trickled transfers.
    auto drips = [this] {
        QList<QJsonObject> found;
        for (const auto &r : requests()) {
            if (r.toObject().value(QStringLiteral("path")).toString().startsWith(QStringLiteral("/drip/")))
                found.append(r.toObject());
        }
        return found;
    };

    QCOMPARE(instance.ajax("func=startUpdating&modulesList=" + encodedTwice("[\"slow\"]")),
             QByteArray("{\"ok\":\"Update started\"}"));
    // Waits until all four trickled transfers are requested, so the second start meets them still
    // in flight.
    QTRY_COMPARE_WITH_TIMEOUT(drips().size(), 4, 10000);
    QCOMPARE(instance.ajax("func=startUpdating&modulesList=" + encodedTwice("[\"fast\"]")),
             QByteArray("{\"ok\":\"Update started\"}"));
    QCOMPARE(instance.waitForUpdateEnd(), QByteArray("{\"ok\":\"Completed correctly.\"}"));

    // The server sees the first run's transfers go well before their 3 s are over.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&drips] {
            for (const QJsonObject &r : drips()) {
                if (r.value(QStringLiteral("outcome")).toString() != QLatin1String("client gone"))
                    return false;
            }
            return true;
        }(),
        5000);
    QCOMPARE(instance.ajax("func=getUpdateStatus"), QByteArray("{\"ok\":\"Completed correctly.\"}"));
    // Only the fast module may exist in the document root; nothing of the aborted slow run may
    // remain.
    QCOMPARE(QDir(instance.docroot() + QStringLiteral("/modules")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("fast")});
    for (const int size : {2000, 3000, 4000, 5000, 6000}) {
        // Maps each size to its file name: 2000 gives 'a' + 0 = a.bin, 6000 gives 'a' + 4 = e.bin.
        const QString name = QStringLiteral("/modules/fast/%1.bin").arg(QChar(u'a' + (size / 1000 - 2)));
        QFile f(instance.docroot() + name);
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(name));
        const QByteArray bytes = f.readAll();
        QCOMPARE(bytes.size(), size);
        // Generated files repeat bytes 0..250, so byte i must equal i % 251; the first mismatch
        // names the file and offset.
        for (int i = 0; i < size; ++i) {
            if (bytes.at(i) != char(i % 251))
                QFAIL(qPrintable(name + QStringLiteral(" differs at byte %1").arg(i)));
        }
    }
    QVERIFY(!QFileInfo::exists(instance.folder() + QStringLiteral("/tmp")));
    QVERIFY2(!hasThreadWarnings(instance.standardError()), instance.standardError().constData());
}

// Runs the test class with a console-only application object.
QTEST_GUILESS_MAIN(TestModulesHttp)
#include "tst_modules_http.moc"
