#include "system/pdfrenderer.h"

#include "system/pagedlayout.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextDocument>
#include <QTextFormat>
#include <QTextObjectInterface>
#include <QUrl>
#include <QVariant>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <new>
#include <sys/resource.h>
#include <unistd.h>

namespace pdfrenderer {

namespace {

// The image a data: URL carries, when Qt can decode it; a null image for
// anything else, so that no other kind of address is ever followed.
QImage imageFromDataUrl(const QByteArray &url)
{
    if (!url.startsWith("data:"))
        return QImage();
    const qsizetype comma = url.indexOf(',');
    if (comma < 0)
        return QImage();
    const QList<QByteArray> header = url.mid(5, comma - 5).split(';');
    if (!header.first().trimmed().toLower().startsWith("image/"))
        return QImage();
    bool base64 = false;
    for (qsizetype i = 1; i < header.size(); ++i)
        base64 = base64 || header.at(i).trimmed().toLower() == "base64";
    const QByteArray payload = QByteArray::fromPercentEncoding(url.mid(comma + 1));
    QImage image;
    // The content decides the format; the declared type only admits it.
    image.loadFromData(base64 ? QByteArray::fromBase64(payload) : payload);
    return image;
}

// Pages may reference images and style sheets anywhere; a report is rendered
// from its own text only. Style sheets, and images other than data: URLs, load as
// nothing, and the base class (which reads local files) is never asked.
class SelfContainedDocument : public QTextDocument
{
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int type, const QUrl &name) override
    {
        if (type != QTextDocument::ImageResource || name.scheme() != QLatin1String("data"))
            return QVariant();
        const QImage image = imageFromDataUrl(name.toEncoded());
        if (image.isNull())
            return QVariant();
        // Kept, so that measuring and drawing decode it once.
        addResource(type, name, image);
        return image;
    }
};

// Draws <img> elements in place of Qt's own handler, which reads the file named
// by the source itself whenever the document has no resource for it. An image
// without one keeps the width and height the page gave it and stays blank.
class DataImageHandler : public QObject, public QTextObjectInterface
{
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)

public:
    using QObject::QObject;

    QSizeF intrinsicSize(QTextDocument *doc, int, const QTextFormat &format) override
    {
        const QTextImageFormat imageFormat = format.toImageFormat();
        const bool hasWidth = imageFormat.hasProperty(QTextFormat::ImageWidth);
        const bool hasHeight = imageFormat.hasProperty(QTextFormat::ImageHeight);
        QSizeF size(hasWidth ? qRound(imageFormat.width()) : 0, hasHeight ? qRound(imageFormat.height()) : 0);
        if (hasWidth && hasHeight)
            return size;
        // The same rules as Qt's handler: a missing side follows the image's proportions.
        const QImage picture = image(doc, imageFormat);
        if (picture.isNull())
            return size;
        const QSizeF natural = picture.deviceIndependentSize();
        if (!hasWidth && !hasHeight)
            return QSizeF(qRound(natural.width()), qRound(natural.height()));
        if (!hasWidth)
            size.setWidth(qRound(size.height() * natural.width() / natural.height()));
        else
            size.setHeight(qRound(size.width() * natural.height() / natural.width()));
        return size;
    }

    void drawObject(QPainter *painter, const QRectF &rect, QTextDocument *doc, int, const QTextFormat &format) override
    {
        const QImage picture = image(doc, format.toImageFormat());
        if (!picture.isNull())
            painter->drawImage(rect, picture, picture.rect());
    }

private:
    static QImage image(QTextDocument *doc, const QTextImageFormat &format)
    {
        return qvariant_cast<QImage>(doc->resource(QTextDocument::ImageResource, QUrl(format.name())));
    }
};

long pageBytes = 4096;

