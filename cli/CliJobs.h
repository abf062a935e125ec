#pragma once
// The unattended jobs in one table: the option that selects each, how it is
// selected, its log file and its runner. Adding a job is one entry here and
// one runner file; the choice of mode and the dispatch read only this table.

#include <QString>
#include <QStringList>

#include <vector>

class QCommandLineParser;
class QFile;

// The unattended jobs in the order the choice of mode tests them; Window is
// the road taken when none is present.
enum class CliJob {
    MagGloveTimeSync,
    TouchSensorSmoke,
    BleDataProbe,
    Hc32BatchConnect,
    Hc32BatchParam,
    Hc32OtherCalib,
    Hc32LocalCalibExportConnect,
    Hc32LocalCalibExport,
    Hc32LocalCalibExportRepeat,
    DeviceInfoRefresh,
    Hc32ParamScan,
    Hc32ParamTest,
    PcanUpgrade,
    GdCanUpgrade,
    BluetoothNrfUpgrade,
    BluetoothVersionStress,
    SerialUpgrade,
    FingerUpgrade,
    CanUdsReadStruct,
    Window,
};

// The parsed command line as the runners read it.
class CliArguments
{
public:
    CliArguments(const QCommandLineParser &parser, const QStringList &rawArguments);

    bool isSet(const char *name) const;
    // The option's value (or its default), trimmed of surrounding white space.
    QString text(const char *name) const;
    QString text(const QString &name) const;
    // text() as a decimal number; 0 when it is not one.
    int number(const char *name) const;
    // The option looked up past the parser in the raw arguments, trimmed;
    // the default when it is absent.
    QString raw(const char *name, const char *defaultValue = "") const;
    const QStringList &rawArguments() const { return m_rawArguments; }

private:
    const QCommandLineParser &m_parser;
    QStringList m_rawArguments;
};

// How a job's option selects it: present at all, or present with a value
// that is not blank (as the parser or, for options read past it, the raw
// arguments give it).
enum class CliJobSelection { Present, Value, RawValue };

struct CliJobEntry
{
    CliJob job;
    const char *option;
    CliJobSelection selection;
    // The job's log file: the option that names it, and the default name
    // beside the executable (beginning with "/"). The table opens it before
    // the runner starts.
    const char *logOption;
    const char *defaultLogName;
    // A self-test whose log file does not open ends with 7 without running;
    // the other jobs run and report to standard output only.
    bool needsLogFile;
    int (*run)(const CliArguments &arguments, QFile *log);
};

// Every job, in the order the choice of mode tests them.
const std::vector<CliJobEntry> &cliJobTable();

// The option whose presence (or value) selects the job, e.g. "serial-upgrade";
// empty for Window.
QString cliJobOptionName(CliJob job);

// The choice of mode: the first job whose option selects it, else Window.
CliJob chooseCliJob(const CliArguments &arguments);

// Opens the job's log file and runs it on the main thread; returns the
// process exit code.
int runCliJob(CliJob job, const CliArguments &arguments);
