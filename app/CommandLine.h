#pragma once
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>

// The command line of the program: the job options, help and version, in
// their registration order. Options are long only.
class CommandLine
{
public:
    CommandLine();

    QCommandLineParser &parser() { return m_parser; }

    // Processes the arguments; help and version print and end the process
    // with 0, a malformed line prints the parser's error and ends it with 1.
    void process(const QStringList &arguments);

    bool isSet(const QString &name) const { return m_parser.isSet(name); }
    // The option's value, trimmed of surrounding white space.
    QString value(const QString &name) const { return m_parser.value(name).trimmed(); }

private:
    QCommandLineParser m_parser;
};
