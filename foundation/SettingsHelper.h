#pragma once
#include <QObject>
#include <QString>
#include <memory>

class QSettings;

// The window settings kept between runs (theme mode, system title bar), in the
// program's one settings file "VelmarixHost.ini" in the per-user local
// application-data folder. Other parts keep their own keys in the same file.
class SettingsHelper : public QObject
{
    Q_OBJECT
public:
    explicit SettingsHelper(QObject *parent = nullptr);
    ~SettingsHelper() override;

    // Creates the folder and opens the settings file; replaces any earlier one.
    void init();

    // The full path of the settings file (the folder need not exist yet).
    static QString settingsFilePath();
    // The same for a given per-user data folder; when the platform gives
    // none (empty), the folder <home>/AppData/Local/Velmarix/VelmarixHost.
    static QString settingsFilePathIn(const QString &dataFolder, const QString &homeFolder);

    Q_INVOKABLE void saveDarkMode(int darkMode);
    Q_INVOKABLE int getDarkMode() const;
    Q_INVOKABLE void saveUseSystemAppBar(bool enabled);
    Q_INVOKABLE bool getUseSystemAppBar() const;

    // The hidden page set an access code opens: "customer", "engineering", or
    // empty for a wrong code. The codes are the keys "hiddenPages/customerCode"
    // and "hiddenPages/engineeringCode"; absent or empty, the built-in ones.
    Q_INVOKABLE QString hiddenPageSetForCode(const QString &code) const;

private:
    std::unique_ptr<QSettings> m_settings;
};
