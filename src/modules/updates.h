#pragma once

#include "http/parametermap.h"
#include "modules/downloadtargets.h"

#include <QByteArray>
#include <QFileInfo>
#include <QHostAddress>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class QSettings;

// Asks the update server for new modules, downloads them into a staging folder
// beside the document root and copies them into the document root when every
// file has arrived.
//
// Threads: the object and its two network managers live on the main thread,
// where the reply slots run. "startUpdating", "getUpdateStatus" and
// "check4Updates" arrive on the HTTP server's worker threads. The run's state
// and every write below the staging folder are guarded by `mutex`; each
// accepted start begins a new generation, and replies of an older generation
// are dropped. A worker never waits for the main thread.
//
// Downloads go only where downloadtargets allows: before the first request of
// every file list and file, and before every redirect is followed, the target's
// host is looked up (asynchronously, on the main thread) and every address
// checked. A refused target stops the run with "Reply error!".
class Updates : public QObject
{
    Q_OBJECT
public:
    Updates(QSettings *settings, QObject *parent = nullptr);
    ~Updates() override;

    QByteArray check4Updates(const ParameterMap &params);
    QByteArray startUpdating(const ParameterMap &params);
    QByteArray getUpdateStatus();

    // The path below the staging folder (and the document root) where the file
    // at `url` belongs: "/" + the pieces from the first "root", "modules" or
    // "install" piece on. Empty when there is no such piece or when a piece
    // could lead out of the staging folder ("..", ".", a decoded "/" or "\",
    // an empty last piece), and for anything but an http or https address.
    static QString relativePathFromUrl(const QString &url);

    // A module list or a file list: true and its elements as texts when `json`
    // is a JSON array, false otherwise (`items` then unchanged).
    static bool parseList(const QByteArray &json, QStringList *items);

    // A list or file transfer that delivers nothing for this long stops the run.
    void setTransferTimeout(int milliseconds) { transferTimeoutMs = milliseconds; }

    // The port Orvo's own pages are served on: downloads never go there. May be
    // set from any thread; 0 (the start value) means not listening.
    void setListeningPort(int port) { listeningPort.store(port); }

    static constexpr int checkTimeoutMs = 10000;
    // Marks a staging folder as made by Orvo; only such a folder is ever deleted.
    static constexpr const char *stagingMarkerName = ".orvo-staging";
    // Beside the staging folder, Orvo's folders on their way in ("...-new-")
    // and out ("...-old-"); any left behind by a crash are removed at the next start.
    static constexpr const char *stagingNewPrefix = ".tmp-orvo-new-";
    static constexpr const char *stagingOldPrefix = ".tmp-orvo-old-";

public Q_SLOTS:
    void fileListDownloadFinished(QNetworkReply *reply);
    void fileDownloadFinished(QNetworkReply *reply);

private:
    // A download target's host and port, with the addresses its lookup gave.
    struct Target
    {
        QUrl url;
        QString host;
        int port = 0;
        QList<QHostAddress> addresses;
    };
    // Runs on the main thread with `mutex` held (the locker is handed in so
    // that a reply may be let go of unlocked), only if the run is still current.
    using AfterLookup = std::function<void(QMutexLocker<QMutex> &lock, const Target &target)>;

    enum class Staging { Ready, Foreign, Failed };

    // All of these run on the main thread with `mutex` held.
    void setStatus(const QByteArray &text);
    void requestNextModule();
    void sendListRequest(const QUrl &url);
    void requestNextFile();
    void sendFileRequest(const QUrl &url);
    Staging prepareStagingTarget(const QString &relativePath);
    Staging openStagingFile();
    bool writeToStagingFile(const QByteArray &data);
    void closeStagingFile();
    void discardStagingTarget();
    void stopWithStatus(const QByteArray &text);
    bool isCurrent(QNetworkReply *reply) const;
    void lookUp(const QUrl &url, AfterLookup next);
    bool targetAllowed(const Target &target) const;
    QByteArray foreignStagingStatus() const;

    void beginRun(quint64 runGeneration);
    void fileDataArrived(QNetworkReply *reply);
    void redirectArrived(QNetworkReply *reply, const QUrl &target);
    // Hands the reply over to Qt's redirect or ends it; call unlocked.
    static void letRedirectGo(QNetworkReply *reply, bool follow);

    static bool removeDir(const QString &path);
    static bool copyFolder(const QString &source, const QString &target);
    // Deletes the staging folder if Orvo made it and makes a fresh one.
    Staging resetStagingFolder();
    // Takes Orvo's staging folder out of the way, then deletes it.
    bool discardStagingFolder();
    void removeLeftovers() const;

    QString updateServer;
    QNetworkAccessManager *listManager = nullptr;
    QNetworkAccessManager *fileManager = nullptr;
    QFileInfo docRoot;
    QFileInfo tmpDir;

    QMutex mutex;
    QStringList modulesToUpdate;
    QStringList filesToDownload;
    int inProgress = 0;
    QByteArray updateStatus;
    quint64 generation = 0;
    // The file being downloaded: where it goes, and once a successful reply
    // has begun, the open file.
    QString stagingTarget;
    std::unique_ptr<QFile> stagingFile;
    bool writeFailed = false;
    downloadtargets::Rules targetRules;

    // Main thread only: the one outstanding request or look-up of the chain,
    // and the address the current reply last went to.
    QPointer<QNetworkReply> currentReply;
    QUrl currentUrl;
    int pendingLookup = -1;
    int transferTimeoutMs = 60000;
    std::atomic<int> listeningPort{0};
};
