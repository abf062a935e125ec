// The UDS worker against the stand-in's UDS node over the stand-in bus: the
// probe, both bus modes, segmented requests and answers, the node's faults,
// and the operations whose request bytes are judged from the frames the
// program wrote. The worker runs on the test's thread unless a case needs
// its own.

#include "UdsBench.h"

#include "diag/IsoTpChannel.h"
#include "diag/UdsCodec.h"
#include "diag/UdsTables.h"
#include "link/CanTables.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <iterator>

namespace {

// A repeat of an answer comes at once: it is awaited this long (ms).
constexpr qint64 kRepeatWithinMs = 500;
// A short wait's answer may come this long after its request at least (ms).
constexpr qint64 kLeastReachMs = 2000;

bool anyStartsWith(const QStringList &frames, const QString &prefix)
{
    for (const QString &frame : frames) {
        if (frame.startsWith(prefix))
            return true;
    }
    return false;
}

// The program's writes of a channel (the stand-in logs every one, refused or not).
int writeCalls(const PcanSimControl &sim, quint16 channel = kUsb1)
{
    return sim.callsStartingWith(QStringLiteral("CAN_Write 0x%1 ").arg(channel, 0, 16)).size();
}

} // namespace

class TestUdsWorker : public QObject
{
    Q_OBJECT
private slots:
    void probeMovesToTheCombinationThatAnswers_data();
    void probeMovesToTheCombinationThatAnswers();
    void probeWithoutANodeFails();
    void canFdMode();
    void segmentedRequestsAndAnswers();
    void negativeAndOddAnswers_data();
    void negativeAndOddAnswers();
    void answersReadAfterTheWaitsTime_data();
    void answersReadAfterTheWaitsTime();
    void readsKeepOnlyTheirOwnAnswer();
    void foreignFramesAreLoggedAndIgnored();
    void writesAndSave();
    void troubleCodesAndRoutine();
    void structureSlices();
    void selfTestSequence();
    void selfTestTakesOnlyItsOwnAnswers_data();
    void selfTestTakesOnlyItsOwnAnswers();
    void answersRepeatingAnotherRequestAreNotTaken_data();
    void answersRepeatingAnotherRequestAreNotTaken();
    void probeFindsOnlyACombinationAnsweringInTime_data();
    void probeFindsOnlyACombinationAnsweringInTime();
    void aWriteTakesNoLateAnswerOfAnother_data();
    void aWriteTakesNoLateAnswerOfAnother();
    void aReadAfterAResponsePendingLeftUnanswered_data();
    void aReadAfterAResponsePendingLeftUnanswered();
    void answersLostOrTwice_data();
    void answersLostOrTwice();
    void aRefusalAfterALateAnswerIsItsOwn_data();
    void aRefusalAfterALateAnswerIsItsOwn();
    void disconnectAndReconnect();
    void busyGuardRefusesAnOverlappingCall();
    void typedValuesAreJudgedBeforeAnyFrame();
    void batchesEndAtTheFirstRefusedSend_data();
    void batchesEndAtTheFirstRefusedSend();
    void probeOfAPulledAdapterEndsAtOnce();

private:
    PcanSimControl m_sim;
};

void TestUdsWorker::probeMovesToTheCombinationThatAnswers_data()
{
    QTest::addColumn<QString>("nodeRate");
    QTest::addColumn<QString>("askedRate");
    QTest::addColumn<quint32>("askedTx");
    QTest::addColumn<quint32>("askedRx");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("switched");
    QTest::newRow("asked as it is") << "500K" << "500K" << 0x76Bu << 0x712u
                                    << "CAN UDS 已连接：标准 CAN @ 500K TX=0x76B RX=0x712" << false;
    QTest::newRow("other rate and ids") << "500K" << "250K" << 0x100u << 0x101u
                                        << "CAN UDS 已连接：标准 CAN @ 500K TX=0x76B RX=0x712" << true;
    QTest::newRow("1000K is 1M") << "1M" << "500k" << 0x76Bu << 0x712u
                                 << "CAN UDS 已连接：标准 CAN @ 1M TX=0x76B RX=0x712" << true;
}

void TestUdsWorker::probeMovesToTheCombinationThatAnswers()
{
    QFETCH(QString, nodeRate);
    QFETCH(QString, askedRate);
    QFETCH(quint32, askedTx);
    QFETCH(quint32, askedRx);
    QVERIFY(setUpUdsBus(m_sim, qPrintable(QStringLiteral("bitrate=") + nodeRate)) > 0);
    WorkerProbe probe;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(probe.connectNode(askedRate, QStringLiteral("classic"), QString(), askedTx, askedRx));
    qInfo("the probe took %lld ms", timer.elapsed());
    QTEST(probe.lastStatus(), "status");
    QFETCH(bool, switched);
    QCOMPARE(probe.logHas(QStringLiteral("已自动切换到更匹配的标准 CAN UDS 配置：波特率=")), switched);
    QVERIFY(m_sim.isInitialized(kUsb1));
    // Every probe request is 22 F0 01 in a single frame; the last went to the node.
    const QList<PcanSimControl::Frame> sent = m_sim.transmitted(kUsb1);
    QVERIFY(!sent.isEmpty());
    for (const auto &frame : sent)
        QCOMPARE(formatHexBytes(frame.data), QStringLiteral("03 22 F0 01 AA AA AA AA"));
    QCOMPARE(sent.last().id, 0x76Bu);
    if (askedTx == 0x100) {
        // Asked combination first (at 250K), then 0x76B and 0x76A, each with both response ids.
        QList<quint32> ids;
        for (int i = 0; i < 6; ++i)
            ids << sent[i].id;
        QCOMPARE(ids, QList<quint32>({0x100, 0x100, 0x76B, 0x76B, 0x76A, 0x76A}));
        QVERIFY(probe.logHas(QStringLiteral("探测未命中：波特率=250K，TX=0x100，RX=0x101，原因=等待设备响应超时")));
    }
    // Once connected the node answers.
    probe.worker.queryDid(QStringLiteral("app_version"), 0xF001, -1);
    QCOMPARE(probe.didValues.value(0).second, QStringLiteral("329730 (0x50802)"));
}

void TestUdsWorker::probeWithoutANodeFails()
{
    QVERIFY(setUpUdsBus(m_sim, nullptr) == 0);
    WorkerProbe probe;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!probe.connectNode());
    QCOMPARE(probe.lastStatus(), QStringLiteral("标准 CAN UDS 探测失败：已尝试当前设置及常见 500K/1000K/250K/125K + "
                                                "0x76B/0x76A 组合，最后错误：等待设备响应超时"));
    QVERIFY(!m_sim.isInitialized(kUsb1));
    QVERIFY(!probe.connectedStates.contains(true));
    QCOMPARE(probe.sessions.last(), 1);
    // 4 rates x 2 request ids x 1 response id, 250 ms each.
    QCOMPARE(m_sim.transmitted(kUsb1).size(), 8);
    QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
    // Nothing runs while disconnected.
    probe.worker.queryDid(QStringLiteral("app_version"), 0xF001, -1);
    QCOMPARE(probe.lastStatus(), QStringLiteral("请先连接 CAN 设备"));
    QVERIFY(probe.logHas(QStringLiteral("UDS 操作被拒绝：尚未连接总线")));
}

void TestUdsWorker::canFdMode()
{
    const int node = setUpUdsBus(m_sim, "bitrate=500K data=5M");
    QVERIFY(node > 0);
    WorkerProbe probe;
    QVERIFY(probe.connectNode(QStringLiteral("500K"), QStringLiteral(" FD "), QStringLiteral("5M")));
    QString timing;
    QVERIFY(buildCanFdBitrateString(QStringLiteral("500K"), QStringLiteral("5M"), &timing));
    QCOMPARE(probe.lastStatus(), QStringLiteral("CAN UDS 已连接：CANFD @ %1 TX=0x76B RX=0x712").arg(timing));
    probe.worker.queryDid(QStringLiteral("product_serial"), 0xF00C, -1);
    QCOMPARE(probe.lastStatus(), QStringLiteral("已读取 产品SN"));
    QCOMPARE(probe.didValues.value(0).second, formatHexBytes("VMXPRODUCT-00042"));
    // 11-bit ids still go out as extended CAN FD frames with bit-rate switch, 8 bytes.
    const QList<PcanSimControl::Frame> sent = m_sim.transmitted(kUsb1);
    QCOMPARE(sent.size(), 2); // request, flow control
    for (const auto &frame : sent) {
        QCOMPARE(frame.id, 0x76Bu);
        QCOMPARE(int(frame.type), 0x0E);
        QCOMPARE(frame.data.size(), 8);
    }
    QCOMPARE(formatHexBytes(sent[1].data), QStringLiteral("30 00 F1 AA AA AA AA AA"));

    // "CANFD" selects the mode too; a library without the CAN FD entries refuses it.
    probe.worker.disconnectDevice();
    WorkerProbe again;
    QVERIFY(again.connectNode(QStringLiteral("500K"), QStringLiteral("CANFD"), QStringLiteral("5M")));
    PcanSimControl classicOnly(PcanSimControl::Variant::Classic);
    QVERIFY(setUpUdsBus(classicOnly, "bitrate=500K data=5M") > 0);
    WorkerProbe refused;
    again.worker.disconnectDevice();
    QVERIFY(!refused.connectNode(QStringLiteral("500K"), QStringLiteral("fd"), QStringLiteral("5M")));
    QCOMPARE(refused.lastStatus(), QStringLiteral("当前 PCANBasic.dll 不支持 CANFD"));
    WorkerProbe badTiming;
    QVERIFY(!badTiming.connectNode(QStringLiteral("800K"), QStringLiteral("fd"), QStringLiteral("5M")));
    QVERIFY(badTiming.logHas(QStringLiteral("CANFD 位时序构建失败：")));
}

