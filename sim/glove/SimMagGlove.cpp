/*
 * Simulates the main board's magnetic-tracking stream and the glove's side of time
 * synchronisation. The stream pulls frames through nextFrame, which builds each payload from the
 * frame counter with payloadFor and records it in m_sent. onFrame routes the host's measure,
 * offset and read-back requests to their handlers. Payload stamps and sync answers share one glove
 * clock, m_bootUs plus the summed m_offsetUs. A read-back that takes framesBeforeReadback makes
 * nextFrame hold frames in m_kept until the count reaches zero; then the frames and the answer go
 * out together, and loseClock and forgetKeptFrames clear that state.
 */
#include "sim/glove/SimMagGlove.h"

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimClock.h"

#include <utility>

namespace {

constexpr quint16 kMeasureRequest = 10030;
constexpr quint16 kMeasureReply = 10031;
constexpr quint16 kSetOffset = 10032;
constexpr quint16 kReadbackQuery = 10033;
constexpr quint16 kReadback = 10034;

// Writes the low 16 bits low byte first, so negative values land in two's complement: -15000
// becomes 0x68 0xC5. Callers keep offset + 1 inside the array.
void putLe16(QByteArray &bytes, int offset, qint32 value)
{
    bytes[offset] = char(value & 0xFF);
    bytes[offset + 1] = char((value >> 8) & 0xFF);
}

} // namespace

SimMagGlove::SimMagGlove()
    : m_bootUs(SimClock::nowUs())
{
}

// Example: boot at 1,000,000, simUs 1,250,000 and offset 5,000,000 give 5,250,000.
quint64 SimMagGlove::deviceTimeUs(qint64 simUs) const
{
    // The glove's clock counts from its start; nothing is stamped before it.
    return quint64(qMax<qint64>(0, simUs - m_bootUs) + m_offsetUs);
}

void SimMagGlove::loseClock()
{
    // Held frames and any owed read-back belong to the old clock, so they are dropped first. The
    // counter, the sent record and the last-offset echo fields stay, so a later read-back reports
    // flag 0 and still echoes the previous offset.
    forgetKeptFrames();
    m_bootUs = SimClock::nowUs();
    m_offsetUs = 0;
    m_clockSet = false;
}

QByteArray SimMagGlove::payloadFor(quint16 counter, qint64 dueUs, qint64 clockBackUs) const
{
    QByteArray payload(kPayloadSize, '\0');
    // Milliseconds since boot without any host offset, so this field restarts after loseClock.
    // Example: 2,500,999 us since boot gives 2500.
    const quint32 timeMs = quint32(quint64(qMax<qint64>(0, dueUs - m_bootUs)) / 1000u);
    payload.replace(0, 4, SimWire::le32(timeMs));
    putLe16(payload, 4, counter);
    const int c = counter;
    for (int i = 0; i < 54; ++i) // voltages: every frame and every coil its own value
        putLe16(payload, 6 + 2 * i, (c * 37 + i * 911) % 30000 - 15000);
    for (int block = 0; block < 7; ++block) {
        // Seven 14-byte IMU blocks fill bytes 114..211; the last one starts at 198, and its
        // temperature sits at 210..211.
        const int base = 114 + 14 * block;
        for (int k = 0; k < 3; ++k) // acceleration
            putLe16(payload, base + 2 * k, (c * 13 + block * 7 + k * 101) % 8000 - 4000);
        for (int k = 3; k < 6; ++k) // angular rate
            putLe16(payload, base + 2 * k, (c * 29 + block * 3 + k * 57) % 4000 - 2000);
        putLe16(payload, base + 12, (block - 2) * 256 + c % 256); // temperature, about 23 to 30 degrees
    }
    if (m_settings.tail == SimMagTail::TimeStamped) {
        // nextFrame passes the latest offset as clockBackUs while frames are kept. Because
        // m_offsetUs already includes that offset, the stamp shows the clock before it: 10,000,000
        // after a +4,000,000 offset is stamped 6,000,000.
        payload.replace(212, 8, SimWire::le64(quint64(qint64(deviceTimeUs(dueUs)) - clockBackUs)));
        putLe16(payload, 220, c % 1000);
        putLe16(payload, 222, -(c % 100));
    } else {
        putLe16(payload, 212, m_settings.batteryMv);
        for (int finger = 0; finger < 5; ++finger)
            putLe16(payload, 214 + 2 * finger, (c * (finger + 1)) & 0xFFFF);
    }
    return payload;
}

