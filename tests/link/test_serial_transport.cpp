/*
 * Tests SerialTransport against pseudo-terminal ports published by PtyPortFolder. They cover how a
 * port's list entry is built and read back to a name, how refreshing follows a port link that
 * vanishes and returns, and how opening, writing, receiving and closing behave. Leases and
 * preferred ports are checked through the SerialPortCoordinator instance, which the tests in this
 * process share, so cleanup releases both owner keys after each test. PortFolderLooks counts open
 * attempts, so a test can tell a first-attempt open from a retried one.
 */
#include "foundation/AppIdentity.h"
#include "link/SerialPortCoordinator.h"
#include "link/SerialPortHolder.h"
#include "link/SerialTransport.h"
#include "tests/common/PortFolderLooks.h"
#include "tests/link/PtyPortFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QSerialPort>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Owner keys under which transports take leases; the contention test needs two distinct keys.
const QString kConsole = QStringLiteral("AppShell.SerialPage");
const QString kHardwareTest = QStringLiteral("Q9HardwareTest");
// Baud rate used for every open in these tests.
constexpr int kBaud = 921600;

using PortInfo = PortCatalogue::PortInfo;

// Returns the first entry whose text starts with the name followed by the " # " marker. For COM5,
// "COM5 # /x" matches but "COM50 # /x" does not, and neither does a bare "COM5" without the
// marker.
QString entryFor(const QStringList &entries, const QString &name)
{
    for (const QString &entry : entries) {
        if (entry.startsWith(name + QStringLiteral(" # ")))
            return entry;
    }
    // An empty string means the port is not listed with a marker.
    return QString();
}

// The port is free again: a fresh open succeeds at its first attempt.
bool openableAtOnce(const QString &name)
{
    // The port is local, so its destructor closes it on return and the check leaves the device
    // free for the next user.
    QSerialPort port;
    port.setPortName(name);
    return SerialPortCoordinator::openWithRetry(&port, 1, 1);
}

// Joins the first argument of each recorded emission in order, so data delivered in several chunks
// compares equal to the single buffer that was sent.
QByteArray collect(QSignalSpy &spy)
{
    QByteArray bytes;
    for (const QList<QVariant> &args : spy)
        bytes.append(args.at(0).toByteArray());
    return bytes;
}

} // namespace

class TestSerialTransport : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void portEntryText_data();
    void portEntryText();
    void equalEntriesGetTheirLocation();
    void refreshFollowsUnplugAndReplug();
    void portNameForEntry_data();
    void portNameForEntry();

    void opensWritesAndReceives();
    void closingTwiceAndWritingWhileClosed();
    void missingPortFailsAtOnce();
    void reopeningOnAnotherPortKeepsTheConnectedState();
    void twoOwnersContendForOnePort();
    void destroyedTransportReturnsItsLease();
    void withoutOwnerKeyNoLeaseIsTaken();
    void aVanishedDeviceIsReportedNotClosed();

private:
    // Temporary directory used as the data home for the whole run; QTemporaryDir removes it when
    // the test object is destroyed.
    QTemporaryDir m_home;
};

void TestSerialTransport::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Set before AppIdentity::apply, so data locations resolved afterwards fall inside the
    // temporary directory rather than the real home.
    qputenv("XDG_DATA_HOME", m_home.path().toUtf8());
    AppIdentity::apply();
}

void TestSerialTransport::init()
{
    // Runs before each test so stored data written under the temporary home by an earlier test is
    // gone.
    QDir(m_home.path() + QStringLiteral("/Velmarix")).removeRecursively();
}

void TestSerialTransport::cleanup()
{
    // A test that fails midway can still hold a lease in the shared coordinator; releasing both
    // keys keeps it from reaching the next test.
    SerialPortCoordinator::instance()->releaseOwner(kConsole);
    SerialPortCoordinator::instance()->releaseOwner(kHardwareTest);
}

void TestSerialTransport::portEntryText_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("manufacturer");
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("entry");
    // Fields are trimmed, and whitespace-only ones count as empty. The description is preferred,
    // then the manufacturer, then the location, and the bare trimmed name is used when all three
    // are blank.
    QTest::newRow("description") << " COM5 " << " USB Serial Device " << "Silicon Labs" << "/dev/x" << "COM5 # USB Serial Device";
    QTest::newRow("manufacturer") << "COM5" << "  " << " Silicon Labs" << "/dev/x" << "COM5 # Silicon Labs";
    QTest::newRow("location") << "COM5" << "" << "" << " /tmp/p/COM5 " << "COM5 # /tmp/p/COM5";
    QTest::newRow("bare name") << "COM5 " << "" << " " << "" << "COM5";
}

