// What a hostile page or a local program can send through a socket: refused
// requests end their connection before any later byte is read as a request,
// every size is bounded as it arrives, and idle connections starve nobody.
#include "orvoinstance.h"
#include "rawhttp.h"

#include <QProcess>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

// A connection driven byte by byte: what it sent, what came back, and whether
// the server closed it.
class RawConnection
{
public:
    explicit RawConnection(int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawConnection()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Copies are refused because each object owns one descriptor and closes it on destruction, so
    // a copy would close the same descriptor twice.
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    bool isOpen() const { return fd >= 0; }

    // False once the server no longer takes bytes (it closed the connection).
    bool send(const QByteArray &bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            // One call may take only part of the buffer, so the loop resumes at `done`.
            // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising
            // SIGPIPE, which would end the test process.
            const ssize_t n = ::send(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

    // Everything that arrives until the server closes or `quietMs` pass without a byte.
    QByteArray receive(int quietMs = 1500)
    {
        QByteArray reply;
        for (;;) {
            pollfd pfd{fd, POLLIN, 0};
            // If poll returns 0 (no byte for quietMs) or fails, the read ends without touching
            // closedByServer, so callers can tell a silent but open connection from a closed one.
            if (::poll(&pfd, 1, quietMs) != 1)
                return reply;
            char buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // recv returns 0 on an orderly close and a negative value on errors such as a reset;
            // both count as the server having ended the connection.
            if (n <= 0) {
                closedByServer = true;
                return reply;
            }
            reply.append(buffer, n);
        }
    }

    bool closedByServer = false;

private:
    int fd = -1;
};

// Counts every occurrence of either status prefix anywhere in the reply, so an interim 100
// Continue followed by a 403 gives 2. A body that contains the prefix would be counted too.
int countStatusLines(const QByteArray &reply)
{
    return static_cast<int>(reply.count("HTTP/1.1 ") + reply.count("HTTP/1.0 "));
}

} // namespace

class TstHttpHardening : public QObject
{
    Q_OBJECT

private:
    // One server is shared by every test case; it is started in initTestCase and stopped in
    // cleanupTestCase.
    OrvoInstance orvo;
    QByteArray host;

    // Both the data rows and the test call this, so the Content-Length announced in a row equals
    // the size of exactly this text.
    QByteArray innerRequest() const
    {
        // What an attacker would smuggle: a request that starts the boot loader.
        return "GET /ajax.html?func=runFirmwareUpdater HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Limits are set before start(). A Content-Length of 70000 and the 81920-byte chunked body
        // in boundsAnsweredAndClosed both exceed the 65536 set here.
        orvo.setConfig(QStringLiteral("listener/maxRequestSize"), QStringLiteral("65536"));
        orvo.setConfig(QStringLiteral("listener/maxMultiPartSize"), QStringLiteral("131072"));
        // A file of exactly 8192 bytes, so rangesNeverEnlargeTheAnswer can bound its reply body.
        orvo.writeDocFile(QStringLiteral("data.txt"), QByteArray(8192, 'd'));
        QVERIFY2(orvo.start({QStringLiteral("-r")}), orvo.standardError().constData());
        host = "127.0.0.1:" + QByteArray::number(orvo.port());
    }

    // Each row is a request head the server must refuse, plus whether the inner request follows in
    // a later write or in the same one. Where the announced length equals the inner request's
    // size, those bytes are the body if the server reads it. If the connection stayed open without
    // consuming them, they would be read as the next request.
    void refusedRequestsSmuggleNothing_data()
    {
        QTest::addColumn<QByteArray>("outerHead");
        QTest::addColumn<bool>("separateWrite");
        const QByteArray inner = innerRequest();
        const QByteArray length = QByteArray::number(inner.size());
        QTest::newRow("cross-site post, body sent later")
            << "POST /ajax.html HTTP/1.1\r\nHost: " + host
                   + "\r\nOrigin: http://attacker.example\r\nSec-Fetch-Site: cross-site\r\nContent-Length: " + length
                   + "\r\n\r\n"
            << true;
        // The Host names another name with our port, so the refusal must come even though the head
        // and the inner request arrive in one write.
        QTest::newRow("rebinding host, one write")
            << "POST /ajax.html HTTP/1.1\r\nHost: attacker.example:" + QByteArray::number(orvo.port())
                   + "\r\nContent-Length: " + length + "\r\n\r\n"
            << false;
        // 999999999 is far above the 65536-byte limit, which is why 413 is also accepted by the
        // test.
        QTest::newRow("oversize length")
            << "POST /ajax.html HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 999999999\r\n\r\n" << true;
        // With Expect: 100-continue, any 100 Continue sent before the refusal would make
        // countStatusLines return 2.
        QTest::newRow("expect 100-continue from another site")
            << "POST /ajax.html HTTP/1.1\r\nHost: " + host
                   + "\r\nOrigin: http://attacker.example\r\nExpect: 100-continue\r\nContent-Length: " + length + "\r\n\r\n"
            << true;
        // The inner request begins at byte 4096 of a single write.
        QByteArray padded = "POST /ajax.html HTTP/1.1\r\nHost: " + host
                            + "\r\nSec-Fetch-Site: cross-site\r\nContent-Type: text/plain\r\nContent-Length: ";
        const QByteArray tail = "\r\nX-Pad: ";
        // Counts the head's size, including the 8 length digits and the 4 bytes of the closing
        // blank line. For example, a 100-byte prefix gives 100 + 8 + 9 + 4 = 121, which leaves
        // 3975 filler bytes and a head of exactly 4096.
        const qsizetype fixed = padded.size() + 8 + tail.size() + 4;
        // rightJustified pads the length to exactly 8 digits with leading zeros, matching the 8
        // bytes reserved in `fixed`.
        padded += QByteArray::number(inner.size()).rightJustified(8, '0') + tail
                  + QByteArray(4096 - fixed, 'p') + "\r\n\r\n";
        QTest::newRow("inner request at byte 4096") << padded << false;
    }

    // In the separate-write rows, the first receive waits 500 ms so the refusal and close can come
    // before the inner request is sent. Both replies are joined before checking.
    void refusedRequestsSmuggleNothing()
    {
        QFETCH(QByteArray, outerHead);
        QFETCH(bool, separateWrite);
        RawConnection connection(orvo.port());
        QVERIFY(connection.isOpen());
        QByteArray reply;
        if (separateWrite) {
            QVERIFY(connection.send(outerHead));
            reply = connection.receive(500);
            // The result is not checked, because the server may already have closed and the send
            // then fails.
            connection.send(innerRequest());
        } else {
            QVERIFY(connection.send(outerHead + innerRequest()));
        }
        reply += connection.receive();
        const int status = rawStatus(reply);
        // Rows differ in which refusal they draw, so both 403 and 413 pass.
        QVERIFY2(status == 403 || status == 413, reply.constData());
        // The refusal is the only answer, no "100 Continue" went before it,
        // and the connection is gone.
        QCOMPARE(countStatusLines(reply), 1);
        QVERIFY(connection.closedByServer);
        // The inner request counts as never run only if no {"ok":"1"} text appears in the reply
        // and the fake Bootloader records no call.
        QVERIFY(!reply.contains("{\"ok\":\"1\"}"));
        QVERIFY(orvo.fakeCalls(QStringLiteral("Bootloader")).isEmpty());
    }

    // Each row breaks one bound and names the status expected for it. The Host header is valid in
    // every row, so only the bound decides the answer.
    void boundsAnsweredAndClosed_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        const QByteArray h = "Host: " + host + "\r\n";
        QByteArray manyHeaders;
        // 101 extra lines plus Host make 102 header lines in that request.
        for (int i = 0; i < 101; ++i)
            manyHeaders += "X-Header-" + QByteArray::number(i) + ": v\r\n";
        QTest::newRow("request line over 8 KB") << "GET /" + QByteArray(9000, 'a') + " HTTP/1.1\r\n" + h + "\r\n" << 414;
        QTest::newRow("header line over 8 KB")
            << "GET / HTTP/1.1\r\n" + h + "X-Big: " + QByteArray(9000, 'b') + "\r\n\r\n" << 431;
        QTest::newRow("101 header lines") << "GET / HTTP/1.1\r\n" + h + manyHeaders + "\r\n" << 431;
        QTest::newRow("announced body over the limit")
            << "POST /ajax.html HTTP/1.1\r\n" + h + "Content-Length: 70000\r\n\r\n" << 413;
        QByteArray chunked = "POST /ajax.html HTTP/1.1\r\n" + h
                             + "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n";
        // Five chunks of 0x4000 = 16384 bytes each give 81920 bytes. That is above the 65536-byte
        // limit even though each chunk alone is below it, so the total must be checked as chunks
        // arrive.
        for (int i = 0; i < 5; ++i)
            chunked += "4000\r\n" + QByteArray(0x4000, 'c') + "\r\n";
        QTest::newRow("chunked body over the limit") << chunked + "0\r\n\r\n" << 413;
        QTest::newRow("compressed body")
            << "POST /ajax.html HTTP/1.1\r\n" + h + "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd" << 415;
        // Conflicting framing: two different lengths, an unknown coding ahead of chunked, and a
        // length together with chunked each expect 400.
        QTest::newRow("two lengths")
            << "POST /ajax.html HTTP/1.1\r\n" + h + "Content-Length: 4\r\nContent-Length: 40\r\n\r\nabcd" << 400;
        QTest::newRow("unknown transfer coding")
            << "POST /ajax.html HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" << 400;
        QTest::newRow("length and chunks")
            << "POST /ajax.html HTTP/1.1\r\n" + h + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
            << 400;
    }

    // The whole request goes in one write. The status must match exactly, and the server must have
    // closed the connection, not merely gone quiet for 1.5 s.
    void boundsAnsweredAndClosed()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        RawConnection connection(orvo.port());
        QVERIFY(connection.send(request));
        const QByteArray reply = connection.receive();
        QCOMPARE(rawStatus(reply), status);
        QVERIFY(connection.closedByServer);
    }

