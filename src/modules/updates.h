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
#include <vector>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QSettings;

// Asks the update server for new modules, downloads them into a staging folder
// beside the document root and moves them into the document root when every
// file has arrived.
//
// Modules go one after another, in the page's order; the files of a module
// download several at once (at most `parallelFiles`, over kept-alive
// connections), each streamed to its own staging file. The run's first file
// goes alone; the others follow once it has arrived whole. A file that fails
// stops the run: the transfers still going are aborted and their half-written
// files removed.
//
// Threads: the object and its two network managers live on the main thread,
// where the reply slots run. "startUpdating", "getUpdateStatus" and
// "check4Updates" arrive on the HTTP server's worker threads. The run's state
// and every write below the staging folder are guarded by `mutex`; each
// accepted start begins a new generation, and replies of an older generation
// are dropped. A worker never waits for the main thread, and calls no method
// of a reply: what must be done to replies (abort them, let their redirect go)
// is queued under the mutex and done on the main thread once it is let go.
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
    // Files of a run downloading at once, once its first file has arrived.
    static constexpr int parallelFiles = 4;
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
    // Runs on the main thread with `mutex` held, only if the run is still going.
    using AfterLookup = std::function<void(const Target &target)>;

    // A listed file not yet stored: its URL as listed, and where below the
    // staging folder it goes (settled from that URL, whatever redirects follow).
    struct ListedFile
    {
        quint64 id = 0;
        QString url;
        QString relativePath;
    };
    // A file on its way: its staging file, and once a successful reply has
    // begun, the open file; the reply and the address it last went to.
    struct Transfer
    {
        quint64 fileId = 0;
        QString url;
        QString stagingTarget;
        std::unique_ptr<QFile> file;
        bool writeFailed = false;
        QPointer<QNetworkReply> reply;
        QUrl currentUrl;
    };
    // What is done to a reply once the mutex is let go: abort() delivers
    // finished() at once, and the slot takes the mutex.
    struct ReplyAction
    {
        QPointer<QNetworkReply> reply;
        bool followRedirect = false;
    };

    enum class Staging { Ready, Foreign, Failed };

    // All of these run with `mutex` held; all but stopRequests on the main thread.
    void setStatus(const QByteArray &text);
    // Stops the run with this status, removing the files that had not arrived whole.
    void endRun(const QByteArray &text);
    // Leaves the run's replies and look-ups to be aborted on the main thread
    // and closes its staging files (removing them with `removePartialFiles`).
    void stopRequests(bool removePartialFiles);
    void requestNextModule();
    // Every module has arrived: the staged files go into the document root.
    void finishRun();
    QNetworkRequest requestFor(const QUrl &url) const;
    void sendListRequest(const QUrl &url);
    void pump();
    bool startFile(const ListedFile &listed);
    void sendFileRequest(Transfer &transfer, const QUrl &url);
    void fileStored(quint64 fileId);
    Transfer *transferOf(const QNetworkReply *reply);
    Transfer *transferById(quint64 fileId);
    QUrl *currentUrlOf(const QNetworkReply *reply);
    bool isCurrentList(const QNetworkReply *reply) const;
    // Ready when the staging folder is Orvo's, Foreign when something else has
    // its name, Failed when nothing has.
    Staging stagingFolderState() const;
    Staging prepareStagingTarget(const QString &relativePath, QString *target);
    Staging openStagingFile(Transfer &transfer);
    bool writeToStagingFile(Transfer &transfer, const QByteArray &data);
    static void discardStagingFile(Transfer &transfer);
    void stagingWriteFailed(const Transfer &transfer, Staging staging);
    void lookUp(const QUrl &url, AfterLookup next);
    // True when downloads may go to the target; else the run ends with "Reply error!".
    bool admitTarget(const Target &target);
    QByteArray foreignStagingStatus() const;
    QByteArray stagingFailure(Staging staging) const;

    // Main thread, unlocked.
    void beginRun(quint64 runGeneration);
    void fileDataArrived(QNetworkReply *reply);
    void redirectArrived(QNetworkReply *reply, const QUrl &target);
    // Does what the locked sections left to do to replies and look-ups.
    void runDeferred();

    static bool removeDir(const QString &path);
    // Puts every staged file (hidden ones aside) in its place below `target`,
    // replacing what is there; false at the first file that cannot be put there.
    static bool installFolder(const QString &source, const QString &target);
    static bool installFile(const QString &source, const QString &target);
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

    // Everything below is guarded by `mutex`; methods of replies are called on
    // the main thread only.
    QMutex mutex;
    QStringList modulesToUpdate;
    // Files of the current module not yet stored, in the list's order (those on
    // their way included). A stopped run leaves them here; a later file list
    // that is no array leaves them too, and the run fetches them.
    QList<ListedFile> filesToDownload;
    quint64 nextFileId = 0;
    int inProgress = 0;
    QByteArray updateStatus;
    quint64 generation = 0;
    // Whether the current run still sends requests (a broken file list ends
    // "In progress" but not the run).
    bool runActive = false;
    // Whether a file of the current run has been stored: until then one file
    // downloads at a time.
    bool runStoredFile = false;
    std::vector<Transfer> transfers;
    // The outstanding file list request (or its look-up), and where it last went.
    bool listPending = false;
    QPointer<QNetworkReply> listReply;
    QUrl listUrl;
    QList<int> pendingLookups;
    std::vector<ReplyAction> deferredReplies;
    QList<int> deferredLookupAborts;
    downloadtargets::Rules targetRules;

    // Set before a run starts.
    int transferTimeoutMs = 60000;
    std::atomic<int> listeningPort{0};
};
