#include "modules/modulesmngr.h"

#include "core/jsontext.h"
#include "core/replies.h"
#include "platform/platform.h"

#include <QDir>

namespace {

// A module or file name as a JSON string. The reply is 8-bit Latin-1 text;
// names come from whatever an update put on disk, so a quote, backslash or
// control character in one is escaped rather than ending the string early.
QByteArray nameString(const QString &name)
{
    return '"' + jsontext::escaped(jsontext::latin1(name)) + '"';
}

} // namespace

ModulesMngr::ModulesMngr(const QString &path, QObject *parent)
    : QObject(parent), docRoot(platform::resolveAppPath(path))
{
}

QByteArray ModulesMngr::getListOfInstalledModules()
{
    // Fresh information every time: modules come and go while Orvo runs.
    const QFileInfo root(docRoot.absoluteFilePath());
    if (!root.exists() || !root.isDir())
        return replies::text(replies::Reply::NoModules);
    const QFileInfo modulesDir(root.absoluteFilePath() + QStringLiteral("/modules"));
    if (!modulesDir.exists() || !modulesDir.isDir())
        return replies::text(replies::Reply::NoModules);

    const QDir dir(modulesDir.absoluteFilePath());
    QByteArray answer = "{";
    bool any = false;
    for (const QFileInfo &module : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted)) {
        answer += nameString(module.fileName()) + ':' + getModuleFiles(module.absoluteFilePath()) + ',';
        any = true;
    }
    if (any)
        answer.chop(1);
    answer += '}';
    return answer;
}

QByteArray ModulesMngr::getModuleFiles(const QString &moduleDir)
{
    return '{' + getFilesByExtension(moduleDir, QStringLiteral("html")) + ','
           + getFilesByExtension(moduleDir, QStringLiteral("css")) + ','
           + getFilesByExtension(moduleDir, QStringLiteral("js")) + '}';
}

QByteArray ModulesMngr::getFilesByExtension(const QString &moduleDir, const QString &extension)
{
    // Name filters match the whole name and, without QDir::CaseSensitive, ignore
    // letter case: "INDEX.HTML" is kept, "index.htm" and "index.html.bak" are not.
    const QDir dir(moduleDir, QStringLiteral("*.") + extension, QDir::Unsorted, QDir::Files);
    QByteArray member = '"' + extension.toLatin1() + "\":[";
    bool any = false;
    for (const QString &name : dir.entryList()) {
        member += nameString(name) + ',';
        any = true;
    }
    if (any)
        member.chop(1);
    member += ']';
    return member;
}