// Whether the address space is close to its limit: some of Qt's growing arrays
// do not check for a failed allocation, so the memory limit may show as a crash.
bool nearMemoryLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[64];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    unsigned long long pages = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
        pages = pages * 10 + static_cast<unsigned long long>(text[i] - '0');
    return pages * static_cast<unsigned long long>(pageBytes) > limit.rlim_cur / 4 * 3;
}

// Only async-signal-safe calls. Anything else than an allocation that failed
// goes on to the signal's default action once the handler returns.
void onCrash(int)
{
    const int error = errno;
    if (error == ENOMEM || nearMemoryLimit())
        ::_exit(pdfprotocol::OutOfMemory);
}

void reportMemoryCrashes()
{
    pageBytes = ::sysconf(_SC_PAGESIZE);
    // A stack of its own, so that the handler also runs when the stack is what ran out.
    static char alternateStack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action = {};
    action.sa_handler = onCrash;
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int s : {SIGSEGV, SIGBUS, SIGABRT})
        ::sigaction(s, &action, nullptr);
}

bool readAll(int fd, QByteArray &into)
{
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            into.append(buffer, n);
        else if (n == 0)
            return true;
        else if (errno != EINTR)
            return false;
    }
}

bool writeAll(int fd, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n > 0)
            done += n;
        else if (n < 0 && errno != EINTR)
            return false;
    }
    return true;
}

QByteArray renderDocument(const QString &html, bool ownLayout)
{
    SelfContainedDocument document;
    // The text goes in before the document has a layout: a layout present during
    // the import would redo its work after every piece the import adds (a
    // quarter more work on a long table). Without a page size the new layout lays
    // out nothing, so our image handler is in place before anything is measured.
    document.setPageSize(QSizeF(0, 0));
    document.setHtml(html);
    document.documentLayout()->registerHandler(QTextFormat::ImageObject, new DataImageHandler(&document));

    QBuffer pdf;
    pdf.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&pdf);
        writer.setResolution(96);
        const QPageLayout layout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 4, 0, 4),
                                 QPageLayout::Millimeter);
        if (!writer.setPageLayout(layout))
            return QByteArray();

        // The layout pages match the printable area, so nothing is scaled or cut.
        const QRect printable = writer.pageLayout().paintRectPixels(writer.resolution());
        const QSizeF pageSize(printable.width(), printable.height());

        // Paragraphs and plain tables are laid out in one pass; anything else
        // goes to the text document's own layout, which prints the same but
        // takes more than linear time on a long table.
        PagedLayout paged(&document, pageSize);
        if (ownLayout && paged.handles()) {
            if (!paged.print(&writer))
                return QByteArray();
        } else {
            document.setPageSize(pageSize);
            document.print(&writer);
        }
    }
    return pdf.data();
}

} // namespace

QByteArray render(const QString &html)
{
    return renderDocument(html, true);
}

QByteArray renderWithTextDocument(const QString &html)
{
    return renderDocument(html, false);
}

int run(int argc, char *argv[])
{
    // Past the memory limit an allocation fails; say so instead of dumping core.
    std::set_new_handler([] { std::_Exit(pdfprotocol::OutOfMemory); });
    std::set_terminate([] {
        try {
            if (const std::exception_ptr current = std::current_exception())
                std::rethrow_exception(current);
        } catch (const std::bad_alloc &) {
            std::_Exit(pdfprotocol::OutOfMemory);
        } catch (...) {
        }
        std::abort();
    });
    reportMemoryCrashes();

    // The renderer shows nothing, whatever display Orvo itself uses; the
    // offscreen screen also fixes the layout at 96 dpi.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    QByteArray html;
    if (!readAll(STDIN_FILENO, html))
        return pdfprotocol::InputFailed;
    const QByteArray pdf = render(QString::fromUtf8(html));
    if (pdf.isEmpty())
        return pdfprotocol::WriterFailed;
    return writeAll(STDOUT_FILENO, pdf) ? pdfprotocol::Rendered : pdfprotocol::OutputFailed;
}

} // namespace pdfrenderer

#include "pdfrenderer.moc"
