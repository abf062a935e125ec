#pragma once
// The unattended jobs in one table. An entry is a job: the option that
// selects it and how, where the choice of mode tests it, its log file (the
// option that names it and the default name) and its runner. Each job stands
// in a group with the options registered for it; jobs that share their
// options share a group. Adding a job is one entry in CliJobs.cpp and one
// runner file: the command line (its options in their order, the help text,
// what a command line without a job is told), the choice of mode and the
// dispatch read only this table.

#include <QString>
#include <QStringList>

#include <vector>

class QCommandLineParser;
class QFile;

// One option of the command line: long name, value name (empty for a flag),
// default value (empty when none) and its one-sentence description.
struct CliOptionSpec
{
    const char *name;
    const char *valueName;
    const char *defaultValue;
    const char *description;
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
    // raw() as a decimal number; the default when it is not one.
    int rawNumber(const char *name, int defaultValue) const;

private:
    const QCommandLineParser &m_parser;
    QStringList m_rawArguments;
};

// How a job's option selects it: present at all, or present with a value
// that is not blank.
enum class CliJobSelection { Present, Value };

// Where a job reads its values (the selecting one and the log file's
// included): from the parser, or past it from the raw arguments.
enum class CliJobValues { Parsed, Raw };

struct CliJobEntry
{
    CliOptionSpec option; // the option that selects the job
    CliJobSelection selection;
    CliJobValues values;
    // Where the choice of mode tests the job: 1 first. Each job has its own.
    int choiceOrder;
    // The job's log file: the option that names it, and the default name
    // beside the executable (beginning with "/"). The table opens it before
    // the runner starts.
    const char *logOption;
    const char *defaultLogName;
    // A self-test whose log file does not open ends with 7 without running;
    // the other jobs run and report to standard output only.
    bool needsLogFile;
    // Runs the job on the main thread with the values it reads and its log
    // file (null when it did not open); returns the process exit code.
    int (*run)(const CliArguments &arguments, QFile *log);
};

// Jobs and the options registered for them. The options of a group belong
// to each of its jobs (a command line without a job is told so); they are
// registered after the jobs' own options, in this order. A job may also read
// an option of another group, as the version stress reads the wireless-chip
// upgrade's port.
struct CliJobGroup
{
    std::vector<CliJobEntry> jobs;
    std::vector<CliOptionSpec> options;
};

// Every group, in the order the command line registers their options.
const std::vector<CliJobGroup> &cliJobGroups();

// Every job, in the order the choice of mode tests them.
const std::vector<const CliJobEntry *> &cliJobsInChoiceOrder();

// The choice of mode: the first job whose option selects it; null when
// none does (the window).
const CliJobEntry *chooseCliJob(const CliArguments &arguments);

// Opens the job's log file and runs it on the main thread; returns the
// process exit code.
int runCliJob(const CliJobEntry &job, const CliArguments &arguments);
