#pragma once
// The parameter service of the main board and its modules, behind the
// parameter page and published to QML as "Hc32Param". The batch import and the
// unattended jobs make instances of their own. The parameter protocol comes
// later; until then every request that would reach the device is refused.

#include "app/core/ServiceState.h"

#include <QStringList>

class Hc32ParamService : public ServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList availablePorts READ availablePorts NOTIFY availablePortsChanged)
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(QString versionText READ versionText NOTIFY versionTextChanged)
    Q_PROPERTY(QString serialNumberText READ serialNumberText NOTIFY serialNumberTextChanged)
    Q_PROPERTY(QString calibParamStatusText READ calibParamStatusText NOTIFY calibParamStatusTextChanged)
    Q_PROPERTY(QString calibParamFileName READ calibParamFileName NOTIFY calibParamFileNameChanged)
    Q_PROPERTY(QString calibParamOperatorName READ calibParamOperatorName NOTIFY calibParamOperatorNameChanged)
    Q_PROPERTY(QString calibParamPnText READ calibParamPnText NOTIFY calibParamPnTextChanged)
    Q_PROPERTY(QString calibParamHandText READ calibParamHandText NOTIFY calibParamHandTextChanged)
    Q_PROPERTY(QStringList productionRecordRows READ productionRecordRows NOTIFY productionRecordChanged)
    Q_PROPERTY(QString lastOperationText READ lastOperationText NOTIFY lastOperationChanged)
    Q_PROPERTY(bool lastOperationOk READ lastOperationOk NOTIFY lastOperationChanged)
    Q_PROPERTY(QString filePath READ filePath WRITE setFilePath NOTIFY filePathChanged)
    Q_PROPERTY(QString savePath READ savePath WRITE setSavePath NOTIFY savePathChanged)
public:
    // Pass-through targets: 0 the main board, 10..15 thumb .. wrist.
    enum PassthroughMode { MainBoard = 0, Thumb = 10, IndexFinger, MiddleFinger, RingFinger, LittleFinger, Wrist };
    Q_ENUM(PassthroughMode)

    explicit Hc32ParamService(QObject *parent = nullptr);

    QStringList availablePorts() const { return m_availablePorts; }
    QStringList baudRates() const;
    bool connected() const { return m_connected; }
    QString versionText() const { return m_versionText; }
    QString serialNumberText() const { return m_serialNumberText; }
    QString calibParamStatusText() const { return m_calibParamStatusText; }
    QString calibParamFileName() const { return m_calibParamFileName; }
    QString calibParamOperatorName() const { return m_calibParamOperatorName; }
    QString calibParamPnText() const { return m_calibParamPnText; }
    QString calibParamHandText() const { return m_calibParamHandText; }
    QStringList productionRecordRows() const { return m_productionRecordRows; }
    QString lastOperationText() const { return m_lastOperationText; }
    bool lastOperationOk() const { return m_lastOperationOk; }
    QString filePath() const { return m_filePath; }
    QString savePath() const { return m_savePath; }

    void setFilePath(const QString &path);
    void setSavePath(const QString &path);

    Q_INVOKABLE void refreshPorts();
    Q_INVOKABLE bool connectDevice(const QString &portName, const QString &baudRateText, int passthroughMode = 0);
    Q_INVOKABLE void disconnectDevice();
    Q_INVOKABLE void refreshParams();
    Q_INVOKABLE bool switchTarget(int passthroughMode);
    Q_INVOKABLE bool setMainBoardPn(const QString &pnText);
    Q_INVOKABLE bool setMainBoardHandType(int handType);
    Q_INVOKABLE bool importParams(const QString &path = QString());
    Q_INVOKABLE bool exportParams(const QString &path = QString());

    // The batch import's connect: owner key "Hc32BatchParamPage", no parameter read.
    bool connectDeviceForBatch(const QString &portName, const QString &speedText, int passthroughMode);
    // The body of refreshParams(), called directly by the unattended jobs.
    void readDeviceParams();

signals:
    void availablePortsChanged();
    void connectedChanged();
    void versionTextChanged();
    void serialNumberTextChanged();
    void calibParamStatusTextChanged();
    void calibParamFileNameChanged();
    void calibParamOperatorNameChanged();
    void calibParamPnTextChanged();
    void calibParamHandTextChanged();
    void productionRecordChanged();
    void lastOperationChanged();
    void filePathChanged();
    void savePathChanged();

private:
    bool refuse();
    void setLastOperation(const QString &text, bool ok);

    QStringList m_availablePorts;
    bool m_connected = false;
    QString m_versionText;
    QString m_serialNumberText;
    QString m_calibParamStatusText;
    QString m_calibParamFileName;
    QString m_calibParamOperatorName;
    QString m_calibParamPnText;
    QString m_calibParamHandText;
    QStringList m_productionRecordRows;
    QString m_lastOperationText;
    bool m_lastOperationOk = true;
    QString m_filePath;
    QString m_savePath;
};
