/*
 * Tests the process-wide SerialPortCoordinator. It turns port text into keys and grants each owner
 * a lease on a port, running the evicted holder's release callback when another owner claims or
 * preempts that port. It also opens ports with retries over PTY links and remembers each owner's
 * preferred port in an INI settings file. Every test shares the one instance: initTestCase points
 * the data home at a temporary folder before the instance is first fetched, init wipes the
 * remembered settings, and cleanup releases every owner key the tests use so no lease leaks into
 * the next test.
 */
#include "foundation/AppIdentity.h"
#include "link/SerialPortCoordinator.h"
#include "platform/Platform.h"
#include "tests/link/PtyPortFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJSEngine>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QQmlExpression>
#include <QMetaMethod>
#include <QSerialPort>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {

// The owner keys most tests claim under; cleanup releases these along with a lower-case variant
// and "Worker".
const QString kA = QStringLiteral("SerialUpgradePage");
const QString kB = QStringLiteral("DeviceInfoPage");

// Keeps the errors in the order they came, so a run of refused opens yields exactly one entry per
// open.
QList<QSerialPort::SerialPortError> reportedErrors(const QSignalSpy &spy)
{
    // Every open first clears the error, which is reported as NoError.
    QList<QSerialPort::SerialPortError> errors;
    for (const QList<QVariant> &args : spy) {
        const auto error = args.at(0).value<QSerialPort::SerialPortError>();
        if (error != QSerialPort::NoError)
            errors.append(error);
    }
    return errors;
}

// Counts the opens a port refused for lack of permission.
int permissionErrors(const QSignalSpy &spy)
{
    // The cast narrows the list's count to the int that the comparisons use.
    return int(reportedErrors(spy).count(QSerialPort::PermissionError));
}

// Gives the key the platform's rule produces, so expectations that depend on case folding adapt to
// the machine.
QString folded(const QString &name)
{
    return Platform::normalizePortName(name);
}

// A holder of a port that lives in a thread of its own, like an upgrade worker.
class ThreadHolder : public QObject
{
public:
    // Created inside the holder's thread with the holder as parent, so it lives in that thread
    // too.
    QSerialPort *port = nullptr;
    // Stays null until the release callback runs, then records the thread it ran in.
    QThread *releasedIn = nullptr;
};

} // namespace

class TestSerialPortCoordinator : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void normalizePortName_data();
    void normalizePortName();

    void preemptTakesThePortFromAnotherOwner();
    void preemptOfOwnPortChangesNothing();
    void ownerKeysCompareExactly();
    void emptyOwnerOrPortIsRefused();
    void claimKeepsOnlyTheNewestLeaseOfAnOwner();
    void claimEvictsAnotherOwnerWithItsCallback();
    void releaseOwnerRunsNoCallback();
    void leaseOfADestroyedHolderIsDroppedSilently();
    void leaseWithoutHolderObjectStillCallsBack();
    void releaseHolderDropsOnlyThatHoldersLeases();
    void holderInAnotherThreadIsCalledThereWhileTheOpenRetries();

    void openWithRetryOnABusyPort_data();
    void openWithRetryOnABusyPort();
    void openWithRetryFailsAtOnceOnAMissingPort();
    void openWithRetryFollowsUnplugAndReplug();
    void openWithRetryWithoutPort();

    void preferredPortIsRememberedPerOwner();
    void preferredPortIndex_data();
    void preferredPortIndex();
    void qmlSeesTheInvokableInterface();

private:
    // Serves as the data home for the whole run, so settings written by the coordinator land here.
    QTemporaryDir m_home;
    // The shared instance; the test neither creates nor deletes it.
    SerialPortCoordinator *m_ports = nullptr;
};

void TestSerialPortCoordinator::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("XDG_DATA_HOME", m_home.path().toUtf8());
    AppIdentity::apply();
    m_ports = SerialPortCoordinator::instance();
    // A second call returning the same pointer shows there is only one instance.
    QCOMPARE(SerialPortCoordinator::instance(), m_ports);
}

void TestSerialPortCoordinator::init()
{
    // Removes the folder the settings file lives in, so each test starts with no preferred port
    // stored.
    QDir(m_home.path() + QStringLiteral("/Velmarix")).removeRecursively();
}

