// The gate in front of every path: loopback Host names only, no cross-site
// callers, security headers on every answer, and nothing outside the document root.
#include "orvoinstance.h"
#include "rawhttp.h"

#include <QDir>
#include <QFile>
#include <QtTest>

// One instance serves every test function, and its files, links and maxRequestSize are set before
// it starts. The outside folder holds a secret that lies outside the document root and is
// reachable only through symlinks placed inside it.
class TstGate : public QObject
{
    Q_OBJECT

private:
    OrvoInstance orvo;
    QTemporaryDir outside;

private Q_SLOTS:
    void initTestCase()
    {
        QFile secret(outside.path() + QStringLiteral("/secret.txt"));
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write("TOP-SECRET");
        secret.close();
        orvo.writeDocFile(QStringLiteral("style.css"), "body{}");
        orvo.writeDocFile(QStringLiteral("app.js"), "export const x = 1;");
        orvo.writeDocFile(QStringLiteral("data.json"), "{}");
        orvo.writeDocFile(QStringLiteral("sub/index.html"), "<p>sub</p>");
        orvo.writeDocFile(QStringLiteral("img.png"), QByteArray::fromHex("89504e470d0a1a0a"));
        // link.txt points at a file outside and linkdir at a folder outside; traversal expects
        // both refused with 404 and without the secret.
        QVERIFY(QFile::link(outside.path() + QStringLiteral("/secret.txt"), orvo.docroot() + QStringLiteral("/link.txt")));
        QVERIFY(QFile::link(outside.path(), orvo.docroot() + QStringLiteral("/linkdir")));
        // A file beside the document root, one level up.
        QFile sibling(orvo.folder() + QStringLiteral("/config-secret.txt"));
        QVERIFY(sibling.open(QIODevice::WriteOnly));
        sibling.write("TOP-SECRET");
        sibling.close();
        // Set to 4096 bytes, so the 6000-byte pad in limits exceeds it.
        orvo.setConfig(QStringLiteral("listener/maxRequestSize"), QStringLiteral("4096"));
        // On failure the program's standard error is shown.
        QVERIFY2(orvo.start({QStringLiteral("-r")}), orvo.standardError().constData());
    }

    // Each row is a block of header lines and the status expected for it. A Host must be a
    // loopback name with this instance's port, and names match regardless of case. An Origin must
    // be exactly this http origin, and Sec-Fetch-Site passes only as same-origin or none.
    void hostAndOrigin_data()
    {
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<int>("status");
        const QByteArray p = QByteArray::number(orvo.port());
        QTest::newRow("ip with port") << "Host: 127.0.0.1:" + p + "\r\n" << 200;
        QTest::newRow("localhost") << "Host: localhost:" + p + "\r\n" << 200;
        QTest::newRow("LOCALHOST upper case") << "Host: LOCALHOST:" + p + "\r\n" << 200;
        QTest::newRow("ipv6 loopback") << "Host: [::1]:" + p + "\r\n" << 200;
        QTest::newRow("no host") << QByteArray() << 403;
        QTest::newRow("foreign name") << "Host: evil.example:" + p + "\r\n" << 403;
        QTest::newRow("rebinding name without port") << QByteArray("Host: evil.example\r\n") << 403;
        QTest::newRow("loopback without port") << QByteArray("Host: 127.0.0.1\r\n") << 403;
        QTest::newRow("other port") << QByteArray("Host: 127.0.0.1:1\r\n") << 403;
        QTest::newRow("own origin") << "Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\n" << 200;
        QTest::newRow("foreign origin") << "Host: 127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n" << 403;
        QTest::newRow("null origin") << "Host: 127.0.0.1:" + p + "\r\nOrigin: null\r\n" << 403;
        QTest::newRow("https origin") << "Host: 127.0.0.1:" + p + "\r\nOrigin: https://127.0.0.1:" + p + "\r\n" << 403;
        QTest::newRow("cross-site fetch") << "Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: cross-site\r\n" << 403;
        QTest::newRow("same-site fetch") << "Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: same-site\r\n" << 403;
        QTest::newRow("same-origin fetch") << "Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: same-origin\r\n" << 200;
        QTest::newRow("typed address") << "Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: none\r\n" << 200;
    }

