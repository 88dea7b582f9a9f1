// PDF rendering through the real binary: documents past the limits, how many
// renderers run at once, a client that goes away and Orvo ending while a
// document renders. The limits come from config.ini, read anew for every
// rendering, so each test writes the ones it needs.

#include "support/orvoinstance.h"
#include "support/renderers.h"
#include "system/systemfun.h"

#include <QDeadlineTimer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include <atomic>
#include <thread>

namespace {

// Every level of nesting doubles Qt's layout time: 50 levels never finish.
QByteArray nestedTables(int depth)
{
    // For depth 2 this gives
    // "<table><tr><td><table><tr><td>deep</td></tr></table></td></tr></table>": all opening tags
    // first, then the word, then the same number of closing tags. With depth 50 the rendering runs
    // until a limit stops it.
    return QByteArray("<table><tr><td>").repeated(depth) + "deep" + QByteArray("</td></tr></table>").repeated(depth);
}

// Row i shows register number 40001 + i, so 60000 rows count up to 100000. The row count, not the
// nesting, is what pushes the rendering past the memory limit in pastTheLimits.
QByteArray manyRows(int rows)
{
    QByteArray html = "<table border=1>";
    for (int i = 0; i < rows; ++i)
        html += "<tr><td>" + QByteArray::number(40001 + i) + "</td><td>Holding register " + QByteArray::number(i)
                + "</td><td>230.5</td></tr>";
    return html + "</table>";
}

// A document small enough to render at once, so it can be sent while a heavy rendering holds a
// renderer.
const QByteArray smallReport = "<h1>Small report</h1><p>Register 40001: 230.5 V</p>";

// What came back for one saveFile.html request (status -1: no answer).
struct Reply
{
    // Stays -1 when the request gets no result at all, for example a dropped connection or a
    // client timeout.
    int status = -1;
    QByteArray body;
    QByteArray contentType = "<none>";
    QByteArray disposition = "<none>";
};

} // namespace

// A single instance, started once in initTestCase, serves every test. Each test sets its own
// limits first, because the next rendering reads them from the config file.
class TestPdfHttp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void pastTheLimits_data();
    void pastTheLimits();
    void thirdRendering_data();
    void thirdRendering();
    void clientGoesAway();
    void quitWhileRendering();

private:
    // Each value is staged with setConfig and the file is written once at the end, so the next
    // rendering sees all four limits together.
    void setLimits(int cpuSeconds, int memoryMB, int wallSeconds, int queueSeconds);
    Reply postPdf(const QByteArray &html) const;
    // Waits (bounded) until `count` renderers of orvo run.
    bool waitForRenderers(int count);
    qint64 orvoPid() { return orvo.process().processId(); }

    OrvoInstance orvo;
};

void TestPdfHttp::initTestCase()
{
    QVERIFY(orvo.start({QStringLiteral("-r")}));
}

void TestPdfHttp::setLimits(int cpuSeconds, int memoryMB, int wallSeconds, int queueSeconds)
{
    orvo.setConfig(QStringLiteral("pdf/cpuSeconds"), QString::number(cpuSeconds));
    orvo.setConfig(QStringLiteral("pdf/memoryMB"), QString::number(memoryMB));
    orvo.setConfig(QStringLiteral("pdf/wallSeconds"), QString::number(wallSeconds));
    orvo.setConfig(QStringLiteral("pdf/queueSeconds"), QString::number(queueSeconds));
    orvo.writeConfig();
}

// Sends the HTML as a multipart form with the file name report.pdf, as a report page would, and
// copies status, body and the two headers into a Reply.
Reply TestPdfHttp::postPdf(const QByteArray &html) const
{
    auto client = orvo.client(120);
    const httplib::MultipartFormDataItems items{{"filename", "report.pdf", "", ""},
                                                {"fileContent", html.toStdString(), "", ""}};
    const httplib::Result res = client->Post("/saveFile.html", items);
    Reply reply;
    if (!res)
        return reply;
    reply.status = res->status;
    reply.body = QByteArray::fromStdString(res->body);
    if (res->has_header("Content-Type"))
        reply.contentType = QByteArray::fromStdString(res->get_header_value("Content-Type"));
    if (res->has_header("Content-Disposition"))
        reply.disposition = QByteArray::fromStdString(res->get_header_value("Content-Disposition"));
    return reply;
}

