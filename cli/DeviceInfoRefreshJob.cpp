/*
 * Runs the device-information refresh as a blocking command-line job. One DeviceInfoQueryService
 * first queries the board, and its main-board fields, wireless fields and each module row are
 * logged. Only when the service reports changed finger parameters does the same object refresh
 * them. The status, fcode, changed flag and module rows are then logged again from that object.
 * Every line goes through writeCliLogLine under a tag, and each early return carries its own exit
 * code.
 */
#include "cli/DeviceInfoRefreshJob.h"

#include "board/DeviceInfoQueryService.h"
#include "cli/CliSupport.h"

#include <QFile>

#include <memory>

namespace {

// Prefixes the job's tag so its lines can be picked out of a shared log.
void line(QFile *log, const QString &text)
{
    writeCliLogLine(QStringLiteral("[DEVICE_INFO] ") + text, log);
}

// Writes one log line per module the service currently holds. The tag tells rows read before the
// refresh from rows read after it.
void writeModuleRows(const DeviceInfoQueryService &service, const QString &tag, QFile *log)
{
    const QVariantList modules = service.fingerDevices();
    for (const QVariant &module : modules)
        writeCliLogLine(QStringLiteral("[%1] %2").arg(tag, deviceInfoModuleRowText(module.toMap())), log);
}

QString changedFlag(const DeviceInfoQueryService &service)
{
    return service.changedFingerParamsDetected() ? QStringLiteral("yes") : QStringLiteral("no");
}

} // namespace

QString deviceInfoModuleRowText(const QVariantMap &module)
{
    // The key order fixes the column order. A key absent from the map yields an invalid QVariant
    // whose text is empty, so {name: "A", snText: "1"} gives "A||1|||".
    static const char *const kKeys[] = {"name", "statusText", "snText", "boardText", "fcodeText", "calibText"};
    QStringList fields;
    for (const char *key : kKeys)
        fields << module.value(QString::fromLatin1(key)).toString();
    return fields.join(QLatin1Char('|'));
}

int runDeviceInfoRefreshTest(const QString &portName, const QString &baudRateText, QFile *log)
{
    auto service = std::make_unique<DeviceInfoQueryService>();
    line(log, QStringLiteral("query %1 @ %2").arg(portName, baudRateText));
    if (!service->queryBlocking(portName, baudRateText)) {
        line(log, QStringLiteral("query failed: %1").arg(service->statusText()));
        return DeviceInfoRefreshExit::kQueryFailed;
    }
    line(log, QStringLiteral("main version: %1").arg(service->hc32VersionText()));
    line(log, QStringLiteral("main board: %1").arg(service->hc32BoardText()));
    line(log, QStringLiteral("main hand: %1").arg(service->hc32HandText()));
    line(log, QStringLiteral("main sn: %1").arg(service->hc32SnText()));
    line(log, QStringLiteral("main fcode: %1").arg(service->hc32FcodeText()));
    line(log, QStringLiteral("wireless version: %1").arg(service->bluetoothVersionText()));
    line(log, QStringLiteral("wireless hand: %1").arg(service->deviceTypeText()));
    line(log, QStringLiteral("wireless channel: %1").arg(service->channelText()));
    line(log, QStringLiteral("changed detected: %1 %2").arg(changedFlag(*service), service->changedFingerParamsText()));
    writeModuleRows(*service, QStringLiteral("DEVICE_INFO_ROW_BEFORE"), log);
    // The before-state is logged in full even when nothing will change, so a run that ends here
    // still records what was read.
    if (!service->changedFingerParamsDetected()) {
        line(log, QStringLiteral("no changed/local repair mask, skip refresh"));
        return DeviceInfoRefreshExit::kNothingToRefresh;
    }

    line(log, QStringLiteral("confirm dialog action: refresh changed/local calibration"));
    if (!service->refreshChangedFingerParamsBlocking(portName, baudRateText)) {
        line(log, QStringLiteral("refresh failed: %1").arg(service->statusText()));
        return DeviceInfoRefreshExit::kRefreshFailed;
    }
    line(log, QStringLiteral("refresh status: %1").arg(service->statusText()));
    line(log, QStringLiteral("after fcode: %1").arg(service->hc32FcodeText()));
    line(log, QStringLiteral("after changed detected: %1 %2")
                  .arg(changedFlag(*service), service->changedFingerParamsText()));
    writeModuleRows(*service, QStringLiteral("DEVICE_INFO_ROW_AFTER"), log);
    return DeviceInfoRefreshExit::kRefreshed;
}
