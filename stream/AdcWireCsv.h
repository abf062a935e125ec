#pragma once
// The two CSV recordings of the glove ADC wire-status service: the raw
// waveforms (100 rows per raw frame) and the voltages (one row per MAG_HAND
// frame). The rows are made here as UTF-8 text; AdcCsvFile writes them and
// notices a failed write.

#include "foundation/RecordFile.h"
#include "stream/AdcWireFrames.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <array>

namespace AdcWireCsv {

// <documents folder, or home when there is none>/<prefix><yyyyMMdd_HHmmss>.csv
// with native separators.
QString defaultPath(const QString &prefix);
// The path trimmed; empty: defaultPath; ".csv" appended unless it ends so
// (any letter case); made absolute, native separators.
QString resolvePath(const QString &path, const QString &prefix);

// Local date and time, ISO 8601 with milliseconds.
QByteArray pcTimeNow();
// The same of a moment (milliseconds since 1970 UTC).
QByteArray pcTimeAt(qint64 msecsSinceEpoch);

// The header lines (with their line feed).
QByteArray rawHeader();
QByteArray voltageHeader();

// The 100 rows of one raw frame: time, frame id, finger index and name,
// sample index, the twelve series at that sample and the frame's nine
// voltages, each number with 6 decimals.
QByteArray rawRows(const QByteArray &pcTime, const AdcWire::RawFrame &frame);

// One row of a MAG_HAND frame: time, device time, frames so far, the 54
// channel voltages, the frame counter, the five update counters, the five
// cumulative loss counts.
QByteArray voltageRow(const QByteArray &pcTime, const AdcWire::VoltageFrame &frame, quint64 frameCount,
                      const std::array<quint64, AdcWire::kFingerCount> &lossCounts);

} // namespace AdcWireCsv

// One CSV file being written (also the BLE page's RTT recording): its folder
// made and its header written at the start, then whole rows appended through
// a RecordFile (each write reaches the system at once, whole or not at all).
// Every failure is kept as a text, a failed write's with the system's
// reason; after a failed write the file is closed and nothing more is
// written.
class AdcCsvFile
{
public:
    enum class Start { Started, PathError, OpenFailed, WriteFailed };
    // Truncate: a new recording; Append: rows go after what the file holds,
    // and the header only into a file that is new or empty.
    using Open = RecordFile::Open;

    // Creates the folder, opens the file and writes the header.
    Start start(const QString &path, const QByteArray &header, Open open = Open::Truncate);
    // Appends bytes (whole rows); false (and the file closed) when the
    // system refused them.
    bool write(const QByteArray &bytes);
    void close();
    bool isOpen() const { return m_file.isOpen(); }
    QString errorString() const { return m_pathError.isEmpty() ? m_file.errorString() : m_pathError; }

private:
    RecordFile m_file;
    QString m_pathError; // the folder that could not be made
};

// One recording as its page shows it: the file, whether it runs, its path,
// its counts and its status text ("Saving CSV: ...", "CSV saved: ...",
// "CSV path error", "CSV open failed: %1", "CSV write failed: %1"). The raw
// recording counts frames and rows, the voltage one rows; the counts are
// shown every countEvery frames (or rows).
class AdcCsvRecording
{
public:
    enum class Counts { Rows, FramesAndRows };

    AdcCsvRecording(Counts counts, int countEvery);

    bool saving() const { return m_saving; }
    QString path() const { return m_path; }
    QString statusText() const { return m_status; }
    quint64 frames() const { return m_frames; }
    quint64 rows() const { return m_rows; }

    // Stored trimmed; true when it changed.
    bool setPath(const QString &path);
    void setStatusText(const QString &text) { m_status = text; }

    // Opens the file (already resolved) and writes its header; the path
    // becomes this one when it opens.
    void start(const QString &path, const QByteArray &header);
    // Closes the file; false (nothing done) when nothing was recording.
    bool stop();
    // One frame's rows (FramesAndRows) or one row (Rows), while saving;
    // true when the status changed (a periodic count, or a failed write,
    // which ends the recording).
    bool append(const QByteArray &bytes, int rowCount);

private:
    QString countText() const;
    void fail();

    AdcCsvFile m_file;
    Counts m_counts;
    int m_countEvery;
    bool m_saving = false;
    QString m_path;
    QString m_status = QStringLiteral("CSV idle");
    quint64 m_frames = 0;
    quint64 m_rows = 0;
};