void TestSerialTransport::portEntryText()
{
    QFETCH(QString, name);
    QFETCH(QString, description);
    QFETCH(QString, manufacturer);
    QFETCH(QString, location);
    QFETCH(QString, entry);
    // PortInfo's brace order is name, location, description, manufacturer, which differs from the
    // column order above.
    QCOMPARE(SerialTransport::portEntryText(PortInfo{name, location, description, manufacturer}), entry);
}

void TestSerialTransport::equalEntriesGetTheirLocation()
{
    // The first three ports render alike as "COM5 # Glove"; only the COM6 one is unique.
    const QList<PortInfo> ports{
        {QStringLiteral("COM5"), QStringLiteral("/dev/a"), QStringLiteral("Glove"), QString()},
        {QStringLiteral("COM5"), QStringLiteral("/dev/b"), QStringLiteral("Glove"), QString()},
        {QStringLiteral("COM5"), QString(), QStringLiteral("Glove"), QString()},
        {QStringLiteral("COM6"), QStringLiteral("/dev/c"), QStringLiteral("Glove"), QString()},
    };
    // The first of the equal entries keeps the plain text. The later ones get their location in
    // brackets, or their name when the location is empty, as the third does. COM6 is left alone.
    QCOMPARE(SerialTransport::portEntryTexts(ports),
             (QStringList{QStringLiteral("COM5 # Glove"), QStringLiteral("COM5 # Glove (/dev/b)"),
                          QStringLiteral("COM5 # Glove (COM5)"), QStringLiteral("COM6 # Glove")}));
}

void TestSerialTransport::refreshFollowsUnplugAndReplug()
{
    PtyPortFolder folder;
    PtyEndpoint *device = folder.add(QStringLiteral("COM5"));
    QVERIFY(device);
    SerialTransport transport;
    // Ports are not listed at construction; only refreshPorts fills the list.
    QVERIFY(transport.availablePorts().isEmpty());
    QSignalSpy changed(&transport, &SerialTransport::portsChanged);

    // The first refresh changes the list, so portsChanged is emitted once. With no description or
    // manufacturer, the entry text falls back to the link path.
    transport.refreshPorts();
    QCOMPARE(changed.size(), 1);
    const QString entry = entryFor(transport.availablePorts(), QStringLiteral("COM5"));
    QCOMPARE(entry, QStringLiteral("COM5 # ") + folder.linkPath(QStringLiteral("COM5")));
    QCOMPARE(transport.portNameForEntry(entry), QStringLiteral("COM5"));
    // A refresh that finds the same ports emits nothing.
    transport.refreshPorts();
    QCOMPARE(changed.size(), 1);

    // Removing the link must drop the entry and emit a second change.
    QVERIFY(device->removeLink());
    transport.refreshPorts();
    QCOMPARE(changed.size(), 2);
    QVERIFY(entryFor(transport.availablePorts(), QStringLiteral("COM5")).isEmpty());

    // Restoring the link brings back the identical entry text.
    QVERIFY(device->restoreLink());
    transport.refreshPorts();
    QCOMPARE(changed.size(), 3);
    QCOMPARE(entryFor(transport.availablePorts(), QStringLiteral("COM5")), entry);
}

void TestSerialTransport::portNameForEntry_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("name");
    // The name is the trimmed text before " # ", and entries the list never showed are parsed the
    // same way.
    QTest::newRow("unlisted entry") << "COM7 # USB Serial Device" << "COM7";
    QTest::newRow("bare name") << "  COM7 " << "COM7";
    // Trimming comes first: " # note" becomes "# note", which no longer contains " # ", so the
    // whole trimmed text is the name.
    QTest::newRow("marker first") << " # note" << "# note";
    QTest::newRow("empty") << "" << "";
}

void TestSerialTransport::portNameForEntry()
{
    QFETCH(QString, entry);
    QFETCH(QString, name);
    SerialTransport transport;
    QCOMPARE(transport.portNameForEntry(entry), name);
}

