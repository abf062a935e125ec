#pragma once
// The glove ADC wire-status service, published to QML as "GloveAdcWire":
// watches the analogue front end of the glove's magnetic-tracking coils over
// the main board's serial port. It switches the board between the raw ADC
// waveforms of one finger (frames 60000 to 60004) and the MAG_HAND voltage
// stream (frame 10002), reads the ADC parameter list (frame 61000), reads
// and sets the ADC gain ("+GAIN:" replies), sends hand-typed AT lines and
// records either stream to CSV.
//
// Everything runs on the GUI thread: QML calls, the port's signals, the
// single-shot timers of the command sequences (this object is their
// context, so none fires after it is gone), the port holder's gone (its
// device went, with or without an error of the port), the look for a
// stream that has stopped (the frame rate and the per-finger rates fall),
// and the coordinator's release callback. The port is leased under
// "GloveStatusPage". Its status text, connected and busy flags and port
// list are the SerialServiceState's.
//
// Received bytes wait in a frame buffer for one processing pass from the
// event loop. When more than kFrameBufferLimit bytes wait (the window could
// not keep up), the oldest are dropped down to kFrameBufferKeep and counted
// in droppedByteCount; the "+GAIN:" replies are read from a copy of every
// byte, so a reply is never lost to that cut.

#include "link/SerialPortHolder.h"
#include "link/SerialServiceState.h"
#include "stream/AdcWireCsv.h"
#include "stream/AdcWireFrameModel.h"
#include "stream/AdcWireFrames.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>

class QTimer;

class GloveAdcWireStatusService : public SerialServiceState
{
    Q_OBJECT
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
    // The open port's device has gone (unplugged, hung up): the port stays
    // open but takes no more commands until it is opened again.
    Q_PROPERTY(bool deviceGone READ deviceGone NOTIFY deviceGoneChanged)
    Q_PROPERTY(int currentFinger READ currentFinger NOTIFY currentFingerChanged)
    Q_PROPERTY(bool voltageMode READ voltageMode WRITE setVoltageMode NOTIFY voltageModeChanged)
    Q_PROPERTY(int currentVoltageChannel READ currentVoltageChannel NOTIFY currentVoltageChannelChanged)
    Q_PROPERTY(int curveCount READ curveCount NOTIFY voltageModeChanged)
    Q_PROPERTY(int voltageHistoryCount READ voltageHistoryCount WRITE setVoltageHistoryCount
                   NOTIFY voltageHistoryCountChanged)
    Q_PROPERTY(QStringList voltageHistoryOptions READ voltageHistoryOptions CONSTANT)
    Q_PROPERTY(QString currentAxis READ currentAxis WRITE setCurrentAxis NOTIFY currentAxisChanged)
    Q_PROPERTY(QString currentTxAxis READ currentTxAxis WRITE setCurrentTxAxis NOTIFY currentTxAxisChanged)
    Q_PROPERTY(QString latestIdText READ latestIdText NOTIFY frameChanged)
    Q_PROPERTY(QString latestFingerText READ latestFingerText NOTIFY frameChanged)
    Q_PROPERTY(qulonglong frameCount READ frameCount NOTIFY statsChanged)
    Q_PROPERTY(qulonglong crcFailCount READ crcFailCount NOTIFY statsChanged)
    Q_PROPERTY(qulonglong droppedByteCount READ droppedByteCount NOTIFY statsChanged)
    Q_PROPERTY(double fps READ fps NOTIFY statsChanged)
    Q_PROPERTY(QVariantList txSeries READ txSeries NOTIFY seriesChanged)
    Q_PROPERTY(QVariantList rxSeries READ rxSeries NOTIFY seriesChanged)
    Q_PROPERTY(QVariantList rySeries READ rySeries NOTIFY seriesChanged)
    Q_PROPERTY(QVariantList rzSeries READ rzSeries NOTIFY seriesChanged)
    Q_PROPERTY(QVariantList voltageItems READ voltageItems NOTIFY frameChanged)
    Q_PROPERTY(QVariantList fingerUpdateItems READ fingerUpdateItems NOTIFY statsChanged)
    Q_PROPERTY(QVariantList configItems READ configItems NOTIFY configChanged)
    Q_PROPERTY(QString configStatusText READ configStatusText NOTIFY configChanged)
    Q_PROPERTY(QStringList gainOptions READ gainOptions CONSTANT)
    Q_PROPERTY(int currentGain READ currentGain NOTIFY gainChanged)
    Q_PROPERTY(bool gainBusy READ gainBusy NOTIFY gainChanged)
    Q_PROPERTY(QString gainStatusText READ gainStatusText NOTIFY gainChanged)
    Q_PROPERTY(bool voltageSaving READ voltageSaving NOTIFY voltageSaveChanged)
    Q_PROPERTY(QString voltageSavePath READ voltageSavePath WRITE setVoltageSavePath NOTIFY voltageSaveChanged)
    Q_PROPERTY(QString voltageSaveStatusText READ voltageSaveStatusText NOTIFY voltageSaveChanged)
    Q_PROPERTY(bool rawSaving READ rawSaving NOTIFY rawSaveChanged)
    Q_PROPERTY(QString rawSavePath READ rawSavePath WRITE setRawSavePath NOTIFY rawSaveChanged)
    Q_PROPERTY(QString rawSaveStatusText READ rawSaveStatusText NOTIFY rawSaveChanged)

public:
    static const QString kOwnerKey; // "GloveStatusPage"
    // The frame buffer between two processing passes (bytes).
    static constexpr int kFrameBufferLimit = 80000;
    static constexpr int kFrameBufferKeep = 20000;

