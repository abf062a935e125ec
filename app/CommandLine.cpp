#include "app/CommandLine.h"

#include <QCoreApplication>

CommandLine::CommandLine()
{
    m_parser.setApplicationDescription(
        QStringLiteral("Velmarix Host with GD CAN / PCAN unattended upgrade support"));
    m_parser.addHelpOption();
    m_parser.addVersionOption();
}

void CommandLine::process(const QStringList &arguments)
{
    m_parser.process(arguments);
}