QByteArray SimMagGlove::nextFrame(qint64 dueUs)
{
    if (!m_settings.streaming)
        return {};
    if (m_settings.counterStepBack > 0) {
        // The step wraps at 16 bits (counter 2, step 5 gives 65533). Clearing the setting makes it
        // happen once.
        m_counter = quint16(m_counter - m_settings.counterStepBack);
        m_settings.counterStepBack = 0;
    }
    // Kept for the read-back: stamped by the clock without the last offset.
    const bool kept = m_oldStampsDue > 0;
    SimMagSentFrame sent;
    sent.timeCnt = m_counter++;
    sent.payload = payloadFor(sent.timeCnt, dueUs, kept ? m_lastOffsetUs : 0);
    // Both values are read back from the payload, so the record matches the bytes sent. In the
    // counter tail, timeUs is just the battery and finger bytes read as one number.
    sent.timeMs = SimWire::readLe32(sent.payload, 0);
    sent.timeUs = SimWire::readLe64(sent.payload, 212);
    QByteArray frame = SimWire::deviceFrame(kMagHand, sent.payload);
    if (consume(m_settings.corruptFrames)) {
        // Only the built frame's last byte changes; the recorded payload stays intact, and
        // sent.corrupt marks the frame.
        frame[frame.size() - 1] = char(frame.at(frame.size() - 1) ^ 0x3C);
        sent.corrupt = true;
    }
    m_sent.append(sent);
    if (m_sent.size() > kKeptFrames)
        m_sent.remove(0, m_sent.size() - kKeptFrames);
    // A kept frame still enters m_sent but goes out later with the read-back answer. The stream
    // gets an empty array for it.
    if (!kept)
        return frame;
    m_kept += frame;
    if (--m_oldStampsDue == 0)
        sendKeptFramesAndReadback();
    return {};
}

void SimMagGlove::frameLost(qint64)
{
    // Nothing enters m_sent, so the gap shows only as a jump in the counters of later frames.
    if (m_settings.streaming)
        ++m_counter;
}

bool SimMagGlove::onFrame(SimRole &app, const SimWire::HostUnit &unit)
{
    if (!unit.hostMarker || !unit.crcOk)
        return false;
    switch (unit.command) {
    case kMeasureRequest:
        answerMeasure(app, unit);
        return true;
    case kSetOffset:
        applyOffset(unit);
        return true;
    case kReadbackQuery:
        answerReadback(app, unit);
        return true;
    default:
        return false;
    }
}

void SimMagGlove::answerMeasure(SimRole &app, const SimWire::HostUnit &unit)
{
    // Any other size is ignored without being counted.
    if (unit.payload.size() != 16)
        return;
    // The request is counted before the NoMeasureReplies check, so tests see requests that go
    // unanswered.
    ++m_measureRequests;
    const SimTimeSyncFault fault = m_settings.timeSyncFault;
    if (fault == SimTimeSyncFault::NoMeasureReplies)
        return;
    const quint32 seq = SimWire::readLe32(unit.payload, 4);
    quint64 t1 = SimWire::readLe64(unit.payload, 8);
    quint64 t2 = deviceTimeUs(unit.lastUs);
    quint64 t3 = deviceTimeUs(SimClock::nowUs());
    quint16 status = 0;
    if (fault == SimTimeSyncFault::MeasureRefused)
        status = 1;
    if (fault == SimTimeSyncFault::T1EchoWrong)
        t1 += 1000;
    // t3 takes the receipt time and t2 moves 500 us later, so t3 ends up 500 us before t2.
    if (fault == SimTimeSyncFault::TimesReversed) {
        t3 = t2;
        t2 = t3 + 500;
    }
    // The lambda captures by reference, so the status and times changed above go into the 32-byte
    // reply (2+2+4+8+8+8).
    auto reply = [&](quint32 replySeq) {
        return SimWire::le16(1) + SimWire::le16(status) + SimWire::le32(replySeq) + SimWire::le64(t1)
               + SimWire::le64(t2) + SimWire::le64(t3);
    };
    // The stray reply, with seq + 1000, goes out before the real one.
    if (fault == SimTimeSyncFault::StrayReplies)
        app.replyFrame(kMeasureReply, reply(seq + 1000));
    app.replyFrame(kMeasureReply, reply(seq));
}