    void endlessBodiesAreCutOff()
    {
        // A chunked body that never ends: answered once the limit is passed,
        // and the connection closed, whatever the client still sends.
        RawConnection connection(orvo.port());
        QVERIFY(connection.send("POST /ajax.html HTTP/1.1\r\nHost: " + host
                                + "\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n"));
        // Chunk size 10000 in hex is 65536 bytes, so one chunk with its 9 framing bytes is 65545
        // bytes and alone passes the 65536-byte limit.
        const QByteArray chunk = "10000\r\n" + QByteArray(0x10000, 'e') + "\r\n";
        qint64 sent = 0;
        // Sending stops when send() fails, as it does once the server has closed, or at 256 MiB
        // otherwise.
        while (sent < 256LL * 1024 * 1024 && connection.send(chunk))
            sent += chunk.size();
        // 16 MiB is 256 such chunks; reaching it means the server kept taking data long after the
        // limit.
        QVERIFY2(sent < 16LL * 1024 * 1024, QByteArray::number(sent).constData());
        const QByteArray reply = connection.receive();
        // An empty reply is accepted because the connection may end before the answer is read.
        // Anything that did arrive must be a 413.
        QVERIFY2(reply.isEmpty() || rawStatus(reply) == 413, reply.left(200).constData());
        // The server must still answer other requests after cutting this connection off.
        QVERIFY(orvo.ajax("func=getGeneralInfo").contains("\"ver\""));
    }

