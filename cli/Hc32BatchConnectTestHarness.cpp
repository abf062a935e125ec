/*
 * Builds the batch-connect test settings from environment variables once and exposes them as
 * constant properties. The only changing state is the two begun flags, which a page writes and
 * which notify only on a real change.
 */
#include "cli/Hc32BatchConnectTestHarness.h"

#include "cli/CliSupport.h"
#include "foundation/PropertyAssign.h"

#include <QDir>

namespace {
// A value of only spaces counts as unset, so the fallback applies.
QString envText(const char *name, const QString &fallback = QString())
{
    const QString value = qEnvironmentVariable(name).trimmed();
    return value.isEmpty() ? fallback : value;
}

// The variable read as an integer is not 0; unset or not a number counts as 0.
bool envFlag(const char *name)
{
    bool ok = false;
    const int value = qEnvironmentVariable(name).trimmed().toInt(&ok);
    return ok && value != 0;
}
} // namespace

Hc32BatchConnectTestConfig hc32BatchConnectTestConfigFromEnvironment()
{
    Hc32BatchConnectTestConfig config;
    config.enabled = envFlag("TAV_HC32_BATCH_CONNECT_TEST");
    config.portName = envText("TAV_HC32_BATCH_CONNECT_PORT", QStringLiteral("COM167"));
    config.baudRateText = envText("TAV_HC32_BATCH_CONNECT_BAUD", QStringLiteral("921600"));
    config.autoImport = envFlag("TAV_HC32_BATCH_AUTO_IMPORT");
    // Read without envText, so there is no fallback and an unset variable leaves the folder empty;
    // separators become slashes before trimming.
    config.paramFolder = QDir::fromNativeSeparators(qEnvironmentVariable("TAV_HC32_BATCH_PARAM_FOLDER")).trimmed();
    config.targetPage = envText("TAV_HC32_BATCH_TARGET_PAGE");
    config.importDelayMs = envIntWithFloor("TAV_HC32_BATCH_IMPORT_DELAY_MS", 1000, 200);
    config.startDelayMs = envIntWithFloor("TAV_HC32_BATCH_CONNECT_DELAY_MS", 1200, 200);
    return config;
}

Hc32BatchConnectTestHarness::Hc32BatchConnectTestHarness(const Hc32BatchConnectTestConfig &config,
                                                         QObject *parent)
    : QObject(parent)
    , m_config(config)
{
}

void Hc32BatchConnectTestHarness::setConnectBegun(bool begun)
{
    // Emits only when assignIfChanged reports a change, so writing the same value again sends no
    // notification.
    if (assignIfChanged(m_connectBegun, begun))
        emit connectBegunChanged();
}

void Hc32BatchConnectTestHarness::setImportBegun(bool begun)
{
    if (assignIfChanged(m_importBegun, begun))
        emit importBegunChanged();
}
