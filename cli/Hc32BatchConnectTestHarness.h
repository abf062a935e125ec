#pragma once
// The batch-connect test harness: when "TAV_HC32_BATCH_CONNECT_TEST" is a
// number other than 0, the window opens the engineering page set by itself,
// moves to the batch parameter-import page (or the local calibration export
// page) and connects, and imports when asked, without anybody clicking. The
// harness only holds the settings. Published as "Hc32BatchConnectTest".

#include <QObject>
#include <QString>

struct Hc32BatchConnectTestConfig
{
    bool enabled = false;
    QString portName;
    QString baudRateText;
    bool autoImport = false;
    QString paramFolder;
    QString targetPage;
    int importDelayMs = 1000;
    int startDelayMs = 1200;
};

// Reads every "TAV_HC32_BATCH_" variable of the harness, enabled or not.
Hc32BatchConnectTestConfig hc32BatchConnectTestConfigFromEnvironment();

class Hc32BatchConnectTestHarness : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled CONSTANT)
    Q_PROPERTY(QString portName READ portName CONSTANT)
    Q_PROPERTY(QString baudRateText READ baudRateText CONSTANT)
    Q_PROPERTY(bool autoImport READ autoImport CONSTANT)
    Q_PROPERTY(QString paramFolder READ paramFolder CONSTANT)
    Q_PROPERTY(QString targetPage READ targetPage CONSTANT)
    Q_PROPERTY(int importDelayMs READ importDelayMs CONSTANT)
    Q_PROPERTY(int startDelayMs READ startDelayMs CONSTANT)
    // Whether the page has asked for the harness's connect, and for its one
    // import: kept here, not by the page, which the navigation makes anew
    // (a page made anew must not connect or import a second time).
    Q_PROPERTY(bool connectBegun READ connectBegun WRITE setConnectBegun NOTIFY connectBegunChanged)
    Q_PROPERTY(bool importBegun READ importBegun WRITE setImportBegun NOTIFY importBegunChanged)
public:
    explicit Hc32BatchConnectTestHarness(const Hc32BatchConnectTestConfig &config, QObject *parent = nullptr);

    bool enabled() const { return m_config.enabled; }
    QString portName() const { return m_config.portName; }
    QString baudRateText() const { return m_config.baudRateText; }
    bool autoImport() const { return m_config.autoImport; }
    QString paramFolder() const { return m_config.paramFolder; }
    QString targetPage() const { return m_config.targetPage; }
    int importDelayMs() const { return m_config.importDelayMs; }
    int startDelayMs() const { return m_config.startDelayMs; }
    bool connectBegun() const { return m_connectBegun; }
    bool importBegun() const { return m_importBegun; }
    void setConnectBegun(bool begun);
    void setImportBegun(bool begun);

signals:
    void connectBegunChanged();
    void importBegunChanged();

private:
    Hc32BatchConnectTestConfig m_config;
    bool m_connectBegun = false;
    bool m_importBegun = false;
};