void TestSerialPortCoordinator::cleanup()
{
    for (const QString &owner : {kA, kB, QStringLiteral("serialupgradepage"), QStringLiteral("Worker")})
        m_ports->releaseOwner(owner);
}

void TestSerialPortCoordinator::normalizePortName_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("key");
    // Whether "com7" becomes "COM7" depends on the platform, so the expected key comes from the
    // same rule.
    QTest::newRow("entry in lower case") << "com7 # USB Serial Device" << folded("com7");
    QTest::newRow("entry") << "COM7 # USB Serial Device" << "COM7";
    // The C++ literal is the text \\.\COM7, and the COM name is cut out of the device path.
    QTest::newRow("device path ending in COM7") << "\\\\.\\COM7" << "COM7";
    QTest::newRow("port folder path") << "/tmp/ports-x/COM7" << "COM7";
    // Only the first COM name counts: "COM12" is kept although "COM3" appears later in the text.
    QTest::newRow("first COM name wins") << "COM12 # COM3 adapter" << "COM12";
    QTest::newRow("entry without COM") << "ttyUSB0 # CP2102" << folded("ttyUSB0");
    QTest::newRow("device path without COM") << "/dev/ttyUSB0" << folded("/dev/ttyUSB0");
    QTest::newRow("padded name") << "  COM3  " << "COM3";
    // With nothing before the marker, the whole trimmed text "# note" is kept as the key and only
    // folded.
    QTest::newRow("marker first") << " # note" << folded("# note");
    QTest::newRow("blanks") << "   " << "";
}

void TestSerialPortCoordinator::normalizePortName()
{
    QFETCH(QString, text);
    QFETCH(QString, key);
    QCOMPARE(SerialPortCoordinator::normalizePortName(text), key);
}

void TestSerialPortCoordinator::preemptTakesThePortFromAnotherOwner()
{
    int released = 0;
    QObject holder;
    // The lease is looked up by normalized text, so "COM7 # USB" finds the lease taken under
    // "COM7".
    QVERIFY(m_ports->claimPort(kA, &holder, QStringLiteral("COM7"), [&] { ++released; }));
    QCOMPARE(m_ports->leaseOwner(QStringLiteral("COM7 # USB")), kA);

    // Preempting runs the holder's callback before returning here, since the holder lives in this
    // thread. The lease is removed, not handed to the preempting owner, which is why leaseOwner
    // then gives an empty string.
    QVERIFY(m_ports->preemptPort(kB, QStringLiteral("COM7 # USB Serial")));
    QCOMPARE(released, 1);
    QCOMPARE(m_ports->leaseOwner(QStringLiteral("COM7")), QString());
}

void TestSerialPortCoordinator::preemptOfOwnPortChangesNothing()
{
    int released = 0;
    QObject holder;
    QVERIFY(m_ports->claimPort(kA, &holder, QStringLiteral("COM7"), [&] { ++released; }));
    // Preempting one's own port or a port nobody holds still succeeds, and runs no callback.
    QVERIFY(m_ports->preemptPort(kA, QStringLiteral("COM7")));
    QVERIFY(m_ports->preemptPort(kB, QStringLiteral("COM3")));
    QCOMPARE(released, 0);
    QCOMPARE(m_ports->leaseOwner(QStringLiteral("COM7")), kA);
}

void TestSerialPortCoordinator::ownerKeysCompareExactly()
{
    int released = 0;
    QObject holder;
    QVERIFY(m_ports->claimPort(kA, &holder, QStringLiteral("COM7"), [&] { ++released; }));
    // "serialupgradepage" is a different owner from "SerialUpgradePage", so the lease is taken
    // away and the callback runs.
    QVERIFY(m_ports->preemptPort(kA.toLower(), QStringLiteral("COM7")));
    QCOMPARE(released, 1);
}

void TestSerialPortCoordinator::emptyOwnerOrPortIsRefused()
{
    int released = 0;
    QObject holder;
    QVERIFY(m_ports->claimPort(kA, &holder, QStringLiteral("COM7"), [&] { ++released; }));
    // A blank owner or blank port is refused with false, and the existing lease is left alone.
    QVERIFY(!m_ports->preemptPort(QStringLiteral("  "), QStringLiteral("COM7")));
    QVERIFY(!m_ports->preemptPort(kB, QStringLiteral("   ")));
    QVERIFY(!m_ports->claimPort(QString(), &holder, QStringLiteral("COM7"), [&] { ++released; }));
    QVERIFY(!m_ports->claimPort(kB, &holder, QStringLiteral(" "), [&] { ++released; }));
    QCOMPARE(released, 0);
    QCOMPARE(m_ports->leaseOwner(QStringLiteral("COM7")), kA);
}

