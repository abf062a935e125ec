// The simulated glove as the program loads it at run time, when
// "VELMARIX_BLE_SIM_LIBRARY" names this library: for trying the BLE page and
// the BLE data probe without an adapter.
//
// "VELMARIX_BLE_SIM_GLOVES" lists the devices on the air as name@address,
// separated by ";" (default: a right glove and an unrelated device).
// "VELMARIX_BLE_SIM_FAULTS" lists failure switches, separated by ",", set on
// every glove: refuse-connect, silent, no-nus, no-tx, no-rx, no-descriptor,
// notify-fails, rx-write-fails, no-echo, nus-only-in-cache, bad-crc,
// not-advertising; and discovery-error for the adapter.

#include "SimBleBackend.h"

#include <QtGlobal>

extern "C" Q_DECL_EXPORT BleBackend *vmxBleSimBackend()
{
    static SimBleBackend *const backend = [] {
        auto *made = new SimBleBackend; // lives as long as the process
        QString gloves = qEnvironmentVariable("VELMARIX_BLE_SIM_GLOVES");
        if (gloves.trimmed().isEmpty())
            gloves = QStringLiteral("VELMARIX_RIGHT@C0:11:22:33:44:55;Band 7@D4:44:55:66:77:88");
        const QStringList entries = gloves.split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (const QString &entry : entries) {
            const int at = entry.lastIndexOf(QLatin1Char('@'));
            if (at < 0)
                continue;
            SimBleGlove *glove = made->air()->addGlove(entry.left(at).trimmed(), entry.mid(at + 1).trimmed());
            if (!glove->name.startsWith(QLatin1String("VELMARIX"), Qt::CaseInsensitive))
                glove->advertisedServices.clear();
        }
        const QStringList faults =
            qEnvironmentVariable("VELMARIX_BLE_SIM_FAULTS").split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString &rawFault : faults) {
            const QString fault = rawFault.trimmed();
            if (fault == QLatin1String("discovery-error"))
                made->air()->discoveryErrorText = QStringLiteral("The Bluetooth adapter is powered off.");
            const QList<SimBleGlove *> list = made->air()->gloves();
            for (SimBleGlove *glove : list) {
                if (fault == QLatin1String("refuse-connect"))
                    glove->refuseConnection = true;
                else if (fault == QLatin1String("silent"))
                    glove->silent = true;
                else if (fault == QLatin1String("no-nus"))
                    glove->hasNus = false;
                else if (fault == QLatin1String("no-tx"))
                    glove->hasTx = false;
                else if (fault == QLatin1String("no-rx"))
                    glove->hasRx = false;
                else if (fault == QLatin1String("no-descriptor"))
                    glove->txHasNotificationDescriptor = false;
                else if (fault == QLatin1String("notify-fails"))
                    glove->notificationWriteFails = true;
                else if (fault == QLatin1String("rx-write-fails"))
                    glove->rxWriteFails = true;
                else if (fault == QLatin1String("no-echo"))
                    glove->echoRtt = false;
                else if (fault == QLatin1String("nus-only-in-cache"))
                    glove->nusOnlyInServiceCache = true;
                else if (fault == QLatin1String("bad-crc"))
                    glove->corruptEveryNthFrame = 2;
                else if (fault == QLatin1String("not-advertising"))
                    glove->advertising = false;
            }
        }
        return made;
    }();
    return backend;
}
