/*
 * Runs the tray icon and its menu. The constructor reads the listening port once, creates the
 * actions, builds the menus and the icon, then loads the startup language, which sets every menu
 * text and the tool tip. A language choice goes through loadLanguage, which swaps both
 * translators, retranslates the menu and stores the code. The settings object is shared and may be
 * left inside any group, so every write first calls openSettingsGroup. Notifications become tray
 * balloons where a tray exists and lines on standard error where none does.
 */
#include "tray/traymenu.h"

#include "core/version.h"

#include "platform/desktop.h"
#include "platform/platform.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QFont>
#include <QIcon>
#include <QInputDialog>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QUrl>

#include <cstdio>

namespace {

// Settings groups and keys: the port lives under "listener", the preferred language under "other".
const QString listenerGroup = QStringLiteral("listener");
const QString otherGroup = QStringLiteral("other");
const QString portKey = QStringLiteral("port");
const QString prefLangKey = QStringLiteral("prefLang");

} // namespace

TrayMenu::TrayMenu(QApplication *application, QSettings *settings, const QString &translationDirectory)
    : QDialog(nullptr), application(application)
{
    // The port is read only here; the port dialog only stores a new value, so localAddress and the
    // notifications keep this one for the whole run.
    settings->beginGroup(listenerGroup);
    listeningPort = settings->value(portKey, 80).toInt();
    this->settings = settings;
    settings->endGroup();

    // With a trailing slash, switchTranslator can join the directory and a file name by plain
    // concatenation.
    this->translationDirectory = translationDirectory.isEmpty() ? platform::executableFolder() : translationDirectory;
    if (!this->translationDirectory.endsWith(QLatin1Char('/')))
        this->translationDirectory += QLatin1Char('/');

    // An empty code never equals a chosen one, so the first loadLanguage call always loads and
    // retranslates.
    currentLanguage = QString();

    // The order matters: retranslateMenu, reached through chooseStartupLanguage, sets texts on
    // actions and menus that must already exist.
    createActions();
    createTrayIcon();
    // Loading sets every menu text, so the icon never shows an empty menu.
    chooseStartupLanguage();

    connect(trayIcon, &QSystemTrayIcon::activated, this, &TrayMenu::trayClicked);
    // On X11 a hidden icon docks as soon as a tray host appears, so it is shown
    // even without one; the offscreen platform has no tray at all, and Qt only
    // complains when asked to show an icon there.
    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        trayIcon->setVisible(true);
}

void TrayMenu::createActions()
{
    launchAction = new QAction(this);
    copyAction = new QAction(this);

    languageGroup = new QActionGroup(this);
    // Exclusive, so checking one language unchecks the others; the group's triggered signal hands
    // slotLanguageChanged the chosen action, whose data is the language code.
    languageGroup->setExclusive(true);
    // Language names stay in their own language whatever is loaded.
    const auto languageAction = [this](const QString &text, const QString &code) {
        auto *action = new QAction(text, this);
        action->setCheckable(true);
        action->setData(code);
        languageGroup->addAction(action);
        return action;
    };
    englishAction = languageAction(QStringLiteral("&English"), QStringLiteral("en"));
    spanishAction = languageAction(QStringLiteral("&Espanol"), QStringLiteral("es"));
    germanAction = languageAction(QStringLiteral("&Deutsch"), QStringLiteral("de"));
    polishAction = languageAction(QStringLiteral("&Polski"), QStringLiteral("pl"));

    portAction = new QAction(this);
    aboutAction = new QAction(this);
    quitAction = new QAction(this);

    connect(languageGroup, &QActionGroup::triggered, this, &TrayMenu::slotLanguageChanged);
    connect(launchAction, &QAction::triggered, this, &TrayMenu::slotLaunchBrowser);
    connect(copyAction, &QAction::triggered, this, &TrayMenu::slotCopyIp2Clipboard);
    connect(portAction, &QAction::triggered, this, &TrayMenu::slotChangeListeningPort);
    connect(aboutAction, &QAction::triggered, this, &TrayMenu::slotShowAbout);
    connect(quitAction, &QAction::triggered, this, &TrayMenu::slotExitApp);
}

