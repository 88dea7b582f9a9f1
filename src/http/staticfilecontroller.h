#pragma once

#include "http/httprequesthandler.h"

#include <QString>

#include <mutex>
#include <sys/stat.h>
#include <unordered_map>

class QSettings;

// Serves files below the document root. Keys of its settings group: "path"
// (relative paths are resolved against the application folder), "maxAge"
// (seconds, for Cache-Control), "encoding" (charset of text files).
// Takes everything it needs from the settings while it is constructed.
class StaticFileController : public HttpRequestHandler
{
    Q_OBJECT
public:
    StaticFileController(QSettings *settings, QObject *parent = nullptr);
    ~StaticFileController() override;

    void service(HttpRequest &request, HttpResponse &response) override;
    // Files are read from the local disk: never long enough to need a worker.
    bool mayBlock(const HttpRequest &request) const override;

private:
    struct FileHandle {
        int fd = -1;
        FileHandle() = default;
        FileHandle(const FileHandle &) = delete;
        FileHandle &operator=(const FileHandle &) = delete;
        ~FileHandle();
        int release()
        {
            const int f = fd;
            fd = -1;
            return f;
        }
    };
    QByteArray contentTypeFor(const QString &fileName) const;
    // True when an If-None-Match header names `etag` (or "*").
    static bool matchesEtag(const QByteArray &ifNoneMatch, const QByteArray &etag);
    // A small file's bytes, from the cache while the file is unchanged.
    QByteArray smallFile(int fd, const struct stat &st);

    struct FileIdentity {
        dev_t device;
        ino_t inode;
        off_t size;
        time_t seconds;
        long nanoseconds;
        bool operator==(const FileIdentity &) const = default;
    };
    struct CachedFile {
        FileIdentity identity;
        QByteArray body;
    };
    std::mutex cacheMutex;
    std::unordered_map<ino_t, CachedFile> cache;
    qint64 cachedBytes = 0;
    static constexpr qint64 cacheLimit = 16 * 1024 * 1024;

    int rootFd = -1;
    static constexpr qint64 smallFileLimit = 256 * 1024;
    QByteArray encoding;
    int maxAge = 0;
    QByteArray cacheControl;
};
