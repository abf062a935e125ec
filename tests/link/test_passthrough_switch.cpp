// The one pass-through switching routine every caller uses with its own
// counts and waits, against the simulated glove: what goes out and when,
// the input thrown away before and after, and a caller that stops.

#include "link/PassthroughSwitch.h"
#include "link/SerialRoutines.h"
#include "sim/glove/GloveSimThread.h"
#include "tests/common/GlovePorts.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>
#include <QtTest>

#include <memory>

using SimWire::HostUnit;
using namespace VelmarixDevice;

class TestPassthroughSwitch : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void framesGapsAndSettle();
    void hooksWriteAndPause();
    void inputClearedBeforeAndAfter();
    void callerStopsHalfWay();
    void failedPauseEndsTheSwitch();
    void closedPort();

private:
    QList<HostUnit> selects(int count);

    std::unique_ptr<GlovePorts> m_ports;
    std::unique_ptr<GloveSimThread> m_glove;
    std::unique_ptr<QSerialPort> m_port;
};

void TestPassthroughSwitch::init()
{
    m_ports = std::make_unique<GlovePorts>();
    QVERIFY(m_ports->isValid());
    QString error;
    QVERIFY2((m_glove = m_ports->openGlove(QStringLiteral("COM5"), &error)), qPrintable(error));
    m_port = std::make_unique<QSerialPort>();
    m_port->setPortName(m_glove->linkPath());
    m_port->setBaudRate(921600);
    QVERIFY(m_port->open(QIODevice::ReadWrite));
}

void TestPassthroughSwitch::cleanup()
{
    m_port.reset();
    m_glove.reset();
    m_ports.reset();
}

QList<HostUnit> TestPassthroughSwitch::selects(int count)
{
    m_glove->record().waitForUnits([count](const QList<HostUnit> &units) { return units.size() >= count; }, 5000);
    QList<HostUnit> out;
    for (const HostUnit &unit : m_glove->record().units())
        if (unit.isCommand(35000))
            out << unit;
    return out;
}

void TestPassthroughSwitch::framesGapsAndSettle()
{
    PassthroughSwitchSteps steps;
    steps.repeatCount = 3;
    steps.gapMs = 30;
    steps.settleMs = 150;
    QElapsedTimer clock;
    clock.start();
    // The gaps are judged where they are made: each frame goes out as the
    // switch's own write does, stamped as it leaves. The glove's reading may
    // lag behind and take two frames in one read on a busy machine, so its
    // arrival times show the order of the frames, not their spacing.
    QList<qint64> sentMs;
    PassthroughSwitchHooks hooks;
    hooks.writeFrame = [&](const QByteArray &frame) {
        sentMs << clock.elapsed();
        return writeAllBytes(m_port.get(), frame, steps.writeWaitMs);
    };
    QVERIFY(switchPassthrough(m_port.get(), 12, steps, hooks));
    // Three gaps and the settle time.
    QVERIFY2(clock.elapsed() >= 3 * 30 + 150, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(sentMs.size(), 3);
    for (int i = 1; i < sentMs.size(); ++i)
        QVERIFY2(sentMs[i] - sentMs[i - 1] >= 30, qPrintable(QString::number(sentMs[i] - sentMs[i - 1])));
    // The settle time follows the last frame.
    QVERIFY2(clock.elapsed() - sentMs.last() >= 30 + 150, qPrintable(QString::number(clock.elapsed() - sentMs.last())));
    const QList<HostUnit> frames = selects(3);
    QCOMPARE(frames.size(), 3);
    for (const HostUnit &frame : frames) {
        QCOMPARE(frame.p0(), 12.0f);
        QCOMPARE(frame.payload.size(), 24);
    }
    int target = -1;
    m_glove->call([&](GloveSimulator &sim) { target = sim.passthroughTarget(); });
    QCOMPARE(target, 12);
}

void TestPassthroughSwitch::hooksWriteAndPause()
{
    QList<int> pauses;
    int writes = 0;
    PassthroughSwitchSteps steps;
    steps.repeatCount = 5;
    steps.gapMs = 20;
    steps.settleMs = 0;
    PassthroughSwitchHooks hooks;
    hooks.writeFrame = [&](const QByteArray &frame) {
        ++writes;
        return m_port->write(frame) == frame.size() && m_port->waitForBytesWritten(1000);
    };
    hooks.pause = [&](int ms) {
        pauses << ms;
        return true;
    };
    QVERIFY(switchPassthrough(m_port.get(), 0, steps, hooks));
    QCOMPARE(writes, 5);
    // A pause after every frame; no settle pause of 0 ms.
    QCOMPARE(pauses, (QList<int>{20, 20, 20, 20, 20}));
    QCOMPARE(selects(5).size(), 5);
}

void TestPassthroughSwitch::inputClearedBeforeAndAfter()
{
    QList<QString> order;
    PassthroughSwitchSteps steps;
    steps.repeatCount = 2;
    steps.clearInputBefore = true;
    steps.clearInputAfter = true;
    PassthroughSwitchHooks hooks;
    hooks.clearInput = [&] { order << QStringLiteral("clear"); };
    hooks.writeFrame = [&](const QByteArray &) {
        order << QStringLiteral("write");
        return true;
    };
    QVERIFY(switchPassthrough(m_port.get(), 10, steps, hooks));
    QCOMPARE(order, (QList<QString>{"clear", "write", "write", "clear"}));

    // Without hooks the port's own input is thrown away.
    m_glove->call([](GloveSimulator &sim) { sim.sendUnsolicited(QByteArray("stale bytes")); });
    QTRY_VERIFY_WITH_TIMEOUT(m_port->waitForReadyRead(10) || m_port->bytesAvailable() > 0, 5000);
    steps.clearInputBefore = false;
    steps.repeatCount = 1;
    QVERIFY(switchPassthrough(m_port.get(), 0, steps));
    QCOMPARE(m_port->bytesAvailable(), 0);
}

void TestPassthroughSwitch::callerStopsHalfWay()
{
    int writes = 0;
    PassthroughSwitchSteps steps;
    steps.repeatCount = 5;
    steps.settleMs = 50;
    PassthroughSwitchHooks hooks;
    hooks.writeFrame = [&](const QByteArray &) { return ++writes > 0; };
    hooks.stopped = [&] { return writes >= 2; };
    QVERIFY(!switchPassthrough(m_port.get(), 0, steps, hooks));
    QCOMPARE(writes, 2);
}

void TestPassthroughSwitch::failedPauseEndsTheSwitch()
{
    int writes = 0;
    bool cleared = false;
    PassthroughSwitchSteps steps;
    steps.repeatCount = 3;
    steps.gapMs = 20;
    PassthroughSwitchHooks hooks;
    hooks.writeFrame = [&](const QByteArray &) { return ++writes > 0; };
    hooks.pause = [](int) { return false; };
    hooks.clearInput = [&] { cleared = true; };
    QVERIFY(!switchPassthrough(m_port.get(), 11, steps, hooks));
    QCOMPARE(writes, 1);
    QVERIFY(!cleared);
}

void TestPassthroughSwitch::closedPort()
{
    QSerialPort closed;
    PassthroughSwitchSteps steps;
    QVERIFY(!switchPassthrough(&closed, 12, steps));
    QVERIFY(!switchPassthrough(nullptr, 12, steps));
    QCOMPARE(passthroughSelectFrame(12).size(), 34);
}

QTEST_GUILESS_MAIN(TestPassthroughSwitch)
#include "test_passthrough_switch.moc"
