#pragma once
// How the board pages list a serial port: "<name> # <description>", the
// description falling back to the manufacturer, or the name alone.

#include "link/PortCatalogue.h"

#include <QString>

class QSerialPortInfo;

QString portLabel(const PortCatalogue::PortInfo &info);
QString portLabel(const QSerialPortInfo &info);
