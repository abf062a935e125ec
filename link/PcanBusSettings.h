#pragma once
// The bus settings a CAN page passes to its service's actions besides the
// channel (which PcanChannelServiceState keeps): classic CAN or CAN FD, the
// classic bit rate, the CAN FD nominal and data rates, the transmit and
// receive identifiers and the frame format (extended identifiers, the CAN FD
// bit-rate switch). The service keeps them, not the page: the navigation makes a page anew while its service stays connected
// or running, and a page made anew shows what its service holds or last used,
// never defaults of its own. A page's controls show these values (on creation
// and on every change) and write a person's changes into them; its actions
// pass them.
//
// An action the service accepts makes the values it was given the ones held
// (hold...), so a caller other than the page (a job, another page using this
// service) leaves them as it used them. While the service uses a setting (a
// connection open with it, a run going with it: the owner's inUse answer) a
// write of another value is refused and the setting announced again, so a
// control that took the other value shows the held one: what a page shows
// while connected is what the connection uses.
//
// Rate names are kept trimmed and upper-cased ("1m" is "1M"), identifier
// texts trimmed; neither is judged here: the action that takes them refuses
// what it cannot use, with its own words.

#include <QObject>
#include <QString>

#include <functional>

class PcanBusSettings : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool canFd READ canFd WRITE setCanFd NOTIFY canFdChanged)
    Q_PROPERTY(QString bitRate READ bitRate WRITE setBitRate NOTIFY bitRateChanged)
    Q_PROPERTY(QString fdNominalRate READ fdNominalRate WRITE setFdNominalRate NOTIFY fdNominalRateChanged)
    Q_PROPERTY(QString fdDataRate READ fdDataRate WRITE setFdDataRate NOTIFY fdDataRateChanged)
    Q_PROPERTY(QString txIdText READ txIdText WRITE setTxIdText NOTIFY txIdTextChanged)
    Q_PROPERTY(QString rxIdText READ rxIdText WRITE setRxIdText NOTIFY rxIdTextChanged)
    Q_PROPERTY(bool extendedFrames READ extendedFrames WRITE setExtendedFrames NOTIFY extendedFramesChanged)
    Q_PROPERTY(bool bitRateSwitch READ bitRateSwitch WRITE setBitRateSwitch NOTIFY bitRateSwitchChanged)
    // What an action takes as its mode key: "canfd" or "classic".
    Q_PROPERTY(QString modeKey READ modeKey NOTIFY canFdChanged)
    // What an action takes as its bit-rate name: the nominal rate in CAN FD,
    // else the classic rate.
    Q_PROPERTY(QString baudName READ baudName NOTIFY baudNameChanged)
public:
    enum class Setting { Mode, BitRate, FdNominalRate, FdDataRate, TxId, RxId, ExtendedFrames, BitRateSwitch };

    struct Values
    {
        bool canFd = false;
        QString bitRate;
        QString fdNominalRate;
        QString fdDataRate;
        QString txIdText;
        QString rxIdText;
        bool extendedFrames = false;
        bool bitRateSwitch = false;
    };

    // Whether the owner uses a setting now (its connection or run goes with it).
    using InUse = std::function<bool(Setting)>;

    // Starts with the initial values (what the owner's page shows before anything was chosen).
    PcanBusSettings(const Values &initial, InUse inUse, QObject *parent = nullptr);

    bool canFd() const { return m_values.canFd; }
    QString bitRate() const { return m_values.bitRate; }
    QString fdNominalRate() const { return m_values.fdNominalRate; }
    QString fdDataRate() const { return m_values.fdDataRate; }
    QString txIdText() const { return m_values.txIdText; }
    QString rxIdText() const { return m_values.rxIdText; }
    bool extendedFrames() const { return m_values.extendedFrames; }
    bool bitRateSwitch() const { return m_values.bitRateSwitch; }
    QString modeKey() const;
    QString baudName() const;
    const Values &values() const { return m_values; }

    // A person's change (the page); refused while the setting is in use.
    void setCanFd(bool canFd);
    void setBitRate(const QString &name);
    void setFdNominalRate(const QString &name);
    void setFdDataRate(const QString &name);
    void setTxIdText(const QString &text);
    void setRxIdText(const QString &text);
    void setExtendedFrames(bool extended);
    void setBitRateSwitch(bool bitRateSwitch);

    // What an accepted action used, held whatever the owner's state (the
    // action is what puts the settings in use).
    void holdClassic(const QString &bitRateName);
    void holdCanFd(const QString &nominalRateName, const QString &dataRateName);
    void holdTxId(const QString &text);
    void holdRxId(const QString &text);
    void holdExtendedFrames(bool extended);
    void holdBitRateSwitch(bool bitRateSwitch);

signals:
    void canFdChanged();
    void bitRateChanged();
    void fdNominalRateChanged();
    void fdDataRateChanged();
    void txIdTextChanged();
    void rxIdTextChanged();
    void extendedFramesChanged();
    void bitRateSwitchChanged();
    void baudNameChanged();

private:
    enum class Writer { Person, Action };
    // Stores the value unless a person writes a setting in use (then the
    // setting is announced again); announces a change.
    template <typename T>
    void write(Setting setting, T Values::*member, const T &value, void (PcanBusSettings::*changed)(), Writer writer);
    void announce(Setting setting);

    Values m_values;
    InUse m_inUse;
};
