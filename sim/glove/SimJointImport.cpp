/*
 * Simulates the main board's side of the joint-calibration import and ties the local-flash refresh
 * to the modules' parameter stores. SimJointImportBoard takes begin, data, CRC-check and commit
 * frames. Begin resets its RAM buffer and records the announced length and name. Data pieces are
 * written into the buffer at their offsets, and the CRC check reports the buffer's length and
 * CRC-32. Commit copies the buffer into the local calibration store's joint record; switches can
 * alter, silence or delay acknowledgements. installBatchImportSupport shares one per-module save
 * baseline between the two device-information callbacks.
 */
#include "sim/glove/SimJointImport.h"

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimDeviceInfo.h"
#include "sim/glove/SimLocalCalib.h"
#include "sim/glove/SimParamBoard.h"
#include "sim/glove/SimWire.h"

#include <array>
#include <memory>

using namespace SimJoint;

namespace {

constexpr int kBeginSize = 66;
constexpr int kNameOffset = 16;
constexpr int kNameField = 50;
constexpr int kDataHeader = 8;
constexpr int kModules = 6;

// The name is cut at its first NUL; without one, all 50 bytes are kept.
QByteArray nameFromField(const QByteArray &field)
{
    const int end = field.indexOf('\0');
    return end < 0 ? field : field.left(end);
}

} // namespace

SimJointAckFault SimJointImportBoard::takeFault(quint16 request)
{
    // A missing entry, or one with times 0, gives the default: status 0 with an answer. A times of
    // -1 is never decremented, so it hits every request; times 2 hits the next two.
    auto found = switches.acks.find(request);
    if (found == switches.acks.end() || found->second.times == 0)
        return SimJointAckFault{};
    SimJointAckFault fault = found->second;
    if (found->second.times > 0)
        --found->second.times;
    return fault;
}

void SimJointImportBoard::acknowledge(SimRole &app, quint16 request, const SimJointAckFault &fault, quint32 length,
                                      quint32 crc)
{
    if (fault.silent)
        return;
    const QByteArray payload =
        SimWire::le16(request) + SimWire::le16(fault.status) + SimWire::le32(0) + SimWire::le32(length)
        + SimWire::le32(crc);
    app.replyFrame(kMainAck, payload);
}

