/*
 * Checks SystemFun in four areas: the JSON text of generalInfo, the bootloader argument list taken
 * from stored settings, which addresses isOpenableAddress accepts, and htmlToPdf, which renders
 * through a separate renderer program. The PDF tests cover A4 page size and margins, calls from
 * several threads at once, no network or file reads, embedded data: images, cancellation, a
 * missing renderer, and limits read from an INI file. initTestCase points the per-user settings
 * store at a temporary directory and names the renderer program. init empties that store before
 * every test function and data row, so stored values never leak between rows. PDFs are read back
 * with the Poppler tools that testhelpers runs.
 */
#include "system/systemfun.h"

#include "platform/platform.h"
#include "renderers.h"
#include "testhelpers.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

int pageCount(const QString &info)
{
    // Takes the page count from pdfinfo's "Pages:" line, and gives 0 when that line is absent.
    const auto m = QRegularExpression(QStringLiteral("Pages:\\s+(\\d+)")).match(info);
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

QString tableReport(int rows)
{
    // Row addresses start at 100, so tableReport(150) ends with address 249. The values are 230.0
    // + i * 0.1 with one decimal, so row 3 shows 230.3.
    QString html = QStringLiteral("<html><body><h1>Register report</h1><table border=1 width=100%>"
                                  "<tr><th>Address</th><th>Value</th><th>Unit</th></tr>");
    for (int i = 0; i < rows; ++i)
        html += QStringLiteral("<tr><td>%1</td><td>%2</td><td>V</td></tr>").arg(100 + i).arg(230.0 + i * 0.1, 0, 'f', 1);
    html += QStringLiteral("</table><h2>End of report</h2></body></html>");
    return html;
}

// Tables nested this deep take Qt's layout longer than any test waits.
QString nestedTables(int depth)
{
    // Opening and closing tags are repeated depth times around one "x"; depth 2 gives two tables,
    // one inside the other's cell.
    return QStringLiteral("<table><tr><td>").repeated(depth) + QStringLiteral("x")
           + QStringLiteral("</td></tr></table>").repeated(depth);
}

// The width and height of every image object in a PDF (pdfimages -list).
QList<QSize> pdfImageSizes(const QByteArray &pdf)
{
    QList<QSize> sizes;
    // pdfimages -list prints two header lines, which mid(2) skips. The fields after them are page,
    // number, type, width and height.
    const QStringList lines = runPoppler(QStringLiteral("pdfimages"), pdf, {QStringLiteral("-list")}).split('\n');
    for (const QString &line : lines.mid(2)) {
        const QStringList fields = line.simplified().split(' ');
        // Only entries whose type is "image" count, so soft masks and other entries listed by
        // pdfimages are not mistaken for pictures.
        if (fields.size() > 4 && fields.at(2) == QLatin1String("image"))
            sizes << QSize(fields.at(3).toInt(), fields.at(4).toInt());
    }
    return sizes;
}

// The image is filled with one solid color and encoded in the given format. pdfDataImages and
// pdfReadsNoFiles tell images apart by their sizes.
QByteArray encodedImage(const QSize &size, const char *format)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return buffer.data();
}

} // namespace

class TestSystemFun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void generalInfo_data();
    void generalInfo();
    void generalInfoText();

    void bootloaderArguments_data();
    void bootloaderArguments();

    void openableAddress_data();
    void openableAddress();

    void pdfLayout();
    void pdfOnSeveralThreads();
    void pdfFetchesNothing();
    void pdfDataImages_data();
    void pdfDataImages();
    void pdfReadsNoFiles();
    void pdfCancelled();
    void pdfRendererMissing();
    void pdfLimits_data();
    void pdfLimits();

private:
    // configHome becomes the XDG config directory for the settings store, and scratch holds INI
    // files and paths that must not exist. Both are removed with the test object.
    QTemporaryDir configHome;
    QTemporaryDir scratch;
};

