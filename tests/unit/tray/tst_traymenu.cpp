/*
 * Unit tests for TrayMenu. Each test builds a fresh tray from an INI text through makeTray, then
 * drives it through the tray icon's context menu, its signals and its notification getters. Menu
 * entries are reached by position: launch, copy, language submenu, port, about and quit, with
 * separators between them, so reordering the menu affects many tests. Modal dialogs are answered
 * from inside their own event loop by onNextModalDialog, and standard error is captured by
 * redirecting descriptor 2. cleanup destroys the tray before its settings and resets the default
 * locale, so state does not carry from one test to the next.
 */
#include "tray/traymenu.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QInputDialog>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

#include <unistd.h>

namespace {

// Receives what QDesktopServices::openUrl is asked to open.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    // Each URL handed to open, in call order.
    QList<QUrl> urls;
public Q_SLOTS:
    // A slot, because setUrlHandler calls it by the name "open".
    void open(const QUrl &url) { urls.append(url); }
};

// Runs `handle` on the next modal dialog once it is up, from inside its event loop.
void onNextModalDialog(std::function<void(QWidget *)> handle)
{
    // The poll function holds a shared pointer to itself so that each retry can schedule the same
    // function again.
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [handle, poll] {
        // The first time a modal widget is active, handle runs with it and polling stops.
        if (QWidget *dialog = QApplication::activeModalWidget()) {
            handle(dialog);
            return;
        }
        // No dialog yet: tried again in 10 ms, for as long as it takes one to appear.
        QTimer::singleShot(10, qApp, *poll);
    };
    // A 0 ms timer first fires once the caller re-enters the event loop, e.g. inside the dialog's
    // exec.
    QTimer::singleShot(0, qApp, *poll);
}

// What one call writes on standard error.
QByteArray captureStderr(const std::function<void()> &call)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("stderr"));
    // Pending stderr output is flushed before the swap, so it is not counted into the capture.
    std::fflush(stderr);
    // A copy of the real stderr descriptor, restored after the call.
    const int saved = ::dup(2);
    FILE *file = std::fopen(QFile::encodeName(path).constData(), "w");
    ::dup2(::fileno(file), 2);
    call();
    // Flushed again so all that call wrote through stdio reaches the file before descriptor 2 is
    // put back.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // Closed before reading so the file holds everything written.
    std::fclose(file);
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

} // namespace

class TrayMenuTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // TrayMenu gets a raw pointer to this object, so tray must always be destroyed before
    // settings.
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<TrayMenu> tray;

    // Bumped by makeTray, so each tray gets a config<N>.ini of its own.
    int configCount = 0;

    // A fresh file per tray: settings objects of one process share a cache per
    // path, which may not notice a rewrite of the same size within one tick.
    QString configPath() const { return dir.filePath(QStringLiteral("config%1.ini").arg(configCount)); }

    // Writes the current tray's file, also to rewrite it underneath a running tray.
    void writeConfig(const QByteArray &text)
    {
        QFile f(configPath());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    // Raw bytes, to tell whether the file was rewritten; a rewrite by QSettings drops hand-written
    // comment lines.
    QByteArray configText() const
    {
        QFile f(configPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // A value as stored on disk, read by a settings object of its own.
    QString storedValue(const QString &key) const
    {
        // A separate reader, so the value comes from the file and not from the tray's settings
        // cache.
        QSettings reader(configPath(), QSettings::IniFormat);
        reader.sync();
        return reader.value(key).toString();
    }

    TrayMenu *makeTray(const QByteArray &config, const QString &catalogues = QStringLiteral(ORVO_CATALOGUE_DIR))
    {
        // The old tray goes before its settings, and the counter moves on before writing, so the
        // new tray reads a new file.
        tray.reset();
        settings.reset();
        ++configCount;
        writeConfig(config);
        settings = std::make_unique<QSettings>(configPath(), QSettings::IniFormat);
        tray = std::make_unique<TrayMenu>(qApp, settings.get(), catalogues);
        return tray.get();
    }

    // The first QSystemTrayIcon among the tray's children.
    static QSystemTrayIcon *icon(TrayMenu *t) { return t->findChild<QSystemTrayIcon *>(); }
    static QList<QAction *> entries(TrayMenu *t) { return icon(t)->contextMenu()->actions(); }
    // The language submenu is the fourth entry (index 3), after launch, copy and a separator.
    static QMenu *languageMenu(TrayMenu *t) { return entries(t).at(3)->menu(); }
    static QAction *languageAction(TrayMenu *t, const QString &code)
    {
        for (QAction *a : languageMenu(t)->actions()) {
            // Languages are matched by the code in the action's data, not by the shown text.
            if (a->data().toString() == code)
                return a;
        }
        return nullptr;
    }
    static QString checkedLanguage(TrayMenu *t)
    {
        // Codes of all checked actions joined: one code when exactly one is checked, empty when
        // none, "enes" if two were.
        QString checked;
        for (QAction *a : languageMenu(t)->actions()) {
            if (a->isChecked())
                checked += a->data().toString();
        }
        return checked;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Test mode keeps standard locations apart from the user's real ones.
        QStandardPaths::setTestModeEnabled(true);
        QCoreApplication::setOrganizationName(QStringLiteral("Brask"));
        QCoreApplication::setApplicationName(QStringLiteral("Orvo"));
        // Closing the tests' dialogs must not quit the application.
        QApplication::setQuitOnLastWindowClosed(false);
        QVERIFY(dir.isValid());
    }

    void cleanup()
    {
        tray.reset();
        settings.reset();
        // startupLanguage changes the default locale; resetting it keeps later tests independent
        // of that.
        QLocale::setDefault(QLocale::c());
    }

    void iconIsCompiledIn()
    {
        // Loaded from the resource system, so this shows the icon is built into the binary.
        const QImage image(QStringLiteral(":/images/tray_icon2"));
        QCOMPARE(image.size(), QSize(64, 64));
        QVERIFY(image.hasAlphaChannel());
        TrayMenu *t = makeTray("[other]\nprefLang=en\n");
        QVERIFY(!icon(t)->icon().isNull());
        QCOMPARE(icon(t)->toolTip(), QStringLiteral("Orvo 0.2.04"));
        // Building the tray does not show the TrayMenu widget itself.
        QVERIFY(!t->isVisible());
    }

    void menuInEachLanguage_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QString>("qtCancel");
        QTest::newRow("en") << "en"
                            << QStringList{"&Launch browser", "&Copy IP address to clipboard", "&Language",
                                           "&Change listening port", "&About", "&Quit"}
                            << "Cancel";
        QTest::newRow("es") << "es"
                            << QStringList{"&Abrir navegador", "&Copiar dirección IP al portapapeles", "&Idioma",
                                           "Cambiar &puerto de escucha", "Acerca &de", "&Salir"}
                            << "Cancelar";
        QTest::newRow("de") << "de"
                            << QStringList{"&Browser öffnen", "IP-Adresse in die Zwischenablage &kopieren",
                                           "&Sprache", "Empfangs&port ändern", "&Über", "B&eenden"}
                            << "Abbrechen";
        QTest::newRow("pl") << "pl"
                            << QStringList{"&Uruchom przeglądarkę", "&Kopiuj adres IP do schowka", "&Język",
                                           "Zmień &port nasłuchu", "&O programie", "&Zakończ"}
                            << "Anuluj";
    }

    void menuInEachLanguage()
    {
        QFETCH(QString, code);
        QFETCH(QStringList, texts);
        QFETCH(QString, qtCancel);
        TrayMenu *t = makeTray("[other]\nprefLang=" + code.toLatin1() + "\n");

        const QList<QAction *> items = entries(t);
        // Nine entries: six actions and three separators.
        QCOMPARE(items.size(), 9);
        QStringList shown;
        for (QAction *a : items)
            shown << (a->isSeparator() ? QStringLiteral("-") : a->text());
        QCOMPARE(shown, (QStringList{texts[0], texts[1], "-", texts[2], texts[3], "-", texts[4], "-", texts[5]}));
        QVERIFY(items[3]->menu());
        // Only the launch entry is bold; the indexes below are the other actions: copy, port,
        // about and quit.
        QVERIFY(items[0]->font().bold());
        for (int i : {1, 4, 6, 8})
            QVERIFY(!items[i]->font().bold());

        QStringList languages;
        for (QAction *a : languageMenu(t)->actions())
            languages << a->text() + "=" + a->data().toString();
        // The language list is the same in every language, each action carrying its code as data.
        QCOMPARE(languages, (QStringList{"&English=en", "&Espanol=es", "&Deutsch=de", "&Polski=pl"}));
        QCOMPARE(checkedLanguage(t), code);

        // Qt's own catalogue, for the buttons of the port dialog and the About box.
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), qtCancel);
    }

    void notifications_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("bindTitle");
        QTest::addColumn<QString>("bindBody");
        QTest::addColumn<QString>("runTitle");
        QTest::addColumn<QString>("runBody");
        QTest::newRow("en") << "en" << "Error!" << "Cannot bind on port: 8080. Port already in use!"
                            << "Program is running." << "Program is listening on port: 8080.";
        QTest::newRow("es") << "es" << "¡Error!" << "No se puede escuchar en el puerto: 8080. ¡El puerto ya está en uso!"
                            << "El programa está en ejecución." << "El programa escucha en el puerto: 8080.";
        QTest::newRow("de") << "de" << "Fehler!" << "Port kann nicht belegt werden: 8080. Der Port wird bereits verwendet!"
                            << "Das Programm läuft." << "Das Programm empfängt auf Port: 8080.";
        QTest::newRow("pl") << "pl" << "Błąd!" << "Nie można nasłuchiwać na porcie: 8080. Port jest już zajęty!"
                            << "Program działa." << "Program nasłuchuje na porcie: 8080.";
    }

    void notifications()
    {
        QFETCH(QString, code);
        QFETCH(QString, bindTitle);
        QFETCH(QString, bindBody);
        QFETCH(QString, runTitle);
        QFETCH(QString, runBody);
        TrayMenu *t = makeTray("[listener]\nport=8080\n[other]\nprefLang=" + code.toLatin1() + "\n");

        // Port 8080 from the file appears in both bodies; the warning lasts 4000 ms and the
        // running notice 1000 ms.
        const TrayMenu::Notification bind = t->bindErrorNotification();
        QCOMPARE(bind.title, bindTitle);
        QCOMPARE(bind.body, bindBody);
        QCOMPARE(bind.icon, QSystemTrayIcon::Warning);
        QCOMPARE(bind.durationMs, 4000);
        const TrayMenu::Notification run = t->runningNotification();
        QCOMPARE(run.title, runTitle);
        QCOMPARE(run.body, runBody);
        QCOMPARE(run.icon, QSystemTrayIcon::Information);
        QCOMPARE(run.durationMs, 1000);
    }

    void loggingToolTip_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("line");
        QTest::newRow("en") << "en" << "Logging session running: “Feeder 3”";
        QTest::newRow("es") << "es" << "Registro de datos en curso: «Feeder 3»";
        QTest::newRow("de") << "de" << "Aufzeichnung läuft: „Feeder 3“";
        QTest::newRow("pl") << "pl" << "Trwa rejestracja danych: „Feeder 3”";
    }

    // While a logging session runs the tool tip says so, in the tray's language, and follows a language switch.
    void loggingToolTip()
    {
        QFETCH(QString, code);
        QFETCH(QString, line);
        TrayMenu *t = makeTray("[other]\nprefLang=en\n");
        // Set before the language switch, so the switch itself must rebuild the tool tip.
        t->setLoggingSession(QStringLiteral("Feeder 3"));
        t->slotLanguageChanged(languageAction(t, code));
        // A second line below the name, quoted as each language writes quotes.
        QCOMPARE(icon(t)->toolTip(), QStringLiteral("Orvo 0.2.04\n") + line);
        // An empty session name removes the line again.
        t->setLoggingSession(QString());
        QCOMPARE(icon(t)->toolTip(), QStringLiteral("Orvo 0.2.04"));
    }

    void notificationsWithoutTrayGoToStandardError()
    {
        // Precondition: with no system tray under the offscreen platform, each message goes to
        // standard error as a title line and a body line.
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        TrayMenu *t = makeTray("[listener]\nport=8080\n[other]\nprefLang=en\n");
        QCOMPARE(captureStderr([t] { t->showBindErrorMessage(); }),
                 QByteArray("Error!\nCannot bind on port: 8080. Port already in use!\n"));
        QCOMPARE(captureStderr([t] { t->showRunningMessage(); }),
                 QByteArray("Program is running.\nProgram is listening on port: 8080.\n"));
    }

    void startupLanguage_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("loaded");
        QTest::addColumn<QString>("checked");
        QTest::addColumn<QString>("launchText");
        QTest::newRow("stored wins over locale") << QByteArray("de") << "pl_PL" << "de" << "de" << "&Browser öffnen";
        // An unknown stored code stays the loaded code, while English is checked and shown.
        QTest::newRow("stored unknown code") << QByteArray("xx") << "pl_PL" << "xx" << "en" << "&Launch browser";
        QTest::newRow("pl_PL") << QByteArray() << "pl_PL" << "pl" << "pl" << "&Uruchom przeglądarkę";
        QTest::newRow("es_ES") << QByteArray() << "es_ES" << "es" << "es" << "&Abrir navegador";
        // de_DE alone does not pick German at startup, unlike pl_PL and es_ES.
        QTest::newRow("de_DE starts in English") << QByteArray() << "de_DE" << "en" << "en" << "&Launch browser";
        // A locale name without an underscore falls back to English.
        QTest::newRow("name without underscore") << QByteArray() << "C" << "en" << "en" << "&Launch browser";
    }

    void startupLanguage()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, locale);
        QFETCH(QString, loaded);
        QFETCH(QString, checked);
        QFETCH(QString, launchText);
        QLocale::setDefault(QLocale(locale));
        // Confirms the default locale took this name, since each row's expectation rests on it.
        QCOMPARE(QLocale().name(), locale);

        // With no stored language the file holds only a port, so the test can see prefLang added
        // and the port kept.
        TrayMenu *t = makeTray(stored.isEmpty() ? QByteArray("[listener]\nport=8080\n")
                                                : "[other]\nprefLang=" + stored + "\n");
        QCOMPARE(t->currentLanguageCode(), loaded);
        QCOMPARE(checkedLanguage(t), checked);
        QCOMPARE(entries(t).at(0)->text(), launchText);
        // The startup language is written back to the file, an unknown code included.
        QCOMPARE(storedValue(QStringLiteral("other/prefLang")), loaded);
        // Rows with a stored language have no listener group, so port reads as empty there.
        QCOMPARE(storedValue(QStringLiteral("listener/port")), stored.isEmpty() ? QStringLiteral("8080") : QString());
    }

    void switchingLanguage()
    {
        TrayMenu *t = makeTray("[other]\nprefLang=de\n");
        QAction *spanish = languageAction(t, QStringLiteral("es"));

        // Triggered through the action, so both the group's checking and the tray's slot run.
        spanish->trigger();
        QCOMPARE(checkedLanguage(t), QStringLiteral("es"));
        QCOMPARE(entries(t).at(0)->text(), QStringLiteral("&Abrir navegador"));
        // The launch entry stays bold after the texts are translated again.
        QVERIFY(entries(t).at(0)->font().bold());
        QCOMPARE(storedValue(QStringLiteral("other/prefLang")), QStringLiteral("es"));

        // Picking the loaded language again leaves the file as it is.
        writeConfig("; edited by hand\n[other]\nprefLang=es\n");
        // Any rewrite would drop the comment line, which the comparison below would then show.
        spanish->trigger();
        QCOMPARE(checkedLanguage(t), QStringLiteral("es"));
        QCOMPARE(configText(), QByteArray("; edited by hand\n[other]\nprefLang=es\n"));
    }

    void missingCatalogueFallsBackToEnglish()
    {
        // Only the German catalogues are present.
        QTemporaryDir catalogues;
        // The build folder holding all compiled catalogues.
        const QDir build(QStringLiteral(ORVO_CATALOGUE_DIR));
        for (const QString &name : build.entryList({QStringLiteral("*_de.qm")}, QDir::Files))
            QVERIFY(QFile::copy(build.filePath(name), catalogues.filePath(name)));

        TrayMenu *t = makeTray("[other]\nprefLang=de\n", catalogues.path());
        QCOMPARE(entries(t).at(0)->text(), QStringLiteral("&Browser öffnen"));
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Abbrechen"));

        // Spanish has no catalogue here: the tray's texts and Qt's buttons fall back to English,
        // yet es is still checked and stored.
        languageAction(t, QStringLiteral("es"))->trigger();
        QCOMPARE(entries(t).at(0)->text(), QStringLiteral("&Launch browser"));
        QCOMPARE(t->bindErrorNotification().title, QStringLiteral("Error!"));
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
        QCOMPARE(checkedLanguage(t), QStringLiteral("es"));
        QCOMPARE(storedValue(QStringLiteral("other/prefLang")), QStringLiteral("es"));
    }

    void doubleClickOpensTheLocalAddress()
    {
        UrlRecorder recorder;
        // http URLs passed to QDesktopServices go to recorder instead of a browser.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &recorder, "open");
        TrayMenu *t = makeTray("[listener]\nport=8080\n[other]\nprefLang=en\n");

        // Single, middle and context clicks and an unknown reason open nothing; only a double
        // click does.
        for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Context,
                            QSystemTrayIcon::Unknown})
            Q_EMIT icon(t)->activated(reason);
        QCOMPARE(recorder.urls, QList<QUrl>());

        Q_EMIT icon(t)->activated(QSystemTrayIcon::DoubleClick);
        QCOMPARE(recorder.urls, QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:8080"))});

        // The launch entry opens the same address.
        entries(t).at(0)->trigger();
        QCOMPARE(recorder.urls.size(), 2);
        QCOMPARE(recorder.urls.last(), QUrl(QStringLiteral("http://127.0.0.1:8080")));
        // Removed so recorder, a local, is not called after this test.
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    }

    void copiesTheWholeAddress_data()
    {
        QTest::addColumn<QByteArray>("listener");
        QTest::addColumn<QString>("address");
        QTest::newRow("port 8080") << QByteArray("port=8080\n") << "http://127.0.0.1:8080";
        // No port key gives port 80.
        QTest::newRow("no port") << QByteArray() << "http://127.0.0.1:80";
        // A value that is not a number gives port 0.
        QTest::newRow("not a number") << QByteArray("port=abc\n") << "http://127.0.0.1:0";
    }

    void copiesTheWholeAddress()
    {
        QFETCH(QByteArray, listener);
        QFETCH(QString, address);
        // Seeded so that a copy which did not happen shows up as "before".
        QGuiApplication::clipboard()->setText(QStringLiteral("before"), QClipboard::Clipboard);
        TrayMenu *t = makeTray("[listener]\n" + listener + "[other]\nprefLang=en\n");
        entries(t).at(1)->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(QClipboard::Clipboard), address);
        QCOMPARE(t->runningNotification().body, "Program is listening on port: " + address.section(':', 2) + ".");
    }

    void portDialog()
    {
        TrayMenu *t = makeTray("[listener]\nport=8080\n[other]\nprefLang=en\n");
        QAction *portAction = entries(t).at(4);

        // Confirmed: stored for the next start; the running address stays.
        QString title, label;
        int initial = 0, minimum = 0, maximum = 0;
        QWidget *parent = nullptr;
        // Any other modal widget is closed so that trigger returns instead of blocking.
        onNextModalDialog([&](QWidget *w) {
            auto *dialog = qobject_cast<QInputDialog *>(w);
            if (!dialog)
                return w->close(), void();
            title = dialog->windowTitle();
            label = dialog->labelText();
            initial = dialog->intValue();
            minimum = dialog->intMinimum();
            maximum = dialog->intMaximum();
            parent = dialog->parentWidget();
            dialog->setIntValue(8081);
            dialog->accept();
        });
        // trigger returns only after the dialog's event loop ends, so the handler has already run
        // below.
        portAction->trigger();
        QCOMPARE(title, QStringLiteral("Listening port modification"));
        QCOMPARE(label, QStringLiteral("New listening port:"));
        QCOMPARE(initial, 8080);
        QCOMPARE(minimum, 80);
        QCOMPARE(maximum, 65535);
        QCOMPARE(parent, static_cast<QWidget *>(t));
        QCOMPARE(storedValue(QStringLiteral("listener/port")), QStringLiteral("8081"));
        // The running address keeps the old port; 8081 only applies from the next start.
        QCOMPARE(t->localAddress(), QStringLiteral("http://127.0.0.1:8080"));
        entries(t).at(1)->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("http://127.0.0.1:8080"));

        // Cancelled: the file is not touched, whatever the field held.
        const QByteArray handEdited = "; edited by hand\n[listener]\nport=8081\n[other]\nprefLang=en\n";
        // The file now holds a comment and port 8081, which the next dialog must show as its
        // starting value.
        writeConfig(handEdited);
        onNextModalDialog([&](QWidget *w) {
            auto *dialog = qobject_cast<QInputDialog *>(w);
            initial = dialog ? dialog->intValue() : 0;
            if (dialog)
                dialog->setIntValue(9000);
            // Closing the dialog counts as cancelling it.
            w->close();
        });
        portAction->trigger();
        QCOMPARE(initial, 8081);
        QCOMPARE(configText(), handEdited);

        // Confirmed unchanged: written all the same.
        onNextModalDialog([&](QWidget *w) {
            // Accepting the unchanged value still writes the file, which drops the hand-written
            // comment.
            if (auto *dialog = qobject_cast<QInputDialog *>(w))
                dialog->accept();
            else
                w->close();
        });
        portAction->trigger();
        QVERIFY(!configText().contains("edited by hand"));
        QCOMPARE(storedValue(QStringLiteral("listener/port")), QStringLiteral("8081"));
    }

    void aboutBox()
    {
        TrayMenu *t = makeTray("[other]\nprefLang=pl\n");
        QString title, text;
        QWidget *parent = nullptr;
        onNextModalDialog([&](QWidget *w) {
            if (auto *box = qobject_cast<QMessageBox *>(w)) {
                title = box->windowTitle();
                text = box->text();
                parent = box->parentWidget();
            }
            w->close();
        });
        // About is the seventh entry (index 6).
        entries(t).at(6)->trigger();
        QCOMPARE(title, QStringLiteral("O programie"));
        QCOMPARE(parent, static_cast<QWidget *>(t));
        QVERIFY(text.contains(QStringLiteral("<b>Orvo ver. 0.2.04</b>")));
        // The Qt version is read at run time through qVersion.
        QVERIFY(text.contains(QStringLiteral("framework Qt ") + QString::fromLatin1(qVersion()) + QStringLiteral("<br>")));
        // The components in the order the credits stand: Modbus, serial port, HTTP server.
        qsizetype previous = -1;
        for (const char *component : {"libmodbus", "Qt Serial Port", "GNU libmicrohttpd"}) {
            const qsizetype at =
                text.indexOf(QStringLiteral("---<br>") + QString::fromLatin1(component) + QStringLiteral("<br><a href="));
            // indexOf gives -1 for a missing component, which fails against previous, starting at
            // -1; each later component must stand further on.
            QVERIFY2(at > previous, component);
            previous = at;
        }
        QVERIFY(!text.contains(QStringLiteral("4.8.1")));
    }

    void quitEmitsExitApp()
    {
        TrayMenu *t = makeTray("[other]\nprefLang=en\n");
        QSignalSpy exits(t, &TrayMenu::exitApp);
        // Quit is the last entry (index 8); the spy shows it emits exitApp once.
        entries(t).at(8)->trigger();
        QCOMPARE(exits.count(), 1);
    }
};

// QTEST_MAIN creates the QApplication that the widgets, clipboard and dialogs need.
QTEST_MAIN(TrayMenuTest)
#include "tst_traymenu.moc"
