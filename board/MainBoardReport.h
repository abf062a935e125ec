#pragma once
// The main board's aggregated version report, read the one way the batch
// import and the local calibration export both need it: a port of the
// reader's own, the data streams stopped, pass-through left, the streams
// stopped again, then up to five version queries within 5000 ms until the
// report (a version reply of 250 payload bytes or more) has come. Every step
// goes to the log; the port is closed at the end. A thread interruption
// request ends the reads early as a time-out.
//
// The callers' lines and pacing differ in a few places; a ReadStyle says how.

#include "link/DeviceVersion.h"

#include <QString>

#include <functional>

class QSerialPort;

namespace MainBoardReport {

using LogFunction = std::function<void(const QString &)>;

// Feeds bytes to the version reply reader until it has nothing more; true
// when the aggregated report came (report filled). Every other version reply
// is logged as such, unless log is empty.
bool takeAggregateReport(VelmarixDevice::VersionReplyBuffer &buffer, const QByteArray &bytes,
                         const LogFunction &log, VelmarixDevice::DeviceVersionInfo *report);

struct ReadStyle
{
    int openAttempts = 12;           // 250 ms apart
    qint64 readBufferSize = 65536;
    QString preemptOwnerKey;         // main thread: take the port from other owners first
    QString openFailedLine;          // %1: the port's error text
    // Leaves pass-through; with exitLines the exit is announced, a failure
    // logged and the read ended, and the query start announced.
    std::function<bool(QSerialPort *)> leavePassthrough;
    bool exitLines = false;
    bool announceBeforeWrite = false; // "发送第%1次" before the query is written, else after
    QString sendFailedLine;
    bool timeOutLineAfterSendFailure = false;
    QString successLine;             // %1: the version
    bool previews = true;            // 8 previews of what came, then one notice; else a byte count each
    bool logOtherReplies = true;     // a version reply that is not the report is logged
    std::function<void()> idle;      // runs between reads (main thread: keeps the window alive)
    // The port gave a glove before (a connection read it): a port that is
    // no longer listed means the glove has gone (see read).
    bool gloveKnown = false;
};

// Reads the report; true when it came (report filled). When it did not,
// *gloveGone (when given) tells whether that was because the glove has gone
// (GloveGone::Watch: it went during the read, or, for a glove known, its
// port is no longer listed): then an open failure names "设备已断开" as its
// reason, and no time-out line is written. The read ends as soon as the
// glove goes.
bool read(const QString &portName, int baudRate, const ReadStyle &style, const LogFunction &log,
          VelmarixDevice::DeviceVersionInfo *report, bool *gloveGone = nullptr);

} // namespace MainBoardReport
