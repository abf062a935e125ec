#include "sim/glove/SimHardwareTest.h"

#include "sim/glove/GloveSimulator.h"

namespace {

QByteArray real(double value)
{
    return QByteArray::number(value, 'g', 6);
}

} // namespace

QByteArray SimHardwareTestBoard::replyLine(const QByteArray &key) const
{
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
    commands << line;
    const QByteArray request = line.mid(kPrefix.size());
    const QList<QByteArray> parts = request.split(',');
    const QByteArray key = parts.value(0).trimmed().toUpper();
    if (key == "LED")
        ledOn = parts.value(1).trimmed() == "1";
    if (!silentKeys.contains(key))
        app.replyAt(replyLine(key) + "\r\n");
    return true;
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
