/*
 * Serves GET and HEAD requests from a document root held open as a directory descriptor. The
 * decoded path is cleaned and opened beneath that root, and a directory is replaced by its
 * index.html. Each served file gets an ETag built from its inode, size and modification time, and
 * a matching If-None-Match gets a 304 with no body. Files up to 256 KiB are read into memory
 * through a byte cache shared under a mutex. Larger files are handed to the response as an open
 * descriptor. A wrong method, a missing file or a non-regular file all answer 404.
 */
#include "http/staticfilecontroller.h"

#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMimeDatabase>
#include <QSettings>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The single refusal for every request this controller turns down, with a fixed plain-text body.
void notFound(HttpResponse &response)
{
    response.setStatus(404, "Not Found");
    response.setHeader("Content-Type", "text/plain");
    response.write("404 Not Found", true);
}

} // namespace

StaticFileController::~StaticFileController()
{
    // rootFd stays -1 when the constructor could not open the root.
    if (rootFd >= 0)
        ::close(rootFd);
}

StaticFileController::StaticFileController(QSettings *settings, QObject *parent) : HttpRequestHandler(parent)
{
    // A path that cannot be canonicalized, such as one that does not exist, falls back to its
    // cleaned absolute form.
    const QString path = platform::resolveAppPath(settings->value(QStringLiteral("path"), QStringLiteral(".")).toString());
    const QFileInfo root(path);
    const QString docroot = root.canonicalFilePath().isEmpty() ? QDir::cleanPath(root.absoluteFilePath())
                                                               : root.canonicalFilePath();
    // Held open for the life of the controller: every file is opened relative to it.
    rootFd = ::open(QFile::encodeName(docroot).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    encoding = settings->value(QStringLiteral("encoding"), QStringLiteral("UTF-8")).toString().toLatin1();
    maxAge = settings->value(QStringLiteral("maxAge"), 0).toInt();
    // maxAge 3600 gives "max-age=3600"; zero or a negative value gives "no-cache".
    cacheControl = maxAge > 0 ? "max-age=" + QByteArray::number(maxAge) : QByteArray("no-cache");
}

void StaticFileController::service(HttpRequest &request, HttpResponse &response)
{
    const QByteArray method = request.getMethod();
    const QByteArray rawPath = request.getPath();
    // A NUL byte would cut the path short once it reaches the kernel as a C string.
    if ((method != "GET" && method != "HEAD") || rawPath.contains('\0')) {
        notFound(response);
        return;
    }

    // The path arrives decoded. Cleaning it inside a virtual root keeps ".."
    // from climbing above it; the kernel's RESOLVE_BENEATH then refuses any
    // symlink that leads out of the document root.
    const QByteArray relative = QFile::encodeName(QDir::cleanPath(QStringLiteral("/") + QString::fromUtf8(rawPath))).mid(1);
    // The leading '/' is dropped after cleaning, so "../a/./b" becomes "a/b". An empty result
    // means the root itself and is opened as ".". FileHandle closes its fd on every return unless
    // release() hands it on.
    FileHandle file;
    file.fd = platform::openBeneath(rootFd, relative.isEmpty() ? "." : relative.constData());
    struct stat st = {};
    bool directoryIndex = false;
    // A directory is served through its index.html, opened relative to the directory's own
    // descriptor, which is closed right after.
    if (file.fd >= 0 && ::fstat(file.fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        directoryIndex = true;
        const int dirFd = file.fd;
        file.fd = platform::openBeneath(dirFd, "index.html");
        ::close(dirFd);
        // A missing index, or a failed stat of it, leaves fd at -1 so the check below answers 404.
        if (file.fd < 0 || ::fstat(file.fd, &st) != 0)
            file.fd = -1;
    }
    // Only regular files are served; devices, sockets and pipes beneath the root answer 404.
    if (file.fd < 0 || !S_ISREG(st.st_mode)) {
        notFound(response);
        return;
    }

    // The validator that lets a browser revalidate its copy with a 304.
    const QByteArray etag = '"' + QByteArray::number(qulonglong(st.st_ino), 16) + '-' + QByteArray::number(qlonglong(st.st_size), 16)
                            + '-' + QByteArray::number(qlonglong(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec, 16) + '"';
    response.setHeader("Cache-Control", cacheControl);
    response.setHeader("ETag", etag);
    // Cache-Control and ETag are set before this check, so a 304 carries them too.
    if (matchesEtag(request.getHeader("If-None-Match"), etag)) {
        response.setStatus(304, "Not Modified");
        return;
    }
    response.setStatus(200, "OK");
    // The type comes from the last path segment, or from "index.html" for a directory index.
    response.setHeader("Content-Type", contentTypeFor(directoryIndex ? QStringLiteral("index.html")
                                                                     : QFile::decodeName(relative.mid(relative.lastIndexOf('/') + 1))));
    if (st.st_size <= smallFileLimit) {
        // Small bodies go through the cache; the descriptor closes when `file` leaves scope.
        response.write(smallFile(file.fd, st), true);
    } else {
        // Large files stream from disk in chunks instead of being held in memory.
        response.writeFile(file.release(), st.st_size);
    }
}

bool StaticFileController::mayBlock(const HttpRequest &) const
{
    return false;
}

// A weak tag ("W/...") compares as a strong one. A list such as "\"x\", *" matches through the
// star.
bool StaticFileController::matchesEtag(const QByteArray &ifNoneMatch, const QByteArray &etag)
{
    if (ifNoneMatch.isEmpty())
        return false;
    for (const QByteArray &candidate : ifNoneMatch.split(',')) {
        QByteArray tag = candidate.trimmed();
        if (tag.startsWith("W/"))
            tag = tag.mid(2);
        if (tag == "*" || tag == etag)
            return true;
    }
    return false;
}

QByteArray StaticFileController::smallFile(int fd, const struct stat &st)
{
    // Files the pages load again and again are read once, and again only
    // after they changed (another size or modification time, or another file).
    const FileIdentity identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    {
        const std::lock_guard<std::mutex> lock(cacheMutex);
        // Entries are keyed by inode alone; the full identity, including device, size and
        // modification time, decides whether a stored body still fits.
        const auto it = cache.find(identity.inode);
        if (it != cache.end() && it->second.identity == identity)
            return it->second.body;
    }
    // The file is read outside the lock. A short read, from EOF or an error, gives a shorter body
    // that is served but never cached.
    QByteArray body(static_cast<qsizetype>(st.st_size), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < body.size()) {
        const ssize_t n = ::read(fd, body.data() + done, static_cast<size_t>(body.size() - done));
        if (n <= 0)
            break;
        done += n;
    }
    body.truncate(done);
    // Only a complete read is stored. Any older entry for the same inode is dropped first and its
    // bytes taken off the count.
    if (done == st.st_size) {
        const std::lock_guard<std::mutex> lock(cacheMutex);
        auto it = cache.find(identity.inode);
        if (it != cache.end()) {
            cachedBytes -= it->second.body.size();
            cache.erase(it);
        }
        // A file that would push the total past 16 MiB is simply not cached; no entry is evicted
        // to make room.
        if (cachedBytes + done <= cacheLimit) {
            cache.emplace(identity.inode, CachedFile{identity, body});
            cachedBytes += done;
        }
    }
    return body;
}

QByteArray StaticFileController::contentTypeFor(const QString &fileName) const
{
    // The MIME database's glob matching is costly per request; the answer per
    // suffix never changes while Orvo runs.
    const QString suffix = fileName.section(QLatin1Char('.'), -1).toLower();
    // Each thread has its own cache, so lookups need no lock. The key is the lower-cased text
    // after the last '.', or the whole name when it has no '.'.
    thread_local QHash<QString, QByteArray> cache;
    const auto it = cache.constFind(suffix);
    if (it != cache.cend())
        return it.value();
    static const QMimeDatabase mimeDatabase;
    // MatchExtension decides by name alone and never reads the file's contents.
    const QMimeType mime = mimeDatabase.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    QByteArray contentType = mime.name().toLatin1();
    // Text types, JavaScript, SVG and JSON get the configured charset, e.g. "text/html;
    // charset=UTF-8".
    if (mime.inherits(QStringLiteral("text/plain")) || contentType == "application/javascript"
        || contentType == "image/svg+xml" || contentType == "application/json")
        contentType += "; charset=" + encoding;
    cache.insert(suffix, contentType);
    return contentType;
}

StaticFileController::FileHandle::~FileHandle()
{
    if (fd >= 0)
        ::close(fd);
}