void TestSystemFun::initTestCase()
{
    // The per-user store must be this test's own before anything opens it.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
    // The organization and application names choose the default QSettings store. init and
    // bootloaderArguments open the same store by name.
    QCoreApplication::setOrganizationName(QStringLiteral("Brask"));
    QCoreApplication::setApplicationName(QStringLiteral("Orvo"));
    // Documents are rendered by orvo in its render mode, not by this test program.
    SystemFun::setRendererProgram(QStringLiteral(ORVO_BINARY));
}

void TestSystemFun::init()
{
    // Clearing here empties the store before each test function and each data row, so an earlier
    // row's keys cannot change the next row's arguments.
    QSettings(QStringLiteral("Brask"), QStringLiteral("Orvo")).clear();
}

void TestSystemFun::generalInfo_data()
{
    QTest::addColumn<QString>("executable");
    QTest::addColumn<int>("runAsAdmin");
    const QString suffix = platform::executableSuffix();
    // The rows expect runAsAdmin to be 1 only when the file name ends in lowercase "admin" right
    // before the executable suffix. A capital A, "admin" only in a folder, or anything after the
    // suffix gives 0.
    QTest::newRow("plain") << QStringLiteral("/opt/orvo/orvo") + suffix << 0;
    QTest::newRow("elevated copy") << QStringLiteral("/opt/orvo/Orvo_admin") + suffix << 1;
    QTest::newRow("capital A") << QStringLiteral("/opt/orvo/Orvo_Admin") + suffix << 0;
    QTest::newRow("admin folder") << QStringLiteral("/home/admin/orvo") + suffix << 0;
    QTest::newRow("admin with more after") << QStringLiteral("/opt/orvo/Orvo_admin") + suffix + QStringLiteral(".bak") << 0;
    QTest::newRow("bare name") << QStringLiteral("admin") + suffix << 1;
}

