/*
 * Checks that pdfrenderer's own paged layout makes the same PDF as the renderer built on
 * QTextDocument's layout. For each sample document it compares the word boxes from pdftotext, the
 * plain text, and the pixel images of every page from pdftoppm. It also checks that a very long
 * table keeps every row in order. It checks that PagedLayout::handles() accepts documents like the
 * report but turns down lists, nested tables, column spans, floating images and dashed borders,
 * which must go to the text document. The helpers at the top build the HTML inputs and read PDFs
 * back through the Poppler tools that testhelpers runs.
 */
#include "system/pagedlayout.h"
#include "system/pdfrenderer.h"
#include "testhelpers.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

// Documents of paragraphs and plain tables are laid out by our own paged layout;
// it must put every line on the page and at the place where QTextDocument's own
// layout puts it, which stays the reference.

namespace {

// Every word of a PDF with its box, as pdftotext reads them. The boxes come
// after the document's metadata, which holds the time it was made.
QString wordBoxes(const QByteArray &pdf)
{
    // With -bbox, pdftotext writes an HTML page that gives each word with its xMin, yMin, xMax and
    // yMax coordinates, so equal output means equal words at equal places on equal pages.
    const QString text = runPoppler(QStringLiteral("pdftotext"), pdf, {QStringLiteral("-bbox")});
    // Cutting at "<doc>" drops the head, whose creation time differs between two renders and would
    // make equal documents compare unequal.
    return text.mid(text.indexOf(QStringLiteral("<doc>")));
}

// Every page as pdftoppm draws it, at a resolution that still shows each border.
QList<QImage> pageImages(const QByteArray &pdf)
{
    // The directory and the files pdftoppm writes into it are removed when dir goes out of scope,
    // which happens after the PNGs have been loaded into memory.
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("doc.pdf")));
    // A failed open or a short write gives an empty list instead of rendering a partial file.
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size())
        return {};
    file.close();
    QProcess p;
    // The "page" prefix makes pdftoppm write one PNG per page into the temporary directory, and
    // these are picked up by the name filter below.
    p.start(QStringLiteral("pdftoppm"), {QStringLiteral("-r"), QStringLiteral("48"), QStringLiteral("-png"),
                                         file.fileName(), dir.filePath(QStringLiteral("page"))});
    // The wait is capped at 60 seconds, and a timeout or a non-zero exit code gives an empty list.
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return {};
    QList<QImage> pages;
    // Sorting by name gives page order as long as the page numbers in the file names have equal
    // width.
    const QStringList names = QDir(dir.path()).entryList({QStringLiteral("page*.png")}, QDir::Files, QDir::Name);
    for (const QString &name : names)
        pages << QImage(dir.filePath(name)).convertToFormat(QImage::Format_RGB32);
    return pages;
}

// The first line where two texts part, with its neighbours, for a failure message.
QString firstDifference(const QString &expected, const QString &actual)
{
    const QStringList a = expected.split('\n');
    const QStringList b = actual.split('\n');
    for (qsizetype i = 0; i < qMax(a.size(), b.size()); ++i) {
        if (a.value(i) != b.value(i))
            return QStringLiteral("line %1:\n  expected: %2\n  actual:   %3").arg(i + 1).arg(a.value(i), b.value(i));
    }
    // Empty only when both texts match line for line, in which case there is no message to give.
    return QString();
}

// The cell style attribute is spliced into every td and th through a %1 placeholder, so all cells
// get the same border and padding.
const QString cell = QStringLiteral("style=\"border:1px solid #999;padding:3px 6px\"");