void TestSerialTransport::opensWritesAndReceives()
{
    PtyPortFolder folder;
    PtyEndpoint *device = folder.add(QStringLiteral("COM5"));
    QVERIFY(device);
    SerialTransport transport;
    // The owner key is stored trimmed.
    transport.setOwnerKey(QStringLiteral("  ") + kConsole + QStringLiteral(" "));
    QCOMPARE(transport.ownerKey(), kConsole);
    QSignalSpy connection(&transport, &SerialTransport::connectionChanged);
    QSignalSpy received(&transport, &SerialTransport::bytesReceived);
    QSignalSpy written(&transport, &SerialTransport::bytesWritten);
    QSignalSpy errors(&transport, &SerialTransport::errorOccurred);

    // An entry the list never showed still names its port.
    QVERIFY(transport.openPort(QStringLiteral("COM5 # Velmarix glove"), kBaud));
    QVERIFY(transport.isOpen());
    QCOMPARE(connection.size(), 1);
    // Opening with an owner key records both the lease and that owner's preferred port.
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM5")), kConsole);
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(kConsole), QStringLiteral("COM5"));

    // One write call is reported as one bytesWritten emission carrying the same bytes, and the
    // device end reads them unchanged.
    const QByteArray frame = QByteArray::fromHex("55aa030018000000c842");
    QVERIFY(transport.writeBytes(frame));
    QCOMPARE(written.size(), 1);
    QCOMPARE(written.at(0).at(0).toByteArray(), frame);
    QCOMPARE(readFromDevice(*device, frame.size(), 3000), frame);

    // The reply is 6 header bytes plus 4000 filler bytes (4006 in all), large enough to arrive in
    // several bytesReceived chunks. The test waits for the joined length, then checks the content
    // and that no chunk is empty.
    QByteArray reply = QByteArray::fromHex("aa55ff000400") + QByteArray(4000, '\x5a');
    QVERIFY(writeFromDevice(*device, reply));
    QTRY_COMPARE_WITH_TIMEOUT(collect(received).size(), reply.size(), 5000);
    QCOMPARE(collect(received), reply);
    for (const QList<QVariant> &args : received)
        QVERIFY(!args.at(0).toByteArray().isEmpty());
    QCOMPARE(errors.size(), 0);

    // Closing emits a second connection change, drops the lease and frees the device for a plain
    // open.
    transport.closePort();
    QVERIFY(!transport.isOpen());
    QCOMPARE(connection.size(), 2);
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM5")), QString());
    QVERIFY(openableAtOnce(QStringLiteral("COM5")));
}

void TestSerialTransport::closingTwiceAndWritingWhileClosed()
{
    PtyPortFolder folder;
    QVERIFY(folder.add(QStringLiteral("COM5")));
    SerialTransport transport;
    transport.setOwnerKey(kConsole);
    QSignalSpy connection(&transport, &SerialTransport::connectionChanged);
    QSignalSpy written(&transport, &SerialTransport::bytesWritten);
    QSignalSpy errors(&transport, &SerialTransport::errorOccurred);

    // Never opened.
    transport.closePort();
    // Writing while closed fails, emits errorOccurred with this text and leaves the connection
    // state unchanged.
    QVERIFY(!transport.writeBytes("AT\r\n"));
    QCOMPARE(connection.size(), 0);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Serial port is not open"));

    QVERIFY(transport.openPort(QStringLiteral("COM5"), kBaud));
    transport.closePort();
    // The second close finds the port already closed and emits no connection change.
    transport.closePort();
    QCOMPARE(connection.size(), 2); // opened, closed; the second close says nothing
    QVERIFY(!transport.writeBytes("AT\r\n"));
    QCOMPARE(errors.size(), 2);
    QCOMPARE(errors.at(1).at(0).toString(), QStringLiteral("Serial port is not open"));
    QCOMPARE(written.size(), 0);
}

