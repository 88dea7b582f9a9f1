// The files of a module: several at once, each streamed to a staging file of
// its own; the first file of a run goes alone.
#include "modules/updates.h"

#include "core/replies.h"
#include "modules/updates_support.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>

#include <algorithm>

using replies::Reply;
using namespace updatesupport;

namespace {

constexpr qint64 readBufferBytes = 1024 * 1024;

// Two files that cannot be written at once: the same file, or one in the
// folder the other would have to be (which one wins then depends on which
// comes first, as the list says).
bool overlap(const QString &a, const QString &b)
{
    const qsizetype shorter = std::min(a.size(), b.size());
    if (a.size() == b.size())
        return a.compare(b, Qt::CaseInsensitive) == 0;
    const QString &longer = a.size() > b.size() ? a : b;
    return longer.at(shorter) == QLatin1Char('/')
           && QStringView(longer).left(shorter).compare(shorter == a.size() ? a : b, Qt::CaseInsensitive) == 0;
}

} // namespace

void Updates::pump()
{
    if (!runActive || listPending)
        return;
    const qsizetype window = runStoredFile ? parallelFiles : 1;
    // Files start in the list's order. One that overlaps a file on its way or
    // an earlier one still waiting waits too, so the same path listed twice
    // ends with the later file, and a file never lands where a folder must go.
    QStringList busy;
    for (qsizetype i = 0; i < filesToDownload.size() && qsizetype(transfers.size()) < window; ++i) {
        const ListedFile &listed = filesToDownload.at(i);
        bool waits = transferById(listed.id) != nullptr;
        for (qsizetype b = 0; !waits && b < busy.size(); ++b)
            waits = overlap(busy.at(b), listed.relativePath);
        if (!waits && !startFile(listed))
            return; // the run has ended
        busy.append(listed.relativePath);
    }
    if (transfers.empty() && filesToDownload.isEmpty()) {
        // This module is done.
        if (!modulesToUpdate.isEmpty())
            modulesToUpdate.removeFirst();
        requestNextModule();
    }
}

bool Updates::startFile(const ListedFile &listed)
{
    Transfer transfer;
    transfer.fileId = listed.id;
    transfer.url = listed.url;
    const Staging staging = prepareStagingTarget(listed.relativePath, &transfer.stagingTarget);
    if (staging != Staging::Ready) {
        endRun(stagingFailure(staging));
        return false;
    }
    transfers.push_back(std::move(transfer));
    Transfer &added = transfers.back();

    const QUrl fileUrl(listed.url);
    if (!isNetworkUrl(fileUrl)) {
        sendFileRequest(added, fileUrl);
        return true;
    }
    lookUp(fileUrl, [this, id = listed.id](const Target &target) {
        Transfer *waiting = transferById(id);
        if (!waiting)
            return;
        if (!admitTarget(target))
            return;
        sendFileRequest(*waiting, target.url);
    });
    return true;
}

void Updates::sendFileRequest(Transfer &transfer, const QUrl &url)
{
    QNetworkReply *reply = fileManager->get(requestFor(url));
    // Without a limit the network thread reads ahead of the disk and queues the
    // whole file in memory; with one it waits until the data is written.
    reply->setReadBufferSize(readBufferBytes);
    transfer.reply = reply;
    transfer.currentUrl = url;
    const QPointer<QNetworkReply> watched(reply);
    // Written as it arrives, so a large file never sits whole in memory.
    connect(reply, &QNetworkReply::readyRead, this, [this, watched] { fileDataArrived(watched); });
    connect(reply, &QNetworkReply::redirected, this, [this, watched](const QUrl &to) { redirectArrived(watched, to); });
}

Updates::Transfer *Updates::transferOf(const QNetworkReply *reply)
{
    if (!reply || generationOf(reply) != generation)
        return nullptr;
    for (Transfer &transfer : transfers) {
        if (transfer.reply == reply)
            return &transfer;
    }
    return nullptr;
}

Updates::Transfer *Updates::transferById(quint64 fileId)
{
    for (Transfer &transfer : transfers) {
        if (transfer.fileId == fileId)
            return &transfer;
    }
    return nullptr;
}

void Updates::fileDataArrived(QNetworkReply *reply)
{
    const auto deferred = qScopeGuard([this] { runDeferred(); });
    QMutexLocker lock(&mutex);
    Transfer *transfer = transferOf(reply);
    if (!transfer)
        return;
    const QByteArray data = reply->readAll();
    // Read either way, so that the bounded buffer never holds up the reply.
    if (!isSuccess(reply))
        return;
    const Staging opened = transfer->file ? Staging::Ready : openStagingFile(*transfer);
    if (opened == Staging::Ready && writeToStagingFile(*transfer, data))
        return;
    // This transfer is aborted with the others.
    stagingWriteFailed(*transfer, opened);
}

void Updates::fileDownloadFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    const auto deferred = qScopeGuard([this] { runDeferred(); });
    QMutexLocker lock(&mutex);
    Transfer *transfer = transferOf(reply);
    if (!transfer)
        return;

    if (reply->error() != QNetworkReply::NoError || !isSuccess(reply)) {
        // Nothing of a failed download stays behind: an error page is no module
        // file, and a file cut short must not look whole.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        qWarning("Updates: %s did not arrive: %s", qPrintable(transfer->url),
                 qPrintable(reply->error() == QNetworkReply::NoError
                                ? QStringLiteral("the server answered %1").arg(status)
                                : reply->errorString()));
        endRun(replies::text(Reply::ReplyError));
        return;
    }
    Staging opened = transfer->file ? Staging::Ready : openStagingFile(*transfer);
    bool stored = opened == Staging::Ready && writeToStagingFile(*transfer, reply->readAll());
    if (stored) {
        stored = transfer->file->flush();
        transfer->file->close();
        stored = stored && transfer->file->error() == QFileDevice::NoError;
    }
    // The staging folder may have been moved or removed while the file was
    // written into it (an open file keeps being written wherever it went).
    if (stored && !QFileInfo::exists(transfer->stagingTarget)) {
        stored = false;
        opened = stagingFolderState() == Staging::Foreign ? Staging::Foreign : Staging::Failed;
    }
    if (!stored) {
        // Never "Completed correctly." over a file that did not reach the disk whole.
        stagingWriteFailed(*transfer, opened);
        return;
    }
    fileStored(transfer->fileId);
    pump();
}

void Updates::stagingWriteFailed(const Transfer &transfer, Staging staging)
{
    qWarning("Updates: %s could not be written to %s", qPrintable(transfer.url),
             qPrintable(QDir::toNativeSeparators(transfer.stagingTarget)));
    endRun(stagingFailure(staging));
}

void Updates::fileStored(quint64 fileId)
{
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
        if (it->fileId == fileId) {
            transfers.erase(it);
            break;
        }
    }
    for (qsizetype i = 0; i < filesToDownload.size(); ++i) {
        if (filesToDownload.at(i).id == fileId) {
            filesToDownload.removeAt(i);
            break;
        }
    }
    runStoredFile = true;
}
