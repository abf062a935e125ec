#pragma once
// What the HC32 parameter and calibration jobs share: the copy of a
// service's log into the job's report, the connect wait of the services
// that connect on a thread of their own, numbered round folders, whole-file
// reads and the pauses of the main thread.

#include "cli/CliSupport.h"
#include "foundation/UserFiles.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

class QFile;
class ServiceState;
class Hc32BatchParamService;
class Hc32LocalCalibExportService;

// Copies a service's log into the job's report as "[<tag>] <line>": each
// forward() writes the lines the service appended since the forwarder was
// made or last forwarded (split at line feeds, empty parts dropped), so no
// line is ever written twice. Make it right after the service, before the
// service's first step, to catch every line.
class ServiceLogForwarder : public QObject
{
public:
    ServiceLogForwarder(const ServiceState *service, const QString &tag, QFile *log);
    void forward();

private:
    QString m_tag;
    QFile *m_log = nullptr;
    QStringList m_pending;
};

// Waits while the service's connection attempt runs (events processed, user
// input excluded, 20 ms slices), up to timeoutMs. False with a line
// "[<tag>] connect wait timeout: <status>" when it still runs, or
// "[<tag>] connect failed after wait: <status>" when it ended unconnected.
bool waitForServiceConnect(ServiceState *service, bool (*isConnected)(const ServiceState *), int timeoutMs,
                           QFile *log, const QString &tag);
bool waitForBatchParamConnect(Hc32BatchParamService *service, int timeoutMs, QFile *log, const QString &tag);
bool waitForLocalCalibExportConnect(Hc32LocalCalibExportService *service, int timeoutMs, QFile *log,
                                    const QString &tag);
// What every HC32 job passes as the connect wait's time-out.
inline constexpr int kHc32ConnectWaitMs = 12000;

// folder (with "/" separators) + "/" + prefix + the number as at least two
// digits, e.g. ".../round_03".
QString numberedSubfolder(const QString &folder, const QString &prefix, int number);

// A file a job compares, read whole when it holds at most maxBytes (only a
// regular file is opened: a named pipe would block the job). A regular file
// larger than that is found but not read: it can only differ from a file of
// at most maxBytes, and its size is known without reading it.
struct JobFile
{
    UserFiles::Outcome outcome = UserFiles::Outcome::Missing;
    QByteArray bytes; // the whole file when it was read
    qint64 size = 0;  // its size when it was read or found too large; 0 otherwise
    bool read() const { return outcome == UserFiles::Outcome::Ok; }
    // It is there to compare: read, or found larger than what it is compared with.
    bool found() const { return read() || outcome == UserFiles::Outcome::TooLarge; }
    // Both read, and their bytes equal.
    bool sameAs(const JobFile &other) const { return read() && other.read() && bytes == other.bytes; }
};
JobFile readJobFile(const QString &path, qint64 maxBytes);

// The place a path names, as an absolute clean path with the symbolic links
// of its existing part resolved, whether the place exists yet or not: two
// texts for the same file or folder give the same result. An empty text
// names the working folder, as QDir takes it.
QString resolvedPath(const QString &path);
// Whether two paths name the same place: resolvedPath of both, compared as
// the platform's file system compares names (without regard to case on
// Windows).
bool samePlace(const QString &first, const QString &second);

// The exit code of a self-test whose arguments make it compare a file with
// itself (an export folder that is the reference folder, an export that would
// overwrite its own import file): the run is refused before the device is
// touched, with the code of a command line that cannot be used.
inline constexpr int kSelfComparingRunExit = CliExit::kMalformedCommandLine;

// Processes events other than user input for up to ms milliseconds.
void processEventsFor(int ms);
// Blocks the main thread for ms milliseconds.
void pauseMs(int ms);

// A repeat count as the jobs use it: at least 1.
inline int atLeastOneRound(int count) { return count < 1 ? 1 : count; }
