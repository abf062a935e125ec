#pragma once
// What the CAN tests build and read through PCAN-Basic: a classic frame
// record, the CAN FD timing string of two rates, and a read of a channel
// that waits for its frame (a frame written on one channel reaches the
// others once its bits have gone over the simulated bus, so a test that
// reads right after a write reads again until one comes).

#include "link/CanFrameRecords.h"
#include "link/CanTables.h"
#include "link/PcanBasicApi.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QThread>

namespace TestSupport {

// A classic frame record with this identifier, type and data (at most 8
// bytes; the rest is left out). The type may be any, a status frame's too.
inline TPCANMsg classicMessage(quint32 id, const QByteArray &data, quint8 type = PcanBasic::MessageStandard)
{
    TPCANMsg message = classicCanMessage(id, false, data);
    message.MSGTYPE = type;
    return message;
}

// The CAN FD bit-timing string of a nominal and a data rate ("500K", "2M").
inline QString canFdTiming(const char *nominal, const char *data)
{
    QString timing;
    buildCanFdBitrateString(QLatin1String(nominal), QLatin1String(data), &timing);
    return timing;
}

// Calls read (returning a PCAN status) until it gives something other than an
// empty receive queue or a second has passed; its last status.
template <typename Read>
TPCANStatus readSoon(Read read)
{
    constexpr int kBoundMs = 1000;
    constexpr unsigned long kPollUs = 100;
    QElapsedTimer timer;
    timer.start();
    TPCANStatus status = read();
    while (status == PcanBasic::ErrorQueueReceiveEmpty && timer.elapsed() < kBoundMs) {
        QThread::usleep(kPollUs);
        status = read();
    }
    return status;
}

} // namespace TestSupport
