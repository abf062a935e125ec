/*
 * Turns accepted raw and MAG_HAND frames into the values the page shows: curves, voltage items and
 * texts, bounded voltage histories, latest id and finger texts, a frame rate and per-finger update
 * rates with loss counts. Raw frames enter through applyRawFrame; voltage frames enter through
 * applyVoltageFrame once isRepeat has let them through. Both paths feed the same histories and the
 * same countFrame. The frame rate and the finger items change only when a frame arrives, so the
 * caller must call ageRates or markStreamStopped to make them fall when frames stop. reset returns
 * every field to its starting state, and the constructor calls it.
 */
#include "stream/AdcWireFrameModel.h"

#include <QVariantMap>

#include <cmath>

using namespace AdcWire;

namespace {

// Wraps each double as a QVariant, keeping the order, with the full size reserved up front.
QVariantList toVariants(const QList<double> &values)
{
    QVariantList list;
    list.reserve(values.size());
    for (double v : values)
        list.append(v);
    return list;
}

// Keeps only the newest length entries by removing from the front. For example, 205 entries with
// length 200 lose the first 5, and a length of 0 empties the list.
void trimFront(QVariantList &list, int length)
{
    if (list.size() > length)
        list.remove(0, list.size() - length);
}

} // namespace

// After this call, the id text is "-" and the finger text is finger 0's name.
AdcWireFrameModel::AdcWireFrameModel()
{
    reset(0);
}

void AdcWireFrameModel::reset(int currentFinger)
{
    // Containers are cleared in place because the arrays have a fixed number of slots.
    m_record = RawFrame();
    m_latestIdText = QStringLiteral("-");
    m_latestFingerText = fingerDisplayName(currentFinger);
    m_frameCount = 0;
    m_crcFailCount = 0;
    m_fps = 0.0;
    m_rateRunning = false;
    m_rateStartMs = 0;
    m_rateStartCount = 0;
    m_lastFrameMs = 0;
    for (QVariantList &series : m_series)
        series.clear();
    m_voltageItems.clear();
    m_fingerItems.clear();
    for (QList<double> &channel : m_channels)
        channel.clear();
    clearHistories();
    // Refilled with kVoltageCount entries, because voltageText reads any index below kVoltageCount
    // with at() and relies on every slot existing.
    m_voltageTexts = QStringList(kVoltageCount, QStringLiteral("-"));
    m_magAccepted = false;
    m_lastMagTimeMs = 0;
    m_lastMagCounter = 0;
    m_previousHeld = false;
    // The loss baseline and window state restart here, so the next voltage frame counts no loss
    // and opens a new window with "idle" items.
    m_previous = {};
    m_loss = {};
    m_windowStarted = false;
    m_windowStartMs = 0;
    m_windowStartCounter = 0;
    m_windowStartFingers = {};
    m_windowStartLoss = {};
}

void AdcWireFrameModel::applyRawFrame(const RawFrame &frame, const QString &txAxis, int historyCount, qint64 nowMs)
{
    // The record is stored before rebuildRawCurves, because the curves are copied out of m_record.
    m_record = frame;
    m_voltageItems = toVariants(frame.voltages);
    appendToHistories(frame.voltages, historyCount);
    m_latestIdText = QString::number(frame.id);
    m_latestFingerText = fingerDisplayName(frame.finger);
    countFrame(nowMs);
    rebuildRawCurves(txAxis);
}

void AdcWireFrameModel::rebuildRawCurves(const QString &txAxis)
{
    // normalizeAxis always yields x, y or z, so each key exists in rawSeriesKeys. For example, "y"
    // + "Rx1" gives "yRx1", which is index 6 (y is the second group of four).
    const QString axis = normalizeAxis(txAxis);
    static const char *const names[4] = {"Tx", "Rx0", "Rx1", "Rx2"};
    for (int s = 0; s < 4; ++s) {
        const int index = rawSeriesIndex(axis + QLatin1String(names[s]));
        // Slot s holds the transmit axis's Tx, Rx0, Rx1 or Rx2. An empty record, such as after
        // reset or a wrong-size payload, gives empty curves instead of copying empty series.
        m_series[size_t(s)] = m_record.isEmpty() ? QVariantList() : toVariants(m_record.series[size_t(index)]);
    }
}

