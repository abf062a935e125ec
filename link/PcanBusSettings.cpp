/*
 * Holds the PCAN bus choices (mode, rates, identifiers, frame flags) in a QObject that signals
 * each change. Every setter funnels into write(), which drops unchanged values and, for changes
 * made by a person, asks the inUse callback whether that setting is locked. A refused write
 * re-emits the setting's own signal so that bound controls read the held value back. The hold
 * methods write as an action and bypass the lock. announce() emits the setting's signal, plus
 * baudNameChanged when the rate that baudName returns moves.
 */
#include "link/PcanBusSettings.h"

#include <utility>

namespace {

// Rate names are compared after trimming and upper-casing, so " 500k" and "500K" count as one
// value, and setting either over the other emits nothing.
QString rateName(const QString &name)
{
    return name.trimmed().toUpper();
}

} // namespace

PcanBusSettings::PcanBusSettings(const Values &initial, InUse inUse, QObject *parent)
    : QObject(parent)
    , m_values(initial)
    , m_inUse(std::move(inUse))
{
    // Initial values get the same normalisation as the setters, so writing an equal value later is
    // a no-op rather than a change.
    m_values.bitRate = rateName(m_values.bitRate);
    m_values.fdNominalRate = rateName(m_values.fdNominalRate);
    m_values.fdDataRate = rateName(m_values.fdDataRate);
    m_values.txIdText = m_values.txIdText.trimmed();
    m_values.rxIdText = m_values.rxIdText.trimmed();
}

QString PcanBusSettings::modeKey() const
{
    return m_values.canFd ? QStringLiteral("canfd") : QStringLiteral("classic");
}

QString PcanBusSettings::baudName() const
{
    // In CAN FD mode the nominal rate stands for the baud; the data rate never does.
    return m_values.canFd ? m_values.fdNominalRate : m_values.bitRate;
}

template <typename T>
void PcanBusSettings::write(Setting setting, T Values::*member, const T &value, void (PcanBusSettings::*changed)(),
                            Writer writer)
{
    // The equality test comes before the lock test, so rewriting the held value on a locked
    // setting emits nothing at all.
    if (m_values.*member == value)
        return;
    // An empty inUse callback means no setting is ever locked.
    if (writer == Writer::Person && m_inUse && m_inUse(setting)) {
        // Refused: a control that took the value reads the held one again.
        emit(this->*changed)();
        return;
    }
    // The value is stored before announce() runs, so handlers read the new value, and announce()
    // reads the current canFd to decide on baudNameChanged.
    m_values.*member = value;
    announce(setting);
}

void PcanBusSettings::announce(Setting setting)
{
    switch (setting) {
    case Setting::Mode:
        // A mode switch changes which rate baudName returns, so both signals go out even when the
        // two rates are equal.
        emit canFdChanged();
        emit baudNameChanged();
        return;
    case Setting::BitRate:
        emit bitRateChanged();
        // A classic rate change moves baudName only in classic mode; in CAN FD mode only
        // bitRateChanged is emitted.
        if (!m_values.canFd)
            emit baudNameChanged();
        return;
    case Setting::FdNominalRate:
        emit fdNominalRateChanged();
        // Likewise, the nominal rate reaches baudName only while CAN FD is on.
        if (m_values.canFd)
            emit baudNameChanged();
        return;
    case Setting::FdDataRate:
        emit fdDataRateChanged();
        return;
    case Setting::TxId:
        emit txIdTextChanged();
        return;
    case Setting::RxId:
        emit rxIdTextChanged();
        return;
    case Setting::ExtendedFrames:
        emit extendedFramesChanged();
        return;
    case Setting::BitRateSwitch:
        emit bitRateSwitchChanged();
        return;
    }
}

void PcanBusSettings::setCanFd(bool canFd)
{
    write(Setting::Mode, &Values::canFd, canFd, &PcanBusSettings::canFdChanged, Writer::Person);
}

void PcanBusSettings::setBitRate(const QString &name)
{
    write(Setting::BitRate, &Values::bitRate, rateName(name), &PcanBusSettings::bitRateChanged, Writer::Person);
}

void PcanBusSettings::setFdNominalRate(const QString &name)
{
    write(Setting::FdNominalRate, &Values::fdNominalRate, rateName(name), &PcanBusSettings::fdNominalRateChanged,
          Writer::Person);
}

void PcanBusSettings::setFdDataRate(const QString &name)
{
    write(Setting::FdDataRate, &Values::fdDataRate, rateName(name), &PcanBusSettings::fdDataRateChanged,
          Writer::Person);
}

void PcanBusSettings::setTxIdText(const QString &text)
{
    write(Setting::TxId, &Values::txIdText, text.trimmed(), &PcanBusSettings::txIdTextChanged, Writer::Person);
}

void PcanBusSettings::setRxIdText(const QString &text)
{
    write(Setting::RxId, &Values::rxIdText, text.trimmed(), &PcanBusSettings::rxIdTextChanged, Writer::Person);
}

void PcanBusSettings::setExtendedFrames(bool extended)
{
    write(Setting::ExtendedFrames, &Values::extendedFrames, extended, &PcanBusSettings::extendedFramesChanged,
          Writer::Person);
}

void PcanBusSettings::setBitRateSwitch(bool bitRateSwitch)
{
    write(Setting::BitRateSwitch, &Values::bitRateSwitch, bitRateSwitch, &PcanBusSettings::bitRateSwitchChanged,
          Writer::Person);
}

void PcanBusSettings::holdClassic(const QString &bitRateName)
{
    // The rate is written before the mode so that baudNameChanged, if the mode flips, already
    // carries the new rate. For example, in CAN FD mode, holdClassic("250k") emits bitRateChanged,
    // then canFdChanged and baudNameChanged.
    write(Setting::BitRate, &Values::bitRate, rateName(bitRateName), &PcanBusSettings::bitRateChanged,
          Writer::Action);
    write(Setting::Mode, &Values::canFd, false, &PcanBusSettings::canFdChanged, Writer::Action);
}

void PcanBusSettings::holdCanFd(const QString &nominalRateName, const QString &dataRateName)
{
    write(Setting::FdNominalRate, &Values::fdNominalRate, rateName(nominalRateName),
          &PcanBusSettings::fdNominalRateChanged, Writer::Action);
    write(Setting::FdDataRate, &Values::fdDataRate, rateName(dataRateName), &PcanBusSettings::fdDataRateChanged,
          Writer::Action);
    // Same order as holdClassic: both FD rates first, then the mode, which emits nothing if CAN FD
    // was already on.
    write(Setting::Mode, &Values::canFd, true, &PcanBusSettings::canFdChanged, Writer::Action);
}

void PcanBusSettings::holdTxId(const QString &text)
{
    write(Setting::TxId, &Values::txIdText, text.trimmed(), &PcanBusSettings::txIdTextChanged, Writer::Action);
}

void PcanBusSettings::holdRxId(const QString &text)
{
    write(Setting::RxId, &Values::rxIdText, text.trimmed(), &PcanBusSettings::rxIdTextChanged, Writer::Action);
}

void PcanBusSettings::holdExtendedFrames(bool extended)
{
    write(Setting::ExtendedFrames, &Values::extendedFrames, extended, &PcanBusSettings::extendedFramesChanged,
          Writer::Action);
}

void PcanBusSettings::holdBitRateSwitch(bool bitRateSwitch)
{
    write(Setting::BitRateSwitch, &Values::bitRateSwitch, bitRateSwitch, &PcanBusSettings::bitRateSwitchChanged,
          Writer::Action);
}
