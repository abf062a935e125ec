/*
 * Builds the AT lines that carry a parameter: the command prefix, then the value as decimal
 * digits, text or a single character, then CR LF.
 */
#include "link/GloveAtCommands.h"

namespace GloveAt {

namespace {

// For example, withNumber("AT+GAIN=", 12) gives "AT+GAIN=12\r\n"; a negative value keeps its minus
// sign.
QByteArray withNumber(const char *command, int value)
{
    return command + QByteArray::number(value) + "\r\n";
}

} // namespace

QByteArray streamMode(int mode)
{
    return withNumber("AT+STREAM_MODE=", mode);
}

QByteArray gain(int value)
{
    return withNumber("AT+GAIN=", value);
}

QByteArray hardwareTest(const char *step)
{
    return QByteArray("AT+Q9HW=") + step + "\r\n";
}

QByteArray setChannel(int airChannel)
{
    return withNumber("AT+SET_CH=", airChannel);
}

QByteArray role(char roleCode)
{
    return QByteArray("AT+ROLE=") + roleCode + "\r\n";
}

} // namespace GloveAt