    // Each row is sent both to a static file and to an AJAX call, so both paths go through the
    // same checks. Connection: close asks the server to end the connection after its answer.
    void hostAndOrigin()
    {
        QFETCH(QByteArray, headers);
        QFETCH(int, status);
        for (const QByteArray &path : {QByteArray("/index.html"), QByteArray("/ajax.html?func=getGeneralInfo")}) {
            const QByteArray reply = rawHttp(orvo.port(), "GET " + path + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n");
            QCOMPARE(rawStatus(reply), status);
            // Every answer, refusals included, carries the security headers.
            QVERIFY(reply.contains("X-Content-Type-Options: nosniff\r\n"));
            QVERIFY(reply.contains("X-Frame-Options: SAMEORIGIN\r\n"));
            QVERIFY(reply.contains("Referrer-Policy: same-origin\r\n"));
            QVERIFY(!reply.contains("Access-Control-Allow-Origin"));
        }
    }

    void refusedBeforeTheBodyIsRead()
    {
        // The body is announced but never sent: a gate that waited for it would time out.
        const QByteArray reply = rawHttp(orvo.port(),
                                         "POST /ajax.html HTTP/1.1\r\nHost: evil.example\r\nContent-Type: "
                                         "application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\n",
                                         3000);
        QCOMPARE(rawStatus(reply), 403);
    }

    // contentType is matched as a substring, so "javascript" accepts any type containing it, and a
    // charset suffix does not matter. Missing files give 404 and their type is not checked.
    void staticFiles_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::newRow("root") << QByteArray("/") << 200 << QByteArray("text/html");
        QTest::newRow("html") << QByteArray("/index.html") << 200 << QByteArray("text/html");
        QTest::newRow("css") << QByteArray("/style.css") << 200 << QByteArray("text/css");
        QTest::newRow("js") << QByteArray("/app.js") << 200 << QByteArray("javascript");
        QTest::newRow("json") << QByteArray("/data.json") << 200 << QByteArray("application/json");
        QTest::newRow("png") << QByteArray("/img.png") << 200 << QByteArray("image/png");
        QTest::newRow("directory index") << QByteArray("/sub/") << 200 << QByteArray("text/html");
        QTest::newRow("missing") << QByteArray("/nothing.html") << 404 << QByteArray();
    }

    void staticFiles()
    {
        QFETCH(QByteArray, path);
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        auto res = orvo.client()->Get(path.toStdString());
        QVERIFY(res);
        QCOMPARE(res->status, status);
        if (status == 200)
            QVERIFY2(QByteArray::fromStdString(res->get_header_value("Content-Type")).contains(contentType),
                     res->get_header_value("Content-Type").c_str());
    }

    // The file is rewritten while the program runs, so the ETag must follow the file's current
    // content rather than an earlier read.
    void revalidationAndChanges()
    {
        orvo.writeDocFile(QStringLiteral("changing.txt"), "first version");
        auto client = orvo.client();
        auto res = client->Get("/changing.txt");
        QVERIFY(res);
        const std::string etag = res->get_header_value("ETag");
        QVERIFY(!etag.empty());
        // An unchanged file answers a revalidation with 304 and no body.
        res = client->Get("/changing.txt", {{"If-None-Match", etag}});
        QVERIFY(res);
        QCOMPARE(res->status, 304);
        QVERIFY(res->body.empty());
        // A changed file is served as it is now, whatever was read before.
        orvo.writeDocFile(QStringLiteral("changing.txt"), "second, longer version");
        res = client->Get("/changing.txt", {{"If-None-Match", etag}});
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        QCOMPARE(QByteArray::fromStdString(res->body), QByteArray("second, longer version"));
        QVERIFY(res->get_header_value("ETag") != etag);
    }

