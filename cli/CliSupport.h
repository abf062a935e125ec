#pragma once
// What every unattended job shares: the report-line writer, the job log file,
// lookups of raw arguments and environment numbers, and the choice of a PCAN
// channel from the detected list.

#include <QString>
#include <QStringList>

class QFile;
class QTimer;

// Process exit codes of the unattended jobs (a runner may add its own).
namespace CliExit {
inline constexpr int kSuccess = 0;
inline constexpr int kMalformedCommandLine = 1;
inline constexpr int kFailed = 2;
inline constexpr int kNoChannelOrBadArguments = 3;
inline constexpr int kNotStarted = 4;        // bad baud rate, unusable package, refused start
inline constexpr int kFailedAfterTimeout = 5;
inline constexpr int kLogFileNotOpened = 7;  // a self-test's log file did not open
} // namespace CliExit

// Writes one line as UTF-8 with a line end to standard output and flushes
// it; when logFile is given and open, writes the same line to it and flushes
// the file. Every line of every unattended job goes through here. Call it
// from the main thread only, so lines never interleave.
// One call is one line: a line holds values from outside (paths, file names,
// names and texts a device gave, service texts made of them), and a line
// feed or another control character in it is shown escaped and the line
// bounded (printableLine), so no value can end the line and start a forged
// one. A block of several lines of the program's own is written a line at a
// time.
void writeCliLogLine(const QString &line, QFile *logFile = nullptr);

// The job's log path: the option's value, trimmed; when that is empty, the
// executable's folder followed by defaultFileName (which starts with "/").
QString cliLogFilePath(const QString &optionValue, const QString &defaultFileName);

// Creates the folder of path when it is missing and opens the file
// write-only, truncated, in text mode. False when it did not open.
bool openCliLogFile(QFile &file, const QString &path);

// Looks an option up in the raw argument list instead of the parser.
// Scanning from the second element: "--name" (case-sensitive) yields the
// next element, or an empty text when it is the last; "--name=rest" yields
// rest. The first match wins; without one the default. Not trimmed.
QString rawArgumentValue(const QString &name, const QString &defaultValue, const QStringList &arguments);

// rawArgumentValue with an empty default, trimmed, read as a decimal number;
// the default when that fails (also for an empty value).
int rawArgumentInt(const QString &name, int defaultValue, const QStringList &arguments);

// The option readers every job shares, one for each kind of value. Ports
// and paths are the option's text, trimmed and otherwise kept as given.
// A time-out in milliseconds: a decimal number of at least 1, else the
// job's default.
int cliTimeoutMs(const QString &text, int defaultMs);
// A baud rate is read by readBaudRate (foundation/NumberText.h).

// Makes timer a job's bound: single-shot and precise. Qt's default coarse
// timer may fire up to 5 % early, so a job would give up (or judge a run as
// shorter than it was) before the time it was given.
void makeJobDeadline(QTimer &timer);

// The environment variable, trimmed, as a decimal number; the default when
// unset or not a number (the default is not raised), else at least floor.
int envIntWithFloor(const char *variableName, int defaultValue, int floor);

// The channel label to use: a blank request or "auto" (any case) gives the
// first label whole (empty when there is none); otherwise the first label
// whose name equals the request ignoring case; with no match the trimmed
// request itself. An empty result means no channel.
QString selectPcanChannel(const QStringList &channelLabels, const QString &requested);
