/*
 * Builds the main board's ADC stream frames and answers its ADC AT lines. The stream player asks
 * rateHz, then calls nextFrame or frameLost for each slot; both go through makeFrame, so counters
 * step whether or not a frame leaves. nextFrame wraps the payload with send, which may corrupt it
 * and records it, then cuts it at splitFramesAt and keeps the tail for the next call. onAtLine
 * first pushes out any held frame tail or split gain answer, then marks that the next frame leaves
 * whole. useAdcStreams installs one instance as the first main-board feature and the only stream
 * source.
 */
#include "sim/glove/SimAdcGlove.h"

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimMagGlove.h"

#include <QPointer>
#include <QTimer>

namespace {

// A transmit axis block holds 400 filler bytes, four runs of 100 i16 samples (800 bytes) and 400
// more filler bytes; three blocks (4800) plus nine f32 values (36) give kRawPayloadSize 4836.
constexpr int kBlockSize = 1600;
constexpr int kFillerSize = 400;
constexpr int kSamples = 100;
// The tail holds the battery millivolts at 212..213 and five finger counters at 214..223, which
// fills the 224 bytes exactly.
constexpr int kMagPayloadSize = 224;
constexpr int kMagTailOffset = 212;
constexpr quint16 kBatteryMv = 3950;
constexpr int kModeMagHand = 10000;

const QByteArray kOk = QByteArrayLiteral("\r\nOK\r\n");
const QByteArray kError = QByteArrayLiteral("\r\nERROR\r\n");

// Only these gains are accepted by AT+GAIN=; any other value is answered with ERROR.
bool isBoardGain(int gain)
{
    return QList<int>{0, 1, 2, 5, 10, 20, 50, 100}.contains(gain);
}

void putLe16(QByteArray &bytes, int offset, int value)
{
    bytes[offset] = char(value & 0xFF);
    bytes[offset + 1] = char((value >> 8) & 0xFF);
}

// Maps modes 60000..60004 to fingers 0..4 (60003 gives 3) and any other mode to -1 (60005 gives
// -1).
int rawFinger(int mode)
{
    return mode >= SimAdcGlove::kRawFirst && mode < SimAdcGlove::kRawFirst + 5 ? mode - SimAdcGlove::kRawFirst : -1;
}

} // namespace

SimAdcGlove::SimAdcGlove(GloveSimulator &sim)
    : m_sim(sim)
{
}

// Every value comes from n modulo 20000, so frame numbers 20000 apart give the same payload; the
// finger shifts each value, so fingers differ.
QByteArray SimAdcGlove::rawPayload(int finger, quint32 n) const
{
    QByteArray payload(kRawPayloadSize, '\0');
    const int k = int(n % 20000);
    for (int axis = 0; axis < 3; ++axis) {
        const int block = axis * kBlockSize;
        // Filler: headers of another stream's frames (AA 55, id 0x1234,
        // 256 bytes), which a reader must not take for frames of its own.
        for (int j = 0; j < kFillerSize; j += 8) {
            // Filler fills the first and last 400 bytes of the block as 50 fake 8-byte headers
            // each, with a counter field that differs for each j and k.
            for (int base : {block, block + kBlockSize - kFillerSize}) {
                payload[base + j] = char(0xAA);
                payload[base + j + 1] = char(0x55);
                putLe16(payload, base + j + 2, 0x1234);
                putLe16(payload, base + j + 4, 0x0100);
                putLe16(payload, base + j + 6, j * 7 + k);
            }
        }
        for (int i = 0; i < kSamples; ++i) {
            // Tx samples take block+400..599, and Rx s lies 200*s bytes further, so Rx2 ends at
            // block+1199, just before the trailing filler at block+1200.
            const int at = block + kFillerSize + 2 * i;
            // With non-negative terms, the modulo keeps values in -4000..3999; putLe16 stores
            // their low 16 bits as two's complement.
            putLe16(payload, at, (k * 7 + axis * 1000 + finger * 300 + i * 37) % 8000 - 4000); // Tx x 10
            for (int s = 1; s <= 3; ++s)
                putLe16(payload, at + s * 2 * kSamples,
                        (k * 11 + axis * 500 + s * 3000 + finger * 100 + i * 53) % 60000 - 30000);
        }
    }
    // Nine voltages at 4800..4835. For finger 2, v 0 and k 1500: 20 + 0.5 - 4.5 = 16.0.
    for (int v = 0; v < 9; ++v) {
        const float value = float(finger * 10 + v) + float(k % 1000) / 1000.0f - 4.5f;
        payload.replace(3 * kBlockSize + 4 * v, 4, SimWire::leFloat(value));
    }
    return payload;
}

