// The magnetic-tracking glove's debug service and its channel against the
// simulated glove: the port list and the port proposed, opening (a blank
// choice, a list entry with a description, a double click, another port
// while connected), the lease held exactly while connected and lost to
// another page, the live properties, clearing the statistics, recording
// through the real save-file dialog, and the end of the service.

#include "app/WindowRoad.h"
#include "foundation/SaveFileChoice.h"
#include "link/PortCatalogue.h"
#include "link/SerialPortCoordinator.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimMagGlove.h"
#include "stream/MagGloveDebugChannel.h"
#include "stream/MagGloveDebugService.h"
#include "tests/common/GlovePorts.h"
#include "tests/qml/WindowTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QRegularExpression>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using WindowTest::answerNextFileDialog;

namespace {

// Upper bound in milliseconds for every polled wait; recordingThroughTheDialog triples it for its
// longer wait for frames.
constexpr int kWaitMs = 8000;
// Owner name that the channel's port lease and stored preferred port go by; the tests compare
// leaseOwner and preferredPort against it.
const QString kOwner = QStringLiteral("MagGloveDebugPage");

// Drops the preferred port stored for kOwner, so the next port proposal starts with nothing
// stored; cleanup and portListAndProposal both rely on it.
void forgetPreferredPort()
{
    // Opens the same INI file the coordinator names, so removing the key here is seen by its next
    // preferredPort lookup.
    QSettings settings(SerialPortCoordinator::settingsFilePath(), QSettings::IniFormat);
    settings.remove(QStringLiteral("serial/preferred/") + kOwner);
}

// Counts the line ends in a recording, or returns -1 when the file cannot be opened, so a missing
// file fails every "more than n lines" check.
int lines(const QString &path)
{
    QFile file(path);
    // A last line without a trailing newline is not counted: a header and 181 rows, each ending in
    // a newline, give 182.
    return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : -1;
}

} // namespace

// Before each test slot, init opens simulated gloves on COM4 and COM3 and builds a new service.
// After each slot, cleanup tears them down and forgets the stored port, so no lease or preference
// carries over.
class TestMagGloveDebugService : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startsEmpty();
    void portListAndProposal_data();
    void portListAndProposal();
    void blankChoiceOpensNothing();
    void openLeasesTheEntrysPort();
    void doubleOpenKeepsTheLease();
    void openAnotherPortWhileConnected();
    void anotherPageTakesThePort();
    void resetStatsClearsTheFrame();
    void defaultFileName();
    void recordingThroughTheDialog();
    void cancelledDialogStartsNothing();
    void recordingThatCannotBeWritten();
    void endOfTheServiceFreesThePort();

private:
    // The service's channel; startsEmpty checks that left() hands out this same object.
    MagGloveDebugChannel *channel() const { return m_service->channel(); }
    bool connectTo(const QString &entry);
    // Once recording has started: the frames taken so far, as the first
    // report the worker made after the start counts them. Every frame counted
    // beyond it has its row (a count shown at the start may lag it by a
    // report, and by all a busy machine's held glove sent at once). False
    // when no report came.
    bool framesTakenWhileRecording(qulonglong *count);

    // Supplies the simulated glove ports; its path is what portListAndProposal restores as the
    // port folder.
    GlovePorts m_ports;
    // Holds the recordings the tests write.
    QTemporaryDir m_files;
    // Glove thread behind COM4, the port most tests open.
    std::unique_ptr<GloveSimThread> m_com4;
    // Second glove, used where the channel switches from COM4 to COM3.
    std::unique_ptr<GloveSimThread> m_com3;
    // Built after the gloves and destroyed before them, so its port is closed while the simulators
    // still run.
    std::unique_ptr<MagGloveDebugService> m_service;
};

// Runs once: the temporary folder and the glove ports must both exist before any test can run.
void TestMagGloveDebugService::initTestCase()
{
    QVERIFY(m_ports.isValid() && m_files.isValid());
    // The window's save-file dialog, as the window road installs it.
    SaveFileChoice::install(askWithSaveFileDialog);
}

// Opens both gloves and sets their stream before the service exists, so no channel can read a port
// before its stream is chosen.
void TestMagGloveDebugService::init()
{

    QString error;
    // The unique_ptr converts to bool, so a null result from openGlove fails here with the error
    // text it filled in.
    QVERIFY2((m_com4 = m_ports.openGlove(QStringLiteral("COM4"), &error)), qPrintable(error));
    QVERIFY2((m_com3 = m_ports.openGlove(QStringLiteral("COM3"), &error)), qPrintable(error));
    m_com4->call([](GloveSimulator &sim) { useMagHandStream(sim); });
    m_com3->call([](GloveSimulator &sim) { useMagHandStream(sim); });
    // Created last, so a fresh channel starts unconnected in every test.
    m_service = std::make_unique<MagGloveDebugService>();
}