void TestSerialTransport::missingPortFailsAtOnce()
{
    // The pty folder is created inside the looks' path so that open attempts on its ports are
    // counted.
    PortFolderLooks looks;
    QVERIFY(looks.isValid());
    PtyPortFolder folder(looks.path());
    QVERIFY(folder.add(QStringLiteral("COM5")));
    // The looks are seen: a free port opens at its first attempt.
    {
        SerialTransport present;
        // Each take() returns the count since the previous take, so calling it before the open
        // leaves only this open's attempts.
        looks.take();
        QVERIFY(present.openPort(QStringLiteral("COM5"), kBaud));
        const int oneOpen = looks.take();
        QVERIFY2(looks.tellOf(1, oneOpen), qPrintable(looks.told(oneOpen)));
    }
    SerialTransport transport;
    transport.setOwnerKey(kConsole);
    QSignalSpy connection(&transport, &SerialTransport::connectionChanged);
    QSignalSpy errors(&transport, &SerialTransport::errorOccurred);

    // A name with no device behind it; the " # gone" suffix shows that the entry text is reduced
    // to its name before opening.
    const QString missing = GlovePorts::uniquePortName();
    looks.take();
    QVERIFY(!transport.openPort(missing + QStringLiteral(" # gone"), kBaud));
    // A missing port is not retried as a busy one is: one open.
    const int missingOpen = looks.take();
    QVERIFY2(looks.tellOf(1, missingOpen), qPrintable(looks.told(missingOpen)));
    QVERIFY(!transport.isOpen());
    QCOMPARE(connection.size(), 0);
    QVERIFY(!errors.isEmpty());
    // The failure carries the system's missing-file text, and neither a lease nor a preferred port
    // is kept.
    QCOMPARE(errors.last().at(0).toString(), QStringLiteral("No such file or directory"));
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(missing), QString());
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(kConsole), QString());
}

void TestSerialTransport::reopeningOnAnotherPortKeepsTheConnectedState()
{
    PtyPortFolder folder;
    QVERIFY(folder.add(QStringLiteral("COM5")));
    PtyEndpoint *com6 = folder.add(QStringLiteral("COM6"));
    QVERIFY(com6);
    SerialTransport transport;
    transport.setOwnerKey(kConsole);
    QSignalSpy connection(&transport, &SerialTransport::connectionChanged);

    QVERIFY(transport.openPort(QStringLiteral("COM5"), kBaud));
    QCOMPARE(connection.size(), 1);
    // Switching ports stays open throughout, so no connection change is emitted, while the old
    // lease is released and the old device freed.
    QVERIFY(transport.openPort(QStringLiteral("COM6"), kBaud));
    QCOMPARE(connection.size(), 1); // open before, open after
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM5")), QString());
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM6")), kConsole);
    QVERIFY(openableAtOnce(QStringLiteral("COM5")));
    QVERIFY(transport.writeBytes("x"));
    // Data now goes to the second device.
    QCOMPARE(readFromDevice(*com6, 1, 3000), QByteArray("x"));

    // A failed open on a missing port closes the current one first, which is a real change: one
    // emission, COM6's lease released and its device freed.
    QVERIFY(!transport.openPort(GlovePorts::uniquePortName(), kBaud));
    QCOMPARE(connection.size(), 2); // open before, closed after
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM6")), QString());
    QVERIFY(openableAtOnce(QStringLiteral("COM6")));
}