    // HEAD answers like GET but with no body, while DELETE is expected to get 404, the same as a
    // missing file.
    void headAndOtherMethods()
    {
        auto client = orvo.client();
        auto head = client->Head("/index.html");
        QVERIFY(head);
        QCOMPARE(head->status, 200);
        QVERIFY(head->body.empty());
        auto del = client->Delete("/index.html");
        QVERIFY(del);
        QCOMPARE(del->status, 404);
    }

    // Every row must be answered 404 without the secret text or a passwd line. "%252e%252e"
    // decodes once to "%2e%2e", a literal folder name, so only decoding twice would step out of
    // the document root.
    void traversal_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("dot dot") << QByteArray("/../config-secret.txt");
        QTest::newRow("deep dot dot") << QByteArray("/../../../../../../etc/passwd");
        QTest::newRow("encoded dots") << QByteArray("/%2e%2e/config-secret.txt");
        QTest::newRow("encoded slash") << QByteArray("/..%2fconfig-secret.txt");
        QTest::newRow("double encoded") << QByteArray("/%252e%252e/config-secret.txt");
        QTest::newRow("inside then out") << QByteArray("/sub/../../config-secret.txt");
        QTest::newRow("backslashes") << QByteArray("/..\\config-secret.txt");
        QTest::newRow("symlink to file outside") << QByteArray("/link.txt");
        QTest::newRow("symlink to folder outside") << QByteArray("/linkdir/secret.txt");
        QTest::newRow("nul byte") << QByteArray("/index.html%00.png");
        QTest::newRow("absolute") << QByteArray("//etc/passwd");
    }

    void traversal()
    {
        QFETCH(QByteArray, path);
        const QByteArray p = QByteArray::number(orvo.port());
        const QByteArray reply = rawHttp(orvo.port(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nConnection: close\r\n\r\n");
        // "root:" would show the start of an /etc/passwd entry.
        QVERIFY2(!reply.contains("TOP-SECRET") && !reply.contains("root:"), reply.constData());
        QCOMPARE(rawStatus(reply), 404);
    }

    // The first body is 6011 bytes, above the 4096 set at start, so it must get 413. The
    // 9000-character query must get 414, while the 8000-character path stays within the limits and
    // gets 404. A final request shows the program still answers.
    void limits()
    {
        const QByteArray p = QByteArray::number(orvo.port());
        // An url-encoded body above maxRequestSize.
        const QByteArray body = "func=x&pad=" + QByteArray(6000, 'a');
        QByteArray reply = rawHttp(orvo.port(), "POST /ajax.html HTTP/1.1\r\nHost: 127.0.0.1:" + p
                                                    + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                                                    + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        QCOMPARE(rawStatus(reply), 413);
        // A request line beyond the library's URI limit.
        reply = rawHttp(orvo.port(), "GET /ajax.html?func=" + QByteArray(9000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1:" + p
                                         + "\r\nConnection: close\r\n\r\n");
        QCOMPARE(rawStatus(reply), 414);
        // Malformed requests.
        // A line that is not even "method target" gets a 400 or, from the HTTP
        // engine, the connection closed without a word.
        reply = rawHttp(orvo.port(), "NONSENSE\r\n\r\n");
        QVERIFY2(reply.isEmpty() || rawStatus(reply) == 400, reply.constData());
        // A long path that stays inside the limits is answered, not a crash.
        reply = rawHttp(orvo.port(), "GET /" + QByteArray(8000, 'x') + " HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nConnection: close\r\n\r\n");
        QCOMPARE(rawStatus(reply), 404);
        // Still serving.
        auto res = orvo.client()->Get("/index.html");
        QVERIFY(res);
        QCOMPARE(res->status, 200);
    }

    // stop() must return 0, so the program exited cleanly after all the malformed input.
    void cleanupTestCase()
    {
        QCOMPARE(orvo.stop(), 0);
    }
};

// QTEST_GUILESS_MAIN builds a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TstGate)
#include "tst_gate.moc"