void TestUdsWorker::segmentedRequestsAndAnswers()
{
    const int node = setUpUdsBus(m_sim, nullptr);
    QVERIFY(node == 0);
    const int uds = m_sim.addNode(QStringLiteral("uds bitrate=500K"));
    QVERIFY(uds > 0);
    WorkerProbe probe;
    QVERIFY(probe.connectNode());
    const int before = m_sim.transmitted(kUsb1).size();

    // An 8-byte request: first frame, the node's flow control, one consecutive frame.
    probe.worker.writeOtherParam(45, QStringLiteral("7.5"));
    QCOMPARE(probe.lastStatus(), QStringLiteral("已读取参数[45] Node_ID"));
    QCOMPARE(m_sim.nodeQuery(uds, QStringLiteral("param 45")), QStringLiteral("7.500000"));
    QCOMPARE(transmittedData(m_sim, 0x76B).mid(before),
             QStringList({"02 10 03 AA AA AA AA AA", "10 08 2E F1 49 2D 40 F0", "21 00 00 AA AA AA AA AA",
                          "30 00 F1 AA AA AA AA AA", "04 22 F1 49 2D AA AA AA", "30 00 F1 AA AA AA AA AA"}));
    QCOMPARE(probe.paramValues.last(), qMakePair(45, QStringLiteral("7.500000")));
    QVERIFY(probe.statuses.contains(QStringLiteral("已写入参数[45] Node_ID")));

    // A 19-byte answer: the host answers the first frame with its fixed flow control.
    m_sim.reset();
    setUpUdsBus(m_sim, "bitrate=500K");
    WorkerProbe reader;
    QVERIFY(reader.connectNode());
    reader.worker.queryDid(QStringLiteral("product_serial"), 0xF00C, -1);
    QCOMPARE(reader.didValues.value(0).second, formatHexBytes("VMXPRODUCT-00042"));
    QCOMPARE(transmittedData(m_sim, 0x76B).mid(1),
             QStringList({"03 22 F0 0C AA AA AA AA", "30 00 F1 AA AA AA AA AA"}));

    // An answer of more than 111 bytes numbers its frames past 0x2F back to 0x21.
    const int wrapNode = setUpUdsBus(m_sim, "bitrate=500K");
    QVERIFY(m_sim.nodeCommand(wrapNode, QStringLiteral("dtcs 30")));
    WorkerProbe wrap;
    QVERIFY(wrap.connectNode());
    wrap.worker.queryDtcExt();
    QCOMPARE(wrap.lastStatus(), QStringLiteral("DTC扩展记录查询完成"));
    QCOMPARE(wrap.dtcLists.last().size(), 30);
    QCOMPARE(wrap.dtcLists.last().last().toMap().value("value").toString(),
             QStringLiteral("DTC=0x10001D 状态=0x9"));
    QVERIFY(!wrap.logHas(QStringLiteral("连续帧序号与预期不同")));
    QVERIFY(wrap.logHas(QStringLiteral("DATA=2F ")));

    // A skipped number is logged, and the frame still used.
    QVERIFY(m_sim.nodeCommand(wrapNode, QStringLiteral("seqskip 1")));
    wrap.worker.queryDid(QStringLiteral("serial_number"), 0xF009, -1);
    QCOMPARE(wrap.didValues.last().second, formatHexBytes("VMX-SN-00042"));
    QVERIFY(wrap.logHas(QStringLiteral("连续帧序号与预期不同：收到 0x23，预期 0x22")));
}

void TestUdsWorker::negativeAndOddAnswers_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<bool>("valueShown");
    QTest::newRow("range") << "nrc 22 31" << "读取 APP版本 失败：服务 0x22 返回负响应：请求范围错误"
                           << "服务 0x22 返回负响应：请求范围错误" << false;
    QTest::newRow("session") << "nrc 22 33" << "读取 APP版本 失败：服务 0x22 返回负响应：安全访问被拒绝或会话权限不足"
                             << "" << false;
    QTest::newRow("response pending is final")
        << "pending 22" << "读取 APP版本 失败：服务 0x22 返回负响应：NRC 0x78" << "NRC 0x78" << false;
    QTest::newRow("silence") << "silent 1" << "读取 APP版本 失败：等待设备响应超时" << "" << false;
    QTest::newRow("late, within the time-out") << "delay_ms 300" << "已读取 APP版本" << "" << true;
    QTest::newRow("too late") << "delay_ms 1200" << "读取 APP版本 失败：等待设备响应超时" << "" << false;
    QTest::newRow("wrong DID echoed") << "malformed wrongdid" << "读取 APP版本 时收到错误 DID" << "" << false;
    QTest::newRow("cut short") << "malformed short" << "读取 APP版本 的响应格式无效"
                               << "DID 0xF001 响应格式无效：62 F0" << false;
}

void TestUdsWorker::negativeAndOddAnswers()
{
    QFETCH(QString, fault);
    const int node = setUpUdsBus(m_sim, "bitrate=500K");
    WorkerProbe probe;
    QVERIFY(probe.connectNode());
    QVERIFY(m_sim.nodeCommand(node, fault));
    probe.worker.queryDid(QStringLiteral("app_version"), 0xF001, -1);
    QTEST(probe.lastStatus(), "status");
    QFETCH(QString, logged);
    if (!logged.isEmpty())
        QVERIFY2(probe.logHas(logged), qPrintable(probe.log.join('\n')));
    QFETCH(bool, valueShown);
    QCOMPARE(!probe.didValues.isEmpty(), valueShown);
    if (fault.startsWith(QLatin1String("pending")))
        QVERIFY(probe.logHas(QStringLiteral("(NRC 0x78)")));
}

void TestUdsWorker::answersReadAfterTheWaitsTime_data()
{
    // The node answers 20 ms after each frame of the host's. Once the frame
    // named here is written, the next read of the queue comes back later than
    // the wait's whole time: as on a busy machine, the thread was held up
    // while the answer came in time. It is taken all the same.
    QTest::addColumn<QString>("waitAfter"); // the data of the frame the wait begins with
    QTest::addColumn<int>("lateMs");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("status");
    QTest::newRow("a single-frame answer") << "03 22 F0 01" << 900 << "app_version" << "已读取 APP版本";
    QTest::newRow("the node's flow control") << "10 08 2E F1 49" << 900 << "write 45" << "已读取参数[45] Node_ID";
    QTest::newRow("a consecutive frame") << "30 00 F1" << 1600 << "serial_number" << "已读取 序列号";
}

void TestUdsWorker::answersReadAfterTheWaitsTime()
{
    QFETCH(QString, waitAfter);
    QFETCH(int, lateMs);
    QFETCH(QString, operation);
    const int node = setUpUdsBus(m_sim, "bitrate=500K");
    WorkerProbe probe;
    QVERIFY(probe.connectNode());
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("delay_ms 20")));
    bool held = false;
    connect(&probe.worker, &CanUdsWorker::logLine, this, [&](const QString &line) {
        if (!held && line.contains(QStringLiteral("TX ID=0x76B DATA=") + waitAfter))
            held = m_sim.configure(QStringLiteral("late CAN_Read USB1 %1 1").arg(lateMs));
    });
    if (operation == QLatin1String("write 45"))
        probe.worker.writeOtherParam(45, QStringLiteral("7.5"));
    else
        probe.worker.queryDid(operation, operation == QLatin1String("app_version") ? 0xF001 : 0xF009, -1);
    QVERIFY(held);
    QCOMPARE(m_sim.callsStartingWith(QStringLiteral("CAN_Read 0x51 returns late by %1 ms").arg(lateMs)).size(), 1);
    QTEST(probe.lastStatus(), "status");
    QVERIFY(!probe.statuses.join('\n').contains(QStringLiteral("超时")));
    if (operation == QLatin1String("write 45"))
        QCOMPARE(m_sim.nodeQuery(node, QStringLiteral("param 45")), QStringLiteral("7.500000"));
}

void TestUdsWorker::readsKeepOnlyTheirOwnAnswer()
{
    const int node = setUpUdsBus(m_sim, "bitrate=500K");
    WorkerProbe probe;
    QVERIFY(probe.connectNode());
    probe.worker.queryOtherParam(45);
    QCOMPARE(probe.paramValues.value(0), qMakePair(45, QStringLiteral("5.000000")));

    // An answer for another index, or a dedicated DID's answer for another DID, is refused.
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("malformed wrongindex")));
    probe.worker.queryOtherParam(45);
    QCOMPARE(probe.lastStatus(), QStringLiteral("读取参数[45] 响应格式无效"));
    QVERIFY(probe.logHas(QStringLiteral("参数[45] 响应无效：62 F1 49 2E")));
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("malformed wrongdid")));
    probe.worker.queryOtherParam(42);
    QCOMPARE(probe.lastStatus(), QStringLiteral("读取参数[42] 响应格式无效"));
    QCOMPARE(probe.paramValues.size(), 1);
    QVERIFY(probe.didValues.isEmpty());

    // A dedicated DID reads both the parameter and its configuration row.
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("malformed off")));
    probe.worker.queryOtherParam(42);
    QCOMPARE(probe.paramValues.last(), qMakePair(42, QStringLiteral("500000 (0x7A120)")));
    QCOMPARE(probe.didValues.last(), qMakePair(QStringLiteral("can_baudrate"), QStringLiteral("500000 (0x7A120)")));
    QCOMPARE(transmittedData(m_sim, 0x76B).last(), QStringLiteral("03 22 F0 03 AA AA AA AA"));
    probe.worker.queryOtherParam(127);
    QCOMPARE(probe.lastStatus(), QStringLiteral("其他参数索引超出范围"));
}