bool SimJointImportBoard::onFrame(SimRole &app, const SimWire::HostUnit &unit)
{
    if (unit.command < kBegin || unit.command > kCommit)
        return false;
    // Commands in the import range are claimed even when dropped, so no other feature handles
    // them.
    if (unit.hostMarker || !unit.crcOk)
        return true; // the main board's requests begin AA 55
    switch (unit.command) {
    case kBegin: {
        // Recorded, and its fault consumed, before the size check. A begin of the wrong size still
        // counts and uses up a fault, but gets no acknowledgement and leaves the previous transfer
        // in place.
        beginPayloads << unit.payload;
        const SimJointAckFault fault = takeFault(kBegin);
        if (unit.payload.size() != kBeginSize)
            return true;
        m_length = SimWire::readLe32(unit.payload, 0);
        m_name = nameFromField(unit.payload.mid(kNameOffset, kNameField));
        m_ram.clear();
        acknowledge(app, kBegin, fault);
        return true;
    }
    case kData: {
        // A payload shorter than the header is dropped unrecorded; a piece whose data is shorter
        // than its length field writes only what came.
        if (unit.payload.size() < kDataHeader)
            return true;
        SimJointPiece piece;
        piece.offset = SimWire::readLe32(unit.payload, 0);
        piece.length = SimWire::readLe16(unit.payload, 4);
        piece.timeUs = unit.lastUs;
        pieces << piece;
        const QByteArray data = unit.payload.mid(kDataHeader, piece.length);
        // The buffer grows zero-filled: a first piece of 20 bytes at offset 100 leaves bytes 0 to
        // 99 zero and the buffer 120 bytes long.
        if (m_ram.size() < int(piece.offset) + data.size())
            m_ram.resize(int(piece.offset) + data.size(), '\0');
        m_ram.replace(int(piece.offset), data.size(), data);
        return true;
    }
    case kCrc: {
        // Incremented first, so the first CRC check is number 1, matching crcWrongFrom and the
        // delay map's keys.
        ++crcChecks;
        const SimJointAckFault fault = takeFault(kCrc);
        quint32 length = quint32(m_ram.size());
        quint32 crc = SimWire::crc32(1, m_ram);
        // With crcWrongFrom 2 and crcWrongTimes 1, check 1 is true, check 2 is altered and check 3
        // is true again; -1 never reaches 0.
        if (switches.crcWrongTimes != 0 && crcChecks >= switches.crcWrongFrom) {
            if (switches.crcWrongTimes > 0)
                --switches.crcWrongTimes;
            length = quint32(qint64(length) + switches.crcLengthDelta);
            crc ^= switches.crcXor;
        }
        const auto slow = switches.crcAnswerDelayMs.find(crcChecks);
        if (slow == switches.crcAnswerDelayMs.end()) {
            acknowledge(app, kCrc, fault, length, crc);
            return true;
        }
        // A board busy with the check: its answer, the check's own, comes later.
        SimRole *role = &app;
        // Fault, length and CRC are captured by value as they are now; this board and the role are
        // captured as pointers and must outlive the delay.
        app.sim().later(slow->second, [this, role, fault, length, crc] { acknowledge(*role, kCrc, fault, length, crc); });
        return true;
    }
    case kCommit: {
        ++commits;
        const SimJointAckFault fault = takeFault(kCommit);
        // A refused commit stores nothing; a silent one stores all the same.
        if (fault.status == 0 && m_ram.size() == int(m_length) && !m_ram.isEmpty()) {
            if (SimLocalCalibStore *store = localCalibStore(app.sim())) {
                SimLocalCalibRecord &joint = store->record(SimLocalCalib::kJointChannel);
                joint.data = m_ram;
                joint.fileName = m_name;
                joint.status = 0;
                ++stored;
            }
        }
        acknowledge(app, kCommit, fault);
        return true;
    }
    default:
        return true;
    }
}

void installBatchImportSupport(GloveSimulator &sim)
{
    sim.addFeature(GloveSimulator::kMainBoard, std::make_shared<SimJointImportBoard>());
    SimDeviceInfoBoard *info = deviceInfoBoard(sim);
    if (!info)
        return;
    // The saves of each module's store when the main board last copied it.
    auto copiedSaves = std::make_shared<std::array<int, kModules>>();
    for (int i = 0; i < kModules; ++i) {
        if (SimParamBoard *module = hc32ParamBoard(sim, GloveSimulator::kFirstModule + i))
            (*copiedSaves)[size_t(i)] = module->saves;
    }
    GloveSimulator *glove = &sim;
    // A module counts as changed once its store has saved more times than at the last copy.
    info->moduleParamsChanged = [glove, copiedSaves](int i) {
        SimParamBoard *module = hc32ParamBoard(*glove, GloveSimulator::kFirstModule + i);
        return module && module->saves > (*copiedSaves)[size_t(i)];
    };
    // Raises the baseline to the current saves, so the module reads unchanged until its next save.
    info->moduleParamsCopied = [glove, copiedSaves](int i) {
        SimParamBoard *module = hc32ParamBoard(*glove, GloveSimulator::kFirstModule + i);
        if (!module)
            return;
        (*copiedSaves)[size_t(i)] = module->saves;
        if (SimLocalCalibStore *store = localCalibStore(*glove)) {
            SimLocalCalibRecord &copy = store->record(i);
            copy.data = module->body;
            copy.fileName = module->bodyFileName;
            copy.status = 0;
        }
    };
}

SimJointImportBoard *jointImportBoard(GloveSimulator &sim)
{
    for (const auto &feature : sim.board(GloveSimulator::kMainBoard).features) {
        if (auto *found = dynamic_cast<SimJointImportBoard *>(feature.get()))
            return found;
    }
    return nullptr;
}