// The register report as the registers page builds it: one large table.
QString report(int rows)
{
    QString body;
    for (int i = 0; i < rows; ++i) {
        // Rows 0, 13, 26 and so on get a long message that wraps inside its cell. The other rows
        // get 230 + (i % 97) * 0.13 with two decimals, so i = 5 gives 230.65.
        const QString value = i % 13 ? QString::number(230 + (i % 97) * 0.13, 'f', 2)
                                     : QStringLiteral("Timeout: no answer from 192.168.1.7:502 within 1000 ms");
        // Each arg() fills the lowest placeholder that is left. %1 takes the cell style in every
        // cell, %2 takes i, %3 takes i + 1 padded to four digits (i = 5 gives address 40006), and
        // the last call fills %4 with a unit or a dash and %5 with the value.
        body += QStringLiteral("<tr><td %1>Register %2</td><td %1>Holding registers</td><td %1>4%3</td>"
                               "<td %1>%4</td><td %1>Float32 ABCD</td><td %1>%5</td></tr>")
                    .arg(cell)
                    .arg(i)
                    .arg(i + 1, 4, 10, QLatin1Char('0'))
                    .arg(i % 3 ? QStringLiteral("V") : QStringLiteral("—"), value);
    }
    // The multi-argument arg() fills %1 and %2 in one pass. A second table, a heading and a
    // closing paragraph follow the long table, so the flow after a table that breaks across pages
    // is also compared.
    return QStringLiteral("<html><head><meta charset=\"utf-8\"><title>Orvo register report</title></head>"
                          "<body style=\"font-family:'DejaVu Sans',sans-serif;font-size:10pt\">"
                          "<h1>Register report</h1><p>12/12/2026 · TCP 127.0.0.1:502</p>"
                          "<table style=\"border-collapse:collapse\" cellspacing=\"0\"><tr>"
                          "<th %1>Name</th><th %1>Table</th><th %1>Address</th><th %1>Unit</th><th %1>Format</th>"
                          "<th %1>Value</th></tr>%2</table>"
                          "<h2>Trend 10:00 – 10:05</h2><table style=\"border-collapse:collapse\" cellspacing=\"0\">"
                          "<tr><th %1>Value</th><th %1>Samples</th><th %1>Min</th><th %1>Max</th><th %1>Last</th></tr>"
                          "<tr><td %1>Voltage L1</td><td %1>300</td><td %1>229.1</td><td %1>231.9</td>"
                          "<td %1>230.4</td></tr></table>"
                          "<p style=\"color:#666\">Made with Orvo.</p></body></html>")
        .arg(cell, body);
}

// Every %1 in rowTemplate is replaced by the row index, so a template may use the index more than
// once.
QString rows(int count, const QString &rowTemplate)
{
    QString html;
    for (int i = 0; i < count; ++i)
        html += rowTemplate.arg(i);
    return html;
}

// The solid image is embedded as a base64 data: URL, so the document carries its own image and no
// file or network address is involved.
QByteArray pngDataUrl(const QSize &size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkBlue);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return "data:image/png;base64," + buffer.data().toBase64();
}

// The document's own layout is created through documentLayout() before PagedLayout is built, and
// the answer is whether PagedLayout takes on this HTML at the given size.
bool ownLayoutHandles(const QString &html)
{
    QTextDocument document;
    document.setPageSize(QSizeF(0, 0));
    document.setHtml(html);
    (void)document.documentLayout();
    pdfrenderer::PagedLayout layout(&document, QSizeF(793, 1092));
    return layout.handles();
}

} // namespace

class TestPdfLayout : public QObject
{
    Q_OBJECT

private slots:
    void sameAsTextDocument_data();
    void sameAsTextDocument();
    void longTableKeepsEveryRow();
    void handledDocuments_data();
    void handledDocuments();
};

