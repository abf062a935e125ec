#pragma once
// What the glove ADC wire-status service shows of its accepted frames: the
// last raw frame and its four curves, the nine voltages and their texts, the
// nine voltage histories, the six channels of the last MAG_HAND frame, the
// per-finger update rates and losses, and the frame counters and rate.
//
// A plain value kept by the service on its thread; times are given by the
// caller in milliseconds since the epoch, so the rate rules can be driven by
// a clock of the caller's choosing.

#include "stream/AdcWireFrames.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtGlobal>

#include <array>

class AdcWireFrameModel
{
public:
    static constexpr qint64 kRateWindowMs = 500;  // least time between two update-rate items
    static constexpr double kCounterRateHz = 120.0; // the frame counter's steps per second
    static constexpr qint64 kStreamStoppedMs = 1000; // no frame this long: the stream has stopped, its rates fall

    AdcWireFrameModel();

    // Frame-state reset: everything but the parameter list (which the
    // service keeps); latestFingerText becomes the finger's name.
    void reset(int currentFinger);

    // A raw frame (raw mode): record, voltages and their histories, the
    // latest texts, the rate and the curves of the transmit axis.
    void applyRawFrame(const AdcWire::RawFrame &frame, const QString &txAxis, int historyCount, qint64 nowMs);
    void rebuildRawCurves(const QString &txAxis);

    // MAG_HAND duplicate filter: true for a repeat of the last accepted frame
    // (same device time and counter); else the frame is remembered.
    bool isRepeat(quint32 timeMs, quint16 counter);

    // A MAG_HAND frame (voltage mode), for the shown channel.
    void applyVoltageFrame(const AdcWire::VoltageFrame &frame, int channel, int historyCount, qint64 nowMs);

    // Rates that only a frame recomputes (the frame rate, the per-finger
    // update rates) would stand still when frames stop: looked at now and
    // then while the port is open. When no frame came for kStreamStoppedMs,
    // the stream is taken as stopped (below). True when a rate changed.
    bool ageRates(qint64 nowMs);
    // The stream has stopped (or its device has gone): the frame rate falls
    // to 0 (the frame count stays), and every finger shows 0 Hz, no losses in
    // the window and "error", its counter and loss count kept. The next frame
    // starts the rates anew: the frame rate averages from that frame on, the
    // fingers' window shows "idle" again until it has run 500 ms. True when
    // a rate changed (nothing changes before the first frame or while
    // already stopped).
    bool markStreamStopped();

    // The shown channel changed: its stored voltages become the items.
    void refreshVoltageItems(int channel);
    void clearHistories();
    void trimHistories(int length);

    void setLatestFingerText(const QString &text) { m_latestFingerText = text; }
    void countCrcFailures(quint64 count) { m_crcFailCount += count; }

    // Read side.
    const AdcWire::RawFrame &record() const { return m_record; }
    const QVariantList &txSeries() const { return m_series[0]; }
    const QVariantList &rxSeries() const { return m_series[1]; }
    const QVariantList &rySeries() const { return m_series[2]; }
    const QVariantList &rzSeries() const { return m_series[3]; }
    const QVariantList &voltageItems() const { return m_voltageItems; }
    QString voltageText(int index) const;
    const QVariantList &history(int index) const;
    const std::array<QList<double>, AdcWire::kChannelCount> &channels() const { return m_channels; }
    const QVariantList &fingerUpdateItems() const { return m_fingerItems; }
    std::array<quint64, AdcWire::kFingerCount> lossCounts() const { return m_loss; }
    QString latestIdText() const { return m_latestIdText; }
    QString latestFingerText() const { return m_latestFingerText; }
    quint64 frameCount() const { return m_frameCount; }
    quint64 crcFailCount() const { return m_crcFailCount; }
    double fps() const { return m_fps; }

private:
    void countFrame(qint64 nowMs);
    void appendToHistories(const QList<double> &values, int historyCount);
    void updateFingerUpdateItems(quint16 counter, const std::array<quint16, AdcWire::kFingerCount> &fingers,
                                 qint64 nowMs);

    AdcWire::RawFrame m_record;
    std::array<QVariantList, 4> m_series;
    QVariantList m_voltageItems;
    QStringList m_voltageTexts;
    std::array<QVariantList, AdcWire::kVoltageCount> m_histories;
    std::array<QList<double>, AdcWire::kChannelCount> m_channels;
    QString m_latestIdText;
    QString m_latestFingerText;

    quint64 m_frameCount = 0;
    quint64 m_crcFailCount = 0;
    double m_fps = 0.0;
    // The frame rate averages from the first frame after a reset or a stop.
    bool m_rateRunning = false;
    qint64 m_rateStartMs = 0;
    quint64 m_rateStartCount = 0; // frames counted before that first frame
    qint64 m_lastFrameMs = 0;     // the last counted frame's arrival

    bool m_magAccepted = false;
    quint32 m_lastMagTimeMs = 0;
    quint16 m_lastMagCounter = 0;

    // Per-finger update statistics.
    bool m_previousHeld = false;
    std::array<quint16, AdcWire::kFingerCount> m_previous{};
    std::array<quint64, AdcWire::kFingerCount> m_loss{};
    bool m_windowStarted = false;
    qint64 m_windowStartMs = 0;
    quint16 m_windowStartCounter = 0;
    std::array<quint16, AdcWire::kFingerCount> m_windowStartFingers{};
    std::array<quint64, AdcWire::kFingerCount> m_windowStartLoss{};
    QVariantList m_fingerItems;
};