void TestSystemFun::generalInfo()
{
    QFETCH(QString, executable);
    QFETCH(int, runAsAdmin);

    const QByteArray reply = SystemFun::generalInfo(executable);
    QJsonParseError error{};
    const QJsonObject info = QJsonDocument::fromJson(reply, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    // The reply must have exactly 10 keys, so an extra or lost field fails here even if the
    // checked ones match.
    QCOMPARE(info.size(), 10);
    QCOMPARE(info.value(QStringLiteral("runAsAdmin")).toInt(-1), runAsAdmin);
    QCOMPARE(info.value(QStringLiteral("ver")).toString(), QStringLiteral("0.2.04"));
    // The expected osType is "win" on every platform the test runs on, while osVer comes from the
    // platform layer.
    QCOMPARE(info.value(QStringLiteral("osType")).toString(), QStringLiteral("win"));
    QCOMPARE(info.value(QStringLiteral("osVer")).toInt(-1), platform::osVersionCode());
    QVERIFY(info.value(QStringLiteral("copy")).toString().contains(QStringLiteral("Copyright")));
}

void TestSystemFun::generalInfoText()
{
    // Pages may compare pieces of the text, so its order and blanks are kept as they are.
    const QByteArray reply = SystemFun::generalInfo(QStringLiteral("/opt/orvo/orvo"));
    // The exact byte prefix is compared, including the space before "copy", because pages may
    // match fragments of this text verbatim.
    QVERIFY(reply.startsWith("{\"ver\":\"0.2.04\",\"canUpdate\":1,\"canAddNewModules\":1,\"canUpdateFirmware\":1,"
                             "\"canSendMailReport\":1, \"copy\":\"<"));
    // The expected tail is built from the same osVersionCode as the JSON check, with runAsAdmin 0
    // for a plain executable path.
    QVERIFY(reply.endsWith("</div>\", \"langList\":[\"EN\",\"PL\",\"ESP\",\"DE\",\"IT\"],\"osType\":\"win\",\"osVer\":"
                           + QByteArray::number(platform::osVersionCode()) + ",\"runAsAdmin\":0}"));
    // Attribute quotes inside the fragment arrive escaped.
    QVERIFY(reply.contains("class=\\\"about\\\""));
}

void TestSystemFun::bootloaderArguments_data()
{
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<QStringList>("arguments");

    const auto row = [](const char *name, const QVariantMap &stored, const QStringList &arguments) {
        QTest::newRow(name) << stored << arguments;
    };
    // The rows show how stored values become arguments. The defaults are -1, 2, 3, 0, 0, the port
    // is stored minus 1, and the mode is stored plus 3 (mode 1 gives 4).
    row("nothing stored", {}, {"-1", "2", "3", "0", "0"});
    row("last connection", {{"Selected_Port", 3}, {"baudRate", 7}, {"mode", 1}, {"slaveID", 17}, {"Brask_ID", 123456}},
        {"2", "9", "4", "17", "123456"});
    row("first port, first mode", {{"Selected_Port", 1}, {"mode", 0}}, {"0", "2", "3", "0", "0"});
    row("last mode", {{"mode", 3}}, {"-1", "2", "6", "0", "0"});
    row("1200 has no code", {{"baudRate", 0}}, {"-1", "2", "3", "0", "0"});
    // The baud rate indexes seen here map as 1 to "0", 3 to "2", 5 to "6", 6 to "7" and 7 to "9".
    // Indexes 0, 8, 10, 11 and -1 keep the default "2".
    row("2400", {{"baudRate", 1}}, {"-1", "0", "3", "0", "0"});
    row("9600", {{"baudRate", 3}}, {"-1", "2", "3", "0", "0"});
    row("38400", {{"baudRate", 5}}, {"-1", "6", "3", "0", "0"});
    row("57600", {{"baudRate", 6}}, {"-1", "7", "3", "0", "0"});
    row("230400 has no code", {{"baudRate", 8}}, {"-1", "2", "3", "0", "0"});
    row("1000000 has no code", {{"baudRate", 10}}, {"-1", "2", "3", "0", "0"});
    row("index past the table", {{"baudRate", 11}}, {"-1", "2", "3", "0", "0"});
    row("negative index", {{"baudRate", -1}}, {"-1", "2", "3", "0", "0"});
    // A port kept as a device path (its first three characters cut) is not a number.
    row("device path port", {{"Selected_Port", "v/ttyUSB0"}}, {"-1", "2", "3", "0", "0"});
    row("numbers kept as text", {{"Selected_Port", "2"}, {"slaveID", "247"}, {"Brask_ID", "99"}},
        {"1", "2", "3", "247", "99"});
    // Results wrap as 16-bit signed numbers. The port gives 32769 - 1 = 32768, which wraps to
    // -32768. The mode gives 32766 + 3 = 32769, which becomes -32767. The slave ID 70000 becomes
    // 70000 - 65536 = 4464.
    row("16-bit wrap", {{"Selected_Port", 32769}, {"slaveID", 70000}, {"mode", 32766}},
        {"-32768", "2", "-32767", "4464", "0"});
    // The fifth value wraps as 32-bit signed: 4294967295 becomes -1, and 3000000000 becomes
    // 3000000000 - 4294967296 = -1294967296.
    row("32-bit wrap", {{"Brask_ID", qlonglong(4294967295LL)}}, {"-1", "2", "3", "0", "-1"});
    row("32-bit wrap, large", {{"Brask_ID", qlonglong(3000000000LL)}}, {"-1", "2", "3", "0", "-1294967296"});
}

void TestSystemFun::bootloaderArguments()
{
    QFETCH(QVariantMap, stored);
    QFETCH(QStringList, arguments);
    {
        // The store lives in its own scope, so it is destroyed, and its writes synced, before
        // SystemFun reads the settings.
        QSettings store(QStringLiteral("Brask"), QStringLiteral("Orvo"));
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            store.setValue(it.key(), it.value());
    }
    SystemFun systemFun;
    QCOMPARE(systemFun.bootloaderArguments(), arguments);
}

void TestSystemFun::openableAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("openable");
    // The rows expect ftp, ftps and sftp in any case, with a host after the scheme, to be
    // accepted. Other schemes, options, empty text and embedded line breaks are refused. Of local
    // paths, only an existing absolute folder is accepted; relative paths, missing folders and
    // files are refused.
    QTest::newRow("ftp") << "ftp://device.local/logs" << true;
    QTest::newRow("ftp, upper case") << "FTP://192.168.1.20" << true;
    QTest::newRow("ftps with user") << "ftps://user@host:990/" << true;
    QTest::newRow("sftp") << "sftp://host/home" << true;
    QTest::newRow("scheme alone") << "ftp://" << false;
    QTest::newRow("http") << "http://example.com/" << false;
    QTest::newRow("file url") << "file:///tmp" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("an option") << "--help" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("line break") << "ftp://host/\nx" << false;
    QTest::newRow("existing folder") << scratch.path() << true;
    QTest::newRow("missing folder") << scratch.path() + "/nope" << false;
    QTest::newRow("relative folder") << "." << false;
    QTest::newRow("a file, not a folder") << QCoreApplication::applicationFilePath() << false;
}

