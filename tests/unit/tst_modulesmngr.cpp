/*
 * Tests the JSON listing of installed modules: every folder under a document root's "modules"
 * folder, with its direct html, css and js files. Each test lays out a temporary tree with layOut,
 * builds a ModulesMngr on that root and checks the reply of getListOfInstalledModules. Where
 * member order is fixed, the reply is compared byte for byte. Where the directory scan decides the
 * order, it is parsed as JSON first. The cases cover a missing or non-folder "modules",
 * whole-extension matching, Latin-1 and other characters in names, escaping of names that carry
 * JSON syntax, and how a relative root is resolved.
 */
#include "modules/modulesmngr.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Lays out entries below `root`: a name ending in "/" is a folder, anything
// else a small file (its folders made on the way).
void layOut(const QString &root, const QStringList &entries)
{
    for (const QString &entry : entries) {
        const QString path = root + QLatin1Char('/') + entry;
        if (entry.endsWith(QLatin1Char('/'))) {
            // A failed QVERIFY here records the failure and returns from layOut only.
            QVERIFY(QDir().mkpath(path));
            continue;
        }
        // The parent folders are made first, so deep entries such as "modules/m/sub/deep.js" can
        // be written.
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Each file gets one byte, so it is not empty.
        f.write("x");
    }
}

} // namespace

class TestModulesMngr : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void listing_data();
    void listing();
    void hostileNamesStayNames_data();
    void hostileNamesStayNames();
    void severalEntriesAllListed();
    void missingDocumentRoot();
    void relativeRootIsTheApplicationFolder();
};

void TestModulesMngr::listing_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QByteArray>("expected");

    // A root without a "modules" folder gives {"modules":{}}. An empty modules folder, by
    // contrast, gives {}.
    QTest::newRow("no modules folder") << QStringList{QStringLiteral("index.html")} << QByteArray("{\"modules\":{}}");
    QTest::newRow("modules is a file") << QStringList{QStringLiteral("modules")} << QByteArray("{\"modules\":{}}");
    QTest::newRow("empty modules folder") << QStringList{QStringLiteral("modules/")} << QByteArray("{}");
    QTest::newRow("only files directly in modules")
        << QStringList{QStringLiteral("modules/stray.html")} << QByteArray("{}");
    // A module folder is listed even with no page files, with three empty arrays.
    QTest::newRow("module without page files")
        << QStringList{QStringLiteral("modules/meter/readme.txt"), QStringLiteral("modules/meter/logo.png")}
        << QByteArray("{\"meter\":{\"html\":[],\"css\":[],\"js\":[]}}");
    // The members always come as html, css, js, whatever order the files were made in.
    QTest::newRow("one file of each kind, fixed member order")
        << QStringList{QStringLiteral("modules/meter/meter.js"), QStringLiteral("modules/meter/style.css"),
                       QStringLiteral("modules/meter/index.html")}
        << QByteArray("{\"meter\":{\"html\":[\"index.html\"],\"css\":[\"style.css\"],\"js\":[\"meter.js\"]}}");
    // Whole-name matching: .htm, .html.bak and a bare "html" are no page files;
    // deeper files, folders named like scripts and hidden entries are not listed.
    QTest::newRow("only direct, visible files with the exact extension")
        << QStringList{QStringLiteral("modules/m/page.htm"),       QStringLiteral("modules/m/page.html.bak"),
                       QStringLiteral("modules/m/html"),           QStringLiteral("modules/m/sub/deep.js"),
                       QStringLiteral("modules/m/lib.js/"),        QStringLiteral("modules/m/.hidden.css"),
                       QStringLiteral("modules/m/shown.js"),       QStringLiteral("modules/.hiddenmodule/a.js")}
        << QByteArray("{\"m\":{\"html\":[],\"css\":[],\"js\":[\"shown.js\"]}}");
    QTest::newRow("extension case ignored, name kept")
        << QStringList{QStringLiteral("modules/m/MAIN.CSS"), QStringLiteral("modules/m/Index.Html")}
        << QByteArray("{\"m\":{\"html\":[\"Index.Html\"],\"css\":[\"MAIN.CSS\"],\"js\":[]}}");
    // Latin-1 names pass as single bytes; anything else, even a character that
    // takes two UTF-16 units, becomes one "?".
    QTest::newRow("Latin-1 text")
        << QStringList{QString::fromUtf8("modules/m\u00e9ter/pi\u0119\u00e7.js"),
                       QString::fromUtf8("modules/m\u00e9ter/\U0001F600.css")}
        << QByteArray("{\"m\xe9" "ter\":{\"html\":[],\"css\":[\"?.css\"],\"js\":[\"pi?\xe7.js\"]}}");
    // A name that would close the string and add keys of its own is escaped;
    // the Latin-1 byte beside it stays a single byte.
    QTest::newRow("quote, backslash and line break escaped")
        << QStringList{QString::fromUtf8("modules/q\":{},\"/\u00e9\\x\n.js")}
        << QByteArray("{\"q\\\":{},\\\"\":{\"html\":[],\"css\":[],\"js\":[\"\xe9\\\\x\\n.js\"]}}");
}

void TestModulesMngr::listing()
{
    QFETCH(QStringList, entries);
    QFETCH(QByteArray, expected);
    QTemporaryDir root;
    layOut(root.path(), entries);
    ModulesMngr mngr(root.path());
    QCOMPARE(mngr.getListOfInstalledModules(), expected);
}