// The service goes first so its lease and port are released while the gloves still run. The stored
// preferred port is then removed, because a successful open stores one and would change later
// proposals.
void TestMagGloveDebugService::cleanup()
{
    m_service.reset();
    m_com4.reset();
    m_com3.reset();
    forgetPreferredPort();
}

// Opens the entry at 921600 and waits up to kWaitMs. It returns false on a timeout, so the
// caller's QVERIFY fails.
bool TestMagGloveDebugService::connectTo(const QString &entry)
{
    channel()->open(entry, 921600);
    // Requiring a counted frame, not just a connection, means the frame texts are already filled
    // when the caller checks them.
    return QTest::qWaitFor([&] { return channel()->connected() && channel()->successCount() > 0; }, kWaitMs);
}

// A service that has opened nothing shows only placeholders, and lists the baud rates with 460800
// first.
void TestMagGloveDebugService::startsEmpty()
{
    const MagGloveDebugChannel *c = channel();
    QCOMPARE(m_service->left(), static_cast<QObject *>(channel()));
    QCOMPARE(m_service->baudRates(), (QStringList{"460800", "921600", "230400", "115200"}));
    QVERIFY(!c->connected());
    QCOMPARE(c->statusText(), QStringLiteral("未连接"));
    QCOMPARE(c->syncStatusText(), QStringLiteral("未授时"));
    QCOMPARE(c->lastVoltageText(), QStringLiteral("等待数据..."));
    QCOMPARE(c->lastImuText(), QStringLiteral("等待数据..."));
    for (const QString &text : {c->minIntervalMsText(), c->maxIntervalMsText(), c->lastTimeMsText(), c->lastTimeCntText(),
                                c->lastCrcText(), c->lastTimeUsText(), c->lastBatteryMvText()})
        QCOMPARE(text, QStringLiteral("-"));
    // Both display lists start empty; resetStatsClearsTheFrame shows they are kept once filled.
    QVERIFY(c->lastVoltageDisplayValues().isEmpty() && c->lastImuDisplayValues().isEmpty());
    QVERIFY(!c->saving() && c->saveFilePath().isEmpty() && c->logText().isEmpty());
}

// Each row names the ports present, the stored preferred port, and the expected proposal. "FIRST"
// means index 0, and an empty proposal means -1.
void TestMagGloveDebugService::portListAndProposal_data()
{
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("proposed"); // empty: index -1
    QTest::newRow("COM4 before COM164") << QStringList{"COM3", "COM4", "COM164"} << "" << "COM4";
    QTest::newRow("stored port first") << QStringList{"COM3", "COM4", "COM164"} << "COM3" << "COM3";
    QTest::newRow("only COM164") << QStringList{"COM3", "COM164"} << "" << "COM164";
    QTest::newRow("stored port gone") << QStringList{"COM4", "COM9"} << "COM7" << "COM4";
    QTest::newRow("none of them") << QStringList{"COM1", "COM2"} << "" << "FIRST";
    QTest::newRow("no ports") << QStringList{} << "" << "";
}

