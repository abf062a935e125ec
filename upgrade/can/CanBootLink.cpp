/*
 * Drives one PCAN channel for an upgrade worker. open and openWith initialise the channel through
 * the loader, switch on the automatic reset after bus-off and start a new pacer. writeThrough
 * paces each frame, waits out a full transmit queue and retries a bus error once. waitFor reads
 * frames through readUntil and hands each one to a callback. Every wait looks at the stop
 * predicate given at construction, and the destructor closes a channel that is still open.
 */
#include "upgrade/can/CanBootLink.h"

#include "foundation/StopWait.h"
#include "link/CanFrameRecords.h"
#include "link/CanTables.h"

#include <QThread>

#include <cstring>
#include <utility>

namespace {

// The status is a set of bit flags, so a status that mixes a bus-error bit with other bits still
// counts as a bus error.
bool isBusError(TPCANStatus status)
{
    return (status & PcanBasic::ErrorAnyBusError) != 0;
}

} // namespace

CanBootLink::CanBootLink(PcanLoaderBase &loader, std::function<bool()> stopped)
    : m_loader(loader)
    , m_stopped(std::move(stopped))
{
}

CanBootLink::~CanBootLink()
{
    close();
}

quint32 CanBootLink::bitsPerSecondOf(quint16 bitRateCode)
{
    const PcanBitRateEntry *row = findPcanBitRateOfCode(bitRateCode);
    // A code missing from the table gives 0, which open then passes on to the pacer unchanged.
    return row ? row->bitsPerSecond : 0;
}

TPCANStatus CanBootLink::open(quint16 channel, quint16 bitRateCode, quint32 bitsPerSecond, bool extendedPacing)
{
    const TPCANStatus opened =
        openWith(channel, [this, channel, bitRateCode] { return m_loader.initialize(channel, bitRateCode); },
                 bitsPerSecond != 0 ? bitsPerSecond : bitsPerSecondOf(bitRateCode), extendedPacing);
    // openWith sets the code to 0, so the code is stored here afterwards, and only once the
    // channel is open.
    if (m_open)
        m_bitRateCode = bitRateCode;
    return opened;
}

TPCANStatus CanBootLink::openWith(quint16 channel, const std::function<TPCANStatus()> &initialise,
                                  quint32 bitsPerSecond, bool extendedPacing)
{
    const TPCANStatus opened = initialise();
    // Only ErrorOk and ErrorCaution go on; any other status returns before the link's state is
    // touched.
    if (opened != PcanBasic::ErrorOk && opened != PcanBasic::ErrorCaution)
        return opened;
    quint8 on = quint8(PcanBasic::ParameterOn);
    m_loader.setValue(channel, PcanBasic::ParameterBusOffAutoReset, &on, 1);
    m_open = true;
    m_channel = channel;
    m_bitRateCode = 0;
    // A new pacer for each open, so pacing left over from an earlier channel does not delay the
    // first writes.
    m_pacer = CanTransmitPacer(bitsPerSecond, extendedPacing);
    return opened;
}

void CanBootLink::close()
{
    // Because of this guard, a close followed by the destructor uninitialises the channel only
    // once.
    if (!m_open)
        return;
    m_loader.uninitialize(m_channel);
    m_open = false;
}

bool CanBootLink::pause(int totalMs, int sliceMs)
{
    return sleepUnlessStopped(totalMs, m_stopped, sliceMs);
}

TPCANStatus CanBootLink::writeWaitingForRoom(const std::function<TPCANStatus()> &send)
{
    return writeWhileQueueFull(send, [this] { return stopped(); }, kFullQueueRetryMs);
}

bool CanBootLink::write(TPCANMsg message, bool retryBusError, TPCANStatus *status)
{
    // The library may change the record it is given: every write gets a copy.
    return writeThrough(
        [this, &message] {
            TPCANMsg attempt = message;
            return m_loader.write(m_channel, &attempt);
        },
        retryBusError, status,
        classicFrameBits(message.ID, (message.MSGTYPE & PcanBasic::MessageExtended) != 0, classicMessageData(message)));
}

bool CanBootLink::writeThrough(const std::function<TPCANStatus()> &send, bool retryBusError, TPCANStatus *status,
                               int frameBits)
{
    *status = PcanBasic::ErrorOk;
    // *status has already been set to ErrorOk, so a closed channel or a stop returns false with
    // ErrorOk and no adapter code.
    if (!m_open || stopped())
        return false;
    if (!m_pacer.waitForRoom([this] { return stopped(); }))
        return false;
    TPCANStatus written = writeWaitingForRoom(send);
    // Only one retry: a stop during the pause returns false with *status still ErrorOk, and a
    // second bus error is reported as it is.
    if (retryBusError && isBusError(written)) {
        if (!pause(kBusErrorWriteRetryMs))
            return false;
        written = writeWaitingForRoom(send);
    }
    if (written != PcanBasic::ErrorOk) {
        *status = written;
        return false;
    }
    // Only frames the adapter accepted are counted against the bus time.
    m_pacer.noteWritten(frameBits);
    return true;
}

TPCANStatus CanBootLink::read(TPCANMsg *message, TPCANTimestamp *timestamp)
{
    // Clearing the frame and the timestamp first means a closed channel or a failed read hands
    // back no stale bytes; a caller without a timestamp gets a local one.
    std::memset(message, 0, sizeof *message);
    TPCANTimestamp ignored;
    TPCANTimestamp *stamp = timestamp ? timestamp : &ignored;
    std::memset(stamp, 0, sizeof *stamp);
    if (!m_open)
        return PcanBasic::ErrorInitialize;
    return m_loader.read(m_channel, message, stamp);
}

bool CanBootLink::waitFor(const std::function<bool()> &condition, int timeoutMs,
                          const std::function<void(const TPCANMsg &)> &onFrame, TPCANStatus *readFailure)
{
    *readFailure = PcanBasic::ErrorOk;
    // Counts empty reads in a row: the first 49 only yield, and from the 50th each one sleeps 1
    // ms; a frame resets the count.
    int emptyReads = 0;
    return readUntil(condition, timeoutMs, [&](bool timeUp) {
        TPCANMsg message;
        const TPCANStatus got = read(&message);
        if (got == PcanBasic::ErrorOk) {
            emptyReads = 0;
            onFrame(message);
            return ReadOutcome::Frame;
        }
        if (timeUp)
            return ReadOutcome::Nothing; // the queue is read out: the wait ends
        if (got == PcanBasic::ErrorQueueReceiveEmpty) {
            if (++emptyReads <= kYieldingReads)
                QThread::yieldCurrentThread();
            else
                QThread::msleep(1);
            return ReadOutcome::Nothing;
        }
        // A stop seen during the pause ends the wait; otherwise reading goes on.
        if (isBusError(got))
            return pause(kBusErrorReadPauseMs) ? ReadOutcome::Nothing : ReadOutcome::End;
        *readFailure = got;
        return ReadOutcome::End;
    });
}

bool CanBootLink::readUntil(const std::function<bool()> &done, int timeoutMs,
                            const std::function<ReadOutcome(bool timeUp)> &readOne)
{
    // The free readUntil does the work, with this link's stop predicate.
    return ::readUntil(done, timeoutMs, readOne, m_stopped);
}