    explicit GloveAdcWireStatusService(QObject *parent = nullptr);
    ~GloveAdcWireStatusService() override;

    QStringList baudRates() const;
    bool deviceGone() const { return m_deviceGone; }
    int currentFinger() const { return m_currentFinger; }
    bool voltageMode() const { return m_voltageMode; }
    int currentVoltageChannel() const { return m_currentVoltageChannel; }
    int curveCount() const { return m_voltageMode ? AdcWire::kVoltageCount : 4; }
    int voltageHistoryCount() const { return m_voltageHistoryCount; }
    QStringList voltageHistoryOptions() const;
    QString currentAxis() const { return m_currentAxis; }
    QString currentTxAxis() const { return m_currentTxAxis; }
    QString latestIdText() const { return m_model.latestIdText(); }
    QString latestFingerText() const { return m_model.latestFingerText(); }
    qulonglong frameCount() const { return m_model.frameCount(); }
    qulonglong crcFailCount() const { return m_model.crcFailCount(); }
    qulonglong droppedByteCount() const { return m_droppedBytes; }
    double fps() const { return m_model.fps(); }
    QVariantList txSeries() const { return m_model.txSeries(); }
    QVariantList rxSeries() const { return m_model.rxSeries(); }
    QVariantList rySeries() const { return m_model.rySeries(); }
    QVariantList rzSeries() const { return m_model.rzSeries(); }
    QVariantList voltageItems() const { return m_model.voltageItems(); }
    QVariantList fingerUpdateItems() const { return m_model.fingerUpdateItems(); }
    QVariantList configItems() const { return m_configItems; }
    QString configStatusText() const { return m_configStatusText; }
    QStringList gainOptions() const;
    int currentGain() const { return m_currentGain; }
    bool gainBusy() const { return m_gainBusy; }
    QString gainStatusText() const { return m_gainStatusText; }
    bool voltageSaving() const { return m_voltageCsv.saving(); }
    QString voltageSavePath() const { return m_voltageCsv.path(); }
    QString voltageSaveStatusText() const { return m_voltageCsv.statusText(); }
    bool rawSaving() const { return m_rawCsv.saving(); }
    QString rawSavePath() const { return m_rawCsv.path(); }
    QString rawSaveStatusText() const { return m_rawCsv.statusText(); }

    void setVoltageMode(bool voltageMode);
    void setVoltageHistoryCount(int count);
    void setCurrentAxis(const QString &axis);
    void setCurrentTxAxis(const QString &axis);
    void setVoltageSavePath(const QString &path);
    void setRawSavePath(const QString &path);