void TestSerialPortCoordinator::claimKeepsOnlyTheNewestLeaseOfAnOwner()
{
    int released = 0;
    QObject holder;
    QVERIFY(m_ports->claimPort(kA, &holder, QStringLiteral("COM7"), [&] { ++released; }));
    // A second claim by the same owner silently replaces its earlier lease; the callback runs only
    // when a different owner takes the port.
    QVERIFY(m_ports->claimPort(kA, &holder, QStringLiteral("COM3"), [&] { ++released; }));
    QCOMPARE(released, 0);
    QCOMPARE(m_ports->leaseOwner(QStringLiteral("COM7")), QString());
    QCOMPARE(m_ports->leaseOwner(QStringLiteral("COM3")), kA);
}

void TestSerialPortCoordinator::claimEvictsAnotherOwnerWithItsCallback()
{
    int releasedA = 0;
    int releasedB = 0;
    QObject holderA;
    QObject holderB;
    QVERIFY(m_ports->claimPort(kA, &holderA, QStringLiteral("COM7"), [&] { ++releasedA; }));
    // If both names give the same key, B's claim evicts A and runs A's callback; otherwise both
    // leases stand side by side.
    QVERIFY(m_ports->claimPort(kB, &holderB, QStringLiteral("com7 # again"), [&] { ++releasedB; }));
    // Where names keep their case, "com7" is another port than "COM7".
    const bool sameKey = folded(QStringLiteral("com7")) == QStringLiteral("COM7");
    QCOMPARE(releasedA, sameKey ? 1 : 0);
    QCOMPARE(m_ports->leaseOwner(QStringLiteral("COM7")), sameKey ? kB : kA);

    // Both cases end in the same state. If the keys are equal, B already holds COM7 and just
    // renews its lease. If not, A is evicted here and B's "com7" lease is dropped without a
    // callback.
    QVERIFY(m_ports->claimPort(kB, &holderB, QStringLiteral("COM7"), [&] { ++releasedB; }));
    QCOMPARE(releasedA, 1);
    QCOMPARE(releasedB, 0);
    QCOMPARE(m_ports->leaseOwner(QStringLiteral("COM7")), kB);
}

void TestSerialPortCoordinator::releaseOwnerRunsNoCallback()
{
    int released = 0;
    QObject holder;
    QVERIFY(m_ports->claimPort(kA, &holder, QStringLiteral("COM7"), [&] { ++released; }));
    // Releasing an owner that holds nothing changes nothing.
    m_ports->releaseOwner(kB); // holds nothing
    QCOMPARE(m_ports->leaseOwner(QStringLiteral("COM7")), kA);
    m_ports->releaseOwner(kA);
    QCOMPARE(m_ports->leaseOwner(QStringLiteral("COM7")), QString());
    // The lease was dropped without its callback, so the preemption finds nothing to release.
    QVERIFY(m_ports->preemptPort(kB, QStringLiteral("COM7")));
    QCOMPARE(released, 0);
}

void TestSerialPortCoordinator::leaseOfADestroyedHolderIsDroppedSilently()
{
    // The callback reaches into its holder, as every real one does: calling
    // it after the holder is gone would touch freed memory.
    struct Holder : QObject
    {
        int released = 0;
    };
    int calls = 0;
    auto *holder = new Holder;
    // The callback captures a raw pointer to the holder, so it must not run once the holder is
    // deleted.
    QVERIFY(m_ports->claimPort(kA, holder, QStringLiteral("COM7"), [holder, &calls] {
        ++calls;
        ++holder->released;
    }));
    delete holder;

    // The lease of the deleted holder is gone without a call, so the preemption just succeeds.
    QVERIFY(m_ports->preemptPort(kB, QStringLiteral("COM7")));
    QCOMPARE(calls, 0);
    QCOMPARE(m_ports->leaseOwner(QStringLiteral("COM7")), QString());
    QObject next;
    // An empty callback is accepted for a claim.
    QVERIFY(m_ports->claimPort(kB, &next, QStringLiteral("COM7"), {}));
    QCOMPARE(m_ports->leaseOwner(QStringLiteral("COM7")), kB);
}