// The first frame after reset is always accepted, because m_magAccepted is false. A frame is a
// repeat only when both its time and its counter equal those of the last accepted frame.
bool AdcWireFrameModel::isRepeat(quint32 timeMs, quint16 counter)
{
    if (m_magAccepted && timeMs == m_lastMagTimeMs && counter == m_lastMagCounter)
        return true;
    m_magAccepted = true;
    m_lastMagTimeMs = timeMs;
    m_lastMagCounter = counter;
    return false;
}

void AdcWireFrameModel::applyVoltageFrame(const VoltageFrame &frame, int channel, int historyCount, qint64 nowMs)
{
    // All six channels are kept, so a later channel switch can show values without waiting for a
    // frame.
    m_channels = frame.channels;
    refreshVoltageItems(channel);
    // Only the shown channel feeds the histories. An out-of-range channel adds nothing but the
    // frame is still counted.
    if (channel >= 0 && channel < kChannelCount)
        appendToHistories(m_channels[size_t(channel)], historyCount);
    // The id text shows the MAG_HAND frame id as a number.
    m_latestIdText = QString::number(MagHand);
    m_latestFingerText = channelDisplayName(channel);
    countFrame(nowMs);
    updateFingerUpdateItems(frame.counter, frame.fingerCounters, nowMs);
}

void AdcWireFrameModel::refreshVoltageItems(int channel)
{
    // An out-of-range channel gives an empty list, which leaves every text at "-".
    const QList<double> values =
        channel >= 0 && channel < kChannelCount ? m_channels[size_t(channel)] : QList<double>();
    m_voltageItems = toVariants(values);
    m_voltageTexts = QStringList(kVoltageCount, QStringLiteral("-"));
    for (int k = 0; k < qMin(int(values.size()), kVoltageCount); ++k) {
        // Non-finite values keep "-". Others get four decimals, so 1.23456 becomes "1.2346".
        if (std::isfinite(values.at(k)))
            m_voltageTexts[k] = QString::number(values.at(k), 'f', 4);
    }
}

void AdcWireFrameModel::clearHistories()
{
    for (QVariantList &history : m_histories)
        history.clear();
}

// This only shortens histories. A larger length lets them grow with later frames.
void AdcWireFrameModel::trimHistories(int length)
{
    for (QVariantList &history : m_histories)
        trimFront(history, length);
}

QString AdcWireFrameModel::voltageText(int index) const
{
    return index >= 0 && index < kVoltageCount ? m_voltageTexts.at(index) : QStringLiteral("-");
}

const QVariantList &AdcWireFrameModel::history(int index) const
{
    // A function-local static gives a bad index a valid empty list to return by reference.
    static const QVariantList none;
    return index >= 0 && index < kVoltageCount ? m_histories[size_t(index)] : none;
}

// The average rate since the first frame after the reset (or after the
// stream stopped), as frames per second.
void AdcWireFrameModel::countFrame(qint64 nowMs)
{
    // The count before this frame is kept, so m_fps counts only the frames since the restart.
    // Example: a restart at 1000 ms with 10 frames already counted, then frames at 1250 and 1500
    // ms, gives 13 - 10 = 3 frames over 0.5 s = 6 fps.
    if (!m_rateRunning) {
        m_rateRunning = true;
        m_rateStartMs = nowMs;
        m_rateStartCount = m_frameCount;
    }
    ++m_frameCount;
    m_lastFrameMs = nowMs;
    // The 0.001 s floor keeps the division finite when two frames share a millisecond.
    m_fps = double(m_frameCount - m_rateStartCount) / qMax(double(nowMs - m_rateStartMs) / 1000.0, 0.001);
}

// Takes at most kVoltageCount values. Each history is trimmed right after its append, so none
// exceeds historyCount.
void AdcWireFrameModel::appendToHistories(const QList<double> &values, int historyCount)
{
    for (int k = 0; k < qMin(int(values.size()), kVoltageCount); ++k) {
        m_histories[size_t(k)].append(values.at(k));
        trimFront(m_histories[size_t(k)], historyCount);
    }
}