QByteArray SimAdcGlove::magPayload(quint16 counter, qint64 dueUs) const
{
    QByteArray payload(kMagPayloadSize, '\0');
    // Whichever payload is used, the tail written below overwrites bytes 212..223.
    if (const SimMagGlove *mag = magGlove(m_sim))
        payload = mag->payloadFor(counter, dueUs);
    else
        payload.replace(4, 2, SimWire::le16(counter));
    putLe16(payload, kMagTailOffset, kBatteryMv);
    for (int finger = 0; finger < 5; ++finger)
        putLe16(payload, kMagTailOffset + 2 + 2 * finger, m_fingerCounters[finger]);
    return payload;
}

quint16 SimAdcGlove::makeFrame(qint64 dueUs, QByteArray *payload)
{
    const double rate = m_mode == kModeMagHand ? m_settings.magRateHz : m_settings.rawRateHz;
    // Checked first, so a stopped module flow or a rate of 0 or less returns 0 and leaves every
    // counter where it was.
    if (!m_uart4 || rate <= 0)
        return 0;
    const int finger = rawFinger(m_mode);
    if (finger >= 0) {
        const quint32 number = m_rawNumber++;
        if (payload)
            *payload = rawPayload(finger, number);
        return quint16(kRawFirst + finger);
    }
    if (m_mode != kModeMagHand)
        return 0;
    const quint16 counter = m_magCounter++;
    // A stalledFinger of -1 matches no finger, so all five counters step.
    for (int f = 0; f < 5; ++f) {
        if (f != m_settings.stalledFinger)
            ++m_fingerCounters[f];
    }
    if (payload)
        *payload = magPayload(counter, dueUs);
    return kMagHand;
}

double SimAdcGlove::rateHz() const
{
    // A rate of 0 or less sends nothing (the player still needs a positive one).
    const double rate = m_mode == kModeMagHand ? m_settings.magRateHz : m_settings.rawRateHz;
    // makeFrame still returns 0 for such a rate, so the player ticks at 1 Hz and nothing goes out.
    return rate > 0 ? rate : 1.0;
}

QByteArray SimAdcGlove::nextFrame(qint64 dueUs)
{
    QByteArray bytes;
    QByteArray payload;
    const quint16 id = makeFrame(dueUs, &payload);
    if (id != 0) {
        bytes = send(id, payload);
        // The copy goes through send again, so it is counted separately and may be corrupted on
        // its own.
        if (id == kMagHand && m_settings.repeatMagFrames > 0) {
            --m_settings.repeatMagFrames;
            bytes += send(kMagHand, payload);
        }
    }
    // With splitFramesAt 10 and a 20-byte frame, 10 bytes go now and 10 wait. If no frame was
    // made, bytes is empty and only the held tail leaves.
    const int cut = m_answering ? -1 : m_settings.splitFramesAt;
    m_answering = false;
    QByteArray out = m_pendingTail;
    m_pendingTail.clear();
    if (cut > 0 && cut < bytes.size()) {
        out += bytes.left(cut);
        m_pendingTail = bytes.mid(cut);
    } else {
        out += bytes;
    }
    return out;
}

void SimAdcGlove::frameLost(qint64 dueUs)
{
    // A null payload steps the counters without building or recording a frame.
    makeFrame(dueUs, nullptr);
}

QByteArray SimAdcGlove::send(quint16 id, const QByteArray &payload)
{
    QByteArray frame = SimWire::deviceFrame(id, payload);
    SimAdcSentFrame sent{id, payload, false};
    if (m_settings.corruptFrames > 0) {
        --m_settings.corruptFrames;
        // Flipping bits of the last byte marks the frame as corrupt; corruptFrames counts down to
        // 0.
        frame[frame.size() - 1] = char(frame.at(frame.size() - 1) ^ 0x5A);
        sent.corrupt = true;
    }
    m_sent.append(sent);
    ++m_sentCount;
    // Only the newest kKeptFrames records stay, while m_sentCount keeps counting every frame.
    if (m_sent.size() > kKeptFrames)
        m_sent.remove(0, m_sent.size() - kKeptFrames);
    return frame;
}

