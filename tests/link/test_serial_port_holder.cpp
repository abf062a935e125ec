// The one way a glove port is opened, against pseudo-terminals in a port
// folder: the name resolved, 8N1 at the baud rate, the port held elsewhere
// retried, the lease held under the owner key, another owner taking the
// port calling released, and the port closed and the lease returned on every
// way out (close, failed open, destruction).

#include "foundation/AppIdentity.h"
#include "link/SerialPortCoordinator.h"
#include "link/SerialPortHolder.h"
#include "tests/common/PortFolderLooks.h"
#include "tests/link/PtyPortFolder.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <memory>

namespace {

// Processor time of this whole process, in milliseconds.
qint64 processCpuMs()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

const QString kOwner = QStringLiteral("HolderTestPage");
const QString kOther = QStringLiteral("OtherPage");

// A holder with its port open on a device in a port folder, as a page holds
// one: every error the port raises goes through takeErrorToReport, and the
// holder's gone is taken; reports counts what is passed on to the user.
struct WatchedPort
{
    PtyPortFolder folder;
    PtyEndpoint *device = nullptr;
    SerialPortHolder holder;
    int reports = 0;
    QStringList goneTexts;
    std::unique_ptr<QSignalSpy> errors;

    bool open()
    {
        device = folder.add(QStringLiteral("COM5"));
        if (!device || !holder.open(QStringLiteral("COM5"), 921600))
            return false;
        QSerialPort *port = holder.port();
        QObject::connect(port, &QSerialPort::errorOccurred, port, [this](QSerialPort::SerialPortError error) {
            if (holder.takeErrorToReport(error))
                ++reports;
        });
        QObject::connect(&holder, &SerialPortHolder::gone, &holder, [this](const QString &text) {
            goneTexts.append(text);
            ++reports;
        });
        errors = std::make_unique<QSignalSpy>(port, &QSerialPort::errorOccurred);
        return true;
    }
};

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
    void deviceGoneIsReportedOnceAndQuiet();
    void quietPortWhoseDeviceGoesIsToldOnce_data();
    void quietPortWhoseDeviceGoesIsToldOnce();
    void readThatFindsNothingLeavesALivePortRead_data();
    void readThatFindsNothingLeavesALivePortRead();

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
    QTest::addColumn<int>("opens"); // the open attempts made, of the three allowed
    // Only a port held elsewhere is tried again.
    QTest::newRow("no such port") << GlovePorts::uniquePortName() << false << 1;
    QTest::newRow("held by another open") << QStringLiteral("COM5") << true << 3;
}

