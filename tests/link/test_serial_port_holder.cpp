// The one way a glove port is opened, against pseudo-terminals in a port
// folder: the name resolved, 8N1 at the baud rate, the port held elsewhere
// retried, the lease held under the owner key, another owner taking the
// port calling released, and the port closed and the lease returned on every
// way out (close, failed open, destruction).

#include "foundation/AppIdentity.h"
#include "link/SerialPortCoordinator.h"
#include "link/SerialPortHolder.h"
#include "tests/link/PtyPortFolder.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kOwner = QStringLiteral("HolderTestPage");
const QString kOther = QStringLiteral("OtherPage");

} // namespace

class TestSerialPortHolder : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void opensConfiguredAndResolved();
    void failedOpenLeavesNoLease_data();
    void failedOpenLeavesNoLease();
    void leaseHeldAndPreemptionCallsReleased();
    void destructionClosesAndReleases();
    void portOfTheCallerStaysTheCallers();
    void leaseWithoutOpening();

private:
    SerialPortCoordinator *ports() const { return SerialPortCoordinator::instance(); }
    QTemporaryDir m_home;
};

void TestSerialPortHolder::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("XDG_DATA_HOME", m_home.path().toUtf8());
    AppIdentity::apply();
}

void TestSerialPortHolder::cleanup()
{
    ports()->releaseOwner(kOwner);
    ports()->releaseOwner(kOther);
}

void TestSerialPortHolder::opensConfiguredAndResolved()
{
    PtyPortFolder folder;
    PtyEndpoint *device = folder.add(QStringLiteral("COM5"));
    QVERIFY(device);
    SerialPortHolder holder;
    QVERIFY(holder.open(QStringLiteral("COM5"), 460800));
    QSerialPort *port = holder.port();
    QVERIFY(port->isOpen());
    QCOMPARE(port->portName(), QStringLiteral("COM5")); // the name given, not the link it resolved to
    QCOMPARE(port->baudRate(), 460800);
    QCOMPARE(port->dataBits(), QSerialPort::Data8);
    QCOMPARE(port->parity(), QSerialPort::NoParity);
    QCOMPARE(port->stopBits(), QSerialPort::OneStop);
    QCOMPARE(port->flowControl(), QSerialPort::NoFlowControl);
    QCOMPARE(holder.portName(), QStringLiteral("COM5"));
    QVERIFY(holder.ownerKey().isEmpty()); // no lease without an owner key
    QCOMPARE(ports()->leaseOwner(QStringLiteral("COM5")), QString());

    // It really reaches the device, both ways.
    QVERIFY(port->write("ping") == 4 && port->waitForBytesWritten(1000));
    QCOMPARE(readFromDevice(*device, 4, 3000), QByteArray("ping"));
    QVERIFY(writeFromDevice(*device, "pong"));
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    while (answer.size() < 4 && clock.elapsed() < 3000) {
        if (port->waitForReadyRead(100))
            answer += port->readAll();
    }
    QCOMPARE(answer, QByteArray("pong"));

    holder.close();
    QVERIFY(!port->isOpen());
}

void TestSerialPortHolder::failedOpenLeavesNoLease_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("heldElsewhere");
    QTest::newRow("no such port") << QStringLiteral("COM9") << false;
    QTest::newRow("held by another open") << QStringLiteral("COM5") << true;
}

void TestSerialPortHolder::failedOpenLeavesNoLease()
{
    QFETCH(QString, name);
    QFETCH(bool, heldElsewhere);
    PtyPortFolder folder;
    QVERIFY(folder.add(QStringLiteral("COM5")));
    SerialPortHolder other;
    if (heldElsewhere)
        QVERIFY(other.open(QStringLiteral("COM5"), 921600));

    // Another owner's lease on the port goes: the port is taken from it first.
    bool otherReleased = false;
    ports()->claimPort(kOther, this, name, [&otherReleased] { otherReleased = true; });

    SerialPortHolder holder;
    SerialPortOpenOptions options;
    options.attempts = 3;
    options.retryPauseMs = 20;
    bool released = false;
    QVERIFY(!holder.openLeased(kOwner, this, name, 921600, [&released] { released = true; }, options));
    QVERIFY(!holder.isOpen());
    QVERIFY(!holder.errorString().isEmpty());
    QVERIFY(otherReleased);
    QVERIFY(!released);
    QCOMPARE(ports()->leaseOwner(name), QString());
    QVERIFY(holder.ownerKey().isEmpty());
}

