/*
 * Implements what every PCAN-Basic binding shares. load passes the binding's name and entry tables
 * to PcanBasic::loadLibrary, which fills the resolved pointers, the loaded flag and the error
 * text, and then reports the result to the virtual loaded hook. Each classic wrapper finds its
 * pointer through the slot number the binding gave in ClassicSlots. It calls that pointer, or
 * answers PcanBasic::ErrorInitialize when the slot holds nothing. The channel scan reads each
 * handle's condition through getValue and sorts the options it gets.
 */
#include "upgrade/can/PcanLoaderBase.h"

#include "link/PcanBasicLoader.h"

PcanLoaderBase::PcanLoaderBase(const EntryTable &table, const QString &missingSymbolText, QObject *parent)
    : QObject(parent)
    , m_table(table)
    , m_missingSymbolText(missingSymbolText)
{
}

PcanLoaderBase::~PcanLoaderBase() = default;

bool PcanLoaderBase::load(const QString &path)
{
    // m_loaded and m_lastError are written through pointers during this call, so isLoaded and
    // lastError already describe this attempt when loaded() runs.
    const bool success = PcanBasic::loadLibrary(m_library, &m_loaded, path, m_table.names, m_table.entries,
                                                m_table.count, m_missingSymbolText, &m_lastError);
    loaded(success);
    return success;
}

void PcanLoaderBase::loaded(bool success)
{
    // The base ignores the result; a binding overrides this to react after each load, whether it
    // succeeded or not.
    Q_UNUSED(success)
}

QString PcanLoaderBase::errorText(TPCANStatus status) const
{
    return PcanBasic::statusText(entry<CanGetErrorTextFn>(m_table.classic.getErrorText), status);
}

TPCANStatus PcanLoaderBase::initialize(TPCANHandle channel, TPCANBaudrate btr0btr1)
{
    const auto fn = entry<CanInitializeFn>(m_table.classic.initialize);
    // Hardware type, I/O port and interrupt are always passed as 0, so only the handle and the
    // BTR0/BTR1 code come from the caller.
    return fn ? fn(channel, btr0btr1, 0, 0, 0) : PcanBasic::ErrorInitialize;
}

TPCANStatus PcanLoaderBase::uninitialize(TPCANHandle channel)
{
    const auto fn = entry<CanUninitializeFn>(m_table.classic.uninitialize);
    return fn ? fn(channel) : PcanBasic::ErrorInitialize;
}

TPCANStatus PcanLoaderBase::read(TPCANHandle channel, TPCANMsg *message, TPCANTimestamp *timestamp)
{
    const auto fn = entry<CanReadFn>(m_table.classic.read);
    return fn ? fn(channel, message, timestamp) : PcanBasic::ErrorInitialize;
}

TPCANStatus PcanLoaderBase::write(TPCANHandle channel, TPCANMsg *message)
{
    const auto fn = entry<CanWriteFn>(m_table.classic.write);
    return fn ? fn(channel, message) : PcanBasic::ErrorInitialize;
}

TPCANStatus PcanLoaderBase::filterMessages(TPCANHandle channel, quint32 fromId, quint32 toId, TPCANMode mode)
{
    const auto fn = entry<CanFilterMessagesFn>(m_table.classic.filterMessages);
    return fn ? fn(channel, fromId, toId, mode) : PcanBasic::ErrorInitialize;
}

TPCANStatus PcanLoaderBase::getValue(TPCANHandle channel, TPCANParameter parameter, void *buffer, quint32 length)
{
    const auto fn = entry<CanGetValueFn>(m_table.classic.getValue);
    return fn ? fn(channel, parameter, buffer, length) : PcanBasic::ErrorInitialize;
}

TPCANStatus PcanLoaderBase::setValue(TPCANHandle channel, TPCANParameter parameter, void *buffer, quint32 length)
{
    const auto fn = entry<CanSetValueFn>(m_table.classic.setValue);
    return fn ? fn(channel, parameter, buffer, length) : PcanBasic::ErrorInitialize;
}

QList<PcanChannelOption> PcanLoaderBase::scanChannels(bool markOccupied)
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
