/*
 * Keeps window preferences and access-code lookups in one INI file through a QSettings that init()
 * opens. Until init has run, every getter returns its default and every save does nothing. The
 * file's path comes from settingsFilePath, which falls back to a folder under the home directory
 * when the platform reports no per-user data folder. Each save syncs at once rather than waiting
 * for QSettings to write on its own.
 */
#include "foundation/SettingsHelper.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace {
const QString kDarkModeKey = QStringLiteral("darkMode");
const QString kUseSystemAppBarKey = QStringLiteral("useSystemAppBar");
const QString kEngineeringCodeKey = QStringLiteral("hiddenPages/engineeringCode");
const QString kCustomerCodeKey = QStringLiteral("hiddenPages/customerCode");
const QString kDefaultEngineeringCode = QStringLiteral("415");
const QString kDefaultCustomerCode = QStringLiteral("962");
} // namespace

SettingsHelper::SettingsHelper(QObject *parent)
    : QObject(parent)
{
}

SettingsHelper::~SettingsHelper() = default;

QString SettingsHelper::settingsFilePath()
{
    return settingsFilePathIn(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation),
                              QDir::homePath());
}

QString SettingsHelper::settingsFilePathIn(const QString &dataFolder, const QString &homeFolder)
{
    // A dataFolder of blanks only counts as empty, so the fallback under homeFolder is used for it
    // too.
    const QString folder = dataFolder.trimmed().isEmpty()
                               ? homeFolder + QStringLiteral("/AppData/Local/Velmarix/VelmarixHost")
                               : dataFolder;
    return QDir(folder).filePath(QStringLiteral("VelmarixHost.ini"));
}

void SettingsHelper::init()
{
    const QString path = settingsFilePath();
    // Creates every missing folder on the way to the file; folders that already exist are left as
    // they are.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // A second init drops the earlier QSettings and opens the file afresh.
    m_settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
}

void SettingsHelper::saveDarkMode(int darkMode)
{
    if (!m_settings)
        return;
    m_settings->setValue(kDarkModeKey, darkMode);
    m_settings->sync(); // a restart right after the change must see it
}

int SettingsHelper::getDarkMode() const
{
    if (!m_settings)
        return 0;
    const QVariant value = m_settings->value(kDarkModeKey);
    // A key never written gives 0, the same as having no settings open; text that is not a number
    // also reads as 0 through toInt.
    return value.isValid() && !value.isNull() ? value.toInt() : 0;
}

void SettingsHelper::saveUseSystemAppBar(bool enabled)
{
    if (!m_settings)
        return;
    m_settings->setValue(kUseSystemAppBarKey, enabled);
    m_settings->sync();
}

bool SettingsHelper::getUseSystemAppBar() const
{
    if (!m_settings)
        return false;
    const QVariant value = m_settings->value(kUseSystemAppBarKey);
    return value.isValid() && !value.isNull() ? value.toBool() : false;
}

QString SettingsHelper::hiddenPageSetForCode(const QString &code) const
{
    const auto storedCode = [this](const QString &key, const QString &fallback) {
        // Read on every call, never cached; with no settings open, or a key absent or empty, the
        // built-in code applies.
        const QString value = m_settings ? m_settings->value(key).toString() : QString();
        return value.isEmpty() ? fallback : value;
    };
    // An empty code returns before any comparison, so it can never match a stored or built-in
    // code.
    if (code.isEmpty())
        return QString();
    // The customer code is tried first: if both keys hold the same code, that code opens the
    // customer set.
    if (code == storedCode(kCustomerCodeKey, kDefaultCustomerCode))
        return QStringLiteral("customer");
    if (code == storedCode(kEngineeringCodeKey, kDefaultEngineeringCode))
        return QStringLiteral("engineering");
    return QString();
}