void TestMagGloveDebugService::portListAndProposal()
{
    QFETCH(QStringList, ports);
    QFETCH(QString, stored);
    QFETCH(QString, proposed);
    // Real serial ports would fill the list the "no ports" row needs empty, so that row is skipped
    // on such a machine.
    const bool systemPorts = !QSerialPortInfo::availablePorts().isEmpty();
    if (ports.isEmpty() && systemPorts)
        QSKIP("this machine has serial ports of its own");
    QTemporaryDir folder;
    // Each port is a symbolic link to /dev/null in a temporary folder; pointing kPortDirVariable
    // at the folder makes these names the list.
    for (const QString &name : ports)
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), folder.filePath(name)));
    qputenv(PortCatalogue::kPortDirVariable, folder.path().toUtf8());
    // Restores the glove ports' folder on every exit, including an early return from a failed
    // check.
    auto restore = qScopeGuard([&] { qputenv(PortCatalogue::kPortDirVariable, m_ports.path().toUtf8()); });
    forgetPreferredPort();
    // After forgetPreferredPort, only this column decides what is stored.
    if (!stored.isEmpty())
        SerialPortCoordinator::instance()->rememberPreferredPort(kOwner, stored);

    QSignalSpy changed(m_service.get(), &MagGloveDebugService::portOptionsChanged);
    m_service->refreshPorts();
    const QStringList options = m_service->portOptions();
    // The options may also hold the machine's own ports, so each listed name is checked for
    // presence rather than comparing the whole list.
    for (const QString &name : ports)
        QVERIFY(options.contains(name));
    QStringList sorted = options;
    // Case-insensitive order puts COM164 first: COM3, COM4 and COM164 sort as COM164, COM3, COM4.
    // The proposal therefore cannot simply be the first entry.
    std::sort(sorted.begin(), sorted.end(), [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    QCOMPARE(options, sorted);
    QStringList unique = options;
    QCOMPARE(unique.removeDuplicates(), 0);
    // Exactly one portOptionsChanged signal for the new list.
    QCOMPARE(changed.size(), 1);
    m_service->refreshPorts(); // the same list: no change
    QCOMPARE(changed.size(), 1);

    // options.value gives an empty string for -1 or an out-of-range index, so a wrong index fails
    // the compare instead of crashing.
    const int index = m_service->preferredPortIndex();
    if (proposed.isEmpty())
        QCOMPARE(index, -1);
    else if (proposed == QLatin1String("FIRST"))
        QCOMPARE(index, 0);
    else
        QCOMPARE(options.value(index), proposed);
}

// A choice made only of spaces counts as no port. The status text changes once, and a second blank
// open emits nothing because the text is unchanged.
void TestMagGloveDebugService::blankChoiceOpensNothing()
{
    QSignalSpy status(channel(), &MagGloveDebugChannel::statusTextChanged);
    QSignalSpy portName(channel(), &MagGloveDebugChannel::portNameChanged);
    channel()->open(QStringLiteral("   "), 921600);
    QCOMPARE(channel()->statusText(), QStringLiteral("请先选择串口"));
    QCOMPARE(status.size(), 1);
    channel()->open(QString(), 921600); // unchanged text: no second signal
    QCOMPARE(status.size(), 1);
    // The pause lets any delayed open show itself; none must come, and COM4 stays unleased.
    QTest::qWait(300);
    QVERIFY(!channel()->connected());
    QCOMPARE(portName.size(), 0);
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM4")).isEmpty());
}

// The entry carries a description after " # ". Only the part before it becomes the port name, the
// lease, and the stored preference.
void TestMagGloveDebugService::openLeasesTheEntrysPort()
{
    QVERIFY(connectTo(QStringLiteral("COM4 # USB-SERIAL CH340")));
    QCOMPARE(channel()->portName(), QStringLiteral("COM4"));
    QCOMPARE(channel()->statusText(), QStringLiteral("已连接 COM4 @ 921600"));
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM4")), kOwner);
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(kOwner), QStringLiteral("COM4"));
    QTRY_VERIFY_WITH_TIMEOUT(channel()->syncValid(), kWaitMs);
    QVERIFY(channel()->syncStatusText().startsWith(QStringLiteral("已授时 RTT=")));
    QTRY_VERIFY_WITH_TIMEOUT(channel()->lastTimeUsText().toULongLong() >= 1700000000000000ULL, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(channel()->fps() > 90, kWaitMs);
    // The CRC tile shows 0x and eight lower-case hex digits.
    QVERIFY(QRegularExpression(QStringLiteral("^0x[0-9a-f]{8}$")).match(channel()->lastCrcText()).hasMatch());
    // The time-stamped tail carries no battery value (its first bytes are the
    // time stamp's), so the tile shows none.
    QCOMPARE(channel()->lastBatteryMvText(), QStringLiteral("-"));
    // Each frame yields 54 voltage values and 49 IMU display values.
    QCOMPARE(channel()->lastVoltageValues().size(), 54);
    QCOMPARE(channel()->lastImuDisplayValues().size(), 49);
    QVERIFY(channel()->lastVoltageText().startsWith(QStringLiteral("CH1\n")));
    QVERIFY(channel()->logText().startsWith(QLatin1Char('[')));
    QCOMPARE(channel()->crcFailCount(), 0ull);
    QCOMPARE(channel()->packetLossCount(), 0ull);

    // Closing clears the port name and releases the lease.
    channel()->close();
    QTRY_VERIFY_WITH_TIMEOUT(!channel()->connected(), kWaitMs);
    QVERIFY(channel()->portName().isEmpty());
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM4")).isEmpty());
    QCOMPARE(channel()->statusText(), QStringLiteral("已断开"));
}

// Two opens of the same port must still end in one connection and one lease; the 500 ms pause
// checks that it stays up.
void TestMagGloveDebugService::doubleOpenKeepsTheLease()
{
    // Two quick clicks.
    channel()->open(QStringLiteral("COM4"), 921600);
    channel()->open(QStringLiteral("COM4"), 921600);
    QTRY_VERIFY_WITH_TIMEOUT(channel()->connected(), kWaitMs);
    QTest::qWait(500);
    QVERIFY(channel()->connected());
    QCOMPARE(channel()->portName(), QStringLiteral("COM4"));
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM4")), kOwner);
    channel()->close();
    QTRY_VERIFY_WITH_TIMEOUT(!channel()->connected(), kWaitMs);

    // A click while the first open still waits for a port held elsewhere.
    QSerialPort other;
    other.setPortName(PortCatalogue::systemLocation(QStringLiteral("COM4")));
    // The channel's next open has to wait while this handle holds COM4.
    QVERIFY(other.open(QIODevice::ReadWrite));
    channel()->open(QStringLiteral("COM4"), 921600);
    QTest::qWait(400);
    QVERIFY(!channel()->connected());
    // A second click while waiting, then the port is freed. The 600 ms pause checks that the
    // connection holds under the page's lease.
    channel()->open(QStringLiteral("COM4"), 921600);
    other.close();
    QTRY_VERIFY_WITH_TIMEOUT(channel()->connected(), kWaitMs);
    QTest::qWait(600);
    QVERIFY(channel()->connected());
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM4")), kOwner);
    QCOMPARE(channel()->portName(), QStringLiteral("COM4"));
}

// Opening COM3 while on COM4 moves the lease and closes COM4.
void TestMagGloveDebugService::openAnotherPortWhileConnected()
{
    QVERIFY(connectTo(QStringLiteral("COM4")));
    channel()->open(QStringLiteral("COM3"), 921600);
    QTRY_COMPARE_WITH_TIMEOUT(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM3")), kOwner, kWaitMs);
    QTest::qWait(500);
    QVERIFY(channel()->connected());
    QCOMPARE(channel()->portName(), QStringLiteral("COM3"));
    QCOMPARE(channel()->statusText(), QStringLiteral("已连接 COM3 @ 921600"));
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM4")).isEmpty());
    // COM4 is free again.
    QSerialPort com4;
    com4.setPortName(PortCatalogue::systemLocation(QStringLiteral("COM4")));
    // This open succeeds only if the channel really closed COM4.
    QVERIFY(com4.open(QIODevice::ReadWrite));
}

// Another owner pre-empts the port. The channel disconnects exactly once, clears its port name and
// its timing sync, and frees the device.
void TestMagGloveDebugService::anotherPageTakesThePort()
{
    QVERIFY(connectTo(QStringLiteral("COM4")));
    QTRY_VERIFY_WITH_TIMEOUT(channel()->syncValid(), kWaitMs);
    QSignalSpy connectedChanged(channel(), &MagGloveDebugChannel::connectedChanged);
    QVERIFY(SerialPortCoordinator::instance()->preemptPort(QStringLiteral("SerialUpgradePage"), QStringLiteral("COM4")));
    QTRY_VERIFY_WITH_TIMEOUT(!channel()->connected(), kWaitMs);
    QCOMPARE(connectedChanged.size(), 1);
    QVERIFY(channel()->portName().isEmpty());
    QCOMPARE(channel()->syncStatusText(), QStringLiteral("未授时"));
    QVERIFY(!channel()->syncValid());
    // The port was really closed before the other page opens it.
    QSerialPort other;
    other.setPortName(PortCatalogue::systemLocation(QStringLiteral("COM4")));
    QVERIFY(other.open(QIODevice::ReadWrite));
}

// Streaming stops first, and the 400 ms pause lets frames already sent arrive, so no new frame
// refills the tiles after the reset.
void TestMagGloveDebugService::resetStatsClearsTheFrame()
{
    QVERIFY(connectTo(QStringLiteral("COM4")));
    QTRY_VERIFY_WITH_TIMEOUT(channel()->lastTimeMsText() != QLatin1String("-"), kWaitMs);
    m_com4->call([](GloveSimulator &sim) { magGlove(sim)->settings().streaming = false; });
    QTest::qWait(400);
    QSignalSpy frameChanged(channel(), &MagGloveDebugChannel::frameChanged);
    channel()->resetStats();
    // The reset emits frameChanged once, before returning.
    QCOMPARE(frameChanged.size(), 1);
    for (const QString &text : {channel()->minIntervalMsText(), channel()->lastTimeMsText(), channel()->lastTimeCntText(),
                                channel()->lastCrcText(), channel()->lastTimeUsText(), channel()->lastBatteryMvText()})
        QCOMPARE(text, QStringLiteral("-"));
    QCOMPARE(channel()->lastVoltageText(), QStringLiteral("等待数据..."));
    QVERIFY(channel()->lastVoltageValues().isEmpty() && channel()->lastImuValues().isEmpty());
    QCOMPARE(channel()->lastVoltageDisplayValues().size(), 54); // the grids keep their last values
    // The counters reach zero only with a later worker report, so this is polled.
    QTRY_COMPARE_WITH_TIMEOUT(channel()->successCount(), 0ull, kWaitMs);
    // The log held entries after connecting. Matching the whole log after an 11-character prefix
    // shows that the reset leaves a single entry.
    QTRY_COMPARE_WITH_TIMEOUT(channel()->logText().mid(11), QStringLiteral("统计已清零"), kWaitMs);
}

// With no documents folder, the default file lies in the home folder. The name adds an 8-digit and
// a 6-digit group to the hand prefix.
void TestMagGloveDebugService::defaultFileName()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty())
        folder = QDir::homePath();
    const QString path = channel()->defaultSaveFilePath();
    QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(folder).absoluteFilePath());
    QVERIFY2(QRegularExpression(QStringLiteral("^mag_glove_right_\\d{8}_\\d{6}\\.csv$")).match(QFileInfo(path).fileName()).hasMatch(),
             qPrintable(path));
    // A channel built with this label gets the left-hand prefix; the service's channel gets the
    // right-hand one.
    MagGloveDebugChannel leftHand(QStringLiteral("左手串口"));
    QVERIFY(QFileInfo(leftHand.defaultSaveFilePath()).fileName().startsWith(QStringLiteral("mag_glove_left_")));
}