void TestUdsWorker::foreignFramesAreLoggedAndIgnored()
{
    // When the acceptance filter cannot be set every frame arrives; only the response id counts.
    const int node = setUpUdsBus(m_sim, "bitrate=500K");
    QVERIFY(node > 0);
    QVERIFY(m_sim.configure(QStringLiteral("status CAN_FilterMessages USB1 0x8000 -1")));
    WorkerProbe probe;
    QVERIFY(probe.connectNode());
    QVERIFY(probe.logHas(QStringLiteral("配置接收过滤器失败，已切换为全接收：")));
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("foreign 1")));
    probe.worker.queryDid(QStringLiteral("can_acc_id"), 0xF004, -1);
    QCOMPARE(probe.lastStatus(), QStringLiteral("已读取 加速度ID"));
    QCOMPARE(probe.didValues.last().second, QStringLiteral("0x181"));
    QVERIFY(probe.logHas(QStringLiteral("RX ID=0x713 DATA=03 7F 00 00")));
}

void TestUdsWorker::writesAndSave()
{
    const int node = setUpUdsBus(m_sim, "bitrate=500K");
    WorkerProbe probe;
    QVERIFY(probe.connectNode());
    int before = m_sim.transmitted(kUsb1).size();
    probe.worker.writeDid(QStringLiteral("can_baudrate"), 0xF003, -1, QStringLiteral("250000"));
    QCOMPARE(transmittedData(m_sim, 0x76B).mid(before),
             QStringList({"02 10 03 AA AA AA AA AA", "07 2E F0 03 00 03 D0 90", "03 22 F0 03 AA AA AA AA"}));
    QCOMPARE(probe.didValues.last(), qMakePair(QStringLiteral("can_baudrate"), QStringLiteral("250000 (0x3D090)")));
    QCOMPARE(probe.lastStatus(), QStringLiteral("已读取 CAN波特率"));
    QCOMPARE(probe.sessions.last(), 3);

    // A parameter with its own DID is written through that DID.
    before = m_sim.transmitted(kUsb1).size();
    probe.worker.writeOtherParam(42, QStringLiteral("500000"));
    QCOMPARE(transmittedData(m_sim, 0x76B).mid(before),
             QStringList({"02 10 03 AA AA AA AA AA", "07 2E F0 03 00 07 A1 20", "03 22 F0 03 AA AA AA AA"}));
    QCOMPARE(m_sim.nodeQuery(node, QStringLiteral("config F003")), QStringLiteral("500000"));

    // Saving sends no session request and reads nothing back.
    before = m_sim.transmitted(kUsb1).size();
    probe.worker.writeDid(QStringLiteral("flash_save"), 0xF150, -1, QString());
    QCOMPARE(transmittedData(m_sim, 0x76B).mid(before), QStringList({"03 2E F1 50 AA AA AA AA"}));
    QCOMPARE(probe.lastStatus(), QStringLiteral("保存配置命令发送成功"));
    QCOMPARE(probe.didValues.last(), qMakePair(QStringLiteral("flash_save"), QStringLiteral("已发送保存命令")));
    QCOMPARE(m_sim.nodeQuery(node, QStringLiteral("saves")), QStringLiteral("1"));
    probe.worker.saveConfigToFlash();
    QCOMPARE(m_sim.nodeQuery(node, QStringLiteral("saves")), QStringLiteral("2"));

    // Refusals: text that is no number, a node that refuses the session.
    probe.worker.writeDid(QStringLiteral("output_frequency"), 0xF007, -1, QStringLiteral("fast"));
    QCOMPARE(probe.lastStatus(), QStringLiteral("请输入合法的无符号整数或十六进制值"));
    QVERIFY(probe.logHas(QStringLiteral("构造 DID 写请求失败：请输入合法的无符号整数或十六进制值")));
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("nrc 10 22")));
    before = m_sim.transmitted(kUsb1).size();
    probe.worker.writeDid(QStringLiteral("output_frequency"), 0xF007, -1, QStringLiteral("200"));
    QCOMPARE(probe.lastStatus(), QStringLiteral("切换会话失败：服务 0x10 返回负响应：条件不正确"));
    QCOMPARE(transmittedData(m_sim, 0x76B).mid(before).size(), 1);

    // TesterPresent, with and without an answer.
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("nrc off")));
    probe.worker.sendTesterPresent(false);
    QCOMPARE(probe.lastStatus(), QStringLiteral("TesterPresent 发送成功"));
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("silent 1")));
    QElapsedTimer timer;
    timer.start();
    probe.worker.sendTesterPresent(true);
    // Sent without waiting for an answer: a wait would have run out on the silent node.
    QCOMPARE(probe.lastStatus(), QStringLiteral("TesterPresent 发送成功"));
    QVERIFY2(timer.elapsed() < CanUdsWorker::kRequestTimeoutMs, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(transmittedData(m_sim, 0x76B).last(), QStringLiteral("02 3E 80 AA AA AA AA AA"));
    probe.worker.sendTesterPresent(false);
    QCOMPARE(probe.lastStatus(), QStringLiteral("TesterPresent 失败：等待设备响应超时"));
}

void TestUdsWorker::troubleCodesAndRoutine()
{
    const int node = setUpUdsBus(m_sim, "bitrate=500K");
    WorkerProbe probe;
    QVERIFY(probe.connectNode());
    probe.worker.queryDtcCount(0x08);
    QCOMPARE(probe.lastStatus(), QStringLiteral("DTC统计查询完成"));
    QCOMPARE(probe.dtcLists.last().value(0).toMap().value("value").toString(), QStringLiteral("2"));
    probe.worker.queryDtcList(0x01);
    QCOMPARE(probe.lastStatus(), QStringLiteral("DTC列表查询完成"));
    QCOMPARE(probe.dtcLists.last().size(), 3);
    QCOMPARE(probe.dtcLists.last().value(1).toMap().value("value").toString(), QStringLiteral("0xC07300 / 状态=0x9"));
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("nrc 19 31")));
    probe.worker.queryDtcExt();
    QCOMPARE(probe.dtcLists.last(),
             QVariantList({Uds::dtcRow(QStringLiteral("DTC扩展"), QStringLiteral("服务 0x19 返回负响应：请求范围错误"))}));
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("nrc off")));
    QStringList sent = transmittedData(m_sim, 0x76B);
    QVERIFY(sent.contains(QStringLiteral("03 19 01 08 AA AA AA AA")));
    QVERIFY(sent.contains(QStringLiteral("03 19 02 01 AA AA AA AA")));
    QVERIFY(sent.contains(QStringLiteral("03 19 0A FF AA AA AA AA")));

    QVariantMap result;
    connect(&probe.worker, &CanUdsWorker::hardwareTestResultReady, this,
            [&](const QVariantMap &map) { result = map; });
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("selftest 1 0")));
    probe.worker.startHardwareSelfTest();
    QCOMPARE(probe.lastStatus(), QStringLiteral("硬件自检已启动"));
    probe.worker.requestHardwareSelfTestResult();
    QCOMPARE(probe.lastStatus(), QStringLiteral("硬件自检结果已更新"));
    QCOMPARE(result.value("summary").toString(), QStringLiteral("Accel=PASS, Gyro=FAIL"));
    QCOMPARE(result.value("accelOk").toBool(), true);
    QCOMPARE(result.value("gyroOk").toBool(), false);
    sent = transmittedData(m_sim, 0x76B);
    QCOMPARE(sent.mid(sent.size() - 4), QStringList({"02 10 03 AA AA AA AA AA", "04 31 01 00 01 AA AA AA",
                                                     "02 10 03 AA AA AA AA AA", "04 31 03 00 01 AA AA AA"}));
}

