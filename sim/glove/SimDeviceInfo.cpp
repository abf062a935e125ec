/*
 * Builds the identities of simulated gloves and plays the main board's and the wireless chip's
 * side of the device-information exchange. A SimGloveIdentity starts from common() and is then
 * filled for one family. SimDeviceInfoBoard::publish copies it into the main board's version
 * answer, the module switches and the chip settings. onFrame records each re-import request and,
 * unless the switches hold it back, answerReimport classifies the asked modules, clears their
 * serial-changed bits and rebuilds the version answer once published. It then sends the
 * acknowledgement, possibly late and with the host's output stalled.
 */
#include "sim/glove/SimDeviceInfo.h"

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/NrfChip.h"
#include "sim/glove/SimModules.h"
#include "sim/glove/SimWire.h"

#include <QTimer>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int kModules = 6;
// Module i's serial-changed flag is bit 16 + i of the main fault code, fcodes[6]: module 3 is bit
// 19.
constexpr int kSerialChangedBit = 16;
constexpr quint8 kModuleBits = 0x3F;
constexpr quint16 kForeignRequest = 0x7602; // the hand-type write: another request's acknowledgement

const QByteArray kOk = QByteArrayLiteral("\r\nOK\r\n");

// Fields both families share: the main board's own serial in slot 6, and for each of the six
// modules a serial, version and code derived from its index, all calibrated; module 2, for
// example, gets version 251120.
SimGloveIdentity common()
{
    SimGloveIdentity id;
    SimVersionPayload::Aggregate &a = id.main;
    a.version = 251512;
    a.infoWord = 0x00010003;
    a.serials[6] = {0x0041A001u, 0x31335712u, 0x20250601u};
    for (int k = 0; k < kModules; ++k) {
        const auto i = size_t(k);
        a.serials[i] = {0x0052B000u + quint32(k), 0x3133570Au + 3u * quint32(k), 0x20250500u + quint32(k)};
        a.moduleVersions[i] = 251100 + 10 * quint32(k);
        a.moduleCodes[i] = quint16('T' | ('1' + k) << 8);
        a.calibrated[i] = 1;
    }
    a.extendedFlag = 1;
    a.blVersion = 131075;
    return id;
}

// Lays out an acknowledgement payload little-endian: echoed type and status as 16-bit words, then
// imported mask, remaining mask and detail as 32-bit words, 16 bytes in all.
QByteArray ack(quint16 echoed, quint16 status, quint32 imported, quint32 remaining, quint32 detail)
{
    return SimWire::le16(echoed) + SimWire::le16(status) + SimWire::le32(imported) + SimWire::le32(remaining)
           + SimWire::le32(detail);
}

} // namespace

SimGloveIdentity SimGloveIdentity::q9()
{
    SimGloveIdentity id = common();
    id.family = Family::Q9;
    id.main.boardCode = "Q9R2";
    id.main.partNumber = "VMX-Q9-R-0102";
    id.main.handType = 1;
    id.chipVersion = QStringLiteral("1.2.3");
    id.chipWord = QStringLiteral("NRF");
    id.chipRole = QStringLiteral("B");
    id.chipChannel = 29;
    return id;
}

SimGloveIdentity SimGloveIdentity::n3()
{
    SimGloveIdentity id = common();
    id.family = Family::N3;
    id.main.boardCode = "N3L1";
    id.main.partNumber = "VMX-N3-L-0007";
    id.main.handType = 0;
    id.chipVersion = QStringLiteral("2.0.1");
    id.chipDeviceType = QStringLiteral("A_Left_Glove");
    id.chipChannel = 12;
    id.chipName = QStringLiteral("VMX-N3-L-0007");
    return id;
}

// Zeroing the version and every serial word is what makes publish report the module missing.
void SimGloveIdentity::setModuleOffline(int index)
{
    const auto i = size_t(index);
    main.moduleVersions[i] = 0;
    main.serials[i] = {};
    main.moduleCodes[i] = 0;
    main.fcodes[i] = 0;
    main.calibrated[i] = 0;
}

void SimGloveIdentity::setCalibrated(int index, bool calibrated)
{
    main.calibrated[size_t(index)] = calibrated ? 1 : 0;
}

void SimGloveIdentity::setSerialChanged(int index, bool changed)
{
    const quint32 bit = 1u << (kSerialChangedBit + index);
    // Only this module's bit changes; the other fault bits stay as they were.
    mainFault() = changed ? (mainFault() | bit) : (mainFault() & ~bit);
}

