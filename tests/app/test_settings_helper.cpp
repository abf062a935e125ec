/*
 * Tests SettingsHelper against a temporary home. initTestCase points XDG_DATA_HOME at a
 * QTemporaryDir and applies the application identity before any path is taken, and init deletes
 * the application folder so each test starts from a fresh profile. The tests cover where the INI
 * file lives and the fallback path when no data folder is given. They also cover defaults before
 * and after init, values kept across instances, and reading hand-written or empty values.
 */
#include "foundation/AppIdentity.h"
#include "foundation/SettingsHelper.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

class TestSettingsHelper : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void fileLivesInTheLocalDataFolder();
    void fallbackWhenThePlatformGivesNoDataFolder_data();
    void fallbackWhenThePlatformGivesNoDataFolder();
    void freshProfileGivesDefaultsAndCreatesTheFolder();
    void callsBeforeInitReadDefaultsAndWriteNothing();
    void valuesSurviveARestart();
    void readsAValueWrittenByHand();
    void emptyValueReadsAsDefault();

private:
    QTemporaryDir m_home;
};

void TestSettingsHelper::initTestCase()
{
    QVERIFY(m_home.isValid());
    // QStandardPaths on Linux derives the local data folder from XDG_DATA_HOME, so the settings
    // file lands inside m_home instead of the real profile.
    qputenv("XDG_DATA_HOME", m_home.path().toUtf8());
    // Applied once before any path is resolved, because the expected path in
    // fileLivesInTheLocalDataFolder depends on the identity it sets.
    AppIdentity::apply();
}

void TestSettingsHelper::init()
{
    // init runs before every test function; removing the folder keeps one test's writes from
    // reaching the next.
    QDir(m_home.path() + QStringLiteral("/Velmarix")).removeRecursively();
}

void TestSettingsHelper::fileLivesInTheLocalDataFolder()
{
    QCOMPARE(SettingsHelper::settingsFilePath(),
             m_home.path() + QStringLiteral("/Velmarix/D9IvevadEdav/VelmarixHost.ini"));
}

void TestSettingsHelper::fallbackWhenThePlatformGivesNoDataFolder_data()
{
    QTest::addColumn<QString>("dataFolder");
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("expected");
    QTest::newRow("platform folder") << "/data/Velmarix/D9IvevadEdav" << "/home/op"
                                     << "/data/Velmarix/D9IvevadEdav/VelmarixHost.ini";
    // An empty or whitespace-only data folder falls back to AppData/Local under the given home, so
    // the path never starts at the root.
    QTest::newRow("no folder") << "" << "/home/op" << "/home/op/AppData/Local/Velmarix/VelmarixHost/VelmarixHost.ini";
    QTest::newRow("blank folder") << "  " << "/home/op"
                                  << "/home/op/AppData/Local/Velmarix/VelmarixHost/VelmarixHost.ini";
}

// Without a data folder from the platform the file must not land in the
// file system's root.
void TestSettingsHelper::fallbackWhenThePlatformGivesNoDataFolder()
{
    QFETCH(QString, dataFolder);
    QFETCH(QString, home);
    QFETCH(QString, expected);
    // settingsFilePathIn depends only on its two arguments, so these cases need no environment.
    QCOMPARE(SettingsHelper::settingsFilePathIn(dataFolder, home), expected);
}

void TestSettingsHelper::freshProfileGivesDefaultsAndCreatesTheFolder()
{
    SettingsHelper helper;
    // init creates the data folder even though nothing has been saved yet.
    helper.init();
    QVERIFY(QDir(m_home.path() + QStringLiteral("/Velmarix/D9IvevadEdav")).exists());
    QCOMPARE(helper.getDarkMode(), 0);
    QCOMPARE(helper.getUseSystemAppBar(), false);
}

void TestSettingsHelper::callsBeforeInitReadDefaultsAndWriteNothing()
{
    {
        SettingsHelper helper;
        // Before init, saves are dropped and reads return the defaults 0 and false; no file exists
        // even after the destructor has run.
        helper.saveDarkMode(2);
        helper.saveUseSystemAppBar(true);
        QCOMPARE(helper.getDarkMode(), 0);
        QCOMPARE(helper.getUseSystemAppBar(), false);
    }
    QVERIFY(!QFile::exists(SettingsHelper::settingsFilePath()));
}

void TestSettingsHelper::valuesSurviveARestart()
{
    {
        SettingsHelper helper;
        helper.init();
        helper.saveDarkMode(2);
        helper.saveUseSystemAppBar(true);
    } // the destructor writes the file
    QVERIFY(QFile::exists(SettingsHelper::settingsFilePath()));
    SettingsHelper again;
    again.init();
    QCOMPARE(again.getDarkMode(), 2);
    QCOMPARE(again.getUseSystemAppBar(), true);

    // Reads the file with plain QSettings to check that the keys are stored under the names
    // darkMode and useSystemAppBar.
    QSettings raw(SettingsHelper::settingsFilePath(), QSettings::IniFormat);
    QCOMPARE(raw.value(QStringLiteral("darkMode")).toInt(), 2);
    QCOMPARE(raw.value(QStringLiteral("useSystemAppBar")).toBool(), true);
}

void TestSettingsHelper::readsAValueWrittenByHand()
{
    QDir().mkpath(QFileInfo(SettingsHelper::settingsFilePath()).path());
    QFile file(SettingsHelper::settingsFilePath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Text));
    // QSettings keeps ungrouped keys in the [General] section, so hand-written values there are
    // what SettingsHelper reads.
    file.write("[General]\nuseSystemAppBar=true\ndarkMode=1\n");
    file.close();
    SettingsHelper helper;
    helper.init();
    QCOMPARE(helper.getUseSystemAppBar(), true);
    QCOMPARE(helper.getDarkMode(), 1);
}

void TestSettingsHelper::emptyValueReadsAsDefault()
{
    QDir().mkpath(QFileInfo(SettingsHelper::settingsFilePath()).path());
    QFile file(SettingsHelper::settingsFilePath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Text));
    // Keys that are present but empty must read as the defaults 0 and false.
    file.write("[General]\ndarkMode=\nuseSystemAppBar=\n");
    file.close();
    SettingsHelper helper;
    helper.init();
    QCOMPARE(helper.getDarkMode(), 0);
    QCOMPARE(helper.getUseSystemAppBar(), false);
}

QTEST_GUILESS_MAIN(TestSettingsHelper)
#include "test_settings_helper.moc"
