/*
 * Builds the program's Qt command-line parser from the job table in cli/ and answers the questions
 * the entry point asks about the arguments. Options are registered group by group, each group's
 * job options before its other options, with help and version inserted after the first group. The
 * static probes opensWindow and noWindowText parse into a throwaway CommandLine with parse(),
 * which neither prints nor exits, so they can run before any application object exists. Choosing
 * the job is handed to chooseCliJob, which gets both this parser and the raw arguments.
 */
#include "app/CommandLine.h"

#include "foundation/PrintableText.h"
#include "platform/Platform.h"


namespace {

QCommandLineOption makeOption(const CliOptionSpec &spec)
{
    const QString name = QString::fromUtf8(spec.name);
    const QString description = QString::fromUtf8(spec.description);
    const QString valueName = QString::fromUtf8(spec.valueName);
    // An empty value name makes a plain switch, and the spec's default value is then never used.
    if (valueName.isEmpty())
        return QCommandLineOption(name, description);
    // The test bench's folders are Windows paths; elsewhere they lie in the
    // per-user data folder.
    return QCommandLineOption(name, description, valueName,
                              Platform::benchDefaultPath(QString::fromUtf8(spec.defaultValue)));
}

// The job whose option this is; null for any other name.
const CliJobEntry *jobOf(const QString &name)
{
    // Only a job's own option can match, never an option listed in a group, and the first job in
    // choice order wins.
    for (const CliJobEntry *job : cliJobsInChoiceOrder()) {
        if (name == QLatin1String(job->option.name))
            return job;
    }
    return nullptr;
}

// "--serial-upgrade <firmware>", "--finger-all".
QString optionUsage(const CliOptionSpec &spec)
{
    const QString name = QString::fromUtf8(spec.name);
    const QString valueName = QString::fromUtf8(spec.valueName);
    return valueName.isEmpty() ? QStringLiteral("--") + name : QStringLiteral("--%1 <%2>").arg(name, valueName);
}

// The usages of the jobs an option of a group belongs to: the group's jobs;
// none for a job's own option or an option that is not the table's.
QStringList owningJobUsages(const QString &name)
{
    // The first group whose option list holds the name decides, and every job of that group is
    // named as an owner. A group with two jobs yields two usages, which noWindowText joins with "
    // or ".
    for (const CliJobGroup &group : cliJobGroups()) {
        for (const CliOptionSpec &option : group.options) {
            if (name != QLatin1String(option.name))
                continue;
            QStringList owners;
            for (const CliJobEntry &job : group.jobs)
                owners << optionUsage(job.option);
            return owners;
        }
    }
    return {};
}

QList<CliOptionSpec> registrationOrder()
{
    QList<CliOptionSpec> specs;
    // This order is what --help lists, and optionsBeforeHelp counts the first group in it. For
    // example, a first group with one job and eight options puts help and version just before
    // index 9.
    for (const CliJobGroup &group : cliJobGroups()) {
        for (const CliJobEntry &job : group.jobs)
            specs << job.option;
        for (const CliOptionSpec &option : group.options)
            specs << option;
    }
    return specs;
}

} // namespace

const QList<CliOptionSpec> &CommandLine::optionSpecs()
{
    // A function-local static is built once, on the first call, so every caller gets a reference
    // to the same list.
    static const QList<CliOptionSpec> specs = registrationOrder();
    return specs;
}

int CommandLine::optionsBeforeHelp()
{
    const CliJobGroup &first = cliJobGroups().front();
    return int(first.jobs.size() + first.options.size());
}

CommandLine::CommandLine()
{
    m_parser.setApplicationDescription(
        QStringLiteral("Velmarix Host with GD CAN / PCAN unattended upgrade support"));
    const QList<CliOptionSpec> &specs = optionSpecs();
    for (int i = 0; i < specs.size(); ++i) {
        // Help and version are added inside the loop, just before the option at this index, so
        // they appear between the first group and the rest.
        if (i == optionsBeforeHelp()) {
            m_parser.addHelpOption();
            m_parser.addVersionOption();
        }
        m_parser.addOption(makeOption(specs.at(i)));
    }
}

void CommandLine::process(const QStringList &arguments)
{
    m_parser.process(arguments);
}

bool CommandLine::parse(const QStringList &arguments)
{
    return m_parser.parse(arguments);
}

int CommandLine::intValue(const QString &name) const
{
    // The value is already trimmed, so " 12 " gives 12, while "0x10" or "abc" gives 0.
    return value(name).toInt(nullptr, 10);
}

bool CommandLine::opensWindow(const QStringList &arguments)
{
    CommandLine probe;
    if (!probe.parse(arguments))
        return false; // the error is printed, no window
    // optionNames reports each name as it was typed, so the short aliases of help and version must
    // be listed next to the long names.
    static const QStringList informationOnly{QStringLiteral("?"), QStringLiteral("h"), QStringLiteral("help"),
                                             QStringLiteral("help-all"), QStringLiteral("v"),
                                             QStringLiteral("version")};
    for (const QString &name : probe.m_parser.optionNames()) {
        if (informationOnly.contains(name))
            return false;
    }
    // Only a well-formed line that neither asks for information nor selects a job opens the
    // window.
    return probe.chooseJob(arguments) == nullptr;
}

QString CommandLine::noWindowText(const QStringList &arguments)
{
    QStringList lines{QStringLiteral(
        "VelmarixHost: the window needs a display, and none is set (neither DISPLAY nor WAYLAND_DISPLAY);"
        " this command line starts no unattended job.")};
    CommandLine probe;
    // A line that fails to parse gets only the first line and the closing list of usages.
    if (probe.parse(arguments)) {
        QStringList told;
        for (const QString &name : probe.m_parser.optionNames()) {
            // optionNames lists a name once for each time it occurs, so each option is explained
            // only once.
            if (told.contains(name))
                continue;
            told << name;
            // Here a job's own option is present but did not select its job, so the line shows the
            // usage that would.
            if (const CliJobEntry *job = jobOf(name)) {
                lines << QStringLiteral("  --%1 starts its job only with a value: %2.")
                             .arg(name, optionUsage(job->option));
                continue;
            }
            const QStringList owners = owningJobUsages(name);
            if (owners.size() == 1)
                lines << QStringLiteral("  --%1 belongs to the job started by %2.").arg(name, owners.first());
            else if (!owners.isEmpty())
                lines << QStringLiteral("  --%1 belongs to the jobs started by %2.")
                             .arg(name, owners.join(QStringLiteral(" or ")));
        }
        // Words that are not options are passed through printableLine before they are quoted back.
        for (const QString &stray : probe.m_parser.positionalArguments()) {
            lines << QStringLiteral("  \"%1\" is no option: a job takes its file after its option, for example "
                                    "--serial-upgrade %1.")
                         .arg(printableLine(stray, 256));
        }
    }
    QStringList usages;
    // The list of usages always closes the text and follows the same choice order that chooseJob
    // uses.
    for (const CliJobEntry *job : cliJobsInChoiceOrder())
        usages << optionUsage(job->option);
    lines << QStringLiteral("A job starts with one of: %1 (see --help).").arg(usages.join(QStringLiteral(", ")));
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

const CliJobEntry *CommandLine::chooseJob(const QStringList &rawArguments) const
{
    return chooseCliJob(CliArguments(m_parser, rawArguments));
}