void TestPdfLayout::sameAsTextDocument_data()
{
    QTest::addColumn<QString>("html");

    // With 1130 rows, the table runs over many pages, and the long message rows wrap at irregular
    // places.
    QTest::newRow("register report") << report(1130);
    QTest::newRow("paragraphs over pages")
        << rows(400, QStringLiteral("<p>Paragraph %1: a line of text that wraps once the width of the A4 page is "
                                    "reached, which takes a good many words to happen.</p>"));
    QTest::newRow("html border, spacing and padding")
        << QStringLiteral("<h2>Raised</h2><table border=1 cellspacing=2 cellpadding=4 width=100%>"
                          "<tr><th>Address</th><th>Value</th><th>Unit</th></tr>%1</table><p>After</p>")
               .arg(rows(300, QStringLiteral("<tr><td>%1</td><td bgcolor=#eeeeee>230.5</td><td>V</td></tr>")));
    // The inner arg(cell, "%1") puts the style in %1 and a fresh "%1" in %2, so rows() can still
    // put the index there. Row 7 becomes "<tr><td style=...>47</td>...".
    QTest::newRow("header rows repeated on every page")
        << QStringLiteral("<table style=\"border-collapse:collapse\"><thead><tr><th %1>Address</th>"
                          "<th %1>Value</th></tr></thead>%2</table>")
               .arg(cell, rows(400, QStringLiteral("<tr><td %1>4%2</td><td %1>ok</td></tr>").arg(cell, QStringLiteral("%1"))));
    QTest::newRow("collapsed grid, header rows")
        << QStringLiteral("<table border=1 style=\"border-collapse:collapse\"><thead><tr><th>Address</th>"
                          "<th>Value</th></tr></thead>%1</table>")
               .arg(rows(400, QStringLiteral("<tr><td>4%1</td><td>ok</td></tr>")));
    // Each of the two cells holds 70 broken lines, more than fit below the row's top on one page,
    // so rows must split inside cells.
    QTest::newRow("cells taller than the rest of the page")
        << QStringLiteral("<table border=1><tr><td>first</td><td>%1</td></tr><tr><td>second</td><td>%1</td></tr>"
                          "</table>")
               .arg(rows(70, QStringLiteral("line %1<br>")));
    QTest::newRow("widths, alignment and margins")
        << QStringLiteral("<p align=center>Centred</p><table align=center width=60% border=0 cellpadding=2>"
                          "<tr><td width=30%>narrow</td><td align=right>right aligned text</td>"
                          "<td valign=middle>a<br>b<br>c</td><td valign=bottom>low</td></tr></table>"
                          "<table align=right><tr><td>right table</td></tr></table>"
                          "<p style=\"margin-top:30px;margin-left:40px;text-indent:20px\">Indented paragraph with "
                          "some more words to wrap it over two lines at least on this page, more words, more words, "
                          "more words and still more words.</p><hr><p style=\"page-break-before:always\">New page</p>"
                          "<p style=\"background-color:#ffeecc\">Shaded</p><p dir=rtl>שלום עולם</p>");
    QTest::newRow("words wider than their column")
        << QStringLiteral("<table border=1 width=200><tr><td>Averyveryverylongwordthatdoesnotfitanywhere"
                          "Averyveryverylongwordthatdoesnotfitanywhere</td><td>%1</td></tr></table>")
               .arg(QStringLiteral("x").repeated(300));
    QTest::newRow("empty blocks around a table")
        << QStringLiteral("<table border=1><tr><td>only</td></tr></table><p></p><table><tr><td>two</td></tr></table>");
    QTest::newRow("inline image in a cell")
        << QStringLiteral("<table border=1><tr><td>Chart <img src=\"%1\"> end</td></tr></table>")
               .arg(QString::fromLatin1(pngDataUrl(QSize(40, 30))));
    // Paragraphs push the table's first row down to the foot of the page and past it.
    for (int filler = 38; filler <= 42; ++filler) {
        // With 38 to 42 filler paragraphs, the table's first row lands at a series of heights near
        // and past the page foot. %d gives each of the five rows its own name.
        QTest::addRow("paragraphs in cells, table after %d paragraphs", filler)
            << rows(filler, QStringLiteral("<p>Filler %1</p>"))
                   + QStringLiteral("<table border=1 cellpadding=3><tr><td><p>one</p><p style=\"margin-top:12px\">two"
                                    "</p></td><td><h3>head</h3>text</td></tr>%1</table>")
                         .arg(rows(40, QStringLiteral("<tr><td>%1</td><td><p>a</p><p>b</p></td></tr>")));
    }
    // Even with no content, the reference must still produce word-box output, as checked by the
    // non-empty test below.
    QTest::newRow("empty document") << QString();
    QTest::newRow("list, left to the text document") << QStringLiteral("<ul><li>one</li><li>two</li></ul>");
}

