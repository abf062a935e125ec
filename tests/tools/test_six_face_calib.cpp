// The six-face calibration service against the simulated glove's calibration
// firmware on a pseudo-terminal: the port, a whole calibration pose by pose
// with its automatic compute, a pose that fails, starts that the firmware
// refuses or never confirms, the status frame's texts and pose states, and
// frames the receiver must drop.

#include "foundation/AppIdentity.h"
#include "link/SerialPortCoordinator.h"
#include "link/SerialTransport.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimSixFaceCalib.h"
#include "sim/glove/SimWire.h"
#include "tests/common/GlovePorts.h"
#include "tests/common/TestSupport.h"
#include "tools/SixFaceCalibService.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

constexpr int kWaitMs = 10000;
constexpr int kPeriodMs = 20;
const QString kPort = QStringLiteral("COM6");

QVariantMap imuItem(const SixFaceCalibService &service, int slot)
{
    return service.imuFaceItems().value(slot).toMap();
}

} // namespace

class TestSixFaceCalib : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void portListAndOpen();
    void portOfALinuxName();
    void portTakenByAnotherPage();
    void fullCalibration();
    void failedPose();
    void qualityHintWhileCollecting();
    void startNeverConfirmed();
    void startRefusedAndComputeRetried();
    void startAcknowledgedWhileAlreadyCalibrating();
    void statusWithoutMagicAndOfflineImus();
    void poseStatesOfOneSlot();
    void framesTheReceiverDrops();
    void serialErrors();

private:
    void sim(const std::function<void(SimSixFaceCalibBoard &)> &change);
    QList<quint16> simCommands();
    bool openAndStream();
    bool waitForStatus(const QString &text, int timeoutMs = kWaitMs);
    void sendRaw(const QByteArray &bytes);

    GlovePorts m_ports;
    std::unique_ptr<GloveSimThread> m_glove;
    std::unique_ptr<SixFaceCalibService> m_service;
    QStringList m_statuses;
};

void TestSixFaceCalib::initTestCase()
{
    QCoreApplication::setOrganizationName(QLatin1String(AppIdentity::kOrganizationName));
    QCoreApplication::setApplicationName(QLatin1String(AppIdentity::kApplicationName));
    QVERIFY(m_ports.isValid());
}

void TestSixFaceCalib::init()
{
    QString error;
    QVERIFY2((m_glove = m_ports.openGlove(kPort, &error)), qPrintable(error));
    m_service = std::make_unique<SixFaceCalibService>();
    m_statuses.clear();
    connect(m_service.get(), &SixFaceCalibService::statusChanged, this,
            [this] { m_statuses << m_service->statusText(); });
}

void TestSixFaceCalib::cleanup()
{
    m_service.reset();
    m_glove.reset();
}

void TestSixFaceCalib::sim(const std::function<void(SimSixFaceCalibBoard &)> &change)
{
    m_glove->call([&](GloveSimulator &glove) { change(*sixFaceCalibBoard(glove)); });
}

QList<quint16> TestSixFaceCalib::simCommands()
{
    QList<quint16> commands;
    sim([&](SimSixFaceCalibBoard &board) { commands = board.commands; });
    return commands;
}

bool TestSixFaceCalib::openAndStream()
{
    m_glove->call([](GloveSimulator &glove) { setSixFaceStream(glove, kPeriodMs); });
    m_service->open(kPort, 921600);
    if (!m_service->connected())
        return false;
    // The page sees the IMUs online once a frame-rate tick has announced them.
    return QTest::qWaitFor([&] { return m_service->allImusOnline(); }, kWaitMs);
}

bool TestSixFaceCalib::waitForStatus(const QString &text, int timeoutMs)
{
    return QTest::qWaitFor([&] { return m_statuses.contains(text); }, timeoutMs);
}

void TestSixFaceCalib::sendRaw(const QByteArray &bytes)
{
    m_glove->call([&](GloveSimulator &glove) { glove.sendUnsolicited(bytes); });
}