void AdcWireFrameModel::updateFingerUpdateItems(quint16 counter, const std::array<quint16, kFingerCount> &fingers,
                                                qint64 nowMs)
{
    // A finger whose counter has not moved since the previous MAG_HAND frame counts one loss. The
    // very first frame has no baseline and counts none.
    if (m_previousHeld) {
        for (int i = 0; i < kFingerCount; ++i) {
            if (fingers[size_t(i)] == m_previous[size_t(i)])
                ++m_loss[size_t(i)];
        }
    }
    m_previous = fingers;
    m_previousHeld = true;
    // Between item rebuilds, only losses accumulate. Items are rebuilt at most once per
    // kRateWindowMs.
    if (m_windowStarted && nowMs - m_windowStartMs < kRateWindowMs)
        return;

    // n is the frame counter's steps over the window. The quint16 cast keeps wrap-around right:
    // 65530 to 20 gives 26.
    const quint16 n = m_windowStarted ? quint16(counter - m_windowStartCounter) : quint16(0);
    QVariantList items;
    for (int i = 0; i < kFingerCount; ++i) {
        QVariantMap item;
        item.insert(QStringLiteral("name"), fingerDisplayName(i));
        item.insert(QStringLiteral("counter"), int(fingers[size_t(i)]));
        double hz = 0.0;
        double lossDelta = 0.0;
        QString tone = QStringLiteral("idle");
        if (m_windowStarted) {
            const quint16 d = quint16(fingers[size_t(i)] - m_windowStartFingers[size_t(i)]);
            // Example: n = 60 steps (0.5 s at 120 Hz) while the finger advanced d = 30 gives 30 ×
            // 120 / 60 = 60 Hz.
            hz = n > 0 ? double(d) * kCounterRateHz / double(n) : 0.0;
            const quint64 delta = m_loss[size_t(i)] - m_windowStartLoss[size_t(i)];
            lossDelta = double(delta);
            // "error" when the finger missed at least as many frames as the window held, "warn"
            // for any loss, "ok" otherwise. The first rebuild has no window yet and stays "idle"
            // at 0 Hz.
            if (n > 0 && delta >= n)
                tone = QStringLiteral("error");
            else if (delta > 0)
                tone = QStringLiteral("warn");
            else
                tone = QStringLiteral("ok");
        }
        item.insert(QStringLiteral("hz"), hz);
        item.insert(QStringLiteral("lossDelta"), lossDelta);
        item.insert(QStringLiteral("tone"), tone);
        item.insert(QStringLiteral("loss"), double(m_loss[size_t(i)]));
        items.append(item);
    }
    m_fingerItems = items;
    // This frame becomes the baseline that the next rebuild measures against.
    m_windowStarted = true;
    m_windowStartMs = nowMs;
    m_windowStartCounter = counter;
    m_windowStartFingers = fingers;
    m_windowStartLoss = m_loss;
}

bool AdcWireFrameModel::ageRates(qint64 nowMs)
{
    // Does nothing before the first frame counted since a reset or stop, or while the last frame
    // is under kStreamStoppedMs old.
    if (!m_rateRunning || nowMs - m_lastFrameMs < kStreamStoppedMs)
        return false;
    return markStreamStopped();
}

bool AdcWireFrameModel::markStreamStopped()
{
    bool changed = false;
    if (m_rateRunning) {
        m_rateRunning = false;
        // The rate counts as changed only if it was not already 0.
        changed = m_fps != 0.0;
        m_fps = 0.0;
    }
    if (!m_windowStarted)
        return changed;
    QVariantList items;
    // Name, counter and total loss are taken from the items last shown. Only the rate, window loss
    // and tone are overwritten.
    for (const QVariant &shown : std::as_const(m_fingerItems)) {
        QVariantMap item = shown.toMap();
        item.insert(QStringLiteral("hz"), 0.0);
        item.insert(QStringLiteral("lossDelta"), 0.0);
        item.insert(QStringLiteral("tone"), QStringLiteral("error"));
        items.append(item);
    }
    m_fingerItems = items;
    // Clearing the window makes the next frame rebuild items at once with "idle" tones.
    m_windowStarted = false;
    return true;
}