// The spy exists before the wait, so the report is not missed. This returns false when not saving
// or when no statsChanged comes within kWaitMs.
bool TestMagGloveDebugService::framesTakenWhileRecording(qulonglong *count)
{
    QSignalSpy reports(channel(), &MagGloveDebugChannel::statsChanged);
    if (!channel()->saving() || !reports.wait(kWaitMs))
        return false;
    *count = channel()->successCount();
    return true;
}

// The dialog is answered with the path; its caption, CSV filter and proposed file name are
// checked. The path is set with one saveStateChanged signal and no recording yet.
void TestMagGloveDebugService::recordingThroughTheDialog()
{
    const QString path = m_files.filePath(QStringLiteral("chosen.csv"));
    QVERIFY(connectTo(QStringLiteral("COM4")));
    QSignalSpy saveState(channel(), &MagGloveDebugChannel::saveStateChanged);
    auto seen = answerNextFileDialog(path);
    channel()->chooseSaveFilePath();
    QVERIFY(seen->shown);
    QCOMPARE(seen->caption, QStringLiteral("保存解析数据"));
    QVERIFY(seen->filters.contains(QStringLiteral("CSV Files (*.csv)")));
    QVERIFY2(QFileInfo(seen->startFile).fileName().startsWith(QStringLiteral("mag_glove_right_")), qPrintable(seen->startFile));
    QCOMPARE(channel()->saveFilePath(), path);
    QCOMPARE(saveState.size(), 1);

    channel()->toggleSave(); // the path is known: no dialog
    QTRY_VERIFY_WITH_TIMEOUT(channel()->saving(), kWaitMs);
    // While recording the path cannot change.
    auto unexpected = answerNextFileDialog(m_files.filePath(QStringLiteral("other.csv")));
    // While saving, choosing a path must not show the dialog, so the prepared answer stays unused.
    channel()->chooseSaveFilePath();
    QTest::qWait(200);
    QVERIFY(!unexpected->shown);
    unexpected->stop();
    // A second and a half of frames taken while recording (however long a
    // busy machine holds the glove meanwhile).
    qulonglong takenBefore = 0;
    QVERIFY(framesTakenWhileRecording(&takenBefore));
    // Each frame counted beyond takenBefore has its row, so 180 of them give 180 rows plus a
    // header. That makes at least 181 lines, which the check after the stop needs.
    QTRY_VERIFY_WITH_TIMEOUT(channel()->successCount() >= takenBefore + 180, 3 * kWaitMs);
    channel()->toggleSave();
    QTRY_VERIFY_WITH_TIMEOUT(!channel()->saving(), kWaitMs);
    QCOMPARE(channel()->saveFilePath(), path); // still shown after the stop
    QVERIFY2(lines(path) > 180, qPrintable(QString::number(lines(path)))); // the header too
    // Stopping logs a line that names the recorded file.
    QTRY_VERIFY_WITH_TIMEOUT(channel()->logText().contains(QStringLiteral("已停止保存：%1").arg(path)), kWaitMs);
}