void TestPdfLayout::sameAsTextDocument()
{
    QFETCH(QString, html);
    // Each HTML is rendered twice: once by the QTextDocument renderer as the reference, and once
    // by pdfrenderer::render, which is the renderer under test.
    const QByteArray reference = pdfrenderer::renderWithTextDocument(html);
    const QByteArray ours = pdfrenderer::render(html);
    QVERIFY(reference.startsWith("%PDF-"));
    QVERIFY(ours.startsWith("%PDF-"));

    // The same words on the same pages at the same places (the page count
    // included), which also makes the plain text the same.
    const QString expected = wordBoxes(reference);
    const QString actual = wordBoxes(ours);
    // This guards against two empty outputs comparing equal and passing a test that showed
    // nothing.
    QVERIFY(!expected.isEmpty());
    // On failure, the message shows only the first differing line with both versions, instead of
    // two whole pages of boxes.
    QVERIFY2(actual == expected, qPrintable(firstDifference(expected, actual)));
    QCOMPARE(pdfText(ours), pdfText(reference));

    // And the borders and backgrounds look the same.
    const QList<QImage> expectedPages = pageImages(reference);
    const QList<QImage> actualPages = pageImages(ours);
    // Equal page counts are required before the pairwise loop, so at(i) stays in range for both
    // lists.
    QCOMPARE(actualPages.size(), expectedPages.size());
    for (qsizetype i = 0; i < expectedPages.size(); ++i)
        QVERIFY2(actualPages.at(i) == expectedPages.at(i), qPrintable(QStringLiteral("page %1 differs").arg(i + 1)));
}

void TestPdfLayout::longTableKeepsEveryRow()
{
    // Far more rows than a page holds: each one once, in order, none cut off.
    constexpr int count = 3000;
    // There are 3000 two-cell rows with bordered cells, each first cell carrying a unique "row-N"
    // marker for the check below.
    const QString html = QStringLiteral("<table style=\"border-collapse:collapse\">%1</table>")
                             .arg(rows(count, QStringLiteral("<tr><td style=\"border:1px solid\">row-%1</td>"
                                                             "<td style=\"border:1px solid\">value</td></tr>")));
    // The document must be one the paged layout handles, or the test would only exercise the
    // fallback.
    QVERIFY(ownLayoutHandles(html));
    const QString text = pdfText(pdfrenderer::render(html));
    // pdftotext separates pages with form feeds, so more than 40 of them shows the table really
    // spans many pages.
    QVERIFY2(text.count('\f') > 40, qPrintable(QStringLiteral("%1 pages").arg(text.count('\f'))));

    int expected = 0;
    const QRegularExpression marker(QStringLiteral("row-(\\d+)"));
    // Each match must equal the next expected index, so a lost, doubled or reordered row fails at
    // the first place it happens.
    for (auto it = marker.globalMatch(text); it.hasNext();) {
        const int row = it.next().captured(1).toInt();
        QVERIFY2(row == expected, qPrintable(QStringLiteral("row %1 where %2 was due").arg(row).arg(expected)));
        ++expected;
    }
    // The final count catches rows lost after the last match, such as the tail of the table.
    QCOMPARE(expected, count);
}

void TestPdfLayout::handledDocuments_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<bool>("handled");

    // A three-row report must still count as handled, since that is the document the paged layout
    // exists for.
    QTest::newRow("report") << report(3) << true;
    QTest::newRow("paragraphs") << QStringLiteral("<h1>Title</h1><p>text</p>") << true;
    QTest::newRow("list") << QStringLiteral("<ol><li>one</li></ol>") << false;
    QTest::newRow("nested table") << QStringLiteral("<table><tr><td><table><tr><td>x</td></tr></table></td></tr></table>")
                                   << false;
    QTest::newRow("column span") << QStringLiteral("<table><tr><td colspan=2>x</td></tr><tr><td>a</td><td>b</td></tr>"
                                                   "</table>")
                                 << false;
    QTest::newRow("floating image") << QStringLiteral("<p><img align=left width=10 height=10 src=\"x.png\">text</p>")
                                    << false;
    QTest::newRow("collapsed grid") << QStringLiteral("<table border=1 style=\"border-collapse:collapse\"><tr><td>x</td>"
                                                      "</tr></table>")
                                    << true;
    QTest::newRow("dashed border") << QStringLiteral("<table style=\"border-collapse:collapse\"><tr>"
                                                     "<td style=\"border:1px dashed black\">x</td></tr></table>")
                                   << false;
}

void TestPdfLayout::handledDocuments()
{
    // Anything the paged layout does not follow must go to the text document;
    // the report must not, or it is as slow as before.
    QFETCH(QString, html);
    QFETCH(bool, handled);
    // The layout's own decision, made before any rendering, must match the expected column for
    // each row.
    QCOMPARE(ownLayoutHandles(html), handled);
}

QTEST_MAIN(TestPdfLayout)
#include "tst_pdflayout.moc"
