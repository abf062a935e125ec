// The name a list entry stands for: the one reader of port entries, PCAN
// channel labels, and names typed by the user or given to a job.

#include "link/ListEntryName.h"

#include <QtTest>

class TestListEntryName : public QObject
{
    Q_OBJECT
private slots:
    void entryName_data();
    void entryName();
};

void TestListEntryName::entryName_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("name");
    QTest::newRow("port with description") << "COM3 # USB Serial Device" << "COM3";
    QTest::newRow("channel with note") << "USB1 # 占用中" << "USB1";
    QTest::newRow("bare") << "COM7" << "COM7";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("blanks only") << "   " << "";
    // Trimmed first to "COM4   #  x"; the name is what precedes the first " # ", trimmed again, so
    // its extra blanks go too.
    QTest::newRow("blanks around") << "  COM4   #  x " << "COM4";
    QTest::newRow("tabs and line ends around") << "\tttyUSB0\r\n" << "ttyUSB0";
    QTest::newRow("first separator only") << "A # B # C" << "A";
    QTest::newRow("padded name, two notes") << "  ttyUSB0   # CP2102 # rev B" << "ttyUSB0";
    QTest::newRow("hash without blanks") << "COM#5" << "COM#5";
    // A hash counts as the separator only with a blank on each side; here none follows it, so the
    // whole trimmed entry is the name.
    QTest::newRow("hash with one blank") << "COM5 #x" << "COM5 #x";
    // Trimming comes before the search, so the blank before the hash is gone and nothing is cut.
    QTest::newRow("leading separator after trim") << " # note" << "# note";
    QTest::newRow("separator alone") << " # " << "#";
    QTest::newRow("name with a blank") << "USB Serial # x" << "USB Serial";
    // The trailing blank is trimmed away first, leaving " #" at the end with no blank after it, so
    // it stays in the name.
    QTest::newRow("note empty") << "USB2 # " << "USB2 #";
    QTest::newRow("channel label with blanks around") << " USB1 " << "USB1";
    QTest::newRow("two blanks before the separator, two notes") << " USB2  # note # more" << "USB2";
    QTest::newRow("channel label, hash without blanks") << "USB3#x" << "USB3#x";
}

void TestListEntryName::entryName()
{
    QFETCH(QString, entry);
    QFETCH(QString, name);
    QCOMPARE(listEntryName(entry), name);
}

QTEST_GUILESS_MAIN(TestListEntryName)
#include "test_list_entry_name.moc"
