/*
 * Cuts MAG_HAND frames out of received chunks, keeps per-finger running tallies from each one, and
 * turns those tallies into verdicts with detail text when collection ends. collect feeds bytes to
 * the AA 55 reader and hands each complete frame to accept, which updates counter continuity,
 * summed coil voltages, arrival intervals and the periodic fps figure. evaluate and
 * judgeFingerImus only read that accumulated state, apart from evaluate refreshing m_fps. reset
 * must run before each later collection, since every tally carries over otherwise.
 */
#include "tools/GloveStreamCheck.h"

#include "stream/MagHandStreamParser.h"
#include "stream/StreamFrames.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// One count of a magnetic voltage in millivolts: 2^-20 V.
constexpr double kVoltageCountMv = 1000.0 / 1048576.0;

// MAG_HAND frames are read; the stream's other frames are passed over whole,
// a MAG_HAND header of another length is not a frame.
Aa55FrameReader::HeaderVerdict magHandHeader(quint16 command, int length)
{
    if (command == StreamFrameId::MagHand)
        return length == kMagHandPayloadSize ? Aa55FrameReader::HeaderVerdict::Read
                                             : Aa55FrameReader::HeaderVerdict::Reject;
    // Any other command is passed over only up to kMaxForeignPayload bytes; a declared length of
    // kMaxForeignPayload + 1 gives Reject rather than Skip.
    return length <= MagHandStreamParser::kMaxForeignPayload ? Aa55FrameReader::HeaderVerdict::Skip
                                                             : Aa55FrameReader::HeaderVerdict::Reject;
}

Aa55FrameReader::Limits magHandLimits()
{
    Aa55FrameReader::Limits limits;
    // Only the CRC start and the header rule are set here; every other reader limit keeps the
    // default of Aa55FrameReader::Limits.
    limits.crcStart = 1;
    limits.headerCheck = &magHandHeader;
    return limits;
}

} // namespace

// reset never rebuilds m_reader, so these limits hold for the object's whole lifetime.
GloveStreamCheck::GloveStreamCheck()
    : m_reader(magHandLimits())
{
}

// Without this call m_first, the miss counts, the energy sums and the intervals of an earlier run
// would flow into the next evaluate.
void GloveStreamCheck::reset()
{
    m_reader.clear();
    m_reader.resetCounts();
    m_hasLast = false;
    m_last = FrameFields();
    m_frames = 0;
    m_first.fill(0);
    m_previous.fill(0);
    m_misses.fill(0);
    m_energySums.fill(0.0);
    m_intervals.clear();
    // Zero marks "no earlier arrival", so the first frame of the new run adds no interval.
    m_previousArrivalMs = 0;
    m_fps = 0.0;
}

GloveStreamCheck::FrameFields GloveStreamCheck::fieldsOf(const QByteArray &payload)
{
    FrameFields fields;
    // A payload of any other size yields all-zero fields, which judgeFingerImus then treats as an
    // empty IMU on every finger.
    if (payload.size() != kMagHandPayloadSize)
        return fields;
    const MagHandFrame frame = decodeMagHandFrame(payload, 0);
    const MagHandCounterTail tail = decodeMagHandCounterTail(payload);
    // Example: finger 1 with j = 2 reads voltage 17 and IMU value 9.
    for (int f = 0; f < kFingers; ++f) {
        for (int j = 0; j < 3; ++j) {
            // Group f with receiver and transmitter j: voltage 9f + 3j + j.
            fields.voltages[size_t(f)][size_t(j)] = frame.voltages.value(9 * f + 4 * j);
            // The first three values of IMU block f.
            fields.imu[size_t(f)][size_t(j)] = quint16(frame.imu.value(7 * f + j));
        }
        fields.counters[size_t(f)] = tail.fingerCounters[size_t(f)];
    }
    return fields;
}

