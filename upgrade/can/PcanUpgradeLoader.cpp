#include "upgrade/can/PcanUpgradeLoader.h"

#include "link/PcanBasicLoader.h"

namespace {

// In the order of PcanBasicFunctions::Entry; every one is required.
const PcanBasic::EntryName kEntryNames[] = {
    {"CAN_Initialize", true}, {"CAN_Uninitialize", true}, {"CAN_Read", true},     {"CAN_Write", true},
    {"CAN_FilterMessages", true}, {"CAN_GetValue", true}, {"CAN_SetValue", true}, {"CAN_GetErrorText", true},
};

} // namespace

PcanUpgradeLoader::PcanUpgradeLoader(QObject *parent)
    : PcanUpgradeLoader(QStringLiteral("PCANBasic.dll is missing one or more required CAN_Basic symbols"), parent)
{
}

PcanUpgradeLoader::PcanUpgradeLoader(const QString &missingSymbolText, QObject *parent)
    : QObject(parent)
    , m_missingSymbolText(missingSymbolText)
{
}

PcanUpgradeLoader::~PcanUpgradeLoader() = default;

bool PcanUpgradeLoader::load(const QString &path)
{
    static_assert(sizeof kEntryNames / sizeof kEntryNames[0] == PcanBasicFunctions::Count, "one name per entry");
    return PcanBasic::loadLibrary(m_library, &m_loaded, path, kEntryNames, m_functions.entries,
                                  PcanBasicFunctions::Count, m_missingSymbolText, &m_lastError);
}

QString PcanUpgradeLoader::errorText(TPCANStatus status) const
{
    return PcanBasic::statusText(m_functions.get<CanGetErrorTextFn>(PcanBasicFunctions::GetErrorText), status);
}

TPCANStatus PcanUpgradeLoader::initialize(TPCANHandle channel, TPCANBaudrate btr0btr1)
{
    const auto fn = m_functions.get<CanInitializeFn>(PcanBasicFunctions::Initialize);
    return fn ? fn(channel, btr0btr1, 0, 0, 0) : PcanBasic::ErrorInitialize;
}

TPCANStatus PcanUpgradeLoader::uninitialize(TPCANHandle channel)
{
    const auto fn = m_functions.get<CanUninitializeFn>(PcanBasicFunctions::Uninitialize);
    return fn ? fn(channel) : PcanBasic::ErrorInitialize;
}

TPCANStatus PcanUpgradeLoader::read(TPCANHandle channel, TPCANMsg *message, TPCANTimestamp *timestamp)
{
    const auto fn = m_functions.get<CanReadFn>(PcanBasicFunctions::Read);
    return fn ? fn(channel, message, timestamp) : PcanBasic::ErrorInitialize;
}

TPCANStatus PcanUpgradeLoader::write(TPCANHandle channel, TPCANMsg *message)
{
    const auto fn = m_functions.get<CanWriteFn>(PcanBasicFunctions::Write);
    return fn ? fn(channel, message) : PcanBasic::ErrorInitialize;
}

TPCANStatus PcanUpgradeLoader::filterMessages(TPCANHandle channel, quint32 fromId, quint32 toId, TPCANMode mode)
{
    const auto fn = m_functions.get<CanFilterMessagesFn>(PcanBasicFunctions::FilterMessages);
    return fn ? fn(channel, fromId, toId, mode) : PcanBasic::ErrorInitialize;
}

TPCANStatus PcanUpgradeLoader::getValue(TPCANHandle channel, TPCANParameter parameter, void *buffer, quint32 length)
{
    const auto fn = m_functions.get<CanGetValueFn>(PcanBasicFunctions::GetValue);
    return fn ? fn(channel, parameter, buffer, length) : PcanBasic::ErrorInitialize;
}

TPCANStatus PcanUpgradeLoader::setValue(TPCANHandle channel, TPCANParameter parameter, void *buffer, quint32 length)
{
    const auto fn = m_functions.get<CanSetValueFn>(PcanBasicFunctions::SetValue);
    return fn ? fn(channel, parameter, buffer, length) : PcanBasic::ErrorInitialize;
}

QList<PcanChannelOption> PcanUpgradeLoader::scanChannels(bool markOccupied)
{
    QList<PcanChannelOption> options = probePcanChannels(
        [this](quint16 handle, quint32 *condition) {
            *condition = PcanBasic::ChannelUnavailable;
            return getValue(handle, PcanBasic::ParameterChannelCondition, condition, sizeof *condition);
        },
        markOccupied);
    sortPcanChannelOptions(options);
    return options;
}