void TestSerialPortCoordinator::leaseWithoutHolderObjectStillCallsBack()
{
    int released = 0;
    // With no holder object there is no lifetime to watch, so the callback always runs on
    // eviction.
    QVERIFY(m_ports->claimPort(kA, nullptr, QStringLiteral("COM7"), [&] { ++released; }));
    QVERIFY(m_ports->preemptPort(kB, QStringLiteral("COM7")));
    QCOMPARE(released, 1);
}

void TestSerialPortCoordinator::releaseHolderDropsOnlyThatHoldersLeases()
{
    int released = 0;
    QObject holderA;
    QObject holderB;
    QVERIFY(m_ports->claimPort(kA, &holderA, QStringLiteral("COM7"), [&] { ++released; }));
    QVERIFY(m_ports->claimPort(kB, &holderB, QStringLiteral("COM3"), [&] { ++released; }));
    m_ports->releaseHolder(&holderA);
    // A null holder matches no lease here, and the other owner's lease on COM3 stays.
    m_ports->releaseHolder(nullptr);
    QCOMPARE(m_ports->leaseOwner(QStringLiteral("COM7")), QString());
    QCOMPARE(m_ports->leaseOwner(QStringLiteral("COM3")), kB);
    QCOMPARE(released, 0);
}

void TestSerialPortCoordinator::holderInAnotherThreadIsCalledThereWhileTheOpenRetries()
{
    PtyPortFolder folder;
    QVERIFY(folder.add(QStringLiteral("COM5")));

    QThread thread;
    auto *holder = new ThreadHolder;
    holder->moveToThread(&thread);
    thread.start();
    bool opened = false;
    QMetaObject::invokeMethod(
        holder,
        [holder, &opened] {
            holder->port = new QSerialPort(holder);
            holder->port->setPortName(QStringLiteral("COM5"));
            // One attempt with a 1 ms pause: a single open made in the worker thread, where the
            // port lives.
            opened = SerialPortCoordinator::openWithRetry(holder->port, 1, 1);
        },
        Qt::BlockingQueuedConnection);
    QVERIFY(opened);
    // The callback uses the holder's port, so it must run in the holder's thread rather than in
    // the thread that preempts.
    QVERIFY(m_ports->claimPort(QStringLiteral("Worker"), holder, QStringLiteral("COM5"), [holder] {
        holder->releasedIn = QThread::currentThread();
        holder->port->close();
    }));

    // The holder's thread is busy for a while: the release waits in its queue
    // and the new owner's open meets the held port first.
    QMetaObject::invokeMethod(holder, [] { QThread::msleep(600); }, Qt::QueuedConnection);
    // The preemption returns at once while the release waits behind the 600 ms sleep, and the
    // lease is already gone.
    QVERIFY(m_ports->preemptPort(kA, QStringLiteral("COM5")));
    QCOMPARE(m_ports->leaseOwner(QStringLiteral("COM5")), QString());
    // A null value here shows the callback was queued to the worker rather than run in the
    // preempting thread.
    QVERIFY(!holder->releasedIn); // queued, not run here

    QSerialPort port;
    port.setPortName(QStringLiteral("COM5"));
    QSignalSpy errors(&port, &QSerialPort::errorOccurred);
    // Twelve attempts 250 ms apart give up to 2750 ms of pauses, well past the 600 ms the worker
    // is busy. The early opens meet the still-held port, and a later one succeeds once the queued
    // release closes it.
    QVERIFY(SerialPortCoordinator::openWithRetry(&port, 12, 250));
    QVERIFY2(permissionErrors(errors) >= 1, "the first open should have met the held port");
    // Fewer than twelve refusals shows the open succeeded before the attempts ran out.
    QVERIFY(permissionErrors(errors) < 12);
    // The release ran in the worker's thread, as the holder's thread affinity requires.
    QCOMPARE(holder->releasedIn, &thread);
    port.close();

    // The port is deleted in its own thread before the thread is stopped; the holder is deleted
    // only after the thread has finished.
    QMetaObject::invokeMethod(holder, [holder] { delete holder->port; holder->port = nullptr; },
                              Qt::BlockingQueuedConnection);
    thread.quit();
    QVERIFY(thread.wait(5000));
    delete holder;
}