void TestUdsWorker::structureSlices()
{
    const int node = setUpUdsBus(m_sim, "bitrate=500K");
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("struct 1 0 01 00 02 00 03 00 04 00 05 00")));
    WorkerProbe probe;
    QVERIFY(probe.connectNode());
    int before = m_sim.transmitted(kUsb1).size();
    probe.worker.readStructSlice(QStringLiteral("IMUCALIB"), 0, 10, QStringLiteral("hex"));
    QCOMPARE(transmittedData(m_sim, 0x76B).mid(before),
             QStringList({"07 22 F1 51 01 00 00 04", "30 00 F1 AA AA AA AA AA", "07 22 F1 51 01 00 04 04",
                          "30 00 F1 AA AA AA AA AA", "07 22 F1 51 01 00 08 02", "30 00 F1 AA AA AA AA AA"}));
    QCOMPARE(probe.sliceResults.last(), QStringLiteral("01 00 02 00 03 00 04 00 05 00"));
    QCOMPARE(probe.lastStatus(), QStringLiteral("结构体切片读取完成：10 字节"));
    probe.worker.readStructSlice(QStringLiteral("imucalib"), 2, 6, QStringLiteral("uint16_t"));
    QCOMPARE(probe.sliceResults.last(), QStringLiteral("[2] 2 (0x2)\n[4] 3 (0x3)\n[6] 4 (0x4)"));

    // The test structure is type 0; the older firmware's unframed answers still read.
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("struct 0 8 0A 0B 0C 0D")));
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("unframed 1")));
    before = m_sim.transmitted(kUsb1).size();
    probe.worker.readStructSlice(QStringLiteral("imutest"), 8, 4, QStringLiteral("uint8"));
    QCOMPARE(transmittedData(m_sim, 0x76B).mid(before), QStringList({"07 22 F1 51 00 00 08 04"}));
    QCOMPARE(probe.sliceResults.last(), QStringLiteral("[8] 10\n[9] 11\n[10] 12\n[11] 13"));
    QVERIFY(probe.logHas(QStringLiteral("检测到旧版固件返回的未封装 F151 响应，按兼容模式继续拼接，目标长度=11")));
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("unframed 0")));

    // An answer for another offset is refused.
    // A malformed answer is a failed read, named as one.
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("malformed wrongslice")));
    probe.worker.readStructSlice(QStringLiteral("imutest"), 0, 8, QStringLiteral("hex"));
    QCOMPARE(probe.sliceResults.last(), QStringLiteral("读取失败 offset=0：响应格式无效"));
    QCOMPARE(probe.lastStatus(), QStringLiteral("结构体切片读取响应格式无效"));
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("malformed short")));
    probe.worker.readStructSlice(QStringLiteral("imutest"), 0, 4, QStringLiteral("hex"));
    QCOMPARE(probe.sliceResults.last(), QStringLiteral("读取失败 offset=0：响应格式无效"));
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("malformed off")));

    // Past the end of the node's structure: the node's refusal is the result.
    probe.worker.readStructSlice(QStringLiteral("imutest"), 1020, 8, QStringLiteral("hex"));
    QCOMPARE(probe.sliceResults.last(), QStringLiteral("读取失败 offset=1024：服务 0x22 返回负响应：请求范围错误"));
    QCOMPARE(probe.lastStatus(), QStringLiteral("结构体切片读取失败 offset=1024：服务 0x22 返回负响应：请求范围错误"));

    // Sizes outside 1..1024, and slices beyond 16-bit offsets, send nothing
    // and end as failed reads.
    const int results = probe.sliceResults.size();
    before = m_sim.transmitted(kUsb1).size();
    const struct
    {
        int offset;
        int size;
        const char *status;
    } refused[] = {
        {0, 0, "读取长度无效（1~1024）"},
        {0, 1025, "读取长度无效（1~1024）"},
        {65534, 4, "读取范围无效：偏移与长度之和不能超过 65536"},
        {-4, 4, "读取范围无效：偏移与长度之和不能超过 65536"},
    };
    for (const auto &row : refused) {
        probe.worker.readStructSlice(QStringLiteral("imutest"), row.offset, row.size, QStringLiteral("hex"));
        QCOMPARE(probe.lastStatus(), QString::fromUtf8(row.status));
        QCOMPARE(probe.sliceResults.last(), QStringLiteral("读取失败：") + QString::fromUtf8(row.status));
    }
    QCOMPARE(m_sim.transmitted(kUsb1).size(), before);
    QCOMPARE(probe.sliceResults.size(), results + int(std::size(refused)));
}

void TestUdsWorker::selfTestSequence()
{
    const int node = setUpUdsBus(m_sim, "bitrate=500K");
    WorkerProbe probe;
    QSignalSpy done(&probe.worker, &CanUdsWorker::selfTestDone);
    QVERIFY(probe.connectNode());
    probe.worker.runSelfTest();
    QCOMPARE(done.size(), 1);
    QCOMPARE(done.last().value(0).toBool(), true);
    QCOMPARE(probe.lastStatus(), QStringLiteral("CAN UDS 自检完成"));
    QCOMPARE(m_sim.nodeQuery(node, QStringLiteral("saves")), QStringLiteral("1"));
    QCOMPARE(m_sim.nodeQuery(node, QStringLiteral("session")), QStringLiteral("1"));
    const QStringList sent = transmittedData(m_sim, 0x76B);
    QVERIFY(sent.contains(QStringLiteral("07 2E F0 07 00 00 00 64")));
    QVERIFY(sent.indexOf(QStringLiteral("03 2E F1 50 AA AA AA AA")) > sent.indexOf(QStringLiteral("07 2E F0 07 00 00 00 64")));
    QCOMPARE(sent.last(), QStringLiteral("02 10 01 AA AA AA AA AA"));

    // The read-back answers for another DID: nothing is written back or saved.
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("on 22F007 * reply 62F00800000064")));
    const int before = m_sim.transmitted(kUsb1).size();
    probe.worker.runSelfTest();
    QCOMPARE(done.last().value(0).toBool(), false);
    QCOMPARE(probe.lastStatus(), QStringLiteral("CAN UDS 自检失败"));
    QVERIFY(probe.logHas(QStringLiteral("自检阶段无法读取输出频率，跳过写回验证")));
    QCOMPARE(m_sim.nodeQuery(node, QStringLiteral("saves")), QStringLiteral("1"));
    const QStringList second = transmittedData(m_sim, 0x76B).mid(before);
    QVERIFY(!anyStartsWith(second, QStringLiteral("07 2E")));
    QVERIFY(!second.contains(QStringLiteral("03 2E F1 50 AA AA AA AA")));
    QCOMPARE(second.last(), QStringLiteral("02 10 01 AA AA AA AA AA"));
}

void TestUdsWorker::selfTestTakesOnlyItsOwnAnswers_data()
{
    // The node answers every request 30 ms late and puts one request off
    // ("response pending", its answer 20 ms after that): the answer it owes
    // comes while the next request waits for its own, and before it.
    QTest::addColumn<QString>("putOff"); // the requests the node puts off: service, second byte
    QTest::addColumn<QString>("dropped"); // the late answer the next request drops
    QTest::newRow("the trouble-code count") << "19 01" << "59 01 02";
    QTest::newRow("the output frequency's write-back") << "2E F0" << "6E F0 07";
}

void TestUdsWorker::selfTestTakesOnlyItsOwnAnswers()
{
    QFETCH(QString, putOff);
    QFETCH(QString, dropped);
    const int node = setUpUdsBus(m_sim, "bitrate=500K");
    WorkerProbe probe;
    QSignalSpy done(&probe.worker, &CanUdsWorker::selfTestDone);
    QVERIFY(probe.connectNode());
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("dtcs 2")));
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("delay_ms 30")));
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("pending ") + putOff));
    probe.worker.runSelfTest();
    QCOMPARE(done.size(), 1);
    // The request put off fails (its answer is final), so does the sequence.
    QCOMPARE(done.last().value(0).toBool(), false);
    QVERIFY2(probe.logHas(QStringLiteral("NRC 0x78")), qPrintable(probe.log.join('\n')));
    // Its late answer is dropped by the request after it, which takes its own.
    if (putOff.startsWith(QLatin1String("19"))) {
        // The records' table shows the node's two records.
        QVERIFY(!probe.dtcLists.isEmpty());
        const QVariantList records = probe.dtcLists.last();
        QCOMPARE(records.size(), 2);
        QCOMPARE(records.first().toMap().value(QStringLiteral("value")).toString(),
                 QStringLiteral("DTC=0x100000 状态=0x8"));
        QVERIFY(!probe.logHas(QStringLiteral("DTC扩展读取失败")));
    } else {
        // The save is answered as itself, and the return to the default
        // session by its own answer.
        QCOMPARE(m_sim.nodeQuery(node, QStringLiteral("saves")), QStringLiteral("1"));
        QVERIFY2(probe.statuses.contains(QStringLiteral("已写入 保存到Flash")), qPrintable(probe.statuses.join('\n')));
        QVERIFY2(!probe.statuses.contains(QStringLiteral("切换会话响应无效")), qPrintable(probe.statuses.join('\n')));
        QCOMPARE(probe.sessions.last(), 1);
        QCOMPARE(transmittedData(m_sim, 0x76B).last(), QStringLiteral("02 10 01 AA AA AA AA AA"));
    }
    QVERIFY2(probe.logHas(QStringLiteral("丢弃先前请求的迟到应答：") + dropped), qPrintable(probe.log.join('\n')));
    QCOMPARE(m_sim.nodeQuery(node, QStringLiteral("session")), QStringLiteral("1"));
}

void TestUdsWorker::answersRepeatingAnotherRequestAreNotTaken_data()
{
    // The node answers at once, with a positive answer of the request's own
    // service, that repeats another DID, session, sub-function or routine
    // step than the one asked. It is no answer to the request: the operation fails, and
    // nothing it would have shown from it is shown.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QStringList>("said");      // status or log lines that must be there
    QTest::addColumn<QStringList>("neverSaid"); // beginnings of lines that must not
    QTest::addColumn<int>("sessionShown");      // the session the page shows at the end
    QTest::newRow("a DID written, another repeated")
        << "malformed wrongwrite" << "write F007"
        << QStringList{"写入 输出频率 的响应格式无效"}
        << QStringList{"已写入", "已读取", "写入 输出频率 失败"} << 3;
    QTest::newRow("the save, another DID repeated")
        << "malformed wrongwrite" << "save"
        << QStringList{"写入 保存到Flash 的响应格式无效"}
        << QStringList{"已写入", "保存配置命令发送成功"} << 3;
    QTest::newRow("a parameter written, another DID repeated")
        << "malformed wrongwrite" << "write parameter 10"
        << QStringList{"写入参数[10] 响应格式无效"}
        << QStringList{"已写入", "已读取"} << 3;
    QTest::newRow("the extended session asked, the default one repeated")
        << "malformed wrongsession" << "session 3"
        << QStringList{"切换会话响应无效", "会话切换响应无效：50 01 00 32 01 F4"}
        << QStringList{"已切换到"} << 1;
    QTest::newRow("the default session asked, the programming one repeated")
        << "malformed wrongsession" << "session 1"
        << QStringList{"切换会话响应无效", "会话切换响应无效：50 02 00 32 01 F4"}
        << QStringList{"已切换到"} << 1;
    QTest::newRow("TesterPresent, another sub-function repeated")
        << "on 3E00 * reply 7E80" << "tester present"
        << QStringList{"TesterPresent 失败：响应格式无效：7E 80"} << QStringList{"TesterPresent 发送成功"} << 1;
    QTest::newRow("the self-test routine started, its results repeated")
        << "on 31010001 * reply 710300010101" << "start self-test"
        << QStringList{"硬件自检启动失败：响应格式无效：71 03 00 01 01 01"}
        << QStringList{"硬件自检已启动", "硬件自检例程启动成功"} << 3;
    QTest::newRow("the self-test's trouble codes, another sub-function repeated")
        << "malformed wrongsub" << "self-test"
        << QStringList{"DTC统计读取失败：响应格式无效：59 0A 01 02 03 08 C0 73 00 09 11 22 33 01",
                       "DTC扩展读取失败：响应格式无效：59 01 03", "CAN UDS 自检失败"}
        << QStringList{"CAN UDS 自检完成"} << 1;
}