bool SimGloveIdentity::serialChanged(int index) const
{
    return (main.fcodes[6] >> (kSerialChangedBit + index)) & 1u;
}

QByteArray SimGloveIdentity::versionPayload() const
{
    return SimVersionPayload::aggregateForm(main, boardCodeForm);
}

void SimDeviceInfoBoard::publish(GloveSimulator &sim)
{
    // Set first, so that later imports also rewrite the main board's version answer.
    m_published = true;
    sim.board(GloveSimulator::kMainBoard).versionPayload = identity.versionPayload();
    // A module the main board does not see is missing from the glove.
    for (int i = 0; i < kModules; ++i) {
        const auto k = size_t(i);
        const auto &serial = identity.main.serials[k];
        // A module counts as fitted when it has a nonzero version or any nonzero serial word.
        SimModules::setOnline(sim, i, identity.main.moduleVersions[k] != 0 || serial[0] || serial[1] || serial[2]);
    }
    // Chip settings change only when the simulator has a wireless chip. Q9 puts version and word
    // in one field with the role letter, and N3 uses the comma form with the device type in the
    // role field.
    if (NrfChipBoard *chip = nrfChip(sim)) {
        if (identity.family == SimGloveIdentity::Family::Q9) {
            chip->settings.versionForm = NrfChipSettings::VersionForm::Role;
            chip->settings.appVersion = identity.chipVersion + QLatin1Char(' ') + identity.chipWord;
            chip->settings.role = identity.chipRole;
        } else {
            chip->settings.versionForm = NrfChipSettings::VersionForm::Comma;
            chip->settings.appVersion = identity.chipVersion;
            chip->settings.role = identity.chipDeviceType;
        }
        chip->settings.channel = identity.chipChannel;
    }
    if (SimChipNameFeature *name = chipNameFeature(sim))
        name->name = identity.chipName;
}

bool SimDeviceInfoBoard::onAtLine(SimRole &app, const SimWire::HostUnit &unit)
{
    if (!unit.isAt("AT+UART3=YES"))
        return false;
    // Every matching line is counted and answered with OK.
    ++uart3Requests;
    app.replyAt(kOk);
    return true;
}

bool SimDeviceInfoBoard::onFrame(SimRole &app, const SimWire::HostUnit &unit)
{
    // Frames with the host marker, a bad CRC or another command are refused, so this feature does
    // not take them.
    if (unit.hostMarker || !unit.crcOk || unit.command != kReimportRequest)
        return false;
    SimReimportRequest request;
    request.frame = unit.bytes;
    request.payload = unit.payload;
    // An empty payload gives mask 0, so no module is asked about.
    request.mask = unit.payload.isEmpty() ? 0 : quint8(unit.payload.at(0));
    // While unanswered is nonzero the request gets no answer: a positive count drops by one, and
    // -1 holds back every request. Either way the request is recorded, with answered left false
    // when held back.
    if (switches.unanswered != 0) {
        if (switches.unanswered > 0)
            --switches.unanswered;
    } else {
        answerReimport(app, request);
    }
    requests << request;
    return true;
}

