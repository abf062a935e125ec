/*
 * Simulates the main board's hardware-test firmware and an assembled glove's stream for tests.
 * SimHardwareTestBoard claims each AT line that carries its prefix and logs it. It sets the LED
 * state for LED requests and answers from its public fields, unless the key is silenced or
 * overridden. SimAssembledGloveStream takes the glove's own payload for each frame, then
 * overwrites coil voltages, IMU values and per-finger update counters according to its switches.
 * The free functions install these objects, or find them among the main board's features and
 * stream sources.
 */
#include "sim/glove/SimHardwareTest.h"

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimMagGlove.h"

namespace {

// Six significant digits in the shortest form, so 190.25 goes out as 190.25 and 27.5 as 27.5.
QByteArray real(double value)
{
    return QByteArray::number(value, 'g', 6);
}

} // namespace

QByteArray SimHardwareTestBoard::replyLine(const QByteArray &key) const
{
    // An override wins over every key, known or not, so a test can send a malformed line for a
    // real item.
    const auto overridden = replyOverride.constFind(key);
    if (overridden != replyOverride.constEnd())
        return overridden.value();
    if (key == "PING")
        return "Q9HW,PING,ok=1";
    if (key == "CLK")
        return "Q9HW,CLK,sysclk=" + QByteArray::number(sysclk);
    if (key == "VER")
        return "Q9HW,VER,sw=" + QByteArray::number(sw) + ",hw=" + QByteArray::number(hw);
    if (key == "IMU")
        return "Q9HW,IMU,who=" + QByteArray::number(who) + ",amag=" + real(amag) + ",temp=" + real(temp)
            + ",gx=" + real(gyro[0]) + ",gy=" + real(gyro[1]) + ",gz=" + real(gyro[2]);
    if (key == "TX")
        return "Q9HW,TX,ppx=" + real(txPeak[0]) + ",ppy=" + real(txPeak[1]) + ",ppz=" + real(txPeak[2])
            + ",corrx=" + real(txCorrelation[0]) + ",corry=" + real(txCorrelation[1]) + ",corrz="
            + real(txCorrelation[2]);
    if (key == "CAN")
        return "Q9HW,CAN,tx=" + QByteArray::number(canTx);
    // Hex, padded to eight digits and upper-cased: a faultCode of 0x1A2B goes out as raw=00001A2B.
    if (key == "FCODE")
        return "Q9HW,FCODE,raw=" + QByteArray::number(faultCode, 16).rightJustified(8, '0').toUpper();
    if (key == "LED")
        return "Q9HW,LED,on=" + QByteArray(ledOn ? "1" : "0");
    return "Q9HW,ERR,unknown=" + key;
}

bool SimHardwareTestBoard::onAtLine(SimRole &app, const SimWire::HostUnit &unit)
{
    const QByteArray line = unit.bytes.trimmed();
    static const QByteArray kPrefix("AT+Q9HW=");
    if (!line.startsWith(kPrefix))
        return false;
    // Logged before the silence check, so silent keys still appear in commands.
    commands << line;
    const QByteArray request = line.mid(kPrefix.size());
    const QList<QByteArray> parts = request.split(',');
    // The key is case-insensitive: for AT+Q9HW=led,1 the key is LED and argument 1 sets ledOn; any
    // other argument, or none, clears it.
    const QByteArray key = parts.value(0).trimmed().toUpper();
    if (key == "LED")
        ledOn = parts.value(1).trimmed() == "1";
    if (!silentKeys.contains(key))
        app.replyAt(replyLine(key) + "\r\n");
    return true;
}

SimAssembledGloveStream::SimAssembledGloveStream(SimMagGlove *glove)
    : m_glove(glove)
{
    // Each finger's update counter starts at 1000 times its index (0, 1000, ... 4000).
    for (int finger = 0; finger < 5; ++finger)
        m_fingerCounters[size_t(finger)] = quint16(1000 * finger);
}

QByteArray SimAssembledGloveStream::nextFrame(qint64 dueUs)
{
    const quint16 counter = m_counter++;
    QByteArray payload = m_glove->payloadFor(counter, dueUs);
    const auto put = [&payload](int offset, qint16 value) { payload.replace(offset, 2, SimWire::le16(quint16(value))); };
    for (int finger = 0; finger < 5; ++finger) {
        // Voltage index 9 * group + 3 * rx + tx, from payload byte 6.
        for (int j = 0; j < 3; ++j) {
            // Follows the frame counter: counter 1234 gives 18234, or 911 on the weak finger after
            // integer division by 20.
            qint16 voltage = qint16(18000 + counter % 1000);
            if (finger == switches.weakFinger)
                voltage = qint16(voltage / 20);
            // 4 * j is 3 * j + j, the cell where receiver j meets transmitter j; the middle pair
            // is negated. For finger 1 and j 2 the index is 17, at payload byte 40.
            put(6 + 2 * (9 * finger + 4 * j), j == 1 ? qint16(-voltage) : voltage);
        }
        // The first three values of IMU block `finger`, from payload byte 114.
        for (int k = 0; k < 3; ++k)
            put(114 + 14 * finger + 2 * k, finger == switches.emptyImuFinger ? 0 : qint16(300 + 50 * k + finger));
        // The tail's update counters, from payload byte 214.
        quint16 &update = m_fingerCounters[size_t(finger)];
        // On one frame in 60 the loss finger's counter gets an extra step, so the host sees a gap
        // of one.
        if (finger == switches.lossFinger && counter % 60 == 59)
            ++update; // a lost update
        put(214 + 2 * finger, qint16(update++));
    }
    ++m_frames;
    return SimWire::deviceFrame(SimMagGlove::kMagHand, payload);
}

SimAssembledGloveStream *useAssembledGloveStream(GloveSimulator &sim)
{
    SimMagGlove *glove = magGlove(sim);
    if (!glove)
        return nullptr;
    // Replaces every other stream source and waits for the host's stream-on; the power cycle
    // restarts the application with this setup. The returned pointer stays valid while
    // streamSources holds the shared pointer.
    glove->settings().tail = SimMagTail::Counters;
    auto stream = std::make_shared<SimAssembledGloveStream>(glove);
    sim.mainBoard().streamSources = {stream};
    sim.mainBoard().streamOnAtStart = false;
    sim.powerCycle();
    return stream.get();
}

SimAssembledGloveStream *assembledGloveStream(GloveSimulator &sim)
{
    for (const auto &source : sim.mainBoard().streamSources) {
        if (auto *stream = dynamic_cast<SimAssembledGloveStream *>(source.get()))
            return stream;
    }
    return nullptr;
}

void installHardwareTestBoard(GloveSimulator &sim)
{
    sim.addFeature(GloveSimulator::kMainBoard, std::make_shared<SimHardwareTestBoard>());
}

SimHardwareTestBoard *hardwareTestBoard(GloveSimulator &sim)
{
    for (const auto &feature : sim.board(GloveSimulator::kMainBoard).features) {
        if (auto *board = dynamic_cast<SimHardwareTestBoard *>(feature.get()))
            return board;
    }
    return nullptr;
}
