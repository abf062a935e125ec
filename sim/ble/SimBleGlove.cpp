/*
 * Runs the simulated glove's link, its RX commands and its timed frame stream. Once the glove is
 * linked, with notifications on and not paused, the stream timer calls sendDueFrames, which builds
 * frames with sendFrame. Each frame joins a pending buffer that is cut into notifications by the
 * sizes list. unlink, the pause commands and notification changes all go through updateStream,
 * which starts or stops the timer.
 */
#include "SimBleGlove.h"

#include <QtEndian>

namespace SimNus {
QBluetoothUuid service() { return QBluetoothUuid(QStringLiteral("6e400001-b5a3-f393-e0a9-e50e24dcca9e")); }
QBluetoothUuid rx() { return QBluetoothUuid(QStringLiteral("6e400002-b5a3-f393-e0a9-e50e24dcca9e")); }
QBluetoothUuid tx() { return QBluetoothUuid(QStringLiteral("6e400003-b5a3-f393-e0a9-e50e24dcca9e")); }
} // namespace SimNus

namespace SimBleWire {

// Each byte is folded in low bit first with the reflected polynomial, from a start value of 1 and
// with no final XOR, so a host checking frames must use the same rule.
quint32 crc32(const QByteArray &bytes)
{
    quint32 crc = 1;
    for (char c : bytes) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

// A 220-byte payload gives 2 + 2 + 2 + 220 + 4 = 230 bytes; kFrameId 0x5A01 goes out as 01 5A and
// the length 220 as DC 00.
QByteArray dataFrame(quint16 id, const QByteArray &payload)
{
    QByteArray frame;
    frame.append(char(0xAA)).append(char(0x55));
    frame.append(char(id & 0xFF)).append(char(id >> 8));
    frame.append(char(payload.size() & 0xFF)).append(char(payload.size() >> 8));
    frame.append(payload);
    // The CRC covers the header and the payload already in the frame, and is appended low byte
    // first.
    const quint32 crc = crc32(frame);
    for (int i = 0; i < 4; ++i)
        frame.append(char((crc >> (8 * i)) & 0xFF));
    return frame;
}

} // namespace SimBleWire

SimBleGlove::SimBleGlove(const QString &gloveName, const QString &addressText, QObject *parent)
    : QObject(parent)
    , name(gloveName)
    , address(addressText)
    , advertisedServices{SimNus::service()}
{
    connect(&m_streamTimer, &QTimer::timeout, this, &SimBleGlove::sendDueFrames);
}

void SimBleGlove::clearRecord()
{
    m_rawImuRequests = 0;
    m_pingsReceived = 0;
    m_rxWrites.clear();
    m_rxWriteModes.clear();
}

QList<qint16> SimBleGlove::frameValues(quint32 frameNumber)
{
    QList<qint16> values;
    values.reserve(kValuesPerFrame);
    // Each value lies in -2000..2000 and depends only on the frame and the index, so a test can
    // recompute what it should receive: frame 0 starts -2000, -1089, -178, and frame 1 starts at
    // 37 - 2000 = -1963.
    for (int i = 0; i < kValuesPerFrame; ++i)
        values.append(qint16(int((frameNumber * 37u + quint32(i) * 911u) % 4001u) - 2000));
    return values;
}

quint32 SimBleGlove::frameTimeUs(quint32 frameNumber) const
{
    // At 10 ms, frame 3 is stamped 30000 us; the product is unsigned 32-bit and wraps when it gets
    // large.
    return frameNumber * quint32(frameIntervalMs) * 1000u;
}

bool SimBleGlove::link()
{
    // A silent glove refuses here too, and connectCount counts only the links that are made.
    if (refuseConnection || silent)
        return false;
    m_linked = true;
    ++m_connectCount;
    return true;
}

void SimBleGlove::unlink()
{
    m_linked = false;
    m_notificationsOn = false;
    // Dropping the partial frame left in pending means a new link does not get the tail of an old
    // frame.
    m_pending.clear();
    updateStream();
}

void SimBleGlove::dropLink()
{
    // Only a live link raises linkLost, so a second drop emits nothing.
    if (!m_linked)
        return;
    unlink();
    emit linkLost();
}

void SimBleGlove::setNotificationsOn(bool on)
{
    // Notifications cannot be on without a link; turning them off stops the stream through
    // updateStream.
    m_notificationsOn = on && m_linked;
    updateStream();
}

bool SimBleGlove::receiveRx(const QByteArray &bytes, bool withoutResponse)
{
    // A refused write is not recorded; every accepted write is, whatever its content.
    if (!m_linked || rxWriteFails)
        return false;
    m_rxWrites.append(bytes);
    m_rxWriteModes.append(withoutResponse);
    // A ping is exactly 12 bytes: the 4-byte tag and 8 bytes that are echoed unchanged.
    if (bytes.size() == 12 && bytes.startsWith("RTTP")) {
        ++m_pingsReceived;
        if (echoRtt) {
            const QByteArray echo = QByteArrayLiteral("RTTQ") + bytes.mid(4);
            // The echo is queued even at zero delay, so it never arrives inside the write, and it
            // is dropped if the link or notifications ended meanwhile.
            QTimer::singleShot(echoDelayMs, this, [this, echo] {
                if (m_linked && m_notificationsOn)
                    emit notified(echo);
            });
        }
    } else if (bytes == "STO0") {
        // Pending bytes go out before the pause, so the host gets the end of the last frame
        // instead of it waiting in the buffer.
        flushPending();
        m_paused = true;
        updateStream();
    } else if (bytes == "STO1") {
        m_paused = false;
        updateStream();
    } else if (bytes == QByteArray(1, char(0x6D))) {
        ++m_rawImuRequests;
    }
    return true;
}

void SimBleGlove::updateStream()
{
    // The clock and start frame are reset only on a fresh start, so frames missed while paused or
    // unlinked are never caught up.
    const bool run = m_linked && m_notificationsOn && !m_paused;
    if (run && !m_streamTimer.isActive()) {
        m_streamClock.start();
        m_streamStartFrame = m_framesSent;
        m_streamTimer.start(frameIntervalMs);
    } else if (!run)
        m_streamTimer.stop();
}

void SimBleGlove::sendDueFrames()
{
    // At 10 ms, a timeout 35 ms after the start makes due 3 and sends up to three frames since the
    // start; qMax(1, due) lets a timeout that fires early still send one.
    const qint64 due = m_streamClock.elapsed() / qMax(1, frameIntervalMs);
    // The host may pause the stream or let go while taking a notification.
    while (m_linked && m_notificationsOn && !m_paused && m_streamTimer.isActive()
           && qint64(m_framesSent - m_streamStartFrame) < qMax<qint64>(1, due))
        sendFrame();
}

void SimBleGlove::sendFrame()
{
    // n counts from 0 over the glove's whole life, not per stream, so time stamps and values
    // continue after a pause.
    const quint32 n = m_framesSent++;
    QByteArray payload(kPayloadBytes, '\0');
    qToLittleEndian<quint32>(frameTimeUs(n), payload.data());
    const QList<qint16> values = frameValues(n);
    for (int i = 0; i < values.size(); ++i)
        qToLittleEndian<qint16>(values.at(i), payload.data() + 4 + 2 * i);
    QByteArray frame = SimBleWire::dataFrame(kFrameId, payload);
    // With N = 2, frames 1, 3, 5 and so on (every second frame) get their last CRC byte changed by
    // XOR with 0x5A.
    if (corruptEveryNthFrame > 0 && (n + 1) % quint32(corruptEveryNthFrame) == 0)
        frame[frame.size() - 1] = char(frame.at(frame.size() - 1) ^ 0x5A);
    m_pending.append(frame);
    // With the default sizes, frame 0 leaves 230 pending bytes: 20 go out and 210 wait for 244.
    // Frame 1 brings that to 440, and 244, 7 and 100 go out, leaving 89 until a 182-byte chunk
    // fits. m_sizeIndex keeps its place across frames.
    while (!notificationSizes.isEmpty()) {
        // A size of zero or less counts as 1.
        const int size = qMax(1, notificationSizes.at(m_sizeIndex % notificationSizes.size()));
        if (m_pending.size() < size)
            break;
        ++m_sizeIndex;
        const QByteArray chunk = m_pending.left(size);
        m_pending.remove(0, size);
        emit notified(chunk);
        if (!m_linked || !m_notificationsOn)
            return; // the host let go while taking a notification
    }
    // Without sizes, each frame goes out whole as one notification.
    if (notificationSizes.isEmpty())
        flushPending();
}

void SimBleGlove::flushPending()
{
    if (m_pending.isEmpty())
        return;
    // The buffer is emptied before the signal, so code run by the signal sees no leftover bytes;
    // with the link down, the bytes are discarded.
    const QByteArray rest = m_pending;
    m_pending.clear();
    if (m_linked && m_notificationsOn)
        emit notified(rest);
}