void TestUdsWorker::answersRepeatingAnotherRequestAreNotTaken()
{
    QFETCH(QString, fault);
    QFETCH(QString, operation);
    QFETCH(QStringList, said);
    QFETCH(QStringList, neverSaid);
    QFETCH(int, sessionShown);
    const int node = setUpUdsBus(m_sim, "bitrate=500K");
    WorkerProbe probe;
    QSignalSpy done(&probe.worker, &CanUdsWorker::selfTestDone);
    QVERIFY(probe.connectNode());
    // The save is sent in the session its writes opened.
    if (operation == QLatin1String("save")) {
        probe.worker.requestSession(3);
        QCOMPARE(probe.lastStatus(), QStringLiteral("已切换到扩展会话"));
    }
    QVERIFY(m_sim.nodeCommand(node, fault));
    const int statusesBefore = probe.statuses.size();
    const int logBefore = probe.log.size();
    const int valuesBefore = probe.didValues.size();
    if (operation == QLatin1String("write F007"))
        probe.worker.writeDid(QStringLiteral("output_frequency"), 0xF007, -1, QStringLiteral("200"));
    else if (operation == QLatin1String("save"))
        probe.worker.writeDid(QStringLiteral("flash_save"), 0xF150, -1, QString());
    else if (operation == QLatin1String("write parameter 10"))
        probe.worker.writeOtherParam(10, QStringLiteral("2.5"));
    else if (operation == QLatin1String("session 3"))
        probe.worker.requestSession(3);
    else if (operation == QLatin1String("session 1"))
        probe.worker.requestSession(1);
    else if (operation == QLatin1String("tester present"))
        probe.worker.sendTesterPresent(false);
    else if (operation == QLatin1String("start self-test"))
        probe.worker.startHardwareSelfTest();
    else
        probe.worker.runSelfTest();

    const QStringList lines = probe.statuses.mid(statusesBefore) + probe.log.mid(logBefore);
    const QString shown = lines.join('\n');
    for (const QString &line : said) {
        const bool found = std::any_of(lines.begin(), lines.end(),
                                       [&](const QString &text) { return text.contains(line); });
        QVERIFY2(found, qPrintable(QStringLiteral("missing \"%1\" in:\n%2").arg(line, shown)));
    }
    for (const QString &prefix : neverSaid)
        QVERIFY2(!anyStartsWith(lines, prefix), qPrintable(QStringLiteral("\"%1\" in:\n%2").arg(prefix, shown)));
    QCOMPARE(probe.sessions.last(), sessionShown);
    // No trouble-code table is filled from an answer to another request.
    QVERIFY2(probe.dtcLists.isEmpty(), qPrintable(QString::number(probe.dtcLists.size())));
    if (operation == QLatin1String("self-test")) {
        QCOMPARE(done.size(), 1);
        QCOMPARE(done.first().first().toBool(), false);
        QCOMPARE(probe.lastStatus(), QStringLiteral("CAN UDS 自检失败"));
    } else {
        // The failure is the operation's last word, and no value is shown.
        QCOMPARE(probe.lastStatus(), said.first());
        QCOMPARE(probe.didValues.size(), valuesBefore);
        QVERIFY(probe.paramValues.isEmpty());
    }
}

void TestUdsWorker::probeFindsOnlyACombinationAnsweringInTime_data()
{
    // Node L listens on 0x76B at 500K and answers the probe's 22 F0 01 the
    // given time after it (the probe waits 250 ms), or puts it off first
    // ("response pending", final for the probe) and answers then. Another
    // node may answer at once: on 0x76A at 500K, or on 0x76B at 1M. Every
    // node answers under 0x712, so L's late answer has the very form of a
    // hit on 0x76A.
    QTest::addColumn<QString>("rule");  // which of L's answers to 22 F0 01 (n or *), and what becomes of it
    QTest::addColumn<QString>("other"); // the other node's options, or none
    QTest::addColumn<QString>("found"); // "<rate> <TX>" connected, or none
    const struct
    {
        const char *name;
        int ms;
    } lateness[] = {{"0.9x", 225}, {"1.2x", 300}, {"2x", 500}, {"3x", 750}};
    for (const auto &late : lateness) {
        QTest::addRow("%s", late.name) << QStringLiteral("* late %1").arg(late.ms) << QString()
                                       << (late.ms < IsoTpChannel::kProbeTimeoutMs ? QStringLiteral("500K 0x76B")
                                                                                   : QString());
        QTest::addRow("%s after 0x78", late.name) << QStringLiteral("* pending %1").arg(late.ms) << QString()
                                                  << QString();
    }
    const QString on76A = QStringLiteral("bitrate=500K request=0x76A");
    const QString at1M = QStringLiteral("bitrate=1M");
    QTest::newRow("1.2x, a node on 0x76A") << "* late 300" << on76A << "500K 0x76A";
    QTest::newRow("3x, a node on 0x76A") << "* late 750" << on76A << "500K 0x76A";
    QTest::newRow("0.9x after 0x78, a node on 0x76A") << "* pending 225" << on76A << "500K 0x76A";
    QTest::newRow("2x after 0x78, a node on 0x76A") << "* pending 500" << on76A << "500K 0x76A";
    QTest::newRow("1.2x, a node at 1M") << "* late 300" << at1M << "1M 0x76B";
    QTest::newRow("3x after 0x78, a node at 1M") << "* pending 750" << at1M << "1M 0x76B";
    // The probe asks each combination once (its candidates are its only
    // retry): a request or an answer lost costs that combination.
    QTest::newRow("the request lost") << "1 lose_request" << QString() << QString();
    QTest::newRow("the answer lost") << "1 lose_answer" << QString() << QString();
    QTest::newRow("the answer lost, a node on 0x76A") << "1 lose_answer" << on76A << "500K 0x76A";
}

void TestUdsWorker::probeFindsOnlyACombinationAnsweringInTime()
{
    QFETCH(QString, rule);
    QFETCH(QString, other);
    QFETCH(QString, found);
    const int late = setUpUdsBus(m_sim, "bus=can0 bitrate=500K");
    QVERIFY(late > 0);
    QVERIFY(m_sim.nodeCommand(late, QStringLiteral("on 22F001 ") + rule));
    int answering = -1;
    if (!other.isEmpty())
        QVERIFY((answering = m_sim.addNode(QStringLiteral("uds bus=can0 ") + other)) > 0);
    WorkerProbe probe;
    QElapsedTimer timer;
    timer.start();
    probe.worker.connectDevice(QString(), kUsb1, QStringLiteral("500K"), QStringLiteral("classic"), QString(), 0x76B,
                               0x712);
    const qint64 tookMs = timer.elapsed();
    const QString log = probe.log.join('\n');
    qInfo("the probe took %lld ms", tookMs);

    // L hears only 500K: it was asked once, and its record tells whether its
    // answer met the probe's wait: in time and not put off before.
    const QList<NodeRequest> asked = nodeRequests(m_sim, late, QByteArray::fromHex("22F001"));
    QCOMPARE(asked.size(), 1);
    const bool putOff = rule.contains(QLatin1String("pending"));
    const bool lMetTheWait = !putOff && asked.first().answerAfterMs() >= 0
                             && asked.first().answerAfterMs() < IsoTpChannel::kProbeTimeoutMs;
    QCOMPARE(found == QLatin1String("500K 0x76B"), lMetTheWait);

    const QStringList hits = probe.log.filter(QStringLiteral("标准 CAN UDS 探测成功"));
    if (found.isEmpty()) {
        // Nothing answered rightly: no hit, nothing open.
        QVERIFY2(probe.lastStatus().startsWith(QStringLiteral("标准 CAN UDS 探测失败：")), qPrintable(log));
        QVERIFY2(hits.isEmpty(), qPrintable(log));
        QVERIFY(!probe.connectedStates.contains(true));
        QVERIFY(!m_sim.isInitialized(kUsb1));
        return;
    }
    const QString rate = found.section(' ', 0, 0);
    const QString tx = found.section(' ', 1, 1);
    QCOMPARE(probe.lastStatus(), QStringLiteral("CAN UDS 已连接：标准 CAN @ %1 TX=%2 RX=0x712").arg(rate, tx));
    // One hit only, of the combination that answered in time.
    const QString probeRate = rate == QLatin1String("1M") ? QStringLiteral("1000K") : rate;
    QCOMPARE(hits, QStringList{QStringLiteral("标准 CAN UDS 探测成功：波特率=%1，TX=%2，RX=0x712").arg(probeRate, tx)});
    if (answering > 0) {
        const QList<NodeRequest> heard = nodeRequests(m_sim, answering, QByteArray::fromHex("22F001"));
        if (rate == QLatin1String("500K")) {
            // Its answer came while L's request could still draw the same:
            // asked once more, no sooner than L's request could no longer
            // draw it: its late answer come and the 500 ms of a repeat past,
            // or (no answer) the whole reach of its wait.
            QCOMPARE(heard.size(), 2);
            const NodeRequest &l = asked.first();
            qint64 lClosedUs = l.heardUs + kLeastReachMs * 1000; // the probe's 250 ms wait reaches 2 s
            for (const auto &answer : l.answers) {
                if (!Uds::isResponsePending(answer.second)) {
                    lClosedUs = answer.first + kRepeatWithinMs * 1000;
                    break;
                }
            }
            QVERIFY2(heard[1].heardUs >= lClosedUs,
                     qPrintable(QStringLiteral("asked again %1 ms before L's request closed")
                                    .arg((lClosedUs - heard[1].heardUs) / 1000)));
            QVERIFY2(log.contains(QStringLiteral("探测应答待确认：波特率=500K，TX=0x76A")), qPrintable(log));
        } else {
            // Nothing else on its rate could draw an answer: taken at once.
            QCOMPARE(heard.size(), 1);
        }
    }
    // The combination found answers the next read itself.
    probe.worker.queryDid(QStringLiteral("app_version"), 0xF001, -1);
    QCOMPARE(probe.lastStatus(), QStringLiteral("已读取 APP版本"));
    QCOMPARE(probe.didValues.last().second, QStringLiteral("329730 (0x50802)"));
    QVERIFY(tookMs < 15000);
}

