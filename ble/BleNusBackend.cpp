/*
 * Builds the NUS service, RX and TX UUIDs from their fixed text form, anew on each call.
 */
#include "ble/BleNusBackend.h"

namespace Nus {
QBluetoothUuid serviceUuid() { return QBluetoothUuid(QStringLiteral("6e400001-b5a3-f393-e0a9-e50e24dcca9e")); }
QBluetoothUuid rxUuid() { return QBluetoothUuid(QStringLiteral("6e400002-b5a3-f393-e0a9-e50e24dcca9e")); }
QBluetoothUuid txUuid() { return QBluetoothUuid(QStringLiteral("6e400003-b5a3-f393-e0a9-e50e24dcca9e")); }
} // namespace Nus