void TestSystemFun::openableAddress()
{
    QFETCH(QString, address);
    QFETCH(bool, openable);
    QCOMPARE(SystemFun::isOpenableAddress(address), openable);
}

void TestSystemFun::pdfLayout()
{
    SystemFun systemFun;
    // A right-aligned marker word is put before the heading, so the page's right and top edges can
    // be measured from its box.
    const QString html = tableReport(150).replace(
        QStringLiteral("<h1>"), QStringLiteral("<p align=right>RIGHTEDGE</p><h1>"));
    const QByteArray pdf = systemFun.htmlToPdf(html);
    QVERIFY(pdf.startsWith("%PDF-"));

    // pdfinfo gives the page size and the page count of the rendered file.
    const QString info = runPoppler(QStringLiteral("pdfinfo"), pdf);
    // A4 is 595.28 x 841.89 pt; the PDF writer states the sheet in whole points.
    const auto size = QRegularExpression(QStringLiteral("Page size:\\s+([\\d.]+) x ([\\d.]+) pts")).match(info);
    QVERIFY2(size.hasMatch(), qPrintable(info));
    // Each side may be off by under 1 pt, allowing for the whole-point sheet size.
    QVERIFY2(qAbs(size.captured(1).toDouble() - 595.28) < 1 && qAbs(size.captured(2).toDouble() - 841.89) < 1,
             qPrintable(info));
    // The 150 rows must flow over at least three pages.
    QVERIFY2(pageCount(info) >= 3, qPrintable(info));

    const QString text = pdfText(pdf);
    QVERIFY(text.contains(QStringLiteral("Register report")));
    QVERIFY(text.contains(QStringLiteral("249"))); // the last row's address
    QVERIFY(text.contains(QStringLiteral("End of report")));

    // No side margins: right-aligned text ends near the sheet's right edge. The
    // 4 mm top margin (11.3 pt) plus the document's own 4 px keeps the first
    // line just below the top.
    const QString boxes = runPoppler(QStringLiteral("pdftotext"), pdf, {QStringLiteral("-bbox"), QStringLiteral("-f"),
                                                                        QStringLiteral("1"), QStringLiteral("-l"),
                                                                        QStringLiteral("1")});
    const auto word = QRegularExpression(QStringLiteral(
                                             "xMin=\"([\\d.]+)\" yMin=\"([\\d.]+)\" xMax=\"([\\d.]+)\" yMax=\"[\\d.]+\">RIGHTEDGE<"))
                          .match(boxes);
    QVERIFY2(word.hasMatch(), qPrintable(boxes.left(2000)));
    // Only page 1 was extracted, so these are the marker's coordinates on the first page, in
    // points from the top-left.
    const double xMax = word.captured(3).toDouble();
    const double yMin = word.captured(2).toDouble();
    QVERIFY2(xMax > 585 && xMax <= 595.28, qPrintable(word.captured(0)));
    QVERIFY2(yMin > 11 && yMin < 22, qPrintable(word.captured(0)));
}

