/*
 * Models the wireless chip's state and its application AT commands as an NrfChipBoard feature on
 * the chip board, shared with the boot-loader role. onAtLine answers version, channel, role,
 * reboot and DFU lines, using switches to silence, delay or refuse answers. installNrfChip
 * registers the board and the boot-loader factory. makeDirectNrfChip makes board 0 a link that
 * passes every byte to the chip.
 */
#include "sim/glove/NrfChip.h"

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/NrfBootLoader.h"

#include <QPointer>
#include <QTimer>

namespace {

const QByteArray kOk = QByteArrayLiteral("OK\r\n");
const QByteArray kError = QByteArrayLiteral("ERROR\r\n");

// Board 0 of a glove whose port reaches the chip directly: it passes
// everything on to the chip.
class DirectChipLink : public SimRole
{
public:
    using SimRole::SimRole;
    QString roleName() const override { return QStringLiteral("direct wireless chip port"); }
    void receive(const QByteArray &bytes, qint64 timeUs) override
    {
        // Raw bytes go straight to the chip's current role, if there is one, without being parsed
        // here.
        if (SimRole *chip = sim().role(GloveSimulator::kWirelessChip))
            chip->receive(bytes, timeUs);
    }
};

void answerLine(SimRole &app, NrfChipSwitches::LineAnswer answer)
{
    switch (answer) {
    case NrfChipSwitches::LineAnswer::Ok:
        app.replyAt(kOk);
        break;
    case NrfChipSwitches::LineAnswer::Error:
        app.replyAt(kError);
        break;
    case NrfChipSwitches::LineAnswer::None:
        break;
    }
}

} // namespace

NrfChipBoard::NrfChipBoard()
    : backupArea(kAreaSize, char(0xFF))
{
}

quint32 NrfChipBoard::backupCrc() const
{
    // Starts the CRC from 1, where the HC32 region's CRC starts from 0.
    return SimWire::crc32(1, backupArea);
}

QList<NrfBootFrame> NrfChipBoard::programFrames() const
{
    QList<NrfBootFrame> frames;
    for (const NrfBootFrame &frame : bootFrames) {
        if (frame.command == 39)
            frames << frame;
    }
    return frames;
}

QByteArray NrfChipBoard::versionLine() const
{
    const QByteArray version = settings.appVersion.toLatin1();
    const QByteArray role = settings.role.toLatin1();
    const QByteArray channel = QByteArray::number(settings.channel);
    switch (settings.versionForm) {
    case NrfChipSettings::VersionForm::Role:
        // Example: version "1.2", role "A" and channel 5 give "+VER:1.2 ROLE=A CH=5\r\n". The
        // Comma form gives "+VER:A,1.2,channel=5\r\n" and Bare gives "+VER:1.2\r\n".
        return "+VER:" + version + " ROLE=" + role + " CH=" + channel + "\r\n";
    case NrfChipSettings::VersionForm::Comma:
        return "+VER:" + role + "," + version + ",channel=" + channel + "\r\n";
    case NrfChipSettings::VersionForm::Bare:
        break;
    }
    return "+VER:" + version + "\r\n";
}

bool NrfChipBoard::onAtLine(SimRole &app, const SimWire::HostUnit &unit)
{
    const QByteArray line = unit.bytes.trimmed();
    // Every line is recorded, including those answered with ERROR.
    atLines << line;
    if (line == "AT+VER?" || line == "AT+VER") {
        // A chip started by boot stays silent to version queries only until AT+REBOOT clears
        // startedByBoot.
        if (!switches.versionSilent && !(startedByBoot && switches.appSilentAfterBoot)) {
            const QByteArray answer = versionLine() + kOk;
            const int at = switches.versionPauseAt;
            if (switches.versionCutByStream) {
                if (!app.sim().faults().echoWithoutOk)
                    app.sim().sendReplyCutByStream(answer, at);
            } else if (switches.versionPauseMs > 0 && at > 0 && at < answer.size()) {
                app.replyAt(answer.left(at));
                const QByteArray rest = answer.mid(at);
                QPointer<SimRole> role(&app);
                app.sim().later(switches.versionPauseMs, [role, rest] {
                    if (role)
                        role->replyAt(rest);
                });
            } else {
                app.replyAt(answer);
            }
        }
    } else if (line == "AT+GET_CH") {
        app.replyAt(QByteArray::number(settings.channel) + "\r\n" + kOk);
    } else if (line.startsWith("AT+SET_CH=")) {
        bool ok = false;
        const int channel = line.mid(10).toInt(&ok);
        // The channel changes only when the line parses and the answer switch is Ok. A line that
        // does not parse always gets ERROR.
        if (ok && switches.setChannelAnswer == NrfChipSwitches::LineAnswer::Ok)
            settings.channel = channel;
        answerLine(app, ok ? switches.setChannelAnswer : NrfChipSwitches::LineAnswer::Error);
    } else if (line.startsWith("AT+ROLE=")) {
        const QByteArray role = line.mid(8).trimmed();
        // Only a single letter from A to D is accepted.
        const bool ok = role.size() == 1 && role.at(0) >= 'A' && role.at(0) <= 'D';
        if (ok && switches.setRoleAnswer == NrfChipSwitches::LineAnswer::Ok)
            settings.role = QString::fromLatin1(role);
        answerLine(app, ok ? switches.setRoleAnswer : NrfChipSwitches::LineAnswer::Error);
    } else if (line == "AT+REBOOT") {
        app.replyAt(kOk);
        startedByBoot = false;
        app.sim().requestRole(GloveSimulator::kWirelessChip, SimRoleKind::Application);
    } else if (line == "AT+DFU") {
        ++dfuRequests;
        if (switches.dfuRefused) {
            app.replyAt(kError);
            return true;
        }
        if (!switches.dfuNoOk)
            app.replyAt(kOk);
        GloveSimulator *glove = &app.sim();
        // After dfuResetMs the switch happens only if the chip is still running its application.
        QTimer::singleShot(settings.dfuResetMs, glove, [glove] {
            if (glove->roleKind(GloveSimulator::kWirelessChip) == SimRoleKind::Application)
                glove->requestRole(GloveSimulator::kWirelessChip, SimRoleKind::BootLoader);
        });
    } else {
        app.replyAt(kError);
    }
    // Every AT line is claimed here, so none passes on to the role's own handling.
    return true;
}

void installNrfChip(GloveSimulator &sim)
{
    sim.addFeature(GloveSimulator::kWirelessChip, std::make_shared<NrfChipBoard>());
    sim.setRoleFactory(GloveSimulator::kWirelessChip, SimRoleKind::BootLoader, [](GloveSimulator &s, int boardId) {
        return std::make_unique<NrfBootLoaderRole>(s, boardId);
    });
}

NrfChipBoard *nrfChip(GloveSimulator &sim)
{
    for (const auto &feature : sim.board(GloveSimulator::kWirelessChip).features) {
        if (auto *board = dynamic_cast<NrfChipBoard *>(feature.get()))
            return board;
    }
    return nullptr;
}

void makeDirectNrfChip(GloveSimulator &sim)
{
    // Board 0's application becomes a DirectChipLink. The power cycle comes after the factory
    // change.
    sim.setRoleFactory(GloveSimulator::kMainBoard, SimRoleKind::Application, [](GloveSimulator &s, int boardId) {
        return std::make_unique<DirectChipLink>(s, boardId);
    });
    sim.powerCycle();
}