void TestUdsWorker::aWriteTakesNoLateAnswerOfAnother_data()
{
    // The node writes output frequency 200 and answers that write the given
    // time after it (its wait is 800 ms), or puts it off first ("response
    // pending", final) and answers then. The next write, of 300 to the same
    // DID, is lost on its way: an answer to the first names the same DID as
    // one to the second would, and is never taken for it.
    QTest::addColumn<QString>("rule");
    QTest::addColumn<bool>("firstWritten"); // the first write is shown written
    const struct
    {
        const char *name;
        int ms;
    } lateness[] = {{"0.9x", 720}, {"1.2x", 960}, {"2x", 1600}, {"3x", 2400}};
    for (const auto &late : lateness) {
        QTest::addRow("%s", late.name) << QStringLiteral("late %1").arg(late.ms)
                                       << (late.ms < CanUdsWorker::kRequestTimeoutMs);
        QTest::addRow("%s after 0x78", late.name) << QStringLiteral("pending %1").arg(late.ms) << false;
    }
}

void TestUdsWorker::aWriteTakesNoLateAnswerOfAnother()
{
    QFETCH(QString, rule);
    QFETCH(bool, firstWritten);
    const int node = setUpUdsBus(m_sim, "bitrate=500K");
    WorkerProbe probe;
    QVERIFY(probe.connectNode());
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("on 2EF007 1 ") + rule));
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("on 2EF007 2 lose_request")));

    probe.worker.writeDid(QStringLiteral("output_frequency"), 0xF007, -1, QStringLiteral("200"));
    const QList<NodeRequest> first = nodeRequests(m_sim, node, QByteArray::fromHex("2EF007"));
    QCOMPARE(first.size(), 1);
    if (firstWritten) {
        QCOMPARE(probe.lastStatus(), QStringLiteral("已读取 输出频率"));
    } else {
        QVERIFY2(probe.lastStatus().startsWith(QStringLiteral("写入 输出频率 失败：")), qPrintable(probe.lastStatus()));
        // Excused only by the node's record: put off, or answered after the wait.
        QVERIFY(rule.startsWith(QLatin1String("pending"))
                || first.first().answerAfterMs() > CanUdsWorker::kRequestTimeoutMs);
    }

    const int statusesBefore = probe.statuses.size();
    const int valuesBefore = probe.didValues.size();
    probe.worker.writeDid(QStringLiteral("output_frequency"), 0xF007, -1, QStringLiteral("300"));
    const QStringList said = probe.statuses.mid(statusesBefore);
    QCOMPARE(probe.lastStatus(), QStringLiteral("写入 输出频率 失败：等待设备响应超时"));
    QVERIFY2(!said.contains(QStringLiteral("已写入 输出频率")), qPrintable(said.join('\n')));
    QCOMPARE(probe.didValues.size(), valuesBefore);
    QCOMPARE(m_sim.nodeQuery(node, QStringLiteral("config F007")), QStringLiteral("200"));
    // The second write went out only once the first's answer had come, and
    // was sent once: the procedure has no retry of it.
    const QList<NodeRequest> both = nodeRequests(m_sim, node, QByteArray::fromHex("2EF007"));
    QCOMPARE(both.size(), 2);
    QVERIFY(both[1].lost);
    QVERIFY(!first.first().answers.isEmpty());
    QVERIFY2(both[1].heardUs > first.first().answers.last().first,
             qPrintable(QStringLiteral("%1 / %2").arg(both[1].heardUs).arg(first.first().answers.last().first)));
}

void TestUdsWorker::aReadAfterAResponsePendingLeftUnanswered_data()
{
    // The node puts the read of output frequency off ("response pending") and
    // never answers it. The next read takes its own answer at once; a refusal
    // is its verdict where it can only be its own, and fails it safely (not
    // shown as its own) where the read put off could have drawn it.
    QTest::addColumn<QString>("key");     // the second read
    QTest::addColumn<QString>("rule");    // the node's answer to it, or its usual one
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("value");   // shown, or none
    QTest::newRow("the same DID, answered")
        << "output_frequency" << "" << "已读取 输出频率" << "100 (0x64)";
    QTest::newRow("the same DID, refused")
        << "output_frequency" << "refuse 31" << "读取 输出频率 失败：服务 0x22 返回负响应：请求范围错误" << "";
    QTest::newRow("another DID, answered") << "app_version" << "" << "已读取 APP版本" << "329730 (0x50802)";
    QTest::newRow("another DID, refused: it may be the read put off")
        << "app_version" << "refuse 31"
        << "读取 APP版本 失败：无法确认归属的负响应：服务 0x22 返回负响应：请求范围错误" << "";
}

void TestUdsWorker::aReadAfterAResponsePendingLeftUnanswered()
{
    QFETCH(QString, key);
    QFETCH(QString, rule);
    QFETCH(QString, value);
    const int node = setUpUdsBus(m_sim, "bitrate=500K");
    WorkerProbe probe;
    QVERIFY(probe.connectNode());
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("on 22F007 1 pending never")));
    probe.worker.queryDid(QStringLiteral("output_frequency"), 0xF007, -1);
    QCOMPARE(probe.lastStatus(), QStringLiteral("读取 输出频率 失败：服务 0x22 返回负响应：NRC 0x78"));

    const quint16 did = key == QLatin1String("app_version") ? 0xF001 : 0xF007;
    const QByteArray request = Uds::buildReadDidRequest(did);
    if (!rule.isEmpty())
        QVERIFY(m_sim.nodeCommand(node, QStringLiteral("on %1 1 %2").arg(QString::fromLatin1(request.toHex()), rule)));
    const int valuesBefore = probe.didValues.size();
    QElapsedTimer timer;
    timer.start();
    probe.worker.queryDid(key, did, -1);
    const qint64 tookMs = timer.elapsed();
    QTEST(probe.lastStatus(), "status");
    if (value.isEmpty())
        QCOMPARE(probe.didValues.size(), valuesBefore);
    else
        QCOMPARE(probe.didValues.mid(valuesBefore), (QList<QPair<QString, QString>>{qMakePair(key, value)}));
    // The node answered it at once, and that answer decided it: no wait ran out.
    const QList<NodeRequest> heard = nodeRequests(m_sim, node, request);
    QVERIFY(!heard.isEmpty());
    QVERIFY(heard.last().answerAfterMs() >= 0 && heard.last().answerAfterMs() < 50);
    QVERIFY2(tookMs < CanUdsWorker::kRequestTimeoutMs / 2, qPrintable(QString::number(tookMs)));
}

void TestUdsWorker::answersLostOrTwice_data()
{
    // One request of an operation lost on its way, its answer lost, or the
    // node answering twice: the operation costs no more than the procedure's own
    // steps (no request sent again), and the next one runs as it would
    // without the loss, its answer taken at once.
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QString>("operation"); // "read" output frequency, or "slices" 0..11 of the test structure
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("asked"); // requests of the operation the node heard or lost
    const QString readTimedOut = QStringLiteral("读取 输出频率 失败：等待设备响应超时");
    const QString sliceTimedOut = QStringLiteral("结构体切片读取失败 offset=4：等待设备响应超时");
    QTest::newRow("a read's request lost") << "on 22F007 1 lose_request" << "read" << readTimedOut << 1;
    QTest::newRow("a read's answer lost") << "on 22F007 1 lose_answer" << "read" << readTimedOut << 1;
    QTest::newRow("a read answered twice") << "on 22F007 1 twice 0" << "read" << "已读取 输出频率" << 1;
    QTest::newRow("a slice's request lost") << "on 22F151 2 lose_request" << "slices" << sliceTimedOut << 2;
    QTest::newRow("a slice's answer lost") << "on 22F151 2 lose_answer" << "slices" << sliceTimedOut << 2;
    QTest::newRow("a read answered twice, 100 ms apart")
        << "on 22F007 1 twice 100" << "read" << "已读取 输出频率" << 1;
}

