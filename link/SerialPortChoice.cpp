/*
 * Holds one port choice as three fields written only through assign, which updates all of them
 * before emitting any signal. Each public writer calls assign with the port text, typed flag and
 * chosen flag that its rule asks for. prefer and propose refuse while a choice is held.
 */
#include "link/SerialPortChoice.h"

#include "foundation/PropertyAssign.h"
#include "link/ListEntryName.h"

SerialPortChoice::SerialPortChoice(QObject *parent)
    : QObject(parent)
{
}

void SerialPortChoice::assign(const QString &port, bool typed, bool chosen)
{
    // Compared by list name before m_port changes: "COM3 # USB" replacing "COM3" emits portChanged
    // but not portNameChanged.
    const bool nameMoved = listEntryName(port) != listEntryName(m_port);
    const bool portMoved = assignIfChanged(m_port, port);
    const bool typedMoved = assignIfChanged(m_typed, typed);
    const bool chosenMoved = assignIfChanged(m_chosen, chosen);
    // Announced once all three hold their new values: whoever shows the
    // choice reads it whole.
    if (portMoved)
        emit portChanged();
    if (typedMoved)
        emit typedChanged();
    if (chosenMoved)
        emit chosenChanged();
    if (nameMoved)
        emit portNameChanged();
}

void SerialPortChoice::setPort(const QString &entry)
{
    pick(entry);
}

void SerialPortChoice::setTyped(bool typed)
{
    assign(m_port, typed, m_chosen);
}

void SerialPortChoice::pick(const QString &entry)
{
    assign(listEntryName(entry), false, true);
}

void SerialPortChoice::type(const QString &text)
{
    assign(text.trimmed(), true, true);
}

bool SerialPortChoice::prefer(const QString &entry)
{
    if (m_chosen)
        return false;
    assign(listEntryName(entry), false, true);
    return true;
}

void SerialPortChoice::clear()
{
    assign(QString(), false, false);
}

bool SerialPortChoice::propose(const QString &entry, bool typed)
{
    if (m_chosen)
        return false;
    assign(typed ? entry.trimmed() : listEntryName(entry), typed, false);
    return true;
}

void SerialPortChoice::use(const QString &portText)
{
    const QString name = listEntryName(portText);
    if (name.isEmpty())
        return;
    // The same port keeps its stored text and typed flag and only becomes chosen.
    if (name == listEntryName(m_port))
        assign(m_port, m_typed, true);
    else
        assign(name, true, true);
}

int SerialPortChoice::indexIn(const QStringList &entries) const
{
    const QString name = listEntryName(m_port);
    if (name.isEmpty())
        return -1;
    // The first entry with a matching name wins.
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (listEntryName(entries.at(i)) == name)
            return int(i);
    }
    return -1;
}