void TestSerialTransport::twoOwnersContendForOnePort()
{
    PortFolderLooks looks;
    QVERIFY(looks.isValid());
    PtyPortFolder folder(looks.path());
    PtyEndpoint *device = folder.add(QStringLiteral("COM5"));
    QVERIFY(device);
    SerialTransport console;
    console.setOwnerKey(kConsole);
    SerialTransport hardwareTest;
    hardwareTest.setOwnerKey(kHardwareTest);
    looks.take();
    // The console holds COM5 before the spies below exist, so consoleConnection counts only what
    // the contention does to it.
    QVERIFY(console.openPort(QStringLiteral("COM5"), kBaud));
    const int oneOpen = looks.take(); // a free port: its first attempt
    QVERIFY2(looks.tellOf(1, oneOpen), qPrintable(looks.told(oneOpen)));

    QSignalSpy consoleConnection(&console, &SerialTransport::connectionChanged);
    QSignalSpy consoleReceived(&console, &SerialTransport::bytesReceived);
    QSignalSpy testErrors(&hardwareTest, &SerialTransport::errorOccurred);
    QSignalSpy testReceived(&hardwareTest, &SerialTransport::bytesReceived);
    // A second owner opening a leased port succeeds. The first owner's transport is closed (one
    // connection change) before the open, which is why a single attempt is enough and the lease
    // moves.
    QVERIFY(hardwareTest.openPort(QStringLiteral("COM5 # glove"), kBaud));
    // The console was told and closed before the open, which needed no retry.
    const int contendedOpen = looks.take();
    QVERIFY2(looks.tellOf(1, contendedOpen), qPrintable(looks.told(contendedOpen)));
    QCOMPARE(testErrors.size(), 0);
    QCOMPARE(consoleConnection.size(), 1);
    QVERIFY(!console.isOpen());
    QVERIFY(hardwareTest.isOpen());
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM5")), kHardwareTest);

    // Device output reaches only the new owner; the closed console receives nothing.
    QVERIFY(writeFromDevice(*device, "OK\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(collect(testReceived), QByteArray("OK\r\n"), 3000);
    QCOMPARE(consoleReceived.size(), 0);
    QVERIFY(hardwareTest.writeBytes("AT\r\n"));
    QCOMPARE(readFromDevice(*device, 4, 3000), QByteArray("AT\r\n"));
}

void TestSerialTransport::destroyedTransportReturnsItsLease()
{
    PtyPortFolder folder;
    QVERIFY(folder.add(QStringLiteral("COM5")));
    // Allocated on the heap so it can be destroyed in the middle of the test.
    auto *transport = new SerialTransport;
    transport->setOwnerKey(kConsole);
    QVERIFY(transport->openPort(QStringLiteral("COM5"), kBaud));
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM5")), kConsole);
    QSignalSpy connection(transport, &SerialTransport::connectionChanged);
    QSignalSpy errors(transport, &SerialTransport::errorOccurred);

    delete transport;
    // Destruction releases the lease and the device without emitting connectionChanged or
    // errorOccurred.
    QCOMPARE(connection.size(), 0); // a dying transport does not call its listeners
    QCOMPARE(errors.size(), 0);
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM5")), QString());
    QVERIFY(openableAtOnce(QStringLiteral("COM5")));

    // Another owner taking the port meets nothing of the dead transport.
    SerialTransport next;
    next.setOwnerKey(kHardwareTest);
    QVERIFY(next.openPort(QStringLiteral("COM5"), kBaud));
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM5")), kHardwareTest);
}

void TestSerialTransport::withoutOwnerKeyNoLeaseIsTaken()
{
    PtyPortFolder folder;
    QVERIFY(folder.add(QStringLiteral("COM5")));
    SerialTransport transport;
    // Without an owner key the open works, but no lease is recorded and the coordinator's settings
    // file gains no keys.
    QVERIFY(transport.openPort(QStringLiteral("COM5"), kBaud));
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM5")), QString());
    QVERIFY(QSettings(SerialPortCoordinator::settingsFilePath(), QSettings::IniFormat).allKeys().isEmpty());
    transport.closePort();
    QVERIFY(!transport.isOpen());
}

void TestSerialTransport::aVanishedDeviceIsReportedNotClosed()
{
    PtyPortFolder folder;
    QVERIFY(folder.add(QStringLiteral("COM5")));
    SerialTransport transport;
    transport.setOwnerKey(kConsole);
    QVERIFY(transport.openPort(QStringLiteral("COM5"), kBaud));
    QSignalSpy connection(&transport, &SerialTransport::connectionChanged);
    QSignalSpy errors(&transport, &SerialTransport::errorOccurred);

    // The pty behind COM5 is destroyed while the transport holds it open.
    folder.destroy(QStringLiteral("COM5"));
    QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 3000);
    QVERIFY(!errors.at(0).at(0).toString().isEmpty());
    // The device's going is what is said, not the system's last word.
    QCOMPARE(errors.at(0).at(0).toString(), SerialPortHolder::kDeviceGoneText);
    // The short wait shows that the loss is reported once and not repeatedly.
    QTest::qWait(200);
    QCOMPARE(errors.size(), 1); // once
    QVERIFY(transport.isOpen()); // the user decides what to do
    // Open, but off line: said once, as a change of the connection.
    QVERIFY(transport.deviceGone());
    QCOMPARE(connection.size(), 1);
    QVERIFY(!transport.writeBytes("x"));

    // Back under its name: opened again, on line again.
    QVERIFY(folder.add(QStringLiteral("COM5")));
    QVERIFY(transport.openPort(QStringLiteral("COM5"), kBaud));
    QVERIFY(!transport.deviceGone());
    QCOMPARE(connection.size(), 2);
    transport.closePort();
    QCOMPARE(connection.size(), 3);
}

// Runs the tests under a QCoreApplication, with no GUI application object.
QTEST_GUILESS_MAIN(TestSerialTransport)
#include "test_serial_transport.moc"