void TestUdsWorker::answersLostOrTwice()
{
    QFETCH(QString, rule);
    QFETCH(QString, operation);
    QFETCH(int, asked);
    const int node = setUpUdsBus(m_sim, "bitrate=500K");
    WorkerProbe probe;
    QVERIFY(probe.connectNode());
    QVERIFY(m_sim.nodeCommand(node, rule));
    const bool read = operation == QLatin1String("read");
    const QByteArray prefix = QByteArray::fromHex(read ? "22F007" : "22F151");
    const auto run = [&] {
        if (read)
            probe.worker.queryDid(QStringLiteral("output_frequency"), 0xF007, -1);
        else
            probe.worker.readStructSlice(QStringLiteral("imutest"), 0, 12, QStringLiteral("hex"));
    };
    run();
    QTEST(probe.lastStatus(), "status");
    QCOMPARE(int(nodeRequests(m_sim, node, prefix).size()), asked);

    // Another read, then the operation again: each takes its own answer at once.
    probe.worker.queryDid(QStringLiteral("app_version"), 0xF001, -1);
    QCOMPARE(probe.lastStatus(), QStringLiteral("已读取 APP版本"));
    QCOMPARE(probe.didValues.last(), qMakePair(QStringLiteral("app_version"), QStringLiteral("329730 (0x50802)")));
    QElapsedTimer timer;
    timer.start();
    run();
    QVERIFY2(timer.elapsed() < CanUdsWorker::kRequestTimeoutMs / 2, qPrintable(QString::number(timer.elapsed())));
    if (read) {
        QCOMPARE(probe.lastStatus(), QStringLiteral("已读取 输出频率"));
        QCOMPARE(probe.didValues.last(), qMakePair(QStringLiteral("output_frequency"), QStringLiteral("100 (0x64)")));
        // A second answer is dropped as the late answer it is, never another read's.
        if (rule.endsWith(QLatin1String("twice 0")))
            QVERIFY2(probe.logHas(QStringLiteral("丢弃先前请求的迟到应答：62 F0 07 00 00 00 64")),
                     qPrintable(probe.log.join('\n')));
    } else {
        QCOMPARE(probe.lastStatus(), QStringLiteral("结构体切片读取完成：12 字节"));
        QCOMPARE(probe.sliceResults.last(), QStringLiteral("00 07 0E 15 1C 23 2A 31 38 3F 46 4D"));
    }
}

void TestUdsWorker::aRefusalAfterALateAnswerIsItsOwn_data()
{
    // The first request's answer comes after its wait (800 ms); the next
    // request of the same service is refused by the node, after that late
    // answer has come. Wherever the late answer is read and dropped (by the
    // next request's wait for its own answer, by the flush before it, or by
    // its wait for the first request to close), it still answers the first
    // request: the refusal that follows can only be the next one's, and is
    // shown as its own. The next write, whose answer the first could draw,
    // is sent as soon as the first's late answer has come and its repeat's
    // 500 ms have passed.
    QTest::addColumn<QString>("first");  // "read" F007, or "write" F007 = 200
    QTest::addColumn<int>("lateMs");     // how long after the first request its answer leaves
    QTest::addColumn<bool>("afterIt");   // the next request only once the late answer has come
    QTest::addColumn<QString>("status"); // the next operation's last word
    const QString readRefused = QStringLiteral("读取 APP版本 失败：服务 0x22 返回负响应：请求范围错误");
    const QString writeRefused = QStringLiteral("写入 输出频率 失败：服务 0x2E 返回负响应：请求范围错误");
    QTest::newRow("a read answered at 1.2x, dropped while the next waits for its own")
        << "read" << 960 << false << readRefused;
    QTest::newRow("a read answered at 1.2x, dropped by the next one's flush") << "read" << 960 << true << readRefused;
    QTest::newRow("a read answered at 2x, dropped by the next one's flush") << "read" << 1600 << true << readRefused;
    QTest::newRow("a read answered at 2.4x, just inside its reach, dropped by the next one's flush")
        << "read" << 1900 << true << readRefused;
    QTest::newRow("a write answered at 1.1x, dropped while the next write waits for it")
        << "write" << 900 << false << writeRefused;
}

void TestUdsWorker::aRefusalAfterALateAnswerIsItsOwn()
{
    QFETCH(QString, first);
    QFETCH(int, lateMs);
    QFETCH(bool, afterIt);
    const int node = setUpUdsBus(m_sim, "bitrate=500K");
    WorkerProbe probe;
    QVERIFY(probe.connectNode());
    const bool read = first == QLatin1String("read");
    const QByteArray firstPrefix = QByteArray::fromHex(read ? "22F007" : "2EF007");
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("on %1 1 late %2").arg(QString::fromLatin1(firstPrefix.toHex())).arg(lateMs)));
    if (read)
        probe.worker.queryDid(QStringLiteral("output_frequency"), 0xF007, -1);
    else
        probe.worker.writeDid(QStringLiteral("output_frequency"), 0xF007, -1, QStringLiteral("200"));
    QVERIFY2(probe.lastStatus().endsWith(QStringLiteral("失败：等待设备响应超时")), qPrintable(probe.lastStatus()));
    QList<NodeRequest> firstHeard = nodeRequests(m_sim, node, firstPrefix);
    QCOMPARE(firstHeard.size(), 1);

    // The next request is refused: at once once the late answer has come, or
    // (while the next read waits for its own answer) a little after it.
    if (read) {
        QVERIFY(m_sim.nodeCommand(node, QStringLiteral("on 22F001 1 refuse 31")));
        if (!afterIt)
            QVERIFY(m_sim.nodeCommand(node, QStringLiteral("delay_ms %1").arg(lateMs - CanUdsWorker::kRequestTimeoutMs + 400)));
    } else {
        QVERIFY(m_sim.nodeCommand(node, QStringLiteral("on 2EF007 1 refuse 31"))); // counted from now on
    }
    if (afterIt) {
        // The worker gave up its wait; the late answer leaves lateMs after
        // the request (on its way to the queue a little later).
        QTest::qWait(lateMs - CanUdsWorker::kRequestTimeoutMs + 200);
    }
    const int statusesBefore = probe.statuses.size();
    const int valuesBefore = probe.didValues.size();
    if (read)
        probe.worker.queryDid(QStringLiteral("app_version"), 0xF001, -1);
    else
        probe.worker.writeDid(QStringLiteral("output_frequency"), 0xF007, -1, QStringLiteral("300"));
    QFETCH(QString, status);
    const QString shown = probe.log.join('\n');
    QVERIFY2(probe.lastStatus() == status, qPrintable(probe.lastStatus() + QStringLiteral("\n") + shown));
    QVERIFY2(!probe.statuses.mid(statusesBefore).join('\n').contains(QStringLiteral("无法确认归属")),
             qPrintable(probe.statuses.mid(statusesBefore).join('\n')));
    QCOMPARE(probe.didValues.size(), valuesBefore);
    QVERIFY2(probe.logHas(QStringLiteral("丢弃先前请求的迟到应答：") + (read ? "62 F0 07" : "6E F0 07")), qPrintable(shown));

    // The first request's answer came after its wait and before the refusal.
    firstHeard = nodeRequests(m_sim, node, firstPrefix);
    QVERIFY(!firstHeard.first().answers.isEmpty());
    const qint64 lateUs = firstHeard.first().answers.first().first;
    QVERIFY(firstHeard.first().answerAfterMs() > CanUdsWorker::kRequestTimeoutMs);
    // The refused request (the connection's probe asked F001 before).
    const QList<NodeRequest> next = nodeRequests(m_sim, node, read ? QByteArray::fromHex("22F001") : firstPrefix);
    QCOMPARE(next.size(), 2);
    const NodeRequest &refused = next.last();
    QVERIFY(!refused.answers.isEmpty());
    QVERIFY2(refused.answers.first().first > lateUs,
             qPrintable(QStringLiteral("refused at %1 us, the late answer at %2 us")
                            .arg(refused.answers.first().first).arg(lateUs)));
    if (!read) {
        // Sent once the first's late answer had come and its repeat could no
        // longer: well before the first's reach would have run out.
        const qint64 sinceLateMs = (refused.heardUs - lateUs) / 1000;
        QVERIFY2(sinceLateMs >= kRepeatWithinMs && sinceLateMs <= kRepeatWithinMs + 700,
                 qPrintable(QStringLiteral("the next write heard %1 ms after the late answer").arg(sinceLateMs)));
    }
}

void TestUdsWorker::disconnectAndReconnect()
{
    setUpUdsBus(m_sim, "bitrate=500K");
    {
        WorkerProbe idle;
        idle.worker.disconnectDevice();
        QCOMPARE(idle.lastStatus(), QStringLiteral("CAN UDS 已断开"));
        QCOMPARE(idle.sessions, QList<int>({1}));
        QVERIFY(idle.connectedStates.isEmpty());
    }
    WorkerProbe probe;
    QVERIFY(probe.connectNode());
    QVERIFY(probe.connectNode());
    QCOMPARE(probe.connectedStates, QList<bool>({true, false, true}));
    probe.worker.disconnectDevice();
    QCOMPARE(probe.lastStatus(), QStringLiteral("CAN UDS 已断开"));
    QVERIFY(probe.logHas(QStringLiteral("CAN UDS 通道已断开")));
    QVERIFY(!m_sim.isInitialized(kUsb1));
    QCOMPARE(probe.connectedStates.last(), false);
}

void TestUdsWorker::busyGuardRefusesAnOverlappingCall()
{
    const int node = setUpUdsBus(m_sim, "bitrate=500K");
    QThread thread;
    auto *worker = new CanUdsWorker;
    worker->moveToThread(&thread);
    connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    QStringList statuses;
    QList<bool> busy;
    connect(worker, &CanUdsWorker::statusChanged, this, [&](const QString &text) { statuses << text; });
    connect(worker, &CanUdsWorker::busyStateChanged, this, [&](bool value) { busy << value; });
    thread.start();
    QMetaObject::invokeMethod(worker, [worker] {
        worker->connectDevice(QString(), kUsb1, QStringLiteral("500K"), QStringLiteral("classic"), QString(), 0x76B,
                              0x712);
    });
    QTRY_VERIFY_WITH_TIMEOUT(statuses.contains(QStringLiteral("CAN UDS 已连接：标准 CAN @ 500K TX=0x76B RX=0x712")),
                             10000);
    QVERIFY(m_sim.nodeCommand(node, QStringLiteral("delay_ms 300")));
    QMetaObject::invokeMethod(worker, [worker] {
        worker->readStructSlice(QStringLiteral("imutest"), 0, 16, QStringLiteral("hex"));
    });
    QTRY_COMPARE_WITH_TIMEOUT(busy.size(), 3, 5000); // connect true/false, then the read's true
    const int sent = m_sim.transmitted(kUsb1).size();
    worker->requestSession(3); // from this thread, while the read runs
    QCOMPARE(statuses.last(), QStringLiteral("上一条 UDS 操作仍在执行，请稍候"));
    QTRY_VERIFY_WITH_TIMEOUT(statuses.last().startsWith(QStringLiteral("结构体切片读取完成")), 15000);
    QCOMPARE(busy, QList<bool>({true, false, true, false}));
    // The refused call sent nothing: only the four slice requests went out.
    QVERIFY(!transmittedData(m_sim, 0x76B).mid(sent).contains(QStringLiteral("02 10 03 AA AA AA AA AA")));
    thread.quit();
    QVERIFY(thread.wait(10000));
}