    Q_INVOKABLE void open(const QString &portName, int baudRate);
    Q_INVOKABLE void close();
    Q_INVOKABLE void selectFinger(int fingerIndex);
    Q_INVOKABLE void selectVoltageChannel(int channelIndex);
    Q_INVOKABLE void sendManual(const QString &command, bool appendCrlf);
    Q_INVOKABLE void sendManual(const QString &command);
    Q_INVOKABLE void requestConfig();
    Q_INVOKABLE void requestGain();
    Q_INVOKABLE void setGain(int gain);
    Q_INVOKABLE QString voltageText(int index) const;
    Q_INVOKABLE QVariantList curveSeries(int index) const;
    Q_INVOKABLE QVariantList voltageCurveSeries(int index) const;
    Q_INVOKABLE QString curveLabel(int index) const;
    Q_INVOKABLE QString fingerDisplayName(int index) const;
    Q_INVOKABLE QString defaultVoltageCsvPath() const;
    Q_INVOKABLE QString defaultRawCsvPath() const;
    Q_INVOKABLE void startVoltageCsvSave(const QString &filePath);
    Q_INVOKABLE void stopVoltageCsvSave();
    Q_INVOKABLE void startRawCsvSave(const QString &filePath);
    Q_INVOKABLE void stopRawCsvSave();

signals:
    void deviceGoneChanged();
    void currentFingerChanged();
    void voltageModeChanged();
    void currentVoltageChannelChanged();
    void voltageHistoryCountChanged();
    void currentAxisChanged();
    void currentTxAxisChanged();
    void frameChanged();
    void statsChanged();
    void seriesChanged();
    void configChanged();
    void gainChanged();
    void voltageSaveChanged();
    void rawSaveChanged();

public slots:
    void handleReadyRead();
    void handleError(QSerialPort::SerialPortError error);

private:
    // "串口错误：<text>" as the status.
    void reportPortError(const QString &text);
    bool portOpen() const { return m_port.isOpen(); }
    // The port is open and its device still there: commands go out.
    bool portUsable() const { return m_port.isOpen() && !m_holder.deviceGone(); }
    // deviceGone as the holder found it; a gone device's stream has stopped.
    void takeDeviceGone();
    // One write of the line and a flush, count times, while the port is usable.
    void writeLine(const QByteArray &line, int count = 1);
    // Runs f after ms on this object's thread (dropped if this object is gone).
    void after(int ms, std::function<void()> f);
    // The rates of a stream that brings no frames fall (the frame rate and
    // the per-finger update rates).
    void ageUpdateRates();

    void resetFrameState();
    void clearReceiveState();
    void leaveVoltageMode();
    void applyStreamMode();
    void runGainSequence(int gain, bool setting);

    void processReceived();
    void parseGainReplies();
    void scanFrames();
    void dispatchFrame(const Aa55Frame &frame);
    void handleRawFrame(const AdcWire::RawFrame &frame);
    void handleVoltageFrame(const AdcWire::VoltageFrame &frame);
    void writeRawCsvRows();
    void writeVoltageCsvRow(const AdcWire::VoltageFrame &frame);

    QSerialPort m_port{this}; // a child, so a test can reach it as a stalled window would
    SerialPortHolder m_holder{&m_port};
    QTimer *m_rateAgeing = nullptr;
    QElapsedTimer m_rateAgeingLook; // since the last look at the rates
    bool m_deviceGone = false;
    QByteArray m_frameBuffer;
    AdcWire::GainReplyReader m_replies;
    AdcWire::FrameScanner m_scanner;
    quint64 m_scannerCrcFails = 0; // the scanner's count already taken into the model
    bool m_processingScheduled = false;
    AdcWireFrameModel m_model;

    int m_currentFinger = 0;
    bool m_voltageMode = false;
    int m_currentVoltageChannel = 0;
    int m_voltageHistoryCount = 1000;
    QString m_currentAxis;
    QString m_currentTxAxis;
    quint64 m_droppedBytes = 0;
    QVariantList m_configItems;
    QString m_configStatusText;
    int m_currentGain = 20;
    bool m_gainBusy = false;
    QString m_gainStatusText;

    AdcCsvRecording m_voltageCsv;
    AdcCsvRecording m_rawCsv;
};
