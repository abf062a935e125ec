// The port folder's looks that tests count opens by: a listing of the port
// folder is one look; a listing of the folder around it by another process
// (found walking the temporary folder) lets one look more pass, in one
// check only, however many reads of the folder that listing made.

#include "tests/common/PortFolderLooks.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

namespace {

// A listing of a folder, as another process walking it makes one.
void list(const QString &folder)
{
    QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
}

} // namespace

class TestPortFolderLooks : public QObject
{
    Q_OBJECT
private slots:
    void eachLookIsCounted();
    void aListingAroundExcusesOneLookOnce();
};

void TestPortFolderLooks::eachLookIsCounted()
{
    PortFolderLooks looks;
    QVERIFY(looks.isValid());
    looks.take();
    list(looks.path());
    list(looks.path());
    const int two = looks.take();
    QCOMPARE(two, 2);
    QVERIFY(looks.tellOf(2, two));
    QVERIFY(!looks.tellOf(1, two));
    QVERIFY(!looks.tellOf(3, two));
}

void TestPortFolderLooks::aListingAroundExcusesOneLookOnce()
{
    PortFolderLooks looks;
    QVERIFY(looks.isValid());
    const QString around = QFileInfo(looks.path()).absolutePath();
    looks.take();
    // Another process finds the port folder: it lists the folder around
    // it, then the port folder itself; the program looked once.
    list(around);
    list(looks.path());
    list(looks.path());
    const int looked = looks.take();
    QCOMPARE(looked, 2);
    // One look more is let pass, not two.
    QVERIFY2(!looks.tellOf(0, looked), qPrintable(looks.told(looked)));
    QVERIFY2(looks.tellOf(1, looked), qPrintable(looks.told(looked)));
    // And only once: the next check gets no look more from it.
    list(looks.path());
    list(looks.path());
    const int later = looks.take();
    QCOMPARE(later, 2);
    QVERIFY2(!looks.tellOf(1, later), qPrintable(looks.told(later)));
    QVERIFY2(looks.tellOf(2, later), qPrintable(looks.told(later)));
}

QTEST_GUILESS_MAIN(TestPortFolderLooks)
#include "test_port_folder_looks.moc"