void TestSystemFun::pdfOnSeveralThreads()
{
    // Requests are served on plain threads of the HTTP library, several at once.
    SystemFun systemFun;
    // Each thread writes only its own slot of results, and all threads are joined before any slot
    // is read.
    constexpr int threads = 6;
    std::vector<QByteArray> results(threads);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            // Each thread gives its report a distinct title and a different row count, so swapped
            // or mixed-up results show in the text check below.
            results[static_cast<size_t>(i)] = systemFun.htmlToPdf(
                tableReport(60 + i).replace(QStringLiteral("Register report"), QStringLiteral("Report %1").arg(i)));
        });
    }
    for (auto &w : workers)
        w.join();
    for (int i = 0; i < threads; ++i) {
        const QByteArray &pdf = results[static_cast<size_t>(i)];
        QVERIFY2(pdf.startsWith("%PDF-"), qPrintable(QString::number(i)));
        const QString text = pdfText(pdf);
        QVERIFY2(text.contains(QStringLiteral("Report %1").arg(i)), qPrintable(text.left(200)));
    }
}

void TestSystemFun::pdfFetchesNothing()
{
    // Any attempt by the renderer to fetch the style sheet, image or table background would
    // connect to this local listener.
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(listener.serverPort());

    const QString html = QStringLiteral("<html><head><link rel=stylesheet href=\"%1/style.css\">"
                                        "</head><body>"
                                        "<p>Before</p><img src=\"%1/x.png\" width=50 height=50>"
                                        "<table background=\"%1/bg.png\"><tr><td>Cell</td></tr></table>"
                                        "<p>After</p></body></html>")
                             .arg(base);
    SystemFun systemFun;
    const QByteArray pdf = systemFun.htmlToPdf(html);
    QVERIFY(pdf.startsWith("%PDF-"));
    QVERIFY(pdfText(pdf).contains(QStringLiteral("After")));
    // After rendering, the test waits 300 ms for a connection, and none may have arrived or be
    // queued.
    QVERIFY(!listener.waitForNewConnection(300));
    QVERIFY(!listener.hasPendingConnections());
}

void TestSystemFun::pdfDataImages_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QSize>("size");
    // Every image has its own size, so the size found in the PDF shows that this very image was
    // decoded and embedded.
    QTest::newRow("PNG") << "data:image/png;base64," + encodedImage({23, 11}, "PNG").toBase64() << QSize(23, 11);
    QTest::newRow("JPEG") << "data:image/jpeg;base64," + encodedImage({29, 13}, "JPEG").toBase64() << QSize(29, 13);
    QTest::newRow("GIF") << QByteArray("data:image/gif;base64,R0lGODlhAwACAIAAAP8AAAAAACwAAAAAAwACAAACAoRRADs=")
                         << QSize(3, 2);
    // A chart drawn by a page (canvas.toDataURL()) arrives exactly like this.
    QTest::newRow("type in capitals, base64 wrapped")
        << "data:IMAGE/PNG;BASE64," + encodedImage({31, 7}, "PNG").toBase64().insert(20, "\n") << QSize(31, 7);
}

void TestSystemFun::pdfDataImages()
{
    QFETCH(QByteArray, url);
    QFETCH(QSize, size);
    SystemFun systemFun;
    const QByteArray pdf =
        systemFun.htmlToPdf(QStringLiteral("<p>Chart</p><img src=\"%1\"><p>After</p>").arg(QString::fromLatin1(url)));
    QVERIFY(pdf.startsWith("%PDF-"));
    QVERIFY(pdfText(pdf).contains(QStringLiteral("After")));
    // Exactly one image, of the given size, must be in the PDF.
    QCOMPARE(pdfImageSizes(pdf), QList<QSize>{size});
}