void TestSerialPortHolder::failedOpenLeavesNoLease()
{
    QFETCH(QString, name);
    QFETCH(bool, heldElsewhere);
    QFETCH(int, opens);
    PortFolderLooks looks;
    QVERIFY(looks.isValid());
    PtyPortFolder folder(looks.path());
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
    looks.take();
    QVERIFY(!holder.openLeased(kOwner, this, name, 921600, [&released] { released = true; }, options));
    const int looked = looks.take();
    QVERIFY2(looks.tellOf(opens, looked), qPrintable(looks.told(looked)));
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

void TestSerialPortHolder::deviceGoneIsReportedOnceAndQuiet()
{
    // A device that goes away (its pseudo-terminal closes, as a pulled USB
    // adapter does) leaves a port that is readable with nothing to read: the
    // holder silences it at the first error, and tells its owner once.
    WatchedPort watched;
    QVERIFY(watched.open());
    PtyPortFolder &folder = watched.folder;
    PtyEndpoint *device = watched.device;
    SerialPortHolder &holder = watched.holder;
    QSerialPort *port = holder.port();
    const int &reports = watched.reports;
    QSignalSpy &errors = *watched.errors;
    QVERIFY(writeFromDevice(*device, "alive"));
    QTRY_COMPARE_WITH_TIMEOUT(port->bytesAvailable(), qint64(5), 3000);
    QVERIFY(!holder.deviceGone());

    folder.destroy(QStringLiteral("COM5"));
    QTRY_VERIFY_WITH_TIMEOUT(holder.deviceGone(), 3000);
    QCOMPARE(reports, 1);
    QCOMPARE(watched.goneTexts, QStringList{SerialPortHolder::kDeviceGoneText});
    QVERIFY(SerialPortHolder::showsDeviceGone(port->error()));
    QVERIFY(port->isOpen()); // open, but quiet

    // Quiet: over two seconds the port says next to nothing and the process
    // does next to nothing (a port read at every turn takes a whole core).
    const int errorsBefore = int(errors.size());
    const qint64 cpuBefore = processCpuMs();
    QElapsedTimer wall;
    wall.start();
    port->write("into the void"); // a write to the dead device fails once, and stays quiet too
    QTest::qWait(2000);
    const qint64 cpuMs = processCpuMs() - cpuBefore;
    QVERIFY2(errors.size() - errorsBefore <= 3, qPrintable(QString::number(errors.size() - errorsBefore)));
    QVERIFY2(cpuMs < wall.elapsed() / 4, qPrintable(QStringLiteral("%1 ms of processor time in %2 ms")
                                                     .arg(cpuMs)
                                                     .arg(wall.elapsed())));
    QCOMPARE(reports, 1);

    // Opened again (a new device under the name), the port is read as before.
    device = folder.add(QStringLiteral("COM5"));
    QVERIFY(device);
    QVERIFY(holder.open(QStringLiteral("COM5"), 921600));
    QVERIFY(!holder.deviceGone());
    QVERIFY(writeFromDevice(*device, "again"));
    QByteArray again;
    QTRY_COMPARE_WITH_TIMEOUT(again += port->readAll(), QByteArray("again"), 3000);
    holder.close();
    QVERIFY(!port->isOpen());
}

void TestSerialPortHolder::quietPortWhoseDeviceGoesIsToldOnce_data()
{
    QTest::addColumn<bool>("unplugOnly");
    QTest::newRow("unplugged (the name goes, the line stays)") << true;
    QTest::newRow("hung up (the device closes)") << false;
}

void TestSerialPortHolder::quietPortWhoseDeviceGoesIsToldOnce()
{
    // Nothing is read or written while a page waits for the user: a device
    // that goes then raises no error of the port. The holder's own look
    // finds it and tells it once; an action afterwards opens the port again
    // once the device is back under its name, and a second going is told
    // again.
    QFETCH(bool, unplugOnly);
    WatchedPort watched;
    QVERIFY(watched.open());
    SerialPortHolder &holder = watched.holder;
    PtyEndpoint *device = watched.device;
    QElapsedTimer sinceGone;
    if (unplugOnly)
        QVERIFY(device->removeLink());
    else
        watched.folder.destroy(QStringLiteral("COM5"));
    sinceGone.start();
    QTRY_COMPARE_WITH_TIMEOUT(watched.goneTexts.size(), 1, 5000);
    QVERIFY2(sinceGone.elapsed() < 4 * SerialPortHolder::kGoneLookMs + 2000,
             qPrintable(QString::number(sinceGone.elapsed())));
    QCOMPARE(watched.goneTexts.first(), SerialPortHolder::kDeviceGoneText);
    QVERIFY(holder.deviceGone());
    QVERIFY(holder.lookForGone());
    QTest::qWait(3 * SerialPortHolder::kGoneLookMs);
    QCOMPARE(watched.reports, 1);

    // Not back yet: opening again fails and leaves the port closed.
    QVERIFY(!holder.reopen());
    QVERIFY(!holder.isOpen());
    if (unplugOnly) {
        QVERIFY(device->restoreLink());
    } else {
        device = watched.folder.add(QStringLiteral("COM5"));
        QVERIFY(device);
    }
    QVERIFY(holder.reopen());
    QVERIFY(!holder.deviceGone());
    QVERIFY(writeFromDevice(*device, "back"));
    QByteArray back;
    QTRY_COMPARE_WITH_TIMEOUT(back += holder.port()->readAll(), QByteArray("back"), 3000);

    watched.folder.destroy(QStringLiteral("COM5"));
    QTRY_COMPARE_WITH_TIMEOUT(watched.goneTexts.size(), 2, 5000);
    QTest::qWait(3 * SerialPortHolder::kGoneLookMs);
    QCOMPARE(watched.goneTexts.size(), 2);
}

// What the last system call before the port's read left behind: Qt names
// the error of a read that finds nothing by it.
enum class LeftBehind { NoSuchFile, TryAgain };
Q_DECLARE_METATYPE(LeftBehind)

void TestSerialPortHolder::readThatFindsNothingLeavesALivePortRead_data()
{
    QTest::addColumn<LeftBehind>("leftBehind");
    QTest::addColumn<QSerialPort::SerialPortError>("reported");
    QTest::newRow("a failed look for a file") << LeftBehind::NoSuchFile << QSerialPort::ReadError;
    // Common in an event loop: a non-blocking read elsewhere that found nothing.
    QTest::newRow("an empty non-blocking read") << LeftBehind::TryAgain << QSerialPort::ResourceError;
}

void TestSerialPortHolder::readThatFindsNothingLeavesALivePortRead()
{
    // The system can call a live port readable when its bytes were already
    // taken in the same turn of the event loop (a wait for data read them):
    // the read finds nothing and Qt reports a read error, or a resource
    // error where the call before left "try again" behind. The device is
    // still there, so the port is neither silenced nor is the error passed
    // on; the port is read on as before (Qt turns its read notifier off
    // after a resource error), so an owner that reads only when the port
    // says readyRead hears what the device sends next.
    QFETCH(LeftBehind, leftBehind);
    QFETCH(QSerialPort::SerialPortError, reported);
    WatchedPort watched;
    QVERIFY(watched.open());
    PtyEndpoint *device = watched.device;
    SerialPortHolder &holder = watched.holder;
    QSerialPort *port = holder.port();
    const int &reports = watched.reports;
    QSignalSpy &errors = *watched.errors;
    QVERIFY(writeFromDevice(*device, "first"));
    QByteArray received;
    QTRY_COMPARE_WITH_TIMEOUT(received += port->readAll(), QByteArray("first"), 3000);

    // The port's read notifier fires with nothing left to read.
    QSocketNotifier *readNotifier = nullptr;
    for (QSocketNotifier *notifier : port->findChildren<QSocketNotifier *>()) {
        if (notifier->type() == QSocketNotifier::Read && notifier->isEnabled())
            readNotifier = notifier;
    }
    QVERIFY(readNotifier);
    int emptyPipe[2] = {-1, -1};
    QCOMPARE(::pipe2(emptyPipe, O_NONBLOCK), 0);
    char byte = 0;
    if (leftBehind == LeftBehind::TryAgain)
        QCOMPARE(::read(emptyPipe[0], &byte, 1), ssize_t(-1));
    else
        QCOMPARE(::access("/nonexistent/port", F_OK), -1);
    const int left = errno;
    ::close(emptyPipe[0]);
    ::close(emptyPipe[1]);
    errno = left;
    QEvent activation(QEvent::SockAct);
    QCoreApplication::sendEvent(readNotifier, &activation);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first().first().value<QSerialPort::SerialPortError>(), reported);

    QVERIFY(!holder.deviceGone());
    QCOMPARE(reports, 0);
    // An owner that reads only when told.
    received.clear();
    QObject::connect(port, &QSerialPort::readyRead, port, [&] { received += port->readAll(); });
    QVERIFY(writeFromDevice(*device, "second"));
    QTRY_COMPARE_WITH_TIMEOUT(received, QByteArray("second"), 3000);
    QVERIFY(!holder.deviceGone());
    QCOMPARE(reports, 0);
}

QTEST_GUILESS_MAIN(TestSerialPortHolder)
#include "test_serial_port_holder.moc"
