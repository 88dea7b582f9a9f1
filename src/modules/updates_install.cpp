// The end of a run: every staged file moved into the document root.
#include "modules/updates.h"

#include "core/replies.h"

#include <QDir>
#include <QFile>

#include <filesystem>
#include <system_error>

using replies::Reply;

void Updates::finishRun()
{
    runActive = false;
    if (installFolder(tmpDir.absoluteFilePath(), docRoot.absoluteFilePath())) {
        discardStagingFolder();
        setStatus(replies::text(Reply::UpdateCompleted));
    } else {
        // The staged files stay for a look; the next start removes them.
        qWarning("Updates: the downloaded files could not all be moved from %s into %s",
                 qPrintable(QDir::toNativeSeparators(tmpDir.absoluteFilePath())),
                 qPrintable(QDir::toNativeSeparators(docRoot.absoluteFilePath())));
        setStatus(replies::text(Reply::DiskWriteFailed));
    }
}

bool Updates::installFolder(const QString &source, const QString &target)
{
    const QDir sourceDir(source);
    if (!sourceDir.exists())
        return false;
    if (!QDir(target).exists() && !QDir().mkdir(target))
        return false;

    for (const QString &name : sourceDir.entryList(QDir::Files, QDir::Unsorted)) {
        if (!installFile(source + QLatin1Char('/') + name, target + QLatin1Char('/') + name))
            return false;
    }
    for (const QString &name : sourceDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted)) {
        if (!installFolder(source + QLatin1Char('/') + name, target + QLatin1Char('/') + name))
            return false;
    }
    return true;
}

bool Updates::installFile(const QString &source, const QString &target)
{
    // Moved into place in one step where both lie on one file system (the
    // staging folder is beside the document root): a page loaded meanwhile
    // gets the old file or the new one, whole, and nothing is copied.
    std::error_code error;
    std::filesystem::rename(QFileInfo(source).filesystemAbsoluteFilePath(),
                            QFileInfo(target).filesystemAbsoluteFilePath(), error);
    if (!error)
        return true;
    // Anywhere else (a document root on a file system of its own) it is
    // copied, replacing what is there; a file that can be neither moved nor
    // copied stops the install.
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
        QFile::remove(target);
    return QFile::copy(source, target);
}
