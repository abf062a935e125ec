#pragma once
// The service behind the inertial glove's wireless-chip upgrade page,
// published to QML as "InertialGloveUpgrade". It always reaches the chip
// through the main board: opening sends "AT+UART4=NO", switches the main
// board's pass-through to the chip and reads the chip's version; the upgrade
// is the nRF52840 boot-loader run of the shared base.

#include "upgrade/serial/NrfChipServiceBase.h"

class InertialGloveUpgradeService : public NrfChipServiceBase
{
    Q_OBJECT
public:
    static constexpr const char *kOwnerKey = "InertialGloveUpgradePage";

    explicit InertialGloveUpgradeService(QObject *parent = nullptr);

    // Opens the port, switches the main board to the chip and reads its
    // version; true when the port is open, also when the version stayed unknown.
    Q_INVOKABLE bool openSerial(const QString &portName, const QString &baudRateText);
    // Reads the version, opening the port when it is not the open one; true
    // when a version was read.
    Q_INVOKABLE bool queryVersion(const QString &portName, const QString &baudRateText);

private:
    // "AT+VER?" eight times in one write, answers collected for 800 ms.
    bool queryChipVersion(QString *version);
    // Reads the version on the open, switched connection and shows the outcome.
    bool readVersion(const QString &timeoutLogLine);
};