void TrayMenu::createTrayIcon()
{
    languageMenu = new QMenu(this);
    languageMenu->addActions(languageGroup->actions());

    trayIconMenu = new QMenu(this);
    trayIconMenu->addAction(launchAction);
    trayIconMenu->addAction(copyAction);
    trayIconMenu->addSeparator();
    trayIconMenu->addMenu(languageMenu);
    trayIconMenu->addAction(portAction);
    trayIconMenu->addSeparator();
    trayIconMenu->addAction(aboutAction);
    trayIconMenu->addSeparator();
    trayIconMenu->addAction(quitAction);

    // updateToolTip here shows the name and version before any catalogue is loaded;
    // retranslateMenu sets the tip again afterwards.
    trayIcon = new QSystemTrayIcon(QIcon(QStringLiteral(":/images/tray_icon2")), this);
    trayIcon->setContextMenu(trayIconMenu);
    updateToolTip();
}

QString TrayMenu::toolTip() const
{
    QString text = QCoreApplication::applicationName() + QLatin1Char(' ') + QStringLiteral(ORVO_VERSION_TEXT);
    // The session line is there only while a name is set; setLoggingSession with an empty name
    // removes it.
    if (!loggingSession.isEmpty())
        text += QLatin1Char('\n') + tr("Logging session running: “%1”").arg(loggingSession);
    return text;
}

void TrayMenu::updateToolTip()
{
    if (trayIcon)
        trayIcon->setToolTip(toolTip());
}

void TrayMenu::setLoggingSession(const QString &name)
{
    loggingSession = name;
    updateToolTip();
}

void TrayMenu::retranslateMenu()
{
    launchAction->setText(tr("&Launch browser"));
    QFont bold;
    bold.setWeight(QFont::Bold);
    // Bold marks the action that a double click on the icon also runs.
    launchAction->setFont(bold);
    copyAction->setText(tr("&Copy IP address to clipboard"));
    languageMenu->setTitle(tr("&Language"));
    portAction->setText(tr("&Change listening port"));
    aboutAction->setText(tr("&About"));
    quitAction->setText(tr("&Quit"));
    updateToolTip();
}

QString TrayMenu::localAddress() const
{
    return QStringLiteral("http://127.0.0.1:") + QString::number(listeningPort);
}

TrayMenu::Notification TrayMenu::bindErrorNotification() const
{
    return {tr("Error!"),
            tr("Cannot bind on port: ") + QString::number(listeningPort) + tr(". Port already in use!"),
            QSystemTrayIcon::Warning, 4000};
}

TrayMenu::Notification TrayMenu::runningNotification() const
{
    return {tr("Program is running."),
            tr("Program is listening on port: ") + QString::number(listeningPort) + QLatin1Char('.'),
            QSystemTrayIcon::Information, 1000};
}

void TrayMenu::showBindErrorMessage()
{
    notify(bindErrorNotification());
}

void TrayMenu::showRunningMessage()
{
    notify(runningNotification());
}

void TrayMenu::notify(const Notification &notification)
{
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        // The duration is only a hint to the tray host, which may show the balloon for a different
        // time.
        trayIcon->showMessage(notification.title, notification.body, notification.icon, notification.durationMs);
        return;
    }
    // Nobody would see a balloon; a bind failure must still reach the user.
    const QByteArray text = (notification.title + QLatin1Char('\n') + notification.body + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}

void TrayMenu::trayClicked(QSystemTrayIcon::ActivationReason reason)
{
    // A single click stays free for the desktop; the menu comes from the icon itself.
    if (reason == QSystemTrayIcon::DoubleClick)
        slotLaunchBrowser();
}

void TrayMenu::slotLaunchBrowser()
{
    platform::openUrl(QUrl(localAddress()));
}

void TrayMenu::slotCopyIp2Clipboard()
{
    QGuiApplication::clipboard()->setText(localAddress(), QClipboard::Clipboard);
}

void TrayMenu::slotExitApp()
{
    Q_EMIT exitApp();
}

void TrayMenu::openSettingsGroup(const QString &group)
{
    // Ends every open group, nested ones included ("a/b" needs two calls), so the new group lands
    // at the top level rather than inside another.
    while (!settings->group().isEmpty())
        settings->endGroup();
    settings->beginGroup(group);
}

void TrayMenu::slotChangeListeningPort()
{
    // The stored value, which is ahead of the listening port once changed in this run.
    openSettingsGroup(listenerGroup);
    // The same default of 80 as the constructor, so an unset port shows as 80 in the dialog.
    const int stored = settings->value(portKey, 80).toInt();

    bool ok = false;
    const int chosen = QInputDialog::getInt(this, tr("Listening port modification"), tr("New listening port:"), stored,
                                            80, 65535, 1, &ok);
    // ok stays false when the dialog is cancelled, and then nothing is stored.
    if (!ok)
        return;
    // The dialog is modal with a nested event loop; another operation may have moved the group.
    openSettingsGroup(listenerGroup);
    // Only stored: listeningPort and localAddress keep the old value until the next start.
    settings->setValue(portKey, chosen);
    // Written now: a hand-over ends the process without running destructors.
    settings->sync();
}