// Every frame completed by this chunk goes to accept with the same arrivalMs, so each frame after
// the first in one chunk adds an interval of 0 ms.
bool GloveStreamCheck::collect(const QByteArray &chunk, qint64 arrivalMs, qint64 elapsedMs)
{
    m_reader.append(chunk);
    // Stays false unless some frame of this chunk completes a multiple of kFpsEveryFrames.
    bool fpsChanged = false;
    Aa55Frame frame;
    while (m_reader.next(&frame)) {
        accept(frame.payload, arrivalMs, elapsedMs, &fpsChanged); // only MAG_HAND frames are read
    }
    return fpsChanged;
}

void GloveStreamCheck::accept(const QByteArray &payload, qint64 arrivalMs, qint64 elapsedMs, bool *fpsChanged)
{
    const FrameFields fields = fieldsOf(payload);
    // The first frame's counters become the baseline of the update rates in evaluate; having no
    // predecessor, it cannot count a miss.
    if (m_frames == 0) {
        m_first = fields.counters;
    } else {
        for (int f = 0; f < kFingers; ++f) {
            // Counters are compared modulo 65536, so 65535 followed by 0 is one step; a repeat
            // (difference 0) or a jump such as 10 to 13 adds exactly one miss.
            if (quint16(fields.counters[size_t(f)] - m_previous[size_t(f)]) != 1)
                ++m_misses[size_t(f)];
        }
    }
    m_previous = fields.counters;
    m_last = fields;
    m_hasLast = true;

    for (int f = 0; f < kFingers; ++f) {
        double sum = 0.0;
        for (int j = 0; j < 3; ++j)
            sum += std::abs(int(fields.voltages[size_t(f)][size_t(j)])) * kVoltageCountMv;
        m_energySums[size_t(f)] += sum;
    }

    // Zero means no earlier arrival (see reset).
    if (m_previousArrivalMs != 0)
        m_intervals.append(arrivalMs - m_previousArrivalMs);
    m_previousArrivalMs = arrivalMs;

    ++m_frames;
    // Example: 600 frames after 5000 ms gives 120.0 fps; the 0.001 s floor turns an elapsed time
    // of 0 into 600000 fps instead of a division by zero.
    if (m_frames % kFpsEveryFrames == 0) {
        m_fps = double(m_frames) / std::max(double(elapsedMs) / 1000.0, 0.001);
        *fpsChanged = true;
    }
}

std::pair<qint64, qint64> GloveStreamCheck::intervalWindow(double fpsMin, double fpsMax)
{
    // A non-positive limit opens its side: fpsMax ≤ 0 gives a shortest interval of 0, fpsMin ≤ 0
    // no upper bound. At exactly 100 Hz both ways the window is 9 to 11 ms.
    const qint64 shortest = fpsMax > 0.0 ? qint64(std::floor(1000.0 / fpsMax)) - 1 : 0;
    const qint64 longest = fpsMin > 0.0 ? qint64(std::ceil(1000.0 / fpsMin)) + 1 : std::numeric_limits<qint64>::max();
    return {shortest, longest};
}