void SimMagGlove::applyOffset(const SimWire::HostUnit &unit)
{
    if (unit.payload.size() != 32)
        return;
    const qint64 now = SimClock::nowUs();
    m_lastOffsetUs = qint64(SimWire::readLe64(unit.payload, 8));
    m_lastOffsetHostUs = SimWire::readLe64(unit.payload, 16);
    m_lastRttUs = SimWire::readLe32(unit.payload, 24);
    // Offsets add up: +3,000 and then -1,000 move the clock by +2,000 in total. m_lastOffsetUs
    // keeps only the latest, for the echo and for stamping kept frames.
    m_offsetUs += m_lastOffsetUs;
    m_clockSet = true;
    m_appliedAtUs = deviceTimeUs(now);
    ++m_offsetsApplied;
}

void SimMagGlove::answerReadback(SimRole &app, const SimWire::HostUnit &unit)
{
    if (unit.payload.size() != 8)
        return;
    ++m_readbackQueries;
    // This is decided now, so a deferred answer also honours NoReadback.
    const bool answered = m_settings.timeSyncFault != SimTimeSyncFault::NoReadback;
    const quint32 seq = SimWire::readLe32(unit.payload, 4);
    // A glove that does not stream has no frames to send before it.
    if (m_settings.framesBeforeReadback > 0 && m_settings.streaming && m_oldStampsDue == 0) {
        m_oldStampsDue = std::exchange(m_settings.framesBeforeReadback, 0);
        // Only the simulator is stored; the answer is later written through it with sendReply.
        m_answerTo = &app.sim();
        m_answerOwed = answered;
        m_answerSeq = seq;
        return;
    }
    if (answered)
        app.replyFrame(kReadback, readbackAnswer(seq));
}

QByteArray SimMagGlove::readbackAnswer(quint32 seq) const
{
    const SimTimeSyncFault fault = m_settings.timeSyncFault;
    quint64 now = deviceTimeUs(SimClock::nowUs());
    if (fault == SimTimeSyncFault::ReadbackTimeOff)
        now += quint64(m_settings.readbackTimeOffUs);
    const qint64 echo = m_lastOffsetUs + (fault == SimTimeSyncFault::ReadbackEchoWrong ? 1 : 0);
    // The answer is 48 bytes: 2+2+4+2+2+8+8+4+8+8.
    return SimWire::le16(1) + SimWire::le16(0) + SimWire::le32(seq) + SimWire::le16(m_clockSet ? 1 : 0)
           + SimWire::le16(0) + SimWire::le64(quint64(echo)) + SimWire::le64(m_lastOffsetHostUs)
           + SimWire::le32(m_lastRttUs) + SimWire::le64(m_appliedAtUs) + SimWire::le64(now);
}

void SimMagGlove::sendKeptFramesAndReadback()
{
    // m_kept and m_answerTo are copied before forgetKeptFrames clears them. The answer is framed
    // here with deviceFrame because sendReply takes raw bytes.
    QByteArray bytes = m_kept;
    if (m_answerOwed)
        bytes += SimWire::deviceFrame(kReadback, readbackAnswer(m_answerSeq));
    GloveSimulator *sim = m_answerTo;
    forgetKeptFrames();
    if (sim)
        sim->sendReply(bytes);
}

void SimMagGlove::forgetKeptFrames()
{
    m_oldStampsDue = 0;
    m_kept.clear();
    m_answerTo = nullptr;
    m_answerOwed = false;
    m_answerSeq = 0;
}

void installMagGlove(GloveSimulator &sim)
{
    sim.addFeature(GloveSimulator::kMainBoard, std::make_shared<SimMagGlove>());
}

SimMagGlove *magGlove(GloveSimulator &sim)
{
    return sim.feature<SimMagGlove>().get();
}

void useMagHandStream(GloveSimulator &sim, SimMagTail tail)
{
    // Only the first SimMagGlove on the main board is changed, and it becomes the board's only
    // stream source. The power cycle happens whether or not a glove was found.
    for (const auto &feature : sim.board(GloveSimulator::kMainBoard).features) {
        if (auto source = std::dynamic_pointer_cast<SimMagGlove>(feature)) {
            source->settings().tail = tail;
            source->loseClock();
            sim.mainBoard().streamSources = {source};
            break;
        }
    }
    sim.powerCycle();
}