void TestModulesMngr::hostileNamesStayNames_data()
{
    QTest::addColumn<QString>("name");

    QTest::newRow("injected keys") << QStringLiteral("q\":{},\"");
    QTest::newRow("closing brackets") << QStringLiteral("a\"]}],\"js\":[\"b");
    QTest::newRow("backslashes") << QStringLiteral("\\\\\\u0041\\");
    QTest::newRow("short escapes") << QStringLiteral("tab\tnl\ncr\rff\fbs\b");
    QTest::newRow("other control characters") << QString::fromLatin1("\x01\x1b[31m\x1f\x7f");
    QTest::newRow("Latin-1 beside a quote") << QString::fromLatin1("\xe9\"\xff");
}

void TestModulesMngr::hostileNamesStayNames()
{
    // A module folder and a script file of that name: the reply parses, and
    // holds exactly the names on disk, nothing more.
    QFETCH(QString, name);
    QTemporaryDir root;
    layOut(root.path(), {QStringLiteral("modules/") + name + QStringLiteral("/") + name + QStringLiteral(".js")});
    ModulesMngr mngr(root.path());
    const QByteArray reply = mngr.getListOfInstalledModules();

    QJsonParseError error{};
    // The reply holds single Latin-1 bytes, which are not valid UTF-8. It is read as Latin-1 and
    // re-encoded so that QJsonDocument can parse it.
    const QJsonDocument doc = QJsonDocument::fromJson(QString::fromLatin1(reply).toUtf8(), &error);
    QVERIFY2(error.error == QJsonParseError::NoError, reply.constData());
    const QJsonObject modules = doc.object();
    // Exactly one key, equal to the name on disk, shows that nothing was injected into the reply.
    QCOMPARE(modules.keys(), QStringList{name});
    const QJsonObject files = modules.value(name).toObject();
    // QJsonObject keeps its keys sorted, so the reply's html, css, js order reads back as css,
    // html, js.
    QCOMPARE(files.keys(), (QStringList{QStringLiteral("css"), QStringLiteral("html"), QStringLiteral("js")}));
    QCOMPARE(files.value(QStringLiteral("js")).toArray(), QJsonArray{name + QStringLiteral(".js")});
    QVERIFY(files.value(QStringLiteral("html")).toArray().isEmpty());
}

void TestModulesMngr::severalEntriesAllListed()
{
    // The order is the directory scan's, so compare as parsed JSON.
    QTemporaryDir root;
    layOut(root.path(), {QStringLiteral("modules/a/1.html"), QStringLiteral("modules/a/2.html"),
                         QStringLiteral("modules/a/3.js"), QStringLiteral("modules/b/")});
    ModulesMngr mngr(root.path());
    const QByteArray reply = mngr.getListOfInstalledModules();
    // The reply is written compactly, with no spaces.
    QVERIFY(!reply.contains(' '));
    const QJsonObject obj = QJsonDocument::fromJson(reply).object();
    // QJsonObject's sorted keys give a, b regardless of scan order.
    QCOMPARE(obj.keys(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    QStringList html;
    for (const auto &v : obj.value(QStringLiteral("a")).toObject().value(QStringLiteral("html")).toArray())
        html.append(v.toString());
    // The file order comes from the scan, so it is sorted before comparing.
    html.sort();
    QCOMPARE(html, (QStringList{QStringLiteral("1.html"), QStringLiteral("2.html")}));
    // Module b, which has no files, still carries three empty arrays. Written back through
    // QJsonObject, they come out in alphabetical key order.
    QCOMPARE(QJsonDocument(obj.value(QStringLiteral("b")).toObject()).toJson(QJsonDocument::Compact),
             QByteArray("{\"css\":[],\"html\":[],\"js\":[]}"));
}

void TestModulesMngr::missingDocumentRoot()
{
    QTemporaryDir root;
    // A root that does not exist is answered as a root without a modules folder.
    ModulesMngr mngr(root.path() + QStringLiteral("/nowhere"));
    QCOMPARE(mngr.getListOfInstalledModules(), QByteArray("{\"modules\":{}}"));
}

void TestModulesMngr::relativeRootIsTheApplicationFolder()
{
    // A relative document root is taken from the application folder (here the
    // test's own, writable folder), whatever the working directory is.
    QTemporaryDir inAppFolder(QCoreApplication::applicationDirPath() + QStringLiteral("/docroot-XXXXXX"));
    QVERIFY(inAppFolder.isValid());
    layOut(inAppFolder.path(), {QStringLiteral("modules/rel/x.js")});
    QTemporaryDir elsewhere;
    // A decoy of the same folder name is made under the working directory. If the root were
    // resolved there, the module "wrong" would appear in the reply.
    layOut(elsewhere.path(), {QFileInfo(inAppFolder.path()).fileName() + QStringLiteral("/modules/wrong/y.js")});
    const QString before = QDir::currentPath();
    QDir::setCurrent(elsewhere.path());
    ModulesMngr mngr(QFileInfo(inAppFolder.path()).fileName());
    const QByteArray reply = mngr.getListOfInstalledModules();
    // The working directory is restored before comparing, because a failing QCOMPARE returns at
    // once and would otherwise leave it changed.
    QDir::setCurrent(before);
    QCOMPARE(reply, QByteArray("{\"rel\":{\"html\":[],\"css\":[],\"js\":[\"x.js\"]}}"));
}

QTEST_GUILESS_MAIN(TestModulesMngr)
#include "tst_modulesmngr.moc"