QString TrayMenu::aboutText()
{
    // qVersion() is the Qt run-time library the program runs with, which may differ from the one
    // it was built with.
    return QStringLiteral("<div>"
                          "<p align=\"center\"><b>Orvo ver. " ORVO_VERSION_TEXT "</b></p>"
                          "<p>Copyright &copy; Brask</p>"
                          "<p>This application has been developped with the framework Qt ")
           + QString::fromLatin1(qVersion())
           + QStringLiteral("<br><a href=\"https://www.qt.io\">https://www.qt.io</a></p>"
                            "<p>Used free componentes:<br>"
                            "---<br>libmodbus<br><a href=\"https://libmodbus.org\">https://libmodbus.org</a><br>"
                            "---<br>Qt Serial Port<br><a href=\"https://doc.qt.io/qt-6/qtserialport-index.html\">"
                            "https://doc.qt.io/qt-6/qtserialport-index.html</a><br>"
                            "---<br>GNU libmicrohttpd<br><a href=\"https://www.gnu.org/software/libmicrohttpd/\">"
                            "https://www.gnu.org/software/libmicrohttpd/</a><br>"
                            "--</p>"
                            "</div>");
}

void TrayMenu::slotShowAbout()
{
    QMessageBox::about(this, tr("About"), aboutText());
}

QString TrayMenu::languageForLocaleName(const QString &localeName)
{
    // Takes the part before the last underscore: "pl_PL" gives "pl", "es_ES" gives "es", while
    // "de_DE" and names without an underscore, such as "C", give "en". German is therefore reached
    // only through the menu.
    const qsizetype cut = localeName.lastIndexOf(QLatin1Char('_'));
    const QString language = cut < 0 ? QString() : localeName.left(cut);
    if (language == QLatin1String("pl") || language == QLatin1String("es"))
        return language;
    return QStringLiteral("en");
}

void TrayMenu::chooseStartupLanguage()
{
    // beginGroup without openSettingsGroup relies on the settings being at the top level when the
    // constructor runs.
    settings->beginGroup(otherGroup);
    QString code = settings->value(prefLangKey).toString();
    settings->endGroup();

    if (code.isEmpty()) {
        // The default locale is the system's unless the program set another.
        code = languageForLocaleName(QLocale().name());
        savePreferredLanguage(code);
    }

    loadLanguage(code);

    // English is checked when the code matches no action, e.g. a hand-edited "fr"; loadLanguage
    // still looks for "fr" catalogues, and without them the texts stay English.
    QAction *checked = englishAction;
    for (QAction *action : languageGroup->actions()) {
        if (action->data().toString() == code)
            checked = action;
    }
    checked->setChecked(true);
}

void TrayMenu::slotLanguageChanged(QAction *action)
{
    if (!action)
        return;
    loadLanguage(action->data().toString());
}

void TrayMenu::loadLanguage(const QString &code)
{
    // Picking the language already loaded does nothing: no reload and no settings write.
    if (code == currentLanguage)
        return;
    // The program's catalogue is "kesto_<code>.qm" and Qt's own is "qt_<code>.qm", e.g.
    // "kesto_pl.qm" and "qt_pl.qm" for Polish.
    switchTranslator(appTranslator, QStringLiteral("kesto_%1.qm").arg(code));
    switchTranslator(qtTranslator, QStringLiteral("qt_%1.qm").arg(code));
    retranslateMenu();
    currentLanguage = code;
    savePreferredLanguage(code);
}

void TrayMenu::switchTranslator(QTranslator &translator, const QString &fileName)
{
    // Removed first, so a catalogue that fails to load leaves none of the previous language
    // behind.
    QCoreApplication::removeTranslator(&translator);
    // A missing catalogue leaves the translator out, so its texts show in English.
    if (translator.load(translationDirectory + fileName))
        QCoreApplication::installTranslator(&translator);
}

void TrayMenu::savePreferredLanguage(const QString &code)
{
    // Leaves the settings inside "other"; later writers cope through openSettingsGroup. sync()
    // writes the file at once rather than at destruction.
    openSettingsGroup(otherGroup);
    settings->setValue(prefLangKey, code);
    settings->sync();
}