void TestSystemFun::pdfReadsNoFiles()
{
    // A marker image on disk, reachable by every kind of local address.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // The marker image is 37x19, unlike the 23x11 data: image, so a marker in the output would
    // show that a file on disk was read.
    QFile marker(folder.filePath(QStringLiteral("marker.png")));
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.write(encodedImage({37, 19}, "PNG"));
    marker.close();
    // Opening a FIFO blocks until a writer comes: a renderer that tried to read
    // one (as an image or a style sheet) would never finish.
    for (const char *name : {"fifo.png", "fifo.css", "imported.css"})
        QCOMPARE(::mkfifo(QFile::encodeName(folder.filePath(QLatin1String(name))).constData(), 0600), 0);
    // Changing the working directory makes relative names such as "marker.png" and "fifo.css"
    // point into the folder. It is restored right after rendering, before any assertion can return
    // early.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(folder.path()));

    const QString absolute = folder.filePath(QStringLiteral("marker.png"));
    const QString data = QString::fromLatin1("data:image/png;base64," + encodedImage({23, 11}, "PNG").toBase64());
    // Every way of reaching a local file is tried: relative, dot-relative and absolute paths,
    // file: URLs, style sheets, @import, CSS background-image and background attributes. Only %5
    // is a data: URL.
    const QString html =
        QStringLiteral("<html><head><link rel=stylesheet href=\"fifo.css\"><link rel=stylesheet href=\"%1\">"
                       "<style>@import url(imported.css); td { background-image: url(marker.png) }</style></head>"
                       "<body><p>Before</p>"
                       "<img src=\"%2\"><img src=\"marker.png\"><img src=\"./marker.png\"><img src=\"%3\">"
                       "<img src=\"%4\" width=40 height=40><img src=\"fifo.png\"><img src=\"%5\">"
                       "<table background=\"marker.png\"><tr><td background=\"%2\">Cell</td></tr></table>"
                       "<p>After</p></body></html>")
            .arg(folder.filePath(QStringLiteral("fifo.css")), absolute, QUrl::fromLocalFile(absolute).toString(),
                 QUrl::fromLocalFile(folder.filePath(QStringLiteral("fifo.png"))).toString(), data);
    // A renderer stuck on a FIFO fails the test after a few seconds.
    const QString config = scratch.filePath(QStringLiteral("reads-no-files.ini"));
    // wallSeconds is set to 10 in a separate INI file, down from the default of 60 seen in
    // pdfLimits, so a renderer stuck on a FIFO fails within seconds.
    QSettings(config, QSettings::IniFormat).setValue(QStringLiteral("pdf/wallSeconds"), 10);
    SystemFun systemFun(config);
    // The two-argument overload returns a PdfResult with outcome, pdf and message. Here it is
    // given an empty cancel callback.
    const SystemFun::PdfResult result = systemFun.htmlToPdf(html, {});
    QVERIFY(QDir::setCurrent(previous));
    QCOMPARE(result.outcome, SystemFun::PdfResult::Rendered);
    QVERIFY(pdfText(result.pdf).contains(QStringLiteral("After")));
    // Only the data: image, once.
    QCOMPARE(pdfImageSizes(result.pdf), QList<QSize>{QSize(23, 11)});
}

