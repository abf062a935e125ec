#include "link/PortCatalogue.h"
#include "platform/Platform.h"
#include "tests/link/PtyPortFolder.h"

#include <QDir>
#include <QFile>
#include <QSerialPortInfo>
#include <QtTest>

namespace {

// Keeps the list's order, so tests can check where entries sit as well as which are there.
QStringList namesOf(const QList<PortCatalogue::PortInfo> &ports)
{
    QStringList names;
    for (const auto &port : ports)
        names.append(port.portName);
    return names;
}

// Returns the first match or null; the pointer points into the list passed in, so it is only valid
// while that list lives.
const PortCatalogue::PortInfo *find(const QList<PortCatalogue::PortInfo> &ports, const QString &name)
{
    for (const auto &port : ports) {
        if (port.portName == name)
            return &port;
    }
    return nullptr;
}

} // namespace

class TestPortCatalogue : public QObject
{
    Q_OBJECT
private slots:
    void withoutFolderListsTheSystemPorts();
    void listsAndResolvesTheFolderLinks();
    void aLinkRemovedAndMadeAgainLeavesAndReturns();
    void skipsBrokenLinksAndFolders();
    void aFolderEntryHidesTheSystemPortOfItsName();
    void namesAreCaseFoldedOnlyWherePortsIgnoreCase();
};

void TestPortCatalogue::withoutFolderListsTheSystemPorts()
{
    // With the variable cleared there is no folder, so the catalogue can only report the system's
    // own ports.
    qunsetenv(PortCatalogue::kPortDirVariable);
    QVERIFY(PortCatalogue::portDirectory().isEmpty());
    QList<PortCatalogue::PortInfo> system;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        system.append(PortCatalogue::PortInfo::fromSystem(info));
    // Comparing whole lists checks both that nothing was added and that the system's order is
    // kept.
    QCOMPARE(PortCatalogue::availablePorts(), system);
    // Blanks are trimmed even when there is no folder to look in.
    QCOMPARE(PortCatalogue::systemLocation(QStringLiteral(" COM5 ")), QStringLiteral("COM5"));
    QCOMPARE(PortCatalogue::systemLocation(QStringLiteral("/dev/ttyUSB0")), QStringLiteral("/dev/ttyUSB0"));
}

void TestPortCatalogue::listsAndResolvesTheFolderLinks()
{
    PtyPortFolder folder;
    QVERIFY(folder.isValid());
    QVERIFY(folder.add(QStringLiteral("COM5")));
    QVERIFY(folder.add(QStringLiteral("COM29")));
    QCOMPARE(PortCatalogue::portDirectory(), folder.path());

    const auto ports = PortCatalogue::availablePorts();
    const QStringList names = namesOf(ports);
    // The folder's ports come after the system's, in name order.
    QCOMPARE(names.mid(names.size() - 2), (QStringList{QStringLiteral("COM29"), QStringLiteral("COM5")}));
    const auto *com5 = find(ports, QStringLiteral("COM5"));
    QVERIFY(com5);
    QCOMPARE(com5->systemLocation, folder.linkPath(QStringLiteral("COM5")));

    QCOMPARE(PortCatalogue::systemLocation(QStringLiteral("COM5")), folder.linkPath(QStringLiteral("COM5")));
    // A tab and a space around the name are trimmed before the lookup, so the link is still found.
    QCOMPARE(PortCatalogue::systemLocation(QStringLiteral(" COM29\t")), folder.linkPath(QStringLiteral("COM29")));
    // Names the folder does not have are left to QSerialPort.
    QCOMPARE(PortCatalogue::systemLocation(QStringLiteral("COM9")), QStringLiteral("COM9"));
    // An empty name maps to an empty location rather than to anything in the folder.
    QCOMPARE(PortCatalogue::systemLocation(QString()), QString());
}

void TestPortCatalogue::aLinkRemovedAndMadeAgainLeavesAndReturns()
{
    PtyPortFolder folder;
    PtyEndpoint *device = folder.add(QStringLiteral("COM5"));
    QVERIFY(device);
    QVERIFY(namesOf(PortCatalogue::availablePorts()).contains(QStringLiteral("COM5")));

    // Removing the link must drop the port from the very next listing, which shows nothing is
    // cached between calls.
    QVERIFY(device->removeLink());
    QVERIFY(!namesOf(PortCatalogue::availablePorts()).contains(QStringLiteral("COM5")));
    QCOMPARE(PortCatalogue::systemLocation(QStringLiteral("COM5")), QStringLiteral("COM5"));

    QVERIFY(device->restoreLink());
    QVERIFY(namesOf(PortCatalogue::availablePorts()).contains(QStringLiteral("COM5")));
    QCOMPARE(PortCatalogue::systemLocation(QStringLiteral("COM5")), folder.linkPath(QStringLiteral("COM5")));
}

void TestPortCatalogue::skipsBrokenLinksAndFolders()
{
    PtyPortFolder folder;
    // A link whose target does not exist, next to a plain subfolder, gives two entries that are
    // not usable ports.
    QVERIFY(QFile::link(folder.path() + QStringLiteral("/no-such-device"), folder.linkPath(QStringLiteral("COM7"))));
    QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("COM8")));
    QVERIFY(folder.add(QStringLiteral("COM5")));

    const QStringList names = namesOf(PortCatalogue::availablePorts());
    QVERIFY(names.contains(QStringLiteral("COM5")));
    QVERIFY(!names.contains(QStringLiteral("COM7")));
    QVERIFY(!names.contains(QStringLiteral("COM8")));
    // The broken link is not resolved either, so its name passes through unchanged.
    QCOMPARE(PortCatalogue::systemLocation(QStringLiteral("COM7")), QStringLiteral("COM7"));
}

void TestPortCatalogue::aFolderEntryHidesTheSystemPortOfItsName()
{
    const QList<QSerialPortInfo> system = QSerialPortInfo::availablePorts();
    // The test needs a real system port whose name the folder can shadow.
    if (system.isEmpty())
        QSKIP("this machine lists no serial port of its own");
    const QString name = system.first().portName();
    PtyPortFolder folder;
    QVERIFY(folder.add(name));

    const auto ports = PortCatalogue::availablePorts();
    // A count of exactly one shows the folder's entry replaces the system port rather than sitting
    // beside it.
    QCOMPARE(namesOf(ports).count(name), 1);
    QCOMPARE(find(ports, name)->systemLocation, folder.linkPath(name));
    QCOMPARE(PortCatalogue::systemLocation(name), folder.linkPath(name));
}

void TestPortCatalogue::namesAreCaseFoldedOnlyWherePortsIgnoreCase()
{
    PtyPortFolder folder;
    QVERIFY(folder.add(QStringLiteral("COM5")));
    // The expected result is taken from the platform's own rule. Where "com5" normalizes to
    // "COM5", the lookup finds the COM5 link; elsewhere "com5" passes through as given.
    const bool foldsCase = Platform::normalizePortName(QStringLiteral("com5")) == QStringLiteral("COM5");
    const QString resolved = PortCatalogue::systemLocation(QStringLiteral("com5"));
    QCOMPARE(resolved, foldsCase ? folder.linkPath(QStringLiteral("COM5")) : QStringLiteral("com5"));
}

QTEST_GUILESS_MAIN(TestPortCatalogue)
#include "test_port_catalogue.moc"
