#pragma once
// The assembled-glove part of the hardware test: the glove's MAG_HAND stream
// collected for a set time and judged for loss (B1), frame rate and arrival
// intervals (B2), per-finger update rates (B3) and coil energies (B4), and the
// five fingers' IMU presence of B6 on the last accepted frame.
//
// Frames are cut with the shared AA 55 reader (frame id 10002, 224 payload
// bytes, CRC from 1; the stream's other frames passed over) and read with the
// stream's MAG_HAND decoders, the tail as its counter reading. Times come
// from the caller, so the judging can be tested with any clock.

#include "link/Aa55FrameReader.h"
#include "tools/HardwareTestItems.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <array>

class GloveStreamCheck
{
public:
    static constexpr int kFingers = 5;
    static constexpr int kFpsEveryFrames = 60;

    // What one accepted frame gives the check.
    struct FrameFields
    {
        std::array<std::array<qint16, 3>, kFingers> voltages{}; // finger f, rx = tx = j
        std::array<std::array<quint16, 3>, kFingers> imu{};     // first three values of IMU block f
        std::array<quint16, kFingers> counters{};               // update counters of the tail
    };

    // The judged stream items.
    struct Evaluation
    {
        double fps = 0.0;
        QString fingerRateText;
        HardwareTestVerdict loss;      // B1
        HardwareTestVerdict frameRate; // B2
        HardwareTestVerdict rates;     // B3
        HardwareTestVerdict energy;    // B4
    };

    GloveStreamCheck();

    // Everything back to zero and empty (the start of a run).
    void reset();

    // One received chunk, arriving at wall-clock arrivalMs, elapsedMs after
    // the collection started. True when fps was recomputed (every 60 frames).
    bool collect(const QByteArray &chunk, qint64 arrivalMs, qint64 elapsedMs);

    // The judgement when the collection ends, elapsedMs after it started.
    Evaluation evaluate(qint64 elapsedMs, double fpsMin, double fpsMax, double energyLimitMv);

    // The whole-millisecond arrival intervals B2 accepts at these limits: from
    // floor(1000 / fpsMax) − 1 to ceil(1000 / fpsMin) + 1 (7 to 10 ms at 119 to
    // 121 Hz).
    static std::pair<qint64, qint64> intervalWindow(double fpsMin, double fpsMax);

    // B6: the local IMU verdict and the five fingers' IMU values of the last
    // accepted frame; the detail ends with " | " and the reply line.
    HardwareTestVerdict judgeFingerImus(bool localPass, const QString &line) const;

    // The fields of a MAG_HAND payload (224 bytes).
    static FrameFields fieldsOf(const QByteArray &payload);

    double fps() const { return m_fps; }
    quint64 frameCount() const { return m_frames; }
    bool hasFrame() const { return m_hasLast; }

private:
    void accept(const QByteArray &payload, qint64 arrivalMs, qint64 elapsedMs, bool *fpsChanged);

    Aa55FrameReader m_reader;
    bool m_hasLast = false;
    FrameFields m_last;
    quint64 m_frames = 0;
    std::array<quint16, kFingers> m_first{};
    std::array<quint16, kFingers> m_previous{};
    std::array<quint64, kFingers> m_misses{};
    std::array<double, kFingers> m_energySums{};
    QVector<qint64> m_intervals;
    qint64 m_previousArrivalMs = 0;
    double m_fps = 0.0;
};