// Polls the renderer processes of the running instance every 20 ms for up to 30 s. It returns as
// soon as at least `count` are found, not exactly `count`.
bool TestPdfHttp::waitForRenderers(int count)
{
    const qint64 pid = orvoPid();
    QDeadlineTimer deadline(30000);
    while (pdfRenderers(pid).size() < count) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

void TestPdfHttp::pastTheLimits_data()
{
    QTest::addColumn<QList<int>>("limits"); // cpu s, memory MB, wall s, queue s
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("lasting"); // runs long enough to try other requests meanwhile

    // Processor and memory limits are set high here, so only the wall-clock limit can stop the
    // rendering. The next row swaps the processor and wall-clock limits to test the other one.
    QTest::newRow("nested tables, wall clock") << QList<int>{600, 1024, 3, 30} << nestedTables(50)
                                               << "it was not finished after 3 s" << true;
    QTest::newRow("nested tables, processor time") << QList<int>{2, 1024, 600, 30} << nestedTables(50)
                                                   << "it needed more than 2 s of processor time" << true;
    // Not lasting: the memory row never overlaps other requests with the failing rendering.
    QTest::newRow("sixty thousand rows, memory") << QList<int>{600, 200, 600, 30} << manyRows(60000)
                                                 << "it needed more than 200 MB of memory" << false;
}

void TestPdfHttp::pastTheLimits()
{
    QFETCH(QList<int>, limits);
    QFETCH(QByteArray, html);
    QFETCH(QString, reason);
    QFETCH(bool, lasting);
    // The skip depends on the reason text, so only the memory row is affected.
    if (reason.contains(QStringLiteral("memory")) && !SystemFun::memoryLimitApplies())
        QSKIP("a sanitizer build has no memory limit for renderers");
    setLimits(limits[0], limits[1], limits[2], limits[3]);

    Reply res;
    // The rendering runs on its own thread so the main thread can make requests while it runs.
    // `res` is written only by that thread and is read only after join.
    std::thread rendering([&] { res = postPdf(html); });
    if (lasting) {
        // Waiting for the renderer process ensures that the requests below really overlap the
        // heavy rendering.
        QVERIFY(waitForRenderers(1));
        // The rest of Orvo keeps answering, other documents included.
        auto client = orvo.client();
        const httplib::Result page = client->Get("/index.html");
        QVERIFY(page);
        QCOMPARE(page->status, 200);
        QVERIFY(page->body.find("Orvo test page") != std::string::npos);
        QCOMPARE(orvo.ajax("func=getGeneralInfo").left(8), QByteArray("{\"ver\":\""));
        const Reply other = postPdf(smallReport);
        QCOMPARE(other.status, 200);
        QVERIFY(other.body.startsWith("%PDF-"));
    }
    rendering.join();

    // A document past a limit gets 422 with a plain-text reason, not a PDF.
    QCOMPARE(res.status, 422);
    QCOMPARE(res.contentType, QByteArray("text/plain; charset=utf-8"));
    // Never offered as a download: the page shows the reason instead.
    QCOMPARE(res.disposition, QByteArray("<none>"));
    const QString body = QString::fromUtf8(res.body);
    QVERIFY2(body.startsWith(QStringLiteral("This document is too large or too complex")) && body.contains(reason),
             qPrintable(body));
    // Once the reply has come, no renderer of this instance may be left.
    QCOMPARE(pdfRenderers(orvoPid()), QList<qint64>());
}

void TestPdfHttp::thirdRendering_data()
{
    QTest::addColumn<int>("queueSeconds");
    QTest::addColumn<int>("status");

    QTest::newRow("no waiting: refused") << 0 << 503;
    QTest::newRow("waits for a renderer") << 120 << 200;
}

void TestPdfHttp::thirdRendering()
{
    QFETCH(int, queueSeconds);
    QFETCH(int, status);
    // A wall-clock limit of 4 s ends both heavy renderings with 422. The third request is either
    // refused at once (queueSeconds 0) or waits for a free renderer (queueSeconds 120).
    setLimits(600, 1024, 4, queueSeconds);

    Reply first;
    Reply second;
    std::thread one([&] { first = postPdf(nestedTables(50)); });
    std::thread two([&] { second = postPdf(nestedTables(50)); });
    // Both heavy renderings must be running before the third request goes out. Otherwise the third
    // could take a free renderer and never be queued or refused.
    QVERIFY(waitForRenderers(2));

    // Atomic because thread three sets the flag while the main thread reads it in the loop below.
    std::atomic<bool> done = false;
    Reply third;
    std::thread three([&] {
        third = postPdf(smallReport);
        done = true;
    });
    // Never more than two renderers, also while the third document waits.
    int most = 0;
    // The renderer count is sampled every 10 ms for as long as the third request is open, and the
    // highest sample is kept.
    while (!done) {
        most = std::max(most, static_cast<int>(pdfRenderers(orvoPid()).size()));
        QThread::msleep(10);
    }
    three.join();
    one.join();
    two.join();
    QCOMPARE(most, 2);

    QCOMPARE(third.status, status);
    if (status == 503) {
        QCOMPARE(third.disposition, QByteArray("<none>"));
        QCOMPARE(third.body, QByteArray("Orvo is already making 2 PDF documents. Try again when one of them is finished."));
    } else {
        QCOMPARE(third.disposition, QByteArray("attachment; filename=report.pdf"));
        QCOMPARE(third.contentType, QByteArray("application/pdf"));
        QVERIFY(third.body.startsWith("%PDF-"));
    }
    // Both heavy documents end at the 4 s wall-clock limit, whatever happens to the third.
    QCOMPARE(first.status, 422);
    QCOMPARE(second.status, 422);
}

void TestPdfHttp::clientGoesAway()
{
    // All limits are high, so within the 10 s deadline below only the client going away can end
    // the rendering.
    setLimits(600, 1024, 600, 30);
    // The form is url-encoded by hand. The nested tables are plain ASCII, so reading them as
    // Latin-1 keeps them unchanged.
    const QByteArray body = "filename=gone.pdf&fileContent=" + QUrl::toPercentEncoding(QString::fromLatin1(nestedTables(50)));
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(orvo.port()));
    QVERIFY(socket.waitForConnected(5000));
    // The request is written by hand on a QTcpSocket, so the test holds the connection itself and
    // can cut it while the rendering runs.
    socket.write("POST /saveFile.html HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(orvo.port())
                 + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                 + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QVERIFY(socket.waitForBytesWritten(5000));
    QVERIFY(waitForRenderers(1));
    // abort() closes at once, without waiting for unsent data, while the server is still
    // rendering.
    socket.abort();

    QDeadlineTimer deadline(10000);
    while (!pdfRenderers(orvoPid()).isEmpty() && !deadline.hasExpired())
        QThread::msleep(20);
    const bool killed = pdfRenderers(orvoPid()).isEmpty();
    // The instance is restarted before the check fails, so later tests do not find one renderer
    // place already taken.
    if (!killed) {
        // The leftover renderer would hold a place until its wall-clock limit.
        orvo.stop();
        QVERIFY(orvo.start({QStringLiteral("-r")}));
    }
    QVERIFY(killed);
}

void TestPdfHttp::quitWhileRendering()
{
    setLimits(600, 1024, 600, 30);
    // The executable path is kept for the search after stop, when there is no running instance pid
    // left to search by.
    const QString executable = orvo.folder() + QStringLiteral("/orvo");
    Reply res;
    std::thread rendering([&] { res = postPdf(nestedTables(50)); });
    QVERIFY(waitForRenderers(1));

    // A document in the making neither keeps Orvo alive nor outlives it.
    QCOMPARE(orvo.stop(10000), 0);
    rendering.join();
    // Any status other than 200 is accepted, including -1 when the connection dropped without an
    // answer.
    QVERIFY(res.status != 200);
    QDeadlineTimer deadline(5000);
    // Renderers may take a moment to end after the instance is gone, so the test polls for up to 5
    // s before the final check.
    while (!pdfRenderers(0, executable).isEmpty() && !deadline.hasExpired())
        QThread::msleep(20);
    QCOMPARE(pdfRenderers(0, executable), QList<qint64>());
}

QTEST_MAIN(TestPdfHttp)
#include "tst_pdf_http.moc"
