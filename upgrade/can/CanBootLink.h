#pragma once
// One CAN upgrade worker's channel: opening and closing it through the
// worker's own loader (classic, or through an initialisation the worker
// gives, CAN FD say), writing frames without outrunning the adapter's
// transmit queue, reading with a bound, and the pauses between, all of them
// ending early when the worker is asked to stop.
//
// Writes are paced to the bus (CanTransmitPacer) and a full transmit queue
// (0x80) is waited out for up to kFullQueueRetryMs, so a broadcast of
// thousands of frames never fails for the queue; with retryBusError a frame
// refused for a bus error is written once more after kBusErrorWriteRetryMs.
//
// Used from the worker's thread only; the stop predicate may look at flags
// that other threads set.

#include "foundation/StopWait.h"
#include "link/PcanLoaderBase.h"
#include "upgrade/can/CanTransmitPacer.h"

#include <QByteArray>

#include <functional>

class CanBootLink
{
public:
    static constexpr int kSliceMs = kStopSliceMs;    // longest sleep between two looks at a stop
    static constexpr int kBusErrorWriteRetryMs = 20; // before a frame refused for a bus error is written again
    static constexpr int kBusErrorReadPauseMs = 10;  // after a bus error while reading
    static constexpr int kFullQueueRetryMs = 1000;   // how long a full transmit queue is waited out
    static constexpr int kYieldingReads = 49;        // empty reads in a row that only yield

    CanBootLink(PcanLoaderBase &loader, std::function<bool()> stopped);
    ~CanBootLink();

    CanBootLink(const CanBootLink &) = delete;
    CanBootLink &operator=(const CanBootLink &) = delete;

    // The rate of a BTR0/BTR1 code of the bit-rate table; 0 for another code.
    static quint32 bitsPerSecondOf(quint16 bitRateCode);

    // Initialises the channel at the code (0 and caution count as success)
    // and switches the automatic reset after bus-off on; bitsPerSecond paces
    // the writes (0: the code's rate), extendedPacing counts frames with
    // extended identifiers. Returns the initialisation's status.
    TPCANStatus open(quint16 channel, quint16 bitRateCode, quint32 bitsPerSecond = 0, bool extendedPacing = false);
    // The same with the channel initialised by initialise (a CAN FD
    // initialisation, say); bitsPerSecond paces the writes as it is (0: no
    // pacing) and bitRateCode() is 0.
    TPCANStatus openWith(quint16 channel, const std::function<TPCANStatus()> &initialise, quint32 bitsPerSecond,
                         bool extendedPacing);
    // Uninitialises an open channel; nothing otherwise.
    void close();
    bool isOpen() const { return m_open; }
    quint16 channel() const { return m_channel; }
    quint16 bitRateCode() const { return m_bitRateCode; }
    PcanLoaderBase &loader() { return m_loader; }

    bool stopped() const { return m_stopped(); }
    // Waits totalMs in sleeps of at most sliceMs; false as soon as a stop is seen.
    bool pause(int totalMs, int sliceMs = kSliceMs);

    // Writes one frame. True when the adapter took it; false with *status
    // the adapter's refusal, or ErrorOk when the channel is closed or a stop
    // came first.
    bool write(TPCANMsg message, bool retryBusError, TPCANStatus *status);
    // The same for a frame that send hands to the adapter (a CAN FD frame,
    // say): send writes a fresh copy of the frame at each call and returns
    // the adapter's answer. frameBits, the frame's bits on the wire, paces
    // the writes; a frame left unsized (0) counts as a full classic one.
    bool writeThrough(const std::function<TPCANStatus()> &send, bool retryBusError, TPCANStatus *status,
                      int frameBits = 0);

    // One read of the open channel (0x4000000 when it is closed).
    TPCANStatus read(TPCANMsg *message, TPCANTimestamp *timestamp = nullptr);

    // Reads frames, each handed to onFrame, until condition holds (checked
    // first and after every frame) or timeoutMs have passed and the frames
    // received by then (at most kLateReads) are read; an empty queue
    // is polled every millisecond, a bus error pauses kBusErrorReadPauseMs.
    // Any other read failure ends the wait with *readFailure set to it.
    // Returns whether the condition holds, false after a stop.
    bool waitFor(const std::function<bool()> &condition, int timeoutMs,
                 const std::function<void(const TPCANMsg &)> &onFrame, TPCANStatus *readFailure);

    // The rule of every wait for an answer (readUntil of foundation/StopWait,
    // ending at this link's stop): reads with readOne until done holds, a
    // read ends the wait (ReadOutcome::End: a failed read, a stop) or
    // timeoutMs have passed, and once the time is up still reads the frames
    // already queued, at most kLateReads.
    bool readUntil(const std::function<bool()> &done, int timeoutMs,
                   const std::function<ReadOutcome(bool timeUp)> &readOne);

private:
    TPCANStatus writeWaitingForRoom(const std::function<TPCANStatus()> &send);

    PcanLoaderBase &m_loader;
    std::function<bool()> m_stopped;
    CanTransmitPacer m_pacer;
    bool m_open = false;
    quint16 m_channel = 0;
    quint16 m_bitRateCode = 0;
};