void TestSerialPortHolder::leaseHeldAndPreemptionCallsReleased()
{
    PtyPortFolder folder;
    QVERIFY(folder.add(QStringLiteral("COM5")));
    SerialPortHolder holder;
    int released = 0;
    QVERIFY(holder.openLeased(kOwner, this, QStringLiteral("COM5"), 921600, [&] {
        ++released;
        holder.close(); // what an owner does when its port is taken
    }));
    QCOMPARE(ports()->leaseOwner(QStringLiteral("COM5")), kOwner);
    QCOMPARE(holder.ownerKey(), kOwner);

    // Its own owner key takes nothing from it.
    QVERIFY(ports()->preemptPort(kOwner, QStringLiteral("COM5")));
    QCOMPARE(released, 0);
    QVERIFY(holder.isOpen());

    // Another owner does: released runs (here, on this thread) and the port
    // can be opened by the new owner at once.
    QVERIFY(ports()->preemptPort(kOther, QStringLiteral("COM5")));
    QCOMPARE(released, 1);
    QVERIFY(!holder.isOpen());
    QCOMPARE(ports()->leaseOwner(QStringLiteral("COM5")), QString());
    SerialPortHolder next;
    SerialPortOpenOptions once;
    once.attempts = 1;
    QVERIFY(next.openLeased(kOther, this, QStringLiteral("COM5"), 921600, [] {}, once));
    QCOMPARE(ports()->leaseOwner(QStringLiteral("COM5")), kOther);
}

void TestSerialPortHolder::destructionClosesAndReleases()
{
    PtyPortFolder folder;
    QVERIFY(folder.add(QStringLiteral("COM5")));
    bool released = false;
    {
        SerialPortHolder holder;
        QVERIFY(holder.openLeased(kOwner, this, QStringLiteral("COM5"), 921600, [&released] { released = true; }));
        QCOMPARE(ports()->leaseOwner(QStringLiteral("COM5")), kOwner);
    }
    QCOMPARE(ports()->leaseOwner(QStringLiteral("COM5")), QString());
    QVERIFY(!released); // returning a lease is no preemption
    // The port is free again: a single open takes it.
    SerialPortHolder again;
    SerialPortOpenOptions once;
    once.attempts = 1;
    QVERIFY(again.open(QStringLiteral("COM5"), 921600, once));
}

void TestSerialPortHolder::portOfTheCallerStaysTheCallers()
{
    PtyPortFolder folder;
    QVERIFY(folder.add(QStringLiteral("COM5")));
    QSerialPort port;
    {
        SerialPortHolder holder(&port);
        QCOMPARE(holder.port(), &port);
        QVERIFY(holder.openLeased(kOwner, this, QStringLiteral("COM5"), 115200, [] {}));
        QVERIFY(port.isOpen());
        QCOMPARE(port.baudRate(), 115200);
    }
    // Closed and released, but not deleted.
    QVERIFY(!port.isOpen());
    QCOMPARE(ports()->leaseOwner(QStringLiteral("COM5")), QString());
    QCOMPARE(port.portName(), QStringLiteral("COM5"));
}

void TestSerialPortHolder::leaseWithoutOpening()
{
    PtyPortFolder folder;
    QVERIFY(folder.add(QStringLiteral("COM5")));
    bool otherReleased = false;
    QVERIFY(ports()->claimPort(kOther, this, QStringLiteral("COM5"), [&otherReleased] { otherReleased = true; }));
    bool released = false;
    SerialPortHolder::leasePort(kOwner, this, QStringLiteral("COM5"), [&released] { released = true; });
    QVERIFY(otherReleased);
    QCOMPARE(ports()->leaseOwner(QStringLiteral("COM5")), kOwner);
    QVERIFY(ports()->preemptPort(kOther, QStringLiteral("COM5")));
    QVERIFY(released);
    SerialPortHolder::leasePort(kOwner, this, QStringLiteral("COM5"), [] {});
    SerialPortHolder::releaseLease(kOwner);
    QCOMPARE(ports()->leaseOwner(QStringLiteral("COM5")), QString());
}

QTEST_GUILESS_MAIN(TestSerialPortHolder)
#include "test_serial_port_holder.moc"