void TestSystemFun::pdfCancelled()
{
    // The caller gives up once the renderer is running: it is killed at once.
    SystemFun systemFun;
    // This process ID is passed to pdfRenderers, which lists the renderer processes it finds for
    // this test process.
    const qint64 self = QCoreApplication::applicationPid();
    bool sawRenderer = false;
    // Fifty nested tables keep the renderer busy. sawRenderer latches, so once a renderer has been
    // seen the callback keeps asking to cancel.
    const SystemFun::PdfResult result = systemFun.htmlToPdf(nestedTables(50), [&] {
        sawRenderer = sawRenderer || !pdfRenderers(self).isEmpty();
        return sawRenderer;
    });
    QVERIFY(sawRenderer);
    QCOMPARE(result.outcome, SystemFun::PdfResult::Cancelled);
    QVERIFY(result.pdf.isEmpty());
    QVERIFY(!result.message.isEmpty());
    // No renderer may still be running once htmlToPdf returns after cancelling.
    QCOMPARE(pdfRenderers(self), QList<qint64>());
}

void TestSystemFun::pdfRendererMissing()
{
    // The renderer is pointed at a file that does not exist. The real program is set back right
    // after the call, before any assertion, so a failure here cannot break later tests.
    SystemFun::setRendererProgram(scratch.filePath(QStringLiteral("no-such-orvo")));
    SystemFun systemFun;
    const SystemFun::PdfResult result = systemFun.htmlToPdf(QStringLiteral("<p>x</p>"), {});
    SystemFun::setRendererProgram(QStringLiteral(ORVO_BINARY));
    QCOMPARE(result.outcome, SystemFun::PdfResult::CannotStart);
    // The message must carry the system's error text, here the missing-file error.
    QVERIFY2(result.message.contains(QStringLiteral("No such file")), qPrintable(result.message));
    // The same SystemFun object must render again once the program is restored, so the failed
    // start leaves no lasting state.
    QVERIFY(systemFun.htmlToPdf(QStringLiteral("<p>x</p>")).startsWith("%PDF-"));
}

void TestSystemFun::pdfLimits_data()
{
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<QList<int>>("limits"); // cpu, memory, wall, queue

    // With nothing stored, the limits are 30 s CPU, 1024 MB, 60 s wall time and 30 s queue.
    QTest::newRow("nothing stored") << QVariantMap() << QList<int>{30, 1024, 60, 30};
    QTest::newRow("all given") << QVariantMap{{"cpuSeconds", 5}, {"memoryMB", 300}, {"wallSeconds", 9}, {"queueSeconds", 0}}
                               << QList<int>{5, 300, 9, 0};
    // Text, zero and negative values fall back to the defaults, yet a queue of 0 is accepted in
    // the row above, so zero is refused only where the rows show it.
    QTest::newRow("text, zero, negative")
        << QVariantMap{{"cpuSeconds", "lots"}, {"memoryMB", 0}, {"wallSeconds", -4}, {"queueSeconds", -1}}
        << QList<int>{30, 1024, 60, 30};
    // CPU, wall and queue times are capped at 3600, and memory, which is not given in this row,
    // stays at 1024.
    QTest::newRow("past the highest") << QVariantMap{{"cpuSeconds", 99999}, {"wallSeconds", 99999}, {"queueSeconds", 99999}}
                                      << QList<int>{3600, 1024, 3600, 3600};
}

void TestSystemFun::pdfLimits()
{
    QFETCH(QVariantMap, stored);
    QFETCH(QList<int>, limits);
    const QString path = scratch.filePath(QStringLiteral("config.ini"));
    // The file is removed first, so keys written for an earlier row cannot survive into this one.
    QFile::remove(path);
    {
        QSettings config(path, QSettings::IniFormat);
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            config.setValue(QStringLiteral("pdf/") + it.key(), it.value());
    }
    // SystemFun reads its limits from the given INI file under the "pdf/" group.
    const SystemFun::PdfLimits read = SystemFun(path).pdfLimits();
    QCOMPARE((QList<int>{read.cpuSeconds, read.memoryMB, read.wallSeconds, read.queueSeconds}), limits);
}

QTEST_MAIN(TestSystemFun)
#include "tst_systemfun.moc"
