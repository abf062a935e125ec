#pragma once
// Frames per second by whole seconds of a monotonic clock: frames are counted
// in the second they arrive; when a later second begins, the count of the
// second just ended becomes the rate, or 0 when more than one second passed
// (a pause reports no rate). Roll before counting a frame, and before reading
// the rate.

#include <QtGlobal>

class FrameRateWindow
{
public:
    // nowMs: the clock's milliseconds since it started.
    void roll(qint64 nowMs)
    {
        const qint64 second = nowMs / 1000;
        if (!m_started) {
            m_started = true;
            m_second = second;
            m_count = 0;
            return;
        }
        if (second > m_second) {
            m_lastSecondCount = second == m_second + 1 ? m_count : 0;
            m_count = 0;
            m_second = second;
        }
    }
    void count() { ++m_count; }
    void reset() { *this = FrameRateWindow(); }

    // Frames of the last complete second.
    quint32 lastSecondCount() const { return m_lastSecondCount; }

private:
    bool m_started = false;
    qint64 m_second = 0;
    quint32 m_count = 0;
    quint32 m_lastSecondCount = 0;
};