GloveStreamCheck::Evaluation GloveStreamCheck::evaluate(qint64 elapsedMs, double fpsMin, double fpsMax,
                                                        double energyLimitMv)
{
    Evaluation result;
    const double seconds = std::max(double(elapsedMs) / 1000.0, 0.001);
    // Recomputed over the whole collection time, so fps() reads this final figure afterwards.
    m_fps = double(m_frames) / seconds;
    result.fps = m_fps;

    // With no frames these items fail, whatever the limits.
    bool lossOk = m_frames != 0;
    bool ratesOk = m_frames != 0;
    QStringList rateTexts;
    for (int f = 0; f < kFingers; ++f) {
        // The counter span is taken modulo 65536: first 65530 and last 10 give 16 updates, 3.2 Hz
        // over 5 s. The end counter is printed as a signed 16-bit value, so 65535 shows as -1.
        const double rate = double(quint16(m_previous[size_t(f)] - m_first[size_t(f)])) / seconds;
        rateTexts << QStringLiteral("F%1=%2Hz loss=%3 end=%4")
                         .arg(QString::number(f), QString::number(rate, 'f', 1), QString::number(m_misses[size_t(f)]),
                              QString::number(qint16(m_previous[size_t(f)])));
        if (m_misses[size_t(f)] != 0)
            lossOk = false;
        if (rate < fpsMin || rate > fpsMax)
            ratesOk = false;
    }
    result.fingerRateText = rateTexts.join(QStringLiteral("; "));
    result.loss = {lossOk, QStringLiteral("允许丢失:0 | ") + result.fingerRateText};
    result.rates = {ratesOk, result.fingerRateText};

    // Fewer than two accepted frames leave no interval, and B2 fails.
    if (m_intervals.isEmpty()) {
        result.frameRate = {false, QStringLiteral("无帧")};
    } else {
        const auto [minIt, maxIt] = std::minmax_element(m_intervals.cbegin(), m_intervals.cend());
        const qint64 minDelta = *minIt;
        const qint64 maxDelta = *maxIt;
        double sum = 0.0;
        for (qint64 interval : std::as_const(m_intervals))
            sum += double(interval);
        const double meanDelta = sum / double(m_intervals.size());
        // The longest interval gives the lowest instantaneous rate and the shortest the highest; a
        // zero interval reports 0 Hz instead of dividing by zero.
        const double minHz = maxDelta > 0 ? 1000.0 / double(maxDelta) : 0.0;
        const double maxHz = minDelta > 0 ? 1000.0 / double(minDelta) : 0.0;
        const auto [shortest, longest] = intervalWindow(fpsMin, fpsMax);
        // Passing needs the overall fps inside the limits and every interval inside
        // intervalWindow; minDelta > 0 fails any run where two frames shared a millisecond, frames
        // cut from one chunk included.
        const bool pass = fpsMin <= m_fps && m_fps <= fpsMax && minDelta > 0 && minDelta >= shortest
            && maxDelta <= longest;
        result.frameRate = {pass,
                            QStringLiteral("fps=%1 meanΔ=%2ms minΔ=%3 maxΔ=%4 minHz=%5 maxHz=%6 frames=%7")
                                .arg(QString::number(m_fps, 'f', 2), QString::number(meanDelta, 'f', 2),
                                     QString::number(minDelta), QString::number(maxDelta),
                                     QString::number(minHz, 'f', 1), QString::number(maxHz, 'f', 1),
                                     QString::number(m_frames))};
    }

    bool energyOk = m_frames != 0;
    QStringList energyTexts;
    for (int f = 0; f < kFingers; ++f) {
        const double mean = m_frames == 0 ? 0.0 : m_energySums[size_t(f)] / double(m_frames);
        energyTexts << QStringLiteral("F%1=%2mV").arg(QString::number(f), QString::number(mean, 'f', 1));
        // The mean must reach the limit; a mean equal to energyLimitMv passes.
        if (energyLimitMv > mean)
            energyOk = false;
    }
    result.energy = {energyOk, energyTexts.join(QStringLiteral("; "))
                                   + QStringLiteral(" 限值≥%1mV").arg(energyLimitMv, 0, 'f', 0)};
    return result;
}

HardwareTestVerdict GloveStreamCheck::judgeFingerImus(bool localPass, const QString &line) const
{
    QStringList parts{QStringLiteral("local %1").arg(localPass ? QStringLiteral("OK") : QStringLiteral("FAIL"))};
    // Without any accepted frame the fingers fail even when localPass is true.
    bool fingersOk = m_hasLast;
    if (m_hasLast) {
        for (int f = 0; f < kFingers; ++f) {
            const auto &values = m_last.imu[size_t(f)];
            // A finger is empty only when all three checked values are zero; one nonzero value
            // counts as present.
            const bool empty = values[0] == 0 && values[1] == 0 && values[2] == 0;
            parts << QStringLiteral("F%1=%2").arg(QString::number(f),
                                                  empty ? QStringLiteral("空") : QStringLiteral("OK"));
            if (empty)
                fingersOk = false;
        }
    } else {
        parts << QStringLiteral("无MAG_HAND帧");
    }
    return {localPass && fingersOk, parts.join(QStringLiteral("; ")) + QStringLiteral(" | ") + line};
}
