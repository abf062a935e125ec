// The access codes of the hidden page sets: built-in codes until the
// settings file names others.

#include "foundation/AppIdentity.h"
#include "foundation/SettingsHelper.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

// Each data row writes a fresh settings file, then asks a new SettingsHelper which hidden page set
// the entered code opens; an empty set means none opens.
class TestHiddenPageCodes : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void codes_data();
    void codes();

private:
    // Stands in as XDG_DATA_HOME so each row's settings file lands in a throwaway folder.
    QTemporaryDir m_home;
};

void TestHiddenPageCodes::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Set before AppIdentity::apply() and before any settings path is asked for.
    qputenv("XDG_DATA_HOME", m_home.path().toUtf8());
    AppIdentity::apply();
}

void TestHiddenPageCodes::codes_data()
{
    QTest::addColumn<QString>("storedEngineering"); // "-" leaves the key out
    QTest::addColumn<QString>("storedCustomer");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("set");

    QTest::newRow("built-in engineering") << "-" << "-" << "415" << "engineering";
    QTest::newRow("built-in customer") << "-" << "-" << "962" << "customer";
    QTest::newRow("wrong code") << "-" << "-" << "416" << "";
    QTest::newRow("code with a blank") << "-" << "-" << "415 " << "";
    QTest::newRow("empty code") << "-" << "-" << "" << "";
    // Empty stored codes count as absent, so the built-in code still works.
    QTest::newRow("empty stored codes fall back") << "" << "" << "962" << "customer";
    QTest::newRow("empty stored codes never match an empty entry") << "" << "" << "" << "";
    QTest::newRow("stored engineering code") << "7731" << "-" << "7731" << "engineering";
    QTest::newRow("stored code replaces the built-in one") << "7731" << "-" << "415" << "";
    QTest::newRow("stored customer code") << "-" << "5520" << "5520" << "customer";
    // When both stored codes are equal, the customer set takes precedence.
    QTest::newRow("the same code for both opens the customer set") << "111" << "111" << "111" << "customer";
}

void TestHiddenPageCodes::codes()
{
    QFETCH(QString, storedEngineering);
    QFETCH(QString, storedCustomer);
    QFETCH(QString, code);
    QFETCH(QString, set);

    // Clears the previous row's settings folder so only the keys this row writes are present.
    QDir(m_home.path() + QStringLiteral("/Velmarix")).removeRecursively();
    QDir().mkpath(QFileInfo(SettingsHelper::settingsFilePath()).path());
    {
        // Scoped so QSettings writes the file when it is destroyed, before helper.init() reads it.
        QSettings file(SettingsHelper::settingsFilePath(), QSettings::IniFormat);
        if (storedEngineering != QLatin1String("-"))
            file.setValue(QStringLiteral("hiddenPages/engineeringCode"), storedEngineering);
        if (storedCustomer != QLatin1String("-"))
            file.setValue(QStringLiteral("hiddenPages/customerCode"), storedCustomer);
    }
    SettingsHelper helper;
    helper.init();
    QCOMPARE(helper.hiddenPageSetForCode(code), set);
}

QTEST_GUILESS_MAIN(TestHiddenPageCodes)
#include "test_hidden_page_codes.moc"