void TestUdsWorker::typedValuesAreJudgedBeforeAnyFrame()
{
    // What the typed input alone decides is judged before the node hears
    // anything of the command: no extended-session request, no write, and
    // the node left in the session it was in.
    const int node = setUpUdsBus(m_sim, "bitrate=500K");
    WorkerProbe probe;
    QVERIFY(probe.connectNode());
    CanUdsWorker &worker = probe.worker;
    const struct
    {
        const char *what;
        std::function<void()> command;
        const char *refusal;
    } rows[] = {
        {"DID value that is no number", [&] { worker.writeDid("output_frequency", 0xF007, -1, "fast"); },
         "请输入合法的无符号整数或十六进制值"},
        {"DID value left empty", [&] { worker.writeDid("can_baudrate", 0xF003, -1, ""); },
         "请输入合法的无符号整数或十六进制值"},
        {"DID value past 32 bits", [&] { worker.writeDid("can_baudrate", 0xF003, -1, "0x100000000"); },
         "请输入合法的无符号整数或十六进制值"},
        {"DID that takes no write", [&] { worker.writeDid("app_version", 0xF001, -1, "1"); }, "当前 DID 不支持写入"},
        {"parameter value that is no number", [&] { worker.writeOtherParam(10, "abc"); }, "请输入合法的浮点数"},
        {"parameter value beyond a float", [&] { worker.writeOtherParam(10, "1e39"); }, "请输入合法的浮点数"},
        {"parameter with its own DID, a fraction", [&] { worker.writeOtherParam(42, "1.5"); },
         "请输入合法的无符号整数或十六进制值"},
        {"parameter index past the table", [&] { worker.writeOtherParam(127, "1"); }, "其他参数索引超出范围"},
        {"negative parameter index", [&] { worker.writeOtherParam(-1, "1"); }, "其他参数索引超出范围"},
        {"read of an index past the table", [&] { worker.queryOtherParam(127); }, "其他参数索引超出范围"},
    };
    const int sent = m_sim.transmitted(kUsb1).size();
    const QString received = m_sim.nodeQuery(node, QStringLiteral("received"));
    for (const auto &row : rows) {
        row.command();
        QVERIFY2(probe.lastStatus() == QString::fromUtf8(row.refusal),
                 qPrintable(QStringLiteral("%1: %2").arg(QString::fromUtf8(row.what), probe.lastStatus())));
        QVERIFY2(m_sim.transmitted(kUsb1).size() == sent,
                 qPrintable(QStringLiteral("%1: %2").arg(QString::fromUtf8(row.what),
                                                          transmittedData(m_sim, 0x76B).mid(sent).join(" | "))));
    }
    QCOMPARE(m_sim.nodeQuery(node, QStringLiteral("received")), received);
    QCOMPARE(m_sim.nodeQuery(node, QStringLiteral("session")), QStringLiteral("1"));
    QCOMPARE(probe.sessions.last(), 1);
    QVERIFY(probe.logHas(QStringLiteral("构造 DID 写请求失败：请输入合法的无符号整数或十六进制值")));
    QVERIFY(probe.logHas(QStringLiteral("构造参数[10] 写请求失败：请输入合法的浮点数")));

    // A good value still goes the whole way: session, write, read-back.
    worker.writeOtherParam(10, QStringLiteral("2.5"));
    QCOMPARE(transmittedData(m_sim, 0x76B).mid(sent).value(0), QStringLiteral("02 10 03 AA AA AA AA AA"));
    QCOMPARE(m_sim.nodeQuery(node, QStringLiteral("param 10")), QStringLiteral("2.500000"));
}

void TestUdsWorker::batchesEndAtTheFirstRefusedSend_data()
{
    QTest::addColumn<QString>("batch");
    QTest::addColumn<QString>("fault"); // a stand-in script line
    QTest::addColumn<QString>("adapterText");
    const QString full = QStringLiteral("status CAN_Write USB1 0x80 -1");
    const QString pulled = QStringLiteral("unplug USB1");
    for (const char *batch : {"identity", "config", "parameters", "self-test"}) {
        QTest::addRow("%s, queue full", batch) << batch << full << "Transmit queue is full";
        QTest::addRow("%s, adapter pulled", batch) << batch << pulled << "Channel hardware is not present";
    }
}

void TestUdsWorker::batchesEndAtTheFirstRefusedSend()
{
    // A batch of requests ends at the first send the adapter refuses, with
    // that request's failure: not 127 failed sends and then "完成". An adapter
    // that has gone closes the channel and is told once.
    QFETCH(QString, batch);
    QFETCH(QString, fault);
    QFETCH(QString, adapterText);
    setUpUdsBus(m_sim, "bitrate=500K");
    WorkerProbe probe;
    QSignalSpy done(&probe.worker, &CanUdsWorker::selfTestDone);
    QVERIFY(probe.connectNode());
    QVERIFY(m_sim.configure(fault));
    const int writes = writeCalls(m_sim);
    const int statuses = probe.statuses.size();
    QElapsedTimer clock;
    clock.start();
    if (batch == QLatin1String("identity"))
        probe.worker.queryIdentityGroup();
    else if (batch == QLatin1String("config"))
        probe.worker.queryConfigGroup();
    else if (batch == QLatin1String("parameters"))
        probe.worker.queryAllOtherParams();
    else
        probe.worker.runSelfTest();
    const qint64 elapsed = clock.elapsed();
    m_sim.configure(QStringLiteral("unstatus"));

    QVERIFY2(writeCalls(m_sim) - writes <= 1, qPrintable(QString::number(writeCalls(m_sim) - writes)));
    const QStringList said = probe.statuses.mid(statuses);
    QVERIFY2(said.size() <= 2, qPrintable(said.join(" | ")));
    for (const QString &status : said) {
        QVERIFY2(!status.contains(QStringLiteral("完成")), qPrintable(status));
        QVERIFY2(status != QStringLiteral("请先连接 CAN 设备"), qPrintable(status));
    }
    if (batch == QLatin1String("self-test")) {
        QCOMPARE(probe.lastStatus(), QStringLiteral("CAN UDS 自检失败"));
        QCOMPARE(done.size(), 1);
        QCOMPARE(done.first().first().toBool(), false);
    } else {
        QVERIFY2(probe.lastStatus().startsWith(QStringLiteral("读取")) && probe.lastStatus().endsWith(adapterText),
                 qPrintable(probe.lastStatus()));
    }
    QVERIFY2(elapsed < 3000, qPrintable(QString::number(elapsed)));

    const bool pulled = fault.startsWith(QLatin1String("unplug"));
    QCOMPARE(probe.connectedStates.last(), !pulled);
    int goneLines = 0;
    for (const QString &line : probe.log)
        goneLines += line.startsWith(QStringLiteral("设备已断开：") + adapterText) ? 1 : 0;
    QCOMPARE(goneLines, pulled ? 1 : 0);
    QCOMPARE(m_sim.isInitialized(kUsb1), !pulled);
    if (pulled) {
        // Back in: the channel opens anew and answers.
        QVERIFY(m_sim.configure(QStringLiteral("replug USB1")));
        QVERIFY(probe.connectNode());
        probe.worker.queryOtherParam(45);
        QCOMPARE(probe.lastStatus(), QStringLiteral("已读取参数[45] Node_ID"));
    }
}

void TestUdsWorker::probeOfAPulledAdapterEndsAtOnce()
{
    // No combination opens an adapter that is not there: the probe ends at
    // the first open the adapter refuses, with its text, instead of trying
    // every rate and identifier on it.
    setUpUdsBus(m_sim, "bitrate=500K");
    QVERIFY(m_sim.configure(QStringLiteral("unplug USB1")));
    WorkerProbe probe;
    QVERIFY(!probe.connectNode(QStringLiteral("250K")));
    const QStringList opens = m_sim.callsStartingWith(QStringLiteral("CAN_Initialize 0x51"));
    QVERIFY2(opens.size() == 1, qPrintable(opens.join(" | ")));
    QVERIFY2(probe.lastStatus().startsWith(QStringLiteral("标准 CAN UDS 探测失败："))
                 && probe.lastStatus().endsWith(QStringLiteral("初始化失败：Channel hardware is not present")),
             qPrintable(probe.lastStatus()));
    QVERIFY(!m_sim.isInitialized(kUsb1));

    // Back in, the same connect finds the node.
    QVERIFY(m_sim.configure(QStringLiteral("replug USB1")));
    QVERIFY(probe.connectNode(QStringLiteral("250K")));
    QCOMPARE(probe.lastStatus(), QStringLiteral("CAN UDS 已连接：标准 CAN @ 500K TX=0x76B RX=0x712"));
}

QTEST_GUILESS_MAIN(TestUdsWorker)
#include "test_uds_worker.moc"
