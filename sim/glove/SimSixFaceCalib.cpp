/*
 * Simulates the calibration firmware as a feature on the main board, driven by a named timer. Host
 * command frames change the state fields and are answered with a result frame. Each timer period
 * calls tick, which first sends a status frame built from the current state and then advances the
 * state machine one step. The timer holds only a weak pointer to the feature, and setSixFaceStream
 * finds the timer again by its object name.
 */
#include "sim/glove/SimSixFaceCalib.h"

#include "sim/glove/GloveSimulator.h"

#include <QTimer>

#include <memory>

namespace {

// Object name by which setSixFaceStream finds the timer among the simulator's children.
const char *const kTimerName = "sixFaceStream";

// Where each IMU slot's record stands in the status payload: slot 0 at 196,
// the others at 4 + 12 * record, records 3-5, 0-2, then 6-14.
int recordOffset(int slot)
{
    // Slot 0 never reads the table. Slot 1 maps to record 3, offset 4 + 36 = 40; slot 4 maps to
    // record 0, offset 4.
    static const int kRecord[16] = {-1, 3, 4, 5, 0, 1, 2, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    return slot == 0 ? 196 : 4 + 12 * kRecord[slot];
}

// The direction of gravity in each pose, in thousandths of g.
const qint16 kGravity[6][3] = {{0, 0, 1000}, {0, 0, -1000}, {1000, 0, 0},
                               {-1000, 0, 0}, {0, 1000, 0},  {0, -1000, 0}};

void put16(QByteArray &bytes, int offset, quint16 value)
{
    bytes.replace(offset, 2, SimWire::le16(value));
}

} // namespace

void SimSixFaceCalibBoard::beginFace(int index, int firstState)
{
    face = index;
    state = firstState;
    m_phaseTicks = 0;
}

void SimSixFaceCalibBoard::tick(GloveSimulator &sim)
{
    QByteArray frame = SimWire::deviceFrame(kStatus, statusPayload());
    if (badCrcFrames > 0) {
        --badCrcFrames;
        // Only the last byte is flipped, after the frame is built, so the payload still matches
        // the state.
        frame[frame.size() - 1] = char(frame[frame.size() - 1] ^ 0x5A);
    }
    sim.sendUnsolicited(frame);
    ++statusFramesSent;

    // Then the calibration moves on. Outside a started calibration (no
    // face) only a save in progress does; any other state stays as it is.
    if (face < 0 && state != 4)
        return;
    switch (state) {
    case 6: // the operator turns the glove
        state = 1;
        break;
    case 1: // held still
        state = 2;
        m_phaseTicks = 0;
        break;
    case 2: {
        const bool failing = face == failingFace && failingSlot >= 0;
        // Coverage is short only at face 0 and only until its one re-collection.
        const bool shortOfCoverage = face == 0 && coverageSlot >= 0 && !m_coverageRedone;
        if (failing || shortOfCoverage) {
            hintLevel = 3;
            imuNumber = (failing ? failingSlot : coverageSlot) + 1;
            reason = failing ? failingReason : 7;
        }
        // The hint fields are set on every collecting tick. The pose ends after framesPerPose
        // ticks (3 by default) and never while holdFace equals this face.
        if (++m_phaseTicks < framesPerPose || face == holdFace)
            break;
        if (failing) {
            state = 100;
            error = 3;
            hintLevel = 0;
            break;
        }
        if (shortOfCoverage) {
            // Everyone else has the face; that one slot is collected again.
            faceMasks[0] |= quint16(onlineMask & ~(1u << coverageSlot));
            // Face 0 then collects for another framesPerPose ticks, this time without the hint.
            m_coverageRedone = true;
            m_phaseTicks = 0;
            break;
        }
        hintLevel = 0;
        imuNumber = 0;
        reason = 0;
        faceMasks[size_t(face)] |= onlineMask;
        // Integer division: face 0 done gives 16, face 5 gives 100.
        progress = (face + 1) * 100 / 6;
        if (face < 5) {
            // Later faces begin in state 6, waiting for the turn; the start begins face 0 in state
            // 1.
            beginFace(face + 1, 6);
        } else {
            // State 3 holds until a compute sets state 4.
            state = 3;
            face = -1;
            quality = onlineMask;
        }
        break;
    }
    case 4: // computed and saved
        face = -1;
        if (flashCheckFails) {
            state = 100;
            error = 4;
        } else {
            state = 5;
            valid = true;
        }
        break;
    default:
        break;
    }

}

QByteArray SimSixFaceCalibBoard::statusPayload() const
{
    QByteArray payload(220, '\0');
    // Outside a face, the gravity of face 0 is used.
    const qint16 *gravity = kGravity[face >= 0 && face < 6 ? face : 0];
    for (int slot = 0; slot < 16; ++slot) {
        const int at = recordOffset(slot);
        // For example, 1000 scaled by 0.8 is sent as 800.
        const float scale = slot == weakSlot ? weakNorm : 1.0f;
        for (int axis = 0; axis < 3; ++axis) {
            put16(payload, at + 2 * axis, quint16(qint16(float(gravity[axis]) * scale)));
            // Rates are x = slot, y = -slot and z = 4.
            const qint16 rate = qint16(axis == 0 ? slot : axis == 1 ? -slot : 4); // sixteenths of °/s
            put16(payload, at + 6 + 2 * axis, quint16(rate));
        }
    }
    if (!withMagic)
        return payload;
    put16(payload, 184, 0x4341);
    payload[186] = char(hintLevel);
    payload[187] = char(imuNumber);
    payload[188] = char(state);
    payload[189] = char((error & 0x7F) | (valid ? 0x80 : 0));
    // face+1 goes in bits 0-2 (no face gives 0), progress in bits 3-9 and reason in bits 10-13.
    // For face 2, progress 33 and reason 0: 3 | 264 = 267.
    put16(payload, 190, quint16(((face + 1) & 7) | ((progress & 127) << 3) | ((reason & 15) << 10)));
    put16(payload, 192, onlineMask);
    put16(payload, 194, quality);
    for (int f = 0; f < 6; ++f)
        put16(payload, 208 + 2 * f, faceMasks[size_t(f)]);
    return payload;
}

bool SimSixFaceCalibBoard::onFrame(SimRole &app, const SimWire::HostUnit &unit)
{
    // Only host frames with a good CRC, an empty payload and a command from 25000 to 25003 are
    // claimed; anything else is left to other features.
    if (!unit.hostMarker || !unit.crcOk || !unit.payload.isEmpty() || unit.command < kStart || unit.command > kClear)
        return false;
    commands << unit.command;
    quint16 result = 0;
    switch (unit.command) {
    case kStart:
        result = startResult;
        // A refused or ignored start leaves the state untouched, but it is still answered.
        if (result != 0 || startIgnored)
            break;
        valid = false;
        error = 0;
        faceMasks.fill(0);
        quality = 0;
        progress = 0;
        hintLevel = imuNumber = reason = 0;
        m_coverageRedone = false;
        if (onlineMask != 0xFFFF) {
            state = 100;
            error = 5;
            face = -1;
            break;
        }
        beginFace(0, 1);
        break;
    case kStop:
        state = 0;
        face = -1;
        hintLevel = 0;
        break;
    case kCompute:
        // Each failing compute uses up one failure and changes nothing else.
        if (computeFailures > 0) {
            --computeFailures;
            result = 1;
            break;
        }
        // The next tick takes up state 4 whether or not a face is set.
        state = 4;
        break;
    case kClear:
        valid = false;
        state = 0;
        error = 0;
        face = -1;
        quality = 0;
        progress = 0;
        faceMasks.fill(0);
        break;
    default:
        break;
    }
    if (answerCommands)
        app.replyFrame(kResult, SimWire::le16(unit.command) + SimWire::le16(result));
    // The frame is claimed even when no result goes out.
    return true;
}

void installSixFaceCalib(GloveSimulator &sim)
{
    auto board = std::make_shared<SimSixFaceCalibBoard>();
    sim.addFeature(GloveSimulator::kMainBoard, board);
    // Owned by the simulator and not started here; setSixFaceStream starts it.
    auto *timer = new QTimer(&sim);
    timer->setObjectName(QLatin1String(kTimerName));
    std::weak_ptr<SimSixFaceCalibBoard> weak = board;
    GloveSimulator *glove = &sim;
    QObject::connect(timer, &QTimer::timeout, timer, [weak, glove] {
        if (auto alive = weak.lock())
            alive->tick(*glove);
    });
}

SimSixFaceCalibBoard *sixFaceCalibBoard(GloveSimulator &sim)
{
    for (const auto &feature : sim.board(GloveSimulator::kMainBoard).features) {
        if (auto *board = dynamic_cast<SimSixFaceCalibBoard *>(feature.get()))
            return board;
    }
    return nullptr;
}

void setSixFaceStream(GloveSimulator &sim, int periodMs)
{
    // Without installSixFaceCalib there is no timer, and the call does nothing.
    auto *timer = sim.findChild<QTimer *>(QLatin1String(kTimerName));
    if (!timer)
        return;
    if (periodMs > 0)
        timer->start(periodMs);
    else
        timer->stop();
}