void TestSixFaceCalib::portListAndOpen()
{
    m_service->refreshPorts();
    const QStringList ports = m_service->portOptions();
    QVERIFY(ports.contains(kPort));
    QCOMPARE(ports.count(kPort), 1);
    QStringList sorted = ports;
    std::sort(sorted.begin(), sorted.end(), [](const QString &a, const QString &b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    QCOMPARE(ports, sorted);
    QCOMPARE(m_service->baudRates(), (QStringList{"921600", "460800", "115200"}));
    QCOMPARE(m_service->statusText(), QStringLiteral("未连接"));

    // A port that does not exist: closed and not busy.
    QSignalSpy busy(m_service.get(), &SixFaceCalibService::busyChanged);
    m_service->open(QStringLiteral("COM99"), 921600);
    QVERIFY(!m_service->connected());
    QVERIFY(!m_service->busy());
    QCOMPARE(busy.count(), 2);
    QVERIFY2(m_service->statusText().startsWith(QStringLiteral("打开失败：")), qPrintable(m_service->statusText()));

    // The name the catalogue lists opens, whatever its case on this system.
    m_service->open(kPort, 460800);
    QVERIFY(m_service->connected());
    QCOMPARE(m_service->statusText(), QStringLiteral("已连接 COM6 @ 460800"));
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(kPort), QStringLiteral("six_face_calib"));
    QCOMPARE(SerialPortCoordinator::instance()->preferredPort(QStringLiteral("six_face_calib")), kPort);

    // Commands reach the board as their frames.
    m_service->stopCalibration();
    QCOMPARE(m_service->statusText(), QStringLiteral("已发送停止标定命令"));
    m_service->clearCalibration();
    QCOMPARE(m_service->statusText(), QStringLiteral("已发送清除标定命令"));
    QVERIFY(QTest::qWaitFor([&] { return simCommands().size() == 2; }, kWaitMs));
    QCOMPARE(simCommands(), (QList<quint16>{25001, 25003}));
    QVERIFY(waitForStatus(QStringLiteral("命令 25003 执行成功")));

    m_service->close();
    QVERIFY(!m_service->connected());
    QCOMPARE(m_service->statusText(), QStringLiteral("未连接"));
    QVERIFY(SerialPortCoordinator::instance()->leaseOwner(kPort).isEmpty());

    // Closed, the commands do nothing.
    m_statuses.clear();
    m_service->startCalibration();
    m_service->stopCalibration();
    m_service->clearCalibration();
    QVERIFY(m_statuses.isEmpty());
    QVERIFY(!m_service->startPending());
}

void TestSixFaceCalib::portOfALinuxName()
{
    // A port by the name this system gives it, case and all.
    QString error;
    const std::unique_ptr<GloveSimThread> acm = m_ports.openGlove(QStringLiteral("ttyACM3"), &error);
    QVERIFY2(acm, qPrintable(error));
    acm->call([](GloveSimulator &glove) { setSixFaceStream(glove, kPeriodMs); });
    m_service->refreshPorts();
    QVERIFY(m_service->portOptions().contains(QStringLiteral("ttyACM3")));
    m_service->open(QStringLiteral("ttyACM3"), 115200);
    QVERIFY2(m_service->connected(), qPrintable(m_service->statusText()));
    QCOMPARE(m_service->statusText(), QStringLiteral("已连接 ttyACM3 @ 115200"));
    QCOMPARE(SerialPortCoordinator::instance()->leaseOwner(QStringLiteral("ttyACM3")), QStringLiteral("six_face_calib"));
    QVERIFY(QTest::qWaitFor([&] { return m_service->frameCount() > 0; }, kWaitMs));
    m_service->close();
}

void TestSixFaceCalib::portTakenByAnotherPage()
{
    QVERIFY(openAndStream());
    SerialTransport console;
    console.setOwnerKey(QStringLiteral("AppShell.SerialPage"));
    QVERIFY(console.openPort(kPort, 921600));
    QVERIFY(!m_service->connected());
    QCOMPARE(m_service->statusText(), QStringLiteral("未连接"));
    console.closePort();

    // Held by another program: the open retries without blocking the window
    // and gives up after its attempts.
    QSerialPort holder; // another program, out of the coordinator's reach
    holder.setPortName(m_glove->linkPath());
    QVERIFY(holder.open(QIODevice::ReadWrite));
    QElapsedTimer clock;
    clock.start();
    m_service->open(kPort, 921600);
    // The call returned before the attempts ran out (an open that blocked
    // the caller would have given up by now).
    QVERIFY(m_service->busy());
    QVERIFY(QTest::qWaitFor([&] { return !m_service->busy(); }, kWaitMs));
    QVERIFY(clock.elapsed() >= 11 * SixFaceCalibService::kOpenRetryMs - 100);
    QVERIFY(!m_service->connected());
    QVERIFY(m_service->statusText().startsWith(QStringLiteral("打开失败：")));

    // Let go during the retries: the open succeeds at the next attempt.
    m_service->open(kPort, 921600);
    QVERIFY(m_service->busy());
    QTimer::singleShot(600, &holder, [&] { holder.close(); });
    QVERIFY(QTest::qWaitFor([&] { return m_service->connected(); }, kWaitMs));
    QVERIFY(!m_service->busy());
}

void TestSixFaceCalib::fullCalibration()
{
    QVERIFY(openAndStream());
    QCOMPARE(m_service->onlineMaskText(), QStringLiteral("0xFFFF"));
    QCOMPARE(m_service->stateText(), QStringLiteral("空闲"));
    QCOMPARE(m_service->currentFaceText(), QStringLiteral("-"));

    // The faces as the page sees them at each frame-rate tick.
    QStringList faces;
    connect(m_service.get(), &SixFaceCalibService::calibrationChanged, this, [&] {
        if (faces.isEmpty() || faces.last() != m_service->currentFaceText())
            faces << m_service->currentFaceText();
    });
    sim([](SimSixFaceCalibBoard &board) { board.framesPerPose = 80; }); // about 1.6 s per pose

    m_service->startCalibration();
    QVERIFY(m_service->startPending());
    QCOMPARE(m_service->statusText(), QStringLiteral("开始命令已发送，等待固件状态确认"));
    QVERIFY(waitForStatus(QStringLiteral("标定成功，Flash参数校验有效"), 30000));

    QVERIFY2(TestSupport::containsInOrder(
                 m_statuses, {QStringLiteral("开始命令已发送，等待固件状态确认"),
                              QStringLiteral("开始命令ACK成功，等待结构体状态标志"),
                              QStringLiteral("固件状态已确认：等待静止，当前姿态 姿态1"),
                              QStringLiteral("16路姿态质量已通过，正在自动计算并保存"),
                              QStringLiteral("参数已计算并写入Flash，等待有效标志"),
                              QStringLiteral("标定成功，Flash参数校验有效")}),
             qPrintable(m_statuses.join(QLatin1Char('\n'))));
    QVERIFY(!m_service->startPending());
    // The compute went out by itself, once.
    QCOMPARE(simCommands(), (QList<quint16>{25000, 25002}));

    // The page's table follows at the next frame-rate tick.
    QVERIFY(QTest::qWaitFor([&] { return imuItem(*m_service, 0).value("poseText") == QStringLiteral("质量通过"); },
                            3000));
    QVERIFY(m_service->calibrationValid());
    QCOMPARE(m_service->stateCode(), 5);
    QCOMPARE(m_service->stateText(), QStringLiteral("标定成功"));
    QCOMPARE(m_service->currentProgress(), 100);
    QVERIFY2(TestSupport::containsInOrder(faces, {"姿态1", "姿态2", "姿态3", "姿态4", "姿态5", "姿态6", "-"}),
             qPrintable(faces.join(QLatin1Char(' '))));
    const QVariantMap first = imuItem(*m_service, 0);
    QCOMPARE(first.value("name").toString(), QStringLiteral("IMU 01"));
    QCOMPARE(first.value("poseText").toString(), QStringLiteral("质量通过"));
    QCOMPARE(first.value("poseState").toInt(), 3);
    QCOMPARE(first.value("completeCount").toInt(), 6);
    QCOMPARE(first.value("faces").toList(), (QVariantList{true, true, true, true, true, true}));
    QCOMPARE(imuItem(*m_service, 15).value("name").toString(), QStringLiteral("IMU 16"));
    QVERIFY(m_service->frameRate() > 10.0); // 50 frames a second, with room for a busy machine
    QCOMPARE(m_service->crcErrorCount(), 0ull);

    // Later frames of the valid calibration send nothing more.
    QTest::qWait(300);
    QCOMPARE(simCommands().size(), 2);
}

void TestSixFaceCalib::failedPose()
{
    sim([](SimSixFaceCalibBoard &board) {
        board.failingFace = 2;
        board.failingSlot = 4;
        board.failingReason = 2;
    });
    QVERIFY(openAndStream());
    m_service->startCalibration();
    QVERIFY(waitForStatus(QStringLiteral("矩阵质量不合格：IMU 05，零偏超限")));
    QVERIFY(QTest::qWaitFor([&] { return m_service->stateCode() == 100; }, 3000));
    QCOMPARE(m_service->stateText(), QStringLiteral("标定错误"));
    QCOMPARE(m_service->errorText(), QStringLiteral("矩阵质量不合格：IMU 05，零偏超限"));
    QVERIFY(m_service->qualityHint().isEmpty()); // an error, not a hint
    QVERIFY(!m_service->firmwareCalibrating());
    QVERIFY(!m_service->calibrationValid());
    QCOMPARE(simCommands(), QList<quint16>{25000}); // no compute
    // The two faces before it were collected for every IMU (the table follows at the next tick).
    QVERIFY(QTest::qWaitFor([&] { return imuItem(*m_service, 4).value("completeCount").toInt() == 2; }, 3000));
}

void TestSixFaceCalib::qualityHintWhileCollecting()
{
    sim([](SimSixFaceCalibBoard &board) {
        board.coverageSlot = 2;
        board.framesPerPose = 200; // the first face stays long enough to be seen
    });
    QVERIFY(openAndStream());
    m_service->startCalibration();
    QVERIFY(QTest::qWaitFor([&] { return !m_service->qualityHint().isEmpty(); }, kWaitMs));
    QCOMPARE(m_service->qualityHint(), QStringLiteral("IMU 03 姿态覆盖不足，已自动重采该路"));
    QCOMPARE(m_service->errorText(), QStringLiteral("无"));
    m_service->stopCalibration();
    QVERIFY(QTest::qWaitFor([&] { return m_service->stateCode() == 0; }, kWaitMs));
    QVERIFY(m_service->qualityHint().isEmpty());
}

void TestSixFaceCalib::startNeverConfirmed()
{
    // The board answers nothing and streams nothing.
    sim([](SimSixFaceCalibBoard &board) { board.answerCommands = false; });
    m_service->open(kPort, 921600);
    QVERIFY(m_service->connected());
    QElapsedTimer clock;
    clock.start();
    m_service->startCalibration();
    QVERIFY(waitForStatus(QStringLiteral("开始失败：未检测到固件标定状态标志")));
    QVERIFY(clock.elapsed() >= 2900);
    QVERIFY(!m_service->startPending());
}

void TestSixFaceCalib::startRefusedAndComputeRetried()
{
    sim([](SimSixFaceCalibBoard &board) {
        board.startResult = 1;
        board.computeFailures = 1;
    });
    QVERIFY(openAndStream());
    m_service->startCalibration();
    QVERIFY(waitForStatus(QStringLiteral("命令 25000 执行失败")));
    QVERIFY(!m_service->startPending());
    QTest::qWait(3500); // past the start's time-out, which must not fire
    QVERIFY(!m_statuses.contains(QStringLiteral("开始失败：未检测到固件标定状态标志")));

    // Accepted now; the first compute fails, the next frame sends it again.
    sim([](SimSixFaceCalibBoard &board) { board.startResult = 0; });
    m_service->startCalibration();
    QVERIFY(waitForStatus(QStringLiteral("标定成功，Flash参数校验有效"), 30000));
    QVERIFY(m_statuses.contains(QStringLiteral("命令 25002 执行失败")));
    QCOMPARE(simCommands(), (QList<quint16>{25000, 25000, 25002, 25002}));
}

void TestSixFaceCalib::startAcknowledgedWhileAlreadyCalibrating()
{
    // The firmware is already waiting for stillness when the start arrives
    // and acknowledges it without changing anything.
    sim([](SimSixFaceCalibBoard &board) {
        board.state = 1;
        board.face = -1;
        board.startIgnored = true;
        board.framesPerPose = 1000;
    });
    QVERIFY(openAndStream());
    QVERIFY(m_service->firmwareCalibrating());
    // The acknowledgement comes before the next status frame: the stream
    // pauses (and the frames already on the way are read) while the start is
    // answered, as a busy machine could otherwise read a status frame sent
    // just before the start ahead of its answer.
    m_glove->call([](GloveSimulator &glove) { setSixFaceStream(glove, 0); });
    for (qulonglong seen = ~0ull; seen != m_service->frameCount();) {
        seen = m_service->frameCount();
        QTest::qWait(10 * kPeriodMs);
    }
    m_statuses.clear();
    m_service->startCalibration();
    QVERIFY(waitForStatus(QStringLiteral("开始命令成功，固件标定状态已确认")));
    m_glove->call([](GloveSimulator &glove) { setSixFaceStream(glove, kPeriodMs); });
    QVERIFY(waitForStatus(QStringLiteral("固件状态已确认：等待静止，当前姿态 -")));
    QVERIFY(TestSupport::containsInOrder(m_statuses, {QStringLiteral("开始命令成功，固件标定状态已确认"),
                                                      QStringLiteral("固件状态已确认：等待静止，当前姿态 -")}));
    QVERIFY(!m_service->startPending());
}

void TestSixFaceCalib::statusWithoutMagicAndOfflineImus()
{
    sim([](SimSixFaceCalibBoard &board) { board.onlineMask = 0xFFFB; });
    m_glove->call([](GloveSimulator &glove) { setSixFaceStream(glove, kPeriodMs); });
    m_service->open(kPort, 921600);
    QVERIFY(QTest::qWaitFor([&] { return m_service->onlineMaskText() == QLatin1String("0xFFFB"); }, kWaitMs));
    QVERIFY(!m_service->allImusOnline());
    QVERIFY(QTest::qWaitFor([&] { return imuItem(*m_service, 0).value("online").toBool(); }, kWaitMs));
    QCOMPARE(imuItem(*m_service, 0).value("poseText").toString(), QStringLiteral("待采集"));
    QCOMPARE(imuItem(*m_service, 2).value("poseText").toString(), QStringLiteral("离线"));
    QCOMPARE(imuItem(*m_service, 2).value("online").toBool(), false);

    // Frames of firmware without the calibration fields: counted, all IMUs offline.
    sim([](SimSixFaceCalibBoard &board) { board.withMagic = false; });
    QVERIFY(waitForStatus(QStringLiteral("固件三手指帧未包含标定状态")));
    const qulonglong before = m_service->frameCount();
    QVERIFY(QTest::qWaitFor([&] { return m_service->frameCount() > before; }, kWaitMs));
    QCOMPARE(m_service->onlineMaskText(), QStringLiteral("0x0000"));
    QVERIFY(QTest::qWaitFor([&] { return !imuItem(*m_service, 0).value("online").toBool(); }, kWaitMs));
    QCOMPARE(imuItem(*m_service, 0).value("poseState").toInt(), 2);
    QVERIFY(imuItem(*m_service, 0).value("accText").toString().endsWith(QStringLiteral(" g")));
}

void TestSixFaceCalib::poseStatesOfOneSlot()
{
    // Slot 6 holds its IMU at 0.8 g while the others read 1 g.
    sim([](SimSixFaceCalibBoard &board) {
        board.weakSlot = 6;
        board.framesPerPose = 1000;
    });
    QVERIFY(openAndStream());
    m_service->startCalibration();
    // The table follows the frames at each frame-rate tick.
    QVERIFY(QTest::qWaitFor([&] { return imuItem(*m_service, 5).value("poseText") == QStringLiteral("采集中"); },
                            kWaitMs));
    QCOMPARE(imuItem(*m_service, 6).value("poseState").toInt(), 2);
    QCOMPARE(imuItem(*m_service, 6).value("poseText").toString(), QStringLiteral("模长异常"));
    QCOMPARE(imuItem(*m_service, 5).value("poseState").toInt(), 1);
    QCOMPARE(imuItem(*m_service, 5).value("poseText").toString(), QStringLiteral("采集中"));
    QCOMPARE(imuItem(*m_service, 5).value("accText").toString(), QStringLiteral("X 0.00  Y 0.00  Z 1.00 g"));
    QCOMPARE(imuItem(*m_service, 6).value("accText").toString(), QStringLiteral("X 0.00  Y 0.00  Z 0.80 g"));
    QCOMPARE(imuItem(*m_service, 3).value("gyroText").toString(), QStringLiteral("X 0.19  Y -0.19  Z 0.25"));

    // The face collected for every slot: "本组完成" while it is still the current face.
    sim([](SimSixFaceCalibBoard &board) {
        board.faceMasks[0] = 0xFFFF;
        board.state = 1;
    });
    QVERIFY(QTest::qWaitFor([&] { return imuItem(*m_service, 5).value("poseText") == QStringLiteral("本组完成"); },
                            kWaitMs));
    m_service->stopCalibration();
    QVERIFY(QTest::qWaitFor([&] { return imuItem(*m_service, 5).value("poseText") == QStringLiteral("待采集"); },
                            kWaitMs));
    QCOMPARE(imuItem(*m_service, 5).value("completeCount").toInt(), 1);
}

void TestSixFaceCalib::framesTheReceiverDrops()
{
    m_service->open(kPort, 921600);
    QVERIFY(m_service->connected());
    SimSixFaceCalibBoard board;
    board.state = 1;
    board.face = 0;
    const QByteArray good = SimWire::deviceFrame(103, board.statusPayload());
    QByteArray badCrc = good;
    badCrc[badCrc.size() - 2] = char(badCrc[badCrc.size() - 2] ^ 1);
    QByteArray huge = SimWire::deviceFrame(103, QByteArray(8, '\0'));
    huge[4] = char(0x01); // length 1025: abandoned at the length
    huge[5] = char(0x04);
    sendRaw(badCrc + SimWire::deviceFrame(103, QByteArray(219, '\0')) + SimWire::deviceFrame(103, QByteArray(221, '\0'))
            + SimWire::deviceFrame(25004, QByteArray(2, '\0')) + SimWire::deviceFrame(7, QByteArray())
            + huge.left(6) + good);
    QVERIFY(QTest::qWaitFor([&] { return m_service->frameCount() == 1; }, kWaitMs));
    QCOMPARE(m_service->crcErrorCount(), 1ull);
    QVERIFY(QTest::qWaitFor([&] { return m_service->stateCode() == 1; }, kWaitMs));
    QTest::qWait(100);
    QCOMPARE(m_service->frameCount(), 1ull);
    QVERIFY(m_statuses.contains(QStringLiteral("固件已进入标定：等待静止")));
}

void TestSixFaceCalib::serialErrors()
{
    m_service->open(kPort, 921600);
    const QString status = m_service->statusText();
    m_service->handleSerialError(QSerialPort::TimeoutError);
    m_service->handleSerialError(QSerialPort::NoError);
    QCOMPARE(m_service->statusText(), status);
    m_service->handleSerialError(QSerialPort::ResourceError);
    QVERIFY(m_service->statusText().startsWith(QStringLiteral("串口错误：")));
    QVERIFY(m_service->connected()); // the port is not closed for it
}

QTEST_GUILESS_MAIN(TestSixFaceCalib)
#include "test_six_face_calib.moc"
