/*
 * Binds the PCAN-Basic entry points of a loaded library into a function table and wraps each in a
 * method of the loader interface. load resolves every name of kEntryNames, failing when a required
 * classic entry is missing and accepting a library without the CAN FD ones; m_fdAvailable then
 * records whether all three FD entries resolved. The channel and message wrappers look their entry
 * up at call time and return an error status instead of calling when it is absent: ErrorInitialize
 * for classic calls, ErrorIllegalOperation for the FD ones.
 */
#include "upgrade/can/GdCanUpgradeLoader.h"

#include "link/PcanBasicLoader.h"

namespace {

// In the order of PcanBasicFunctions::Entry; the CAN FD entries are optional.
const PcanBasic::EntryName kEntryNames[] = {
    {"CAN_Initialize", true}, {"CAN_InitializeFD", false}, {"CAN_Uninitialize", true},
    {"CAN_Read", true},       {"CAN_ReadFD", false},       {"CAN_Write", true},
    {"CAN_WriteFD", false},   {"CAN_FilterMessages", true}, {"CAN_GetValue", true},
    {"CAN_SetValue", true},   {"CAN_GetErrorText", true},
};

} // namespace

GdCanUpgradeLoader::GdCanUpgradeLoader(QObject *parent)
    : QObject(parent)
{
}

GdCanUpgradeLoader::~GdCanUpgradeLoader() = default;

bool GdCanUpgradeLoader::load(const QString &path)
{
    // kEntryNames is matched to the entries by its order, so a name added to one must be added to
    // the other in the same place; the assert checks only the counts.
    static_assert(sizeof kEntryNames / sizeof kEntryNames[0] == PcanBasicFunctions::Count, "one name per entry");
    const bool loaded = PcanBasic::loadLibrary(m_library, &m_loaded, path, kEntryNames, m_functions.entries,
                                               PcanBasicFunctions::Count,
                                               QStringLiteral("PCANBasic.dll 缺少经典 CAN 所需符号"), &m_lastError);
    // FD counts as available only when the load succeeded and all three FD calls resolved; one
    // missing makes the whole FD path unavailable, even if the other two are bound.
    m_fdAvailable = loaded && m_functions.entries[PcanBasicFunctions::InitializeFd]
                    && m_functions.entries[PcanBasicFunctions::ReadFd]
                    && m_functions.entries[PcanBasicFunctions::WriteFd];
    return loaded;
}

QString GdCanUpgradeLoader::errorText(TPCANStatus status) const
{
    return PcanBasic::statusText(m_functions.get<CanGetErrorTextFn>(PcanBasicFunctions::GetErrorText), status);
}

TPCANStatus GdCanUpgradeLoader::initialize(TPCANHandle channel, TPCANBaudrate btr0btr1)
{
    const auto fn = m_functions.get<CanInitializeFn>(PcanBasicFunctions::Initialize);
    // The three trailing zeros are the hardware type, I/O port and interrupt, which matter only to
    // non-plug-and-play adapters.
    return fn ? fn(channel, btr0btr1, 0, 0, 0) : PcanBasic::ErrorInitialize;
}

TPCANStatus GdCanUpgradeLoader::initializeFd(TPCANHandle channel, const QString &bitTiming)
{
    const auto fn = m_functions.get<CanInitializeFdFn>(PcanBasicFunctions::InitializeFd);
    if (!fn)
        return PcanBasic::ErrorIllegalOperation;
    // The timing string is trimmed and converted to the local 8-bit encoding; text lives until the
    // return, so the pointer stays valid while fn reads it.
    QByteArray text = bitTiming.trimmed().toLocal8Bit(); // NUL-terminated by QByteArray
    return fn(channel, text.data());
}

TPCANStatus GdCanUpgradeLoader::uninitialize(TPCANHandle channel)
{
    const auto fn = m_functions.get<CanUninitializeFn>(PcanBasicFunctions::Uninitialize);
    return fn ? fn(channel) : PcanBasic::ErrorInitialize;
}

TPCANStatus GdCanUpgradeLoader::read(TPCANHandle channel, TPCANMsg *message, TPCANTimestamp *timestamp)
{
    const auto fn = m_functions.get<CanReadFn>(PcanBasicFunctions::Read);
    return fn ? fn(channel, message, timestamp) : PcanBasic::ErrorInitialize;
}

TPCANStatus GdCanUpgradeLoader::readFd(TPCANHandle channel, TPCANMsgFD *message, TPCANTimestampFD *timestamp)
{
    const auto fn = m_functions.get<CanReadFdFn>(PcanBasicFunctions::ReadFd);
    return fn ? fn(channel, message, timestamp) : PcanBasic::ErrorIllegalOperation;
}

TPCANStatus GdCanUpgradeLoader::write(TPCANHandle channel, TPCANMsg *message)
{
    const auto fn = m_functions.get<CanWriteFn>(PcanBasicFunctions::Write);
    return fn ? fn(channel, message) : PcanBasic::ErrorInitialize;
}

TPCANStatus GdCanUpgradeLoader::writeFd(TPCANHandle channel, TPCANMsgFD *message)
{
    const auto fn = m_functions.get<CanWriteFdFn>(PcanBasicFunctions::WriteFd);
    return fn ? fn(channel, message) : PcanBasic::ErrorIllegalOperation;
}

TPCANStatus GdCanUpgradeLoader::filterMessages(TPCANHandle channel, quint32 fromId, quint32 toId, TPCANMode mode)
{
    const auto fn = m_functions.get<CanFilterMessagesFn>(PcanBasicFunctions::FilterMessages);
    return fn ? fn(channel, fromId, toId, mode) : PcanBasic::ErrorInitialize;
}

TPCANStatus GdCanUpgradeLoader::getValue(TPCANHandle channel, TPCANParameter parameter, void *buffer, quint32 length)
{
    const auto fn = m_functions.get<CanGetValueFn>(PcanBasicFunctions::GetValue);
    return fn ? fn(channel, parameter, buffer, length) : PcanBasic::ErrorInitialize;
}

TPCANStatus GdCanUpgradeLoader::setValue(TPCANHandle channel, TPCANParameter parameter, void *buffer, quint32 length)
{
    const auto fn = m_functions.get<CanSetValueFn>(PcanBasicFunctions::SetValue);
    return fn ? fn(channel, parameter, buffer, length) : PcanBasic::ErrorInitialize;
}