void TestSerialPortCoordinator::openWithRetryOnABusyPort_data()
{
    QTest::addColumn<int>("attempts");
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<int>("expectedOpens");
    QTest::newRow("one attempt") << 1 << 250 << 1;
    // Zero attempts still makes one open, and a zero pause never comes into play because there is
    // no second open.
    QTest::newRow("no attempts counts as one") << 0 << 0 << 1;
    QTest::newRow("three, 100 ms apart") << 3 << 100 << 3;
    QTest::newRow("upgrade and information services") << 12 << 250 << 12;
    QTest::newRow("parameter services") << 40 << 250 << 40;
}

void TestSerialPortCoordinator::openWithRetryOnABusyPort()
{
    QFETCH(int, attempts);
    QFETCH(int, pauseMs);
    QFETCH(int, expectedOpens);
    PtyPortFolder folder;
    QVERIFY(folder.add(QStringLiteral("COM5")));
    QSerialPort holder;
    holder.setPortName(QStringLiteral("COM5"));
    // This port is held open for the rest of the test, so every open of the second port is
    // refused.
    QVERIFY(SerialPortCoordinator::openWithRetry(&holder, 1, 1));

    QSerialPort port;
    port.setPortName(QStringLiteral("COM5"));
    QSignalSpy errors(&port, &QSerialPort::errorOccurred);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!SerialPortCoordinator::openWithRetry(&port, attempts, pauseMs));
    const qint64 elapsed = clock.elapsed();

    // Nothing but the refused opens: one each.
    QCOMPARE(reportedErrors(errors), QList<QSerialPort::SerialPortError>(expectedOpens, QSerialPort::PermissionError));
    // The caller reports the port's own error, not a later "not open".
    QCOMPARE(port.error(), QSerialPort::PermissionError);
    QVERIFY(!port.isOpen());
    QCOMPARE(port.portName(), QStringLiteral("COM5"));
    // Pauses fall only between opens: 3 opens 100 ms apart need at least 2 × 100 = 200 ms. For 40
    // opens at 250 ms the floor is 9750 ms. qMax keeps a 0 ms pause from lowering the floor below
    // one millisecond per gap.
    const qint64 pauses = qint64(expectedOpens - 1) * qMax(pauseMs, 1);
    QVERIFY2(elapsed >= pauses, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
    QVERIFY2(elapsed < pauses + 5000, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
}

void TestSerialPortCoordinator::openWithRetryFailsAtOnceOnAMissingPort()
{
    PtyPortFolder folder;
    QVERIFY(folder.add(QStringLiteral("COM5")));
    QSerialPort port;
    port.setPortName(GlovePorts::uniquePortName());
    QSignalSpy errors(&port, &QSerialPort::errorOccurred);
    QVERIFY(!SerialPortCoordinator::openWithRetry(&port, 12, 250));
    // A missing port is not retried as a busy one is: one open, one error.
    QCOMPARE(reportedErrors(errors), QList<QSerialPort::SerialPortError>{QSerialPort::DeviceNotFoundError});
    // The port's own error stays DeviceNotFoundError after the call, ready for the caller to
    // report.
    QCOMPARE(port.error(), QSerialPort::DeviceNotFoundError);
}

void TestSerialPortCoordinator::openWithRetryFollowsUnplugAndReplug()
{
    // Unplugged, the name stands for the system's device of that name, which
    // no other test may be opening meanwhile.
    const QString name = GlovePorts::uniquePortName();
    PtyPortFolder folder;
    PtyEndpoint *device = folder.add(name);
    QVERIFY(device);
    QSerialPort port;
    port.setPortName(name);

    // With the link gone, the first open finds no device and fails with DeviceNotFoundError.
    QVERIFY(device->removeLink());
    QVERIFY(!SerialPortCoordinator::openWithRetry(&port, 12, 250));
    QCOMPARE(port.error(), QSerialPort::DeviceNotFoundError);

    QVERIFY(device->restoreLink());
    // After the link comes back, the same QSerialPort object opens it, so a failed open leaves the
    // port reusable.
    QVERIFY(SerialPortCoordinator::openWithRetry(&port, 12, 250));
    // It is the device behind the link that was opened.
    QVERIFY(port.write("ping") == 4);
    QVERIFY(port.waitForBytesWritten(1000));
    QCOMPARE(readFromDevice(*device, 4, 2000), QByteArray("ping"));
}

void TestSerialPortCoordinator::openWithRetryWithoutPort()
{
    // A null port gives false without any open being tried.
    QVERIFY(!SerialPortCoordinator::openWithRetry(nullptr, 12, 250));
}

void TestSerialPortCoordinator::preferredPortIsRememberedPerOwner()
{
    // The expected path lies under the temporary data home set in initTestCase.
    const QString file = m_home.path() + QStringLiteral("/Velmarix/D9IvevadEdav/VelmarixHost.ini");
    QCOMPARE(SerialPortCoordinator::settingsFilePath(), file);
    QCOMPARE(m_ports->preferredPort(kA), QString());

    m_ports->rememberPreferredPort(kA, QStringLiteral("COM7 # USB Serial Device"));
    m_ports->rememberPreferredPort(kB, QStringLiteral(" COM3 "));
    m_ports->rememberPreferredPort(QStringLiteral("  "), QStringLiteral("COM9"));
    m_ports->rememberPreferredPort(kB, QStringLiteral("   "));
    QCOMPARE(m_ports->preferredPort(kA), QStringLiteral("COM7"));
    QCOMPARE(m_ports->preferredPort(kB), QStringLiteral("COM3"));

    // Written at once, under the owner key as given.
    QSettings settings(file, QSettings::IniFormat);
    // Each value is stored as the normalized name, such as "COM7" rather than the whole entry
    // text, under the owner key exactly as given.
    QCOMPARE(settings.value(QStringLiteral("serial/preferred/SerialUpgradePage")).toString(), QStringLiteral("COM7"));
    QCOMPARE(settings.value(QStringLiteral("serial/preferred/DeviceInfoPage")).toString(), QStringLiteral("COM3"));
    QCOMPARE(settings.allKeys().size(), 2);

    // Remembering again overwrites only that owner's value.
    m_ports->rememberPreferredPort(kA, QStringLiteral("COM9"));
    QCOMPARE(m_ports->preferredPort(kA), QStringLiteral("COM9"));
    QCOMPARE(m_ports->preferredPort(kB), QStringLiteral("COM3"));
}

void TestSerialPortCoordinator::preferredPortIndex_data()
{
    QTest::addColumn<QString>("stored"); // written into the file by hand; empty: none
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<QStringList>("fallbacks");
    QTest::addColumn<int>("index");
    const QStringList two{QStringLiteral("COM3 # USB Serial Device"), QStringLiteral("COM7 # USB Serial Device")};
    // The entry "COM7 # USB Serial Device" normalizes to "COM7", matching the fallback, so the
    // result is index 1.
    QTest::newRow("fallback found") << "" << two << QStringList{"COM7"} << 1;
    QTest::newRow("fallback missing") << "" << two << QStringList{"COM9"} << 0;
    // Fallbacks are tried in order: "COM9" is absent, "COM7 # x" normalizes to "COM7" at index 1,
    // and "COM3" is never reached.
    QTest::newRow("first fallback found wins") << "" << two << QStringList{"COM9", "COM7 # x", "COM3"} << 1;
    QTest::newRow("empty list") << "" << QStringList() << QStringList{"COM7"} << -1;
    // A stored preference wins over the fallbacks: "COM7" gives 1 although the fallback "COM3" is
    // at 0.
    QTest::newRow("stored before fallback") << "COM7" << two << QStringList{"COM3"} << 1;
    QTest::newRow("stored missing, fallback found") << "COM9" << two << QStringList{"COM7"} << 1;
    QTest::newRow("stored with blanks") << "  COM7 " << two << QStringList() << 1;
    // Whether "com7" matches "COM7" depends on the platform's folding, so the expected index is 1
    // where it folds and 0 where it does not.
    QTest::newRow("stored in lower case") << "com7" << two << QStringList()
                                          << (folded("com7") == QStringLiteral("COM7") ? 1 : 0);
}

void TestSerialPortCoordinator::preferredPortIndex()
{
    QFETCH(QString, stored);
    QFETCH(QStringList, ports);
    QFETCH(QStringList, fallbacks);
    QFETCH(int, index);
    // An empty value writes nothing, and init has removed the file, so no preference is stored.
    if (!stored.isEmpty()) {
        QSettings settings(SerialPortCoordinator::settingsFilePath(), QSettings::IniFormat);
        // The value is written straight into the same file and key the coordinator reads, so the
        // lookup is tested independently of rememberPreferredPort.
        settings.setValue(QStringLiteral("serial/preferred/") + kA, stored);
    }
    QCOMPARE(m_ports->preferredPortIndex(ports, kA, fallbacks), index);
}

void TestSerialPortCoordinator::qmlSeesTheInvokableInterface()
{
    const QMetaObject *meta = m_ports->metaObject();
    QStringList invokable;
    // Starting at methodOffset skips the methods QObject itself contributes, and only plain
    // invokable methods are counted, not signals or slots.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        if (meta->method(i).methodType() == QMetaMethod::Method)
            invokable.append(QString::fromLatin1(meta->method(i).methodSignature()));
    }
    QCOMPARE(invokable, (QStringList{QStringLiteral("rememberPreferredPort(QString,QString)"),
                                     QStringLiteral("preferredPort(QString)"),
                                     QStringLiteral("preferredPortIndex(QStringList,QString,QStringList)"),
                                     QStringLiteral("preferredPortIndex(QStringList,QString)")}));

    // Published as the window publishes it: a context property.
    QQmlEngine engine;
    // The test publishes the instance the same way the window does, as a context property.
    engine.rootContext()->setContextProperty(QStringLiteral("SerialPortCoordinator"), m_ports);
    // Evaluation errors are printed to the test output rather than stopping the test.
    auto eval = [&](const QString &code) {
        QQmlExpression expression(engine.rootContext(), nullptr, code);
        const QVariant result = expression.evaluate();
        if (expression.hasError())
            qWarning() << expression.error().toString();
        return result;
    };
    QCOMPARE(eval(QStringLiteral("SerialPortCoordinator.preferredPortIndex("
                                 "['COM3 # a', 'COM7 # b'], 'FingerUpgradePage', ['COM7'])")).toInt(), 1);
    // With no fallbacks and nothing stored for 'X', the first entry is chosen.
    QCOMPARE(eval(QStringLiteral("SerialPortCoordinator.preferredPortIndex(['COM3 # a', 'COM7 # b'], 'X')")).toInt(), 0);
    QCOMPARE(eval(QStringLiteral("SerialPortCoordinator.preferredPortIndex([], 'X', ['COM7'])")).toInt(), -1);
    QCOMPARE(eval(QStringLiteral("SerialPortCoordinator.preferredPortIndex(['COM3', 'COM7'], 'X', [])")).toInt(), 0);
    // A single string passed as the fallbacks works like a one-element list, and "COM7" gives 1.
    QCOMPARE(eval(QStringLiteral("SerialPortCoordinator.preferredPortIndex(['COM3', 'COM7'], 'X', 'COM7')")).toInt(), 1);
    eval(QStringLiteral("SerialPortCoordinator.rememberPreferredPort('FingerUpgradePage', 'COM3 # a')"));
    QCOMPARE(eval(QStringLiteral("SerialPortCoordinator.preferredPort('FingerUpgradePage')")).toString(),
             QStringLiteral("COM3"));
    QCOMPARE(eval(QStringLiteral("SerialPortCoordinator.preferredPortIndex("
                                 "['COM3 # a', 'COM7 # b'], 'FingerUpgradePage', ['COM7'])")).toInt(), 0);
    // Operations that are not for pages stay out of reach.
    QVERIFY(eval(QStringLiteral("typeof SerialPortCoordinator.preemptPort")).toString() == QStringLiteral("undefined"));
    // The script engine does not take the process-wide object with it.
    engine.collectGarbage();
    // After a garbage collection the instance is still owned from C++, so the script engine will
    // not delete it.
    QCOMPARE(QJSEngine::objectOwnership(m_ports), QJSEngine::CppOwnership);
}

QTEST_GUILESS_MAIN(TestSerialPortCoordinator)
#include "test_serial_port_coordinator.moc"
