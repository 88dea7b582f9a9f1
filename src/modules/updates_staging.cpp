// The staging folder beside the document root: made whole under another name
// and renamed into place, deleted only when it carries Orvo's marker, and the
// staging files written into it.
#include "modules/updates.h"

#include "core/replies.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

using replies::Reply;

namespace {

bool isOrvosStagingFolder(const QString &path)
{
    const QFileInfo info(path);
    return !info.isSymLink() && info.isDir()
           && QFileInfo::exists(path + QLatin1Char('/') + QLatin1String(Updates::stagingMarkerName));
}

// A fresh name beside `path` that starts with `prefix`.
QString siblingName(const QString &path, const char *prefix)
{
    return QFileInfo(path).absolutePath() + QLatin1Char('/') + QLatin1String(prefix)
           + QString::number(QRandomGenerator::global()->generate64(), 16);
}

} // namespace

QByteArray Updates::foreignStagingStatus() const
{
    // The path goes with it, so that the user can find what is in the way.
    return replies::foreignStagingFolder(QDir::toNativeSeparators(tmpDir.absoluteFilePath()));
}

QByteArray Updates::stagingFailure(Staging staging) const
{
    return staging == Staging::Foreign ? foreignStagingStatus() : replies::text(Reply::DiskWriteFailed);
}

Updates::Staging Updates::stagingFolderState() const
{
    const QString path = tmpDir.absoluteFilePath();
    if (isOrvosStagingFolder(path))
        return Staging::Ready;
    const QFileInfo info(path);
    return info.exists() || info.isSymLink() ? Staging::Foreign : Staging::Failed;
}

Updates::Staging Updates::resetStagingFolder()
{
    const QString path = tmpDir.absoluteFilePath();
    removeLeftovers();
    const QFileInfo info(path);
    if (info.exists() || info.isSymLink()) {
        // With a document root of "." the folder beside it may be the user's own
        // tmp: only a folder that carries Orvo's marker is ever deleted.
        if (!isOrvosStagingFolder(path))
            return Staging::Foreign;
        if (!discardStagingFolder())
            return Staging::Failed;
    }

    // Made whole under another name, marker included, and then renamed into
    // place: whenever Orvo stops, a "tmp" of its own always carries the marker.
    // The rename never replaces anything (an empty folder someone made meanwhile).
    const QString fresh = siblingName(path, stagingNewPrefix);
    if (!QDir().mkdir(fresh))
        return Staging::Failed;
    QFile marker(fresh + QLatin1Char('/') + QLatin1String(stagingMarkerName));
    const QByteArray note = "Staging folder of Orvo's module updates; deleted at the start of each update.\n";
    const bool marked = marker.open(QIODevice::WriteOnly) && marker.write(note) == note.size() && marker.flush();
    marker.close();
    if (!marked) {
        removeDir(fresh);
        return Staging::Failed;
    }
    if (!QDir().rename(fresh, path)) {
        removeDir(fresh);
        const QFileInfo now(path);
        return now.exists() || now.isSymLink() ? Staging::Foreign : Staging::Failed;
    }
    return Staging::Ready;
}

bool Updates::discardStagingFolder()
{
    const QString path = tmpDir.absoluteFilePath();
    if (!isOrvosStagingFolder(path))
        return !QFileInfo::exists(path);
    // Moved aside first, so that a crash while its files go leaves a leftover
    // that the next start removes, never a "tmp" that has lost its marker.
    const QString old = siblingName(path, stagingOldPrefix);
    if (!QDir().rename(path, old))
        return removeDir(path);
    return removeDir(old);
}

void Updates::removeLeftovers() const
{
    const QDir parent(QFileInfo(tmpDir.absoluteFilePath()).absolutePath());
    const QStringList patterns{QLatin1String(stagingNewPrefix) + QLatin1Char('*'),
                               QLatin1String(stagingOldPrefix) + QLatin1Char('*')};
    for (const QFileInfo &entry :
         parent.entryInfoList(patterns, QDir::Dirs | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot))
        removeDir(entry.absoluteFilePath());
}

bool Updates::removeDir(const QString &path)
{
    const QFileInfo self(path);
    if (!self.isDir())
        return true;
    const QDir dir(path);
    const QFileInfoList entries = dir.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::DirsFirst);
    for (const QFileInfo &entry : entries) {
        // A link is removed itself, never followed into what it points at.
        if (entry.isDir() && !entry.isSymLink()) {
            if (!removeDir(entry.absoluteFilePath()))
                return false;
        } else if (!QFile::remove(entry.absoluteFilePath())) {
            return false;
        }
    }
    return QDir().rmdir(path);
}

Updates::Staging Updates::prepareStagingTarget(const QString &relativePath, QString *target)
{
    const QString stagingPath = tmpDir.absoluteFilePath();
    const QFileInfo folder(stagingPath);
    if (!folder.exists() && !folder.isSymLink()) {
        // Removed behind Orvo's back. Before anything of this run is in it, it
        // is made again; after, files that had arrived (or are arriving into
        // the removed folder) are lost, and the run must not look complete.
        if (runStoredFile || !transfers.empty()) {
            qWarning("Updates: the staging folder %s went away during the update with files in it",
                     qPrintable(QDir::toNativeSeparators(stagingPath)));
            return Staging::Failed;
        }
        const Staging made = resetStagingFolder();
        if (made != Staging::Ready)
            return made;
    } else if (!isOrvosStagingFolder(stagingPath)) {
        // Never write into a folder of that name that someone else made.
        return Staging::Foreign;
    }

    const QString path =
        stagingPath + (relativePath.startsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + relativePath;
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return Staging::Failed;
    *target = path;
    return Staging::Ready;
}

Updates::Staging Updates::openStagingFile(Transfer &transfer)
{
    // Gone, or something else in its place: never written into.
    const Staging folder = stagingFolderState();
    if (folder != Staging::Ready)
        return folder;
    // Unbuffered, so that a short write shows at the write that made it.
    auto file = std::make_unique<QFile>(transfer.stagingTarget);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return Staging::Failed;
    transfer.file = std::move(file);
    transfer.writeFailed = false;
    return Staging::Ready;
}

bool Updates::writeToStagingFile(Transfer &transfer, const QByteArray &data)
{
    if (!transfer.file || transfer.writeFailed)
        return false;
    if (data.isEmpty())
        return true;
    if (transfer.file->write(data) != data.size()) {
        transfer.writeFailed = true;
        return false;
    }
    return true;
}

void Updates::discardStagingFile(Transfer &transfer)
{
    // Only a file this download opened (and so truncated) is removed. A QFile
    // made on the main thread may be closed from a worker: it owns no timers
    // or children, and every use of it happens under the mutex.
    if (transfer.file) {
        transfer.file.reset();
        QFile::remove(transfer.stagingTarget);
    }
}