void SimDeviceInfoBoard::answerReimport(SimRole &app, SimReimportRequest &request)
{
    const SimReimportSwitches &s = switches;
    // Whether this request fails is decided once, before failRequests counts down; -1 never counts
    // down and fails every request.
    const bool failing = s.failRequests != 0;
    if (s.failRequests > 0)
        --switches.failRequests;

    quint8 failed = 0;
    quint8 noCalibration = 0;
    quint8 imported = 0;
    // Each asked module lands in at most one mask, in this order: failed, without calibration,
    // imported. A calibrated module with no changed serial or parameters lands in none.
    for (int i = 0; i < kModules; ++i) {
        const quint8 bit = quint8(1u << i);
        if (!(request.mask & bit))
            continue;
        if (failing && (s.failMask & bit))
            failed |= bit;
        else if ((s.noCalibrationMask & bit) || identity.main.calibrated[size_t(i)] == 0)
            noCalibration |= bit;
        else if (identity.serialChanged(i) || (moduleParamsChanged && moduleParamsChanged(i)))
            imported |= bit;
    }
    // Importing clears the serial-changed bit and reports the copy, so a later request for the
    // same module finds nothing to import unless it changes again.
    for (int i = 0; i < kModules; ++i) {
        if (!(imported & (1u << i)))
            continue;
        identity.setSerialChanged(i, false);
        if (moduleParamsCopied)
            moduleParamsCopied(i);
    }
    // Before publish, the version answer stays as it was set up.
    if (imported != 0 && m_published)
        app.sim().board(GloveSimulator::kMainBoard).versionPayload = identity.versionPayload();

    request.answered = true;
    request.status = failed ? s.failStatus : 0;
    request.importedMask = imported;
    request.remainingMask = failed;
    request.detail = noCalibration;
    // Example: modules 0 and 2 failing under the default switches give detail 0x12050300 plus the
    // no-calibration bits: state 3 at bit 8, mask 5 at bit 16, stage 2 at bit 24 and retry 1 at
    // bit 28.
    if (failed)
        request.detail |= quint32(s.internalState) << 8 | (s.markFailed ? quint32(failed) << 16 : 0u)
                          | (s.failStage & 0x0F) << 24 | quint32(s.retryCount & 0x0F) << 28;

    QByteArray frames;
    // The foreign acknowledgement goes in the same reply, ahead of the real one.
    if (s.foreignAckFirst)
        frames += SimWire::deviceFrame(kMainAck, ack(kForeignRequest, 0, 0, 0, 0));
    frames += SimWire::deviceFrame(
        kMainAck, ack(kReimportRequest, request.status, request.importedMask, request.remainingMask, request.detail));

    GloveSimulator *glove = &app.sim();
    // Only an answer without failures stalls the host.
    const int stallMs = failed ? 0 : s.stallHostAfterSuccessMs;
    // The lambda holds its own copy of the frames. With the glove as the timer's context object, a
    // delayed send is dropped if the glove is destroyed first.
    auto send = [glove, frames, stallMs] {
        // The line is held back before the answer leaves, so nothing the host
        // writes once it has the answer gets through.
        if (stallMs > 0 && setHostOutputStalled(*glove, true))
            QTimer::singleShot(stallMs, glove, [glove] { setHostOutputStalled(*glove, false); });
        glove->sendReply(frames);
    };
    if (s.ackDelayMs > 0)
        QTimer::singleShot(s.ackDelayMs, glove, send);
    else
        send();
}

bool SimChipNameFeature::onAtLine(SimRole &app, const SimWire::HostUnit &unit)
{
    if (!unit.isAt("AT+GETNAME"))
        return false;
    ++requests;
    // The request is counted even when silent.
    if (!silent)
        app.replyAt("AT+NAME=" + name.toUtf8() + "\r\nOK\r\n");
    return true;
}

void installDeviceInfoBoard(GloveSimulator &sim)
{
    sim.addFeature(GloveSimulator::kMainBoard, std::make_shared<SimDeviceInfoBoard>());
    // The name answer goes before the chip's application, which refuses lines it does not know.
    auto &chipFeatures = sim.board(GloveSimulator::kWirelessChip).features;
    chipFeatures.insert(chipFeatures.begin(), std::make_shared<SimChipNameFeature>());
}

namespace {

// Returns the first feature on the board whose dynamic type is Feature, in list order, or null
// when there is none.
template <typename Feature>
Feature *findFeature(GloveSimulator &sim, int boardId)
{
    for (const auto &feature : sim.board(boardId).features) {
        if (auto *found = dynamic_cast<Feature *>(feature.get()))
            return found;
    }
    return nullptr;
}

} // namespace

SimDeviceInfoBoard *deviceInfoBoard(GloveSimulator &sim)
{
    return findFeature<SimDeviceInfoBoard>(sim, GloveSimulator::kMainBoard);
}

SimChipNameFeature *chipNameFeature(GloveSimulator &sim)
{
    return findFeature<SimChipNameFeature>(sim, GloveSimulator::kWirelessChip);
}

bool setHostOutputStalled(GloveSimulator &sim, bool stalled)
{
    // Returns false when the port is closed, when the slave path cannot be opened or when tcflow
    // fails.
    if (!sim.isOpen())
        return false;
    // A second descriptor on the slave is opened just for this call. O_NONBLOCK keeps open from
    // waiting, and O_NOCTTY keeps the terminal from becoming the process's controlling one. tcflow
    // with TCOOFF suspends output on that terminal, and TCOON resumes it.
    const int fd = ::open(sim.slavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool ok = ::tcflow(fd, stalled ? TCOOFF : TCOON) == 0;
    ::close(fd);
    return ok;
}