bool SimAdcGlove::onAtLine(SimRole &app, const SimWire::HostUnit &unit)
{
    // The board finishes what it is sending before it answers, and sends a
    // frame that starts before its answer whole.
    finishSending(app);
    m_answering = true;
    const QByteArray line = unit.bytes.trimmed();
    if (line.startsWith("AT+STREAM_MODE=")) {
        // A value that is not a number parses as 0, a mode that makes no frames.
        const int mode = line.mid(15).toInt();
        if (mode != m_mode) {
            m_mode = mode;
            // Setting the counters one below the start makes the first MAG_HAND frame, which steps
            // them, carry fingerCounterStart. A start of 0 goes through 65535.
            for (int finger = 0; finger < 5; ++finger)
                m_fingerCounters[finger] = quint16(m_settings.fingerCounterStart - 1);
        }
        m_uart4 = true;
        return false; // the main board answers, and starts its stream again for the mode
    }
    if (line == "AT+UART4=NO") {
        m_uart4 = false;
        return false;
    }
    if (line == "AT+UART3=YES") {
        m_uart4 = true;
        return false; // answered by the board (its device-information side)
    }
    if (line == "AT+UART4=YES") {
        m_uart4 = true;
        app.replyAt(kOk);
        return true;
    }
    if (line.startsWith("AT+GAIN=")) {
        // Returning true without a reply consumes the line, so no other handler answers it.
        if (!m_settings.answersGain)
            return true;
        bool ok = false;
        const int gain = line.mid(8).toInt(&ok);
        if (!ok || !isBoardGain(gain)) {
            app.replyAt(kError);
            return true;
        }
        m_settings.gain = gain;
        app.replyAt(kOk);
        return true;
    }
    if (line == "AT+GAIN?") {
        if (!m_settings.answersGain)
            return true;
        const QByteArray answer = "\r\n+GAIN:" + QByteArray::number(m_settings.gain) + "\r\n" + kOk;
        const int cut = m_settings.splitGainReplyAt;
        // A cut outside 1..size-1 sends the answer whole.
        if (cut <= 0 || cut >= answer.size()) {
            app.replyAt(answer);
            return true;
        }
        app.replyAt(answer.left(cut));
        m_pendingReplyRest = answer.mid(cut);
        // Only the newest split answer's timer acts, and only while the role still exists. A stale
        // timer does nothing.
        const quint64 rest = ++m_replyRests;
        QPointer<SimRole> role(&app);
        m_sim.later(m_settings.splitGainGapMs, [this, rest, role] {
            if (rest == m_replyRests && role)
                finishSending(*role);
        });
        return true;
    }
    if (line == "AT+PCONFIG") {
        QByteArray payload;
        for (float value : m_settings.params)
            payload += SimWire::leFloat(value);
        app.replyFrame(kParamList, payload);
        return true;
    }
    return false;
}

// The frame tail leaves before the rest of the reply, in the order the board started them.
void SimAdcGlove::finishSending(SimRole &app)
{
    if (!m_pendingTail.isEmpty()) {
        m_sim.sendUnsolicited(m_pendingTail);
        m_pendingTail.clear();
    }
    if (!m_pendingReplyRest.isEmpty()) {
        app.replyAt(m_pendingReplyRest);
        m_pendingReplyRest.clear();
    }
}

void useAdcStreams(GloveSimulator &sim)
{
    std::shared_ptr<SimAdcGlove> source;
    // An existing instance is reused, so repeated calls never add a second one.
    for (const auto &feature : sim.board(GloveSimulator::kMainBoard).features) {
        if ((source = std::dynamic_pointer_cast<SimAdcGlove>(feature)))
            break;
    }
    if (!source) {
        // First in line: it sees every AT line before another feature answers it.
        source = std::make_shared<SimAdcGlove>(sim);
        auto &features = sim.board(GloveSimulator::kMainBoard).features;
        features.insert(features.begin(), source);
    }
    // This becomes the only stream source; the power cycle restarts the board's application.
    sim.mainBoard().streamSources = {source};
    sim.powerCycle();
}

// Returns the first SimAdcGlove among the main board's features, or null when there is none.
SimAdcGlove *adcGlove(GloveSimulator &sim)
{
    for (const auto &feature : sim.board(GloveSimulator::kMainBoard).features) {
        if (auto *found = dynamic_cast<SimAdcGlove *>(feature.get()))
            return found;
    }
    return nullptr;
}
