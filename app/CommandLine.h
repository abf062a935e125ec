#pragma once
#include "cli/CliJobs.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>
#include <QStringList>

// The command line of the program: the options of the job table (cli/),
// help and version, in their registration order. Options are long only.
class CommandLine
{
public:
    CommandLine();

    QCommandLineParser &parser() { return m_parser; }

    // Every option of the program in registration order, as the job table
    // lists them group by group; help and version stand after the first
    // group's options (the PCAN upgrade's), optionsBeforeHelp() of them.
    static const QList<CliOptionSpec> &optionSpecs();
    static int optionsBeforeHelp();

    // Processes the arguments; help and version print and end the process
    // with 0, a malformed line prints the parser's error and ends it with 1.
    void process(const QStringList &arguments);
    // Parses without printing or ending anything; false for a malformed line.
    bool parse(const QStringList &arguments);

    bool isSet(const QString &name) const { return m_parser.isSet(name); }
    // The option's value, trimmed of surrounding white space.
    QString value(const QString &name) const { return m_parser.value(name).trimmed(); }
    // The trimmed value as a decimal number; 0 when it is not one.
    int intValue(const QString &name) const;

    // Whether these arguments open the window: no job, no help or version,
    // and a well-formed line. Needs no application object, so the entry
    // point can ask before it creates one.
    static bool opensWindow(const QStringList &arguments);

    // What a command line that selects no job is told when the window
    // cannot open (no display): that the window needs one, what its options
    // lack (an option of a job given without the job's own option, a stray
    // name) and the options that start a job. Lines end with a line feed.
    static QString noWindowText(const QStringList &arguments);

    // The choice of mode: the first job whose option selects it, null for
    // the window. rawArguments are the process's arguments, for the options
    // read past the parser.
    const CliJobEntry *chooseJob(const QStringList &rawArguments) const;

private:
    QCommandLineParser m_parser;
};