// An empty answer cancels the dialog: toggling without a path opens it, and the cancel leaves no
// path, no recording and no saveStateChanged signal.
void TestMagGloveDebugService::cancelledDialogStartsNothing()
{
    QVERIFY(connectTo(QStringLiteral("COM4")));
    QSignalSpy saveState(channel(), &MagGloveDebugChannel::saveStateChanged);
    auto seen = answerNextFileDialog(QString());
    channel()->toggleSave();
    QVERIFY(seen->shown);
    QVERIFY(QFileInfo(seen->startFile).fileName().startsWith(QStringLiteral("mag_glove_right_")));
    QTest::qWait(300);
    QVERIFY(!channel()->saving());
    QVERIFY(channel()->saveFilePath().isEmpty());
    QCOMPARE(saveState.size(), 0);
}

void TestMagGloveDebugService::recordingThatCannotBeWritten()
{
    // A plain file in place of a folder, so the chosen path below it cannot be created.
    QFile plain(m_files.filePath(QStringLiteral("plain.txt")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QString path = m_files.filePath(QStringLiteral("plain.txt/mag.csv"));
    QVERIFY(connectTo(QStringLiteral("COM4")));
    auto seen = answerNextFileDialog(path);
    channel()->toggleSave();
    QVERIFY(seen->shown);
    // The failure reaches the log, and saving never turns on.
    QTRY_VERIFY2_WITH_TIMEOUT(channel()->logText().contains(QStringLiteral("保存失败：")), qPrintable(channel()->logText()),
                              kWaitMs);
    QVERIFY(!channel()->saving());

    // A device that takes no bytes: the failed header is reported in the status too.
    QSignalSpy status(channel(), &MagGloveDebugChannel::statusTextChanged);
    // /dev/full opens but rejects every write, so the header fails after the open. That failure
    // also shows in the status text.
    seen = answerNextFileDialog(QStringLiteral("/dev/full"));
    channel()->chooseSaveFilePath();
    // Choosing sets the path without starting to record; toggleSave then starts it.
    QCOMPARE(channel()->saveFilePath(), QStringLiteral("/dev/full"));
    channel()->toggleSave();
    QTRY_VERIFY_WITH_TIMEOUT(channel()->statusText().startsWith(QStringLiteral("保存失败：")), kWaitMs);
    QVERIFY(!channel()->saving());
}

// Destroying the service while connected and recording must release the lease, close the port and
// close the file with its rows.
void TestMagGloveDebugService::endOfTheServiceFreesThePort()
{
    QVERIFY(connectTo(QStringLiteral("COM4")));
    const QString path = m_files.filePath(QStringLiteral("end.csv"));
    auto seen = answerNextFileDialog(path);
    channel()->toggleSave();
    QTRY_VERIFY_WITH_TIMEOUT(channel()->saving(), kWaitMs);
    // Rows come as the glove's frames do (none while a busy machine holds it).
    qulonglong framesBefore = 0;
    QVERIFY(framesTakenWhileRecording(&framesBefore));
    // At least 20 rows beyond the first report, plus the header, easily exceed the 10 lines
    // checked below.
    QTRY_VERIFY_WITH_TIMEOUT(channel()->successCount() >= framesBefore + 20, kWaitMs);
    // cleanup later resets the now-empty pointer again, which does nothing.
    m_service.reset();
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("COM4")).isEmpty());
    QSerialPort other;
    other.setPortName(PortCatalogue::systemLocation(QStringLiteral("COM4")));
    QVERIFY(other.open(QIODevice::ReadWrite));
    // The recording was closed with its rows.
    QVERIFY2(lines(path) > 10, qPrintable(QStringLiteral("%1: %2 lines").arg(path).arg(lines(path))));
}

// Runs each private slot in declared order, with init before it and cleanup after it.
QTEST_MAIN(TestMagGloveDebugService)
#include "test_mag_glove_debug_service.moc"
