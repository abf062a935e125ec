#pragma once
// The AT lines the host sends to the glove: to its main board (stream and
// UART switches, gain, parameters, hardware test) and, through the main board
// or straight, to its wireless chip (version, name, channel, role, boot-loader).
// Each line is the command and CR LF, as the device reads it.

#include <QByteArray>

namespace GloveAt {

// Main board: the PC data stream and the older stream switches.
inline const QByteArray pcStreamYes = QByteArrayLiteral("AT+PC_STREAM=YES\r\n");
inline const QByteArray pcStreamNo = QByteArrayLiteral("AT+PC_STREAM=NO\r\n");
inline const QByteArray setNo = QByteArrayLiteral("AT+SETNO\r\n");
// "AT+STREAM_MODE=<mode>": the modes below, or a raw-value mode from 60000 up.
QByteArray streamMode(int mode);
constexpr int kStreamModeOff = 0;
constexpr int kStreamModeVoltage = 10000; // the MAG_HAND voltage stream

// Main board: the UARTs towards the wireless chip (UART4) and the modules (UART3).
inline const QByteArray uart3Yes = QByteArrayLiteral("AT+UART3=YES\r\n");
inline const QByteArray uart4No = QByteArrayLiteral("AT+UART4=NO\r\n");
inline const QByteArray uart4Yes = QByteArrayLiteral("AT+UART4=YES\r\n");

// Main board: the amplifier gain and the parameter report.
inline const QByteArray gainQuery = QByteArrayLiteral("AT+GAIN?\r\n");
// "AT+GAIN=<gain>".
QByteArray gain(int value);
inline const QByteArray paramQuery = QByteArrayLiteral("AT+PCONFIG\r\n");

// Main board: one step of the hardware test, "AT+Q9HW=<step>".
QByteArray hardwareTest(const char *step);

// Wireless chip.
inline const QByteArray version = QByteArrayLiteral("AT+VER?\r\n");
inline const QByteArray getName = QByteArrayLiteral("AT+GETNAME\r\n");
inline const QByteArray getChannel = QByteArrayLiteral("AT+GET_CH\r\n");
// "AT+SET_CH=<channel>".
QByteArray setChannel(int airChannel);
// "AT+ROLE=<role>".
QByteArray role(char roleCode);
inline const QByteArray dfu = QByteArrayLiteral("AT+DFU\r\n");

} // namespace GloveAt