    void rangesNeverEnlargeTheAnswer()
    {
        // "bytes=0-" is 8 bytes and each ",0-" is 3, so left(8000) keeps 1 + (8000 - 8) / 3 = 2665
        // whole ranges. No range is cut in half, and the header line stays under 8 KB.
        QByteArray ranges = "bytes=0-";
        for (int i = 0; i < 2700; ++i)
            ranges += ",0-";
        RawConnection connection(orvo.port());
        QVERIFY(connection.send("GET /data.txt HTTP/1.1\r\nHost: " + host + "\r\nRange: " + ranges.left(8000)
                                + "\r\nConnection: close\r\n\r\n"));
        const QByteArray reply = connection.receive();
        const int status = rawStatus(reply);
        QVERIFY2(status == 200 || status == 416, reply.left(200).constData());
        const qsizetype bodyStart = reply.indexOf("\r\n\r\n") + 4;
        // Every range covers the whole 8192-byte file. Whether the server merges them, sends the
        // file once or refuses with 416, the body must not exceed the file size.
        QVERIFY(reply.size() - bodyStart <= 8192);
    }

    void gateRefusesAmbiguity_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        const QByteArray h = "Host: " + host + "\r\n";
        const QByteArray end = "Connection: close\r\n\r\n";
        // Duplicated Host, Origin or Sec-Fetch-Site headers expect 403 even when both copies
        // agree, as in "our host twice".
        QTest::newRow("two hosts") << "GET /index.html HTTP/1.1\r\n" + h + "Host: attacker.example\r\n" + end << 403;
        QTest::newRow("our host twice") << "GET /index.html HTTP/1.1\r\n" + h + h + end << 403;
        QTest::newRow("two origins")
            << "GET /index.html HTTP/1.1\r\n" + h + "Origin: http://" + host + "\r\nOrigin: http://attacker.example\r\n" + end
            << 403;
        QTest::newRow("two fetch sites")
            << "GET /index.html HTTP/1.1\r\n" + h + "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n" + end
            << 403;
        QTest::newRow("empty origin") << "GET /index.html HTTP/1.1\r\n" + h + "Origin: \r\n" + end << 403;
        // An absolute-form target is judged by its own host: another name expects 403, ours
        // expects 200.
        QTest::newRow("absolute target, other host")
            << "GET http://attacker.example/ajax.html?func=getGeneralInfo HTTP/1.1\r\n" + h + end << 403;
        QTest::newRow("absolute target, our host") << "GET http://" + host + "/index.html HTTP/1.1\r\n" + h + end << 200;
    }

    void gateRefusesAmbiguity()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QCOMPARE(rawStatus(rawHttp(orvo.port(), request)), status);
    }

    // A successful ajax reply is checked for its Content-Type and for a Content-Security-Policy of
    // default-src 'none' with sandbox. Under that policy, a browser that opens the reply as a page
    // loads and runs no script.
    void ajaxRepliesRunNothing()
    {
        const QByteArray reply = rawHttp(orvo.port(), "GET /ajax.html?func=getGeneralInfo HTTP/1.1\r\nHost: " + host
                                                          + "\r\nConnection: close\r\n\r\n");
        QCOMPARE(rawStatus(reply), 200);
        QVERIFY(reply.contains("\r\nContent-Type: text/html\r\n"));
        QVERIFY(reply.contains("\r\nContent-Security-Policy: default-src 'none'; sandbox\r\n"));
    }

    void idleConnectionsStarveNobody()
    {
        // 2000 idle sockets plus the process's other descriptors need headroom. The soft limit is
        // raised to the hard one, and the test skips when the hard limit is under 2300.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_max < 2300)
            QSKIP("needs 2300 descriptors");
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        // Two thousand clients that opened a request and went quiet.
        std::vector<std::unique_ptr<RawConnection>> idle;
        for (int i = 0; i < 2000; ++i) {
            auto connection = std::make_unique<RawConnection>(orvo.port());
            QVERIFY2(connection->isOpen(), QByteArray::number(i).constData());
            // Odd-numbered connections stop inside a header name, even-numbered ones after one
            // byte of the method. The send result is not checked.
            connection->send(i % 2 ? QByteArray("GET /index.html HTTP/1.1\r\nHo") : QByteArray("G"));
            // Non-copyable connections are held by unique_ptr, so all 2000 stay open and idle
            // until the vector is destroyed at the end of the test.
            idle.push_back(std::move(connection));
        }
        // A fresh client must get both a page and an ajax answer while the idle connections are
        // still held.
        auto client = orvo.client(5);
        const auto page = client->Get("/index.html");
        QVERIFY(page);
        QCOMPARE(page->status, 200);
        const auto answer = client->Get("/ajax.html?func=getGeneralInfo");
        QVERIFY(answer);
        QVERIFY(answer->body.find("\"ver\"") != std::string::npos);
    }

    void backlogHoldsBursts()
    {
        QProcess ss;
        // -H drops the header line, -l lists listening sockets, -t keeps TCP only and -n keeps
        // ports numeric. The filter selects the socket on the server's port.
        ss.start(QStringLiteral("ss"), {QStringLiteral("-Hltn"), QStringLiteral("sport = :%1").arg(orvo.port())});
        if (!ss.waitForFinished(5000) || ss.exitCode() != 0)
            QSKIP("ss is not available");
        // For a listening socket the send queue column is the backlog.
        const QList<QByteArray> fields = ss.readAllStandardOutput().simplified().split(' ');
        // simplified() squeezes runs of spaces, so fields 0, 1 and 2 are State, Recv-Q and Send-Q.
        QVERIFY(fields.size() >= 3);
        // The backlog must allow at least 128 connections waiting to be accepted.
        QVERIFY2(fields.at(2).toInt() >= 128, fields.at(2).constData());
    }

    void cleanupTestCase()
    {
        QCOMPARE(orvo.stop(), 0);
    }
};

// Builds main() around a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TstHttpHardening)
#include "tst_http_hardening.moc"
