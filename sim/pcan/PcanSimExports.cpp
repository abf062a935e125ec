// The entry points of the PCAN-Basic stand-in and its control functions.
// Built several times: VMX_PCAN_SIM_WITHOUT_<ENTRY> leaves one entry out, so
// tests can see how the bindings treat a library that lacks it.

#include "sim/pcan/PcanSimApi.h"
#include "sim/pcan/PcanSimCore.h"

#include <algorithm>
#include <cstring>
#include <string>

using namespace PcanSim;

namespace {

int copyText(const std::string &text, char *buffer, int size)
{
    if (buffer && size > 0) {
        const std::size_t n = std::min<std::size_t>(text.size(), std::size_t(size - 1));
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return int(text.size());
}

} // namespace

#define VMX_PCAN_ENTRY VMX_PCAN_SIM_EXPORT Status VMX_PCAN_SIM_CALL

VMX_PCAN_ENTRY CAN_Initialize(Handle channel, BtrCode btr0btr1, HardwareType hardwareType,
                              std::uint32_t ioPort, std::uint16_t interrupt)
{
    Core::instance().pause("CAN_Initialize", channel);
    return Core::instance().initialize(channel, btr0btr1, hardwareType, ioPort, interrupt);
}

#ifndef VMX_PCAN_SIM_WITHOUT_CAN_INITIALIZEFD
VMX_PCAN_ENTRY CAN_InitializeFD(Handle channel, char * bitTiming)
{
    Core::instance().pause("CAN_InitializeFD", channel);
    return Core::instance().initializeFd(channel, bitTiming);
}
#endif

VMX_PCAN_ENTRY CAN_Uninitialize(Handle channel)
{
    Core::instance().pause("CAN_Uninitialize", channel);
    return Core::instance().uninitialize(channel);
}

VMX_PCAN_ENTRY CAN_Read(Handle channel, CanMessage *message, CanTimestamp *timestamp)
{
    Core::instance().pause("CAN_Read", channel);
    const Status status = Core::instance().read(channel, message, timestamp);
    Core::instance().pause("CAN_Read", channel, true);
    return status;
}

#ifndef VMX_PCAN_SIM_WITHOUT_CAN_READFD
VMX_PCAN_ENTRY CAN_ReadFD(Handle channel, CanMessageFd *message, TimestampFd *timestamp)
{
    Core::instance().pause("CAN_ReadFD", channel);
    const Status status = Core::instance().readFd(channel, message, timestamp);
    Core::instance().pause("CAN_ReadFD", channel, true);
    return status;
}
#endif

VMX_PCAN_ENTRY CAN_Write(Handle channel, CanMessage *message)
{
    Core::instance().pause("CAN_Write", channel);
    return Core::instance().write(channel, message);
}

#ifndef VMX_PCAN_SIM_WITHOUT_CAN_WRITEFD
VMX_PCAN_ENTRY CAN_WriteFD(Handle channel, CanMessageFd *message)
{
    Core::instance().pause("CAN_WriteFD", channel);
    return Core::instance().writeFd(channel, message);
}
#endif

#ifndef VMX_PCAN_SIM_WITHOUT_CAN_FILTERMESSAGES
VMX_PCAN_ENTRY CAN_FilterMessages(Handle channel, std::uint32_t fromId, std::uint32_t toId, FilterMode mode)
{
    Core::instance().pause("CAN_FilterMessages", channel);
    return Core::instance().filterMessages(channel, fromId, toId, mode);
}
#endif

VMX_PCAN_ENTRY CAN_GetValue(Handle channel, Parameter parameter, void *buffer, std::uint32_t bufferLength)
{
    Core::instance().pause("CAN_GetValue", channel);
    return Core::instance().getValue(channel, parameter, buffer, bufferLength);
}

#ifndef VMX_PCAN_SIM_WITHOUT_CAN_SETVALUE
VMX_PCAN_ENTRY CAN_SetValue(Handle channel, Parameter parameter, void *buffer, std::uint32_t bufferLength)
{
    Core::instance().pause("CAN_SetValue", channel);
    return Core::instance().setValue(channel, parameter, buffer, bufferLength);
}
#endif

VMX_PCAN_ENTRY CAN_GetErrorText(Status error, std::uint16_t language, char *buffer)
{
    return Core::instance().getErrorText(error, language, buffer);
}

// ---------------------------------------------------------------- control

VMX_PCAN_SIM_EXPORT void vmxPcanSimReset()
{
    Core::instance().reset();
}

VMX_PCAN_SIM_EXPORT int vmxPcanSimConfigure(const char *script, char *error, int errorSize)
{
    std::string reason;
    if (Core::instance().configure(script ? script : "", &reason))
        return 0;
    copyText(reason, error, errorSize);
    return -1;
}

VMX_PCAN_SIM_EXPORT int vmxPcanSimInjectFrame(std::uint16_t channel, const VmxPcanSimFrame *frame)
{
    return frame ? Core::instance().injectFrame(channel, *frame) : 0;
}

VMX_PCAN_SIM_EXPORT int vmxPcanSimBusFrame(const char *bus, std::uint32_t nominalRate, std::uint32_t dataRate,
                                           const VmxPcanSimFrame *frame)
{
    if (!bus || !frame)
        return 0;
    return Core::instance().busFrame(bus, {nominalRate, dataRate}, *frame);
}

VMX_PCAN_SIM_EXPORT int vmxPcanSimBusUsage(const char *bus, VmxPcanSimBusUsage *usage)
{
    return bus && usage && Core::instance().busUsage(bus, usage) ? 1 : 0;
}

VMX_PCAN_SIM_EXPORT int vmxPcanSimCallCount()
{
    return Core::instance().callCount();
}

VMX_PCAN_SIM_EXPORT int vmxPcanSimCallText(int index, char *buffer, int size)
{
    std::string text;
    if (!Core::instance().callText(index, &text))
        return -1;
    return copyText(text, buffer, size);
}

VMX_PCAN_SIM_EXPORT std::uint64_t vmxPcanSimEmptyReadCount(std::uint16_t channel)
{
    return Core::instance().emptyReadCount(channel);
}

VMX_PCAN_SIM_EXPORT int vmxPcanSimTransmittedCount(std::uint16_t channel)
{
    return Core::instance().transmittedCount(channel);
}

VMX_PCAN_SIM_EXPORT int vmxPcanSimTransmitted(std::uint16_t channel, int index, VmxPcanSimFrame *frame)
{
    return frame && Core::instance().transmitted(channel, index, frame) ? 1 : 0;
}

VMX_PCAN_SIM_EXPORT int vmxPcanSimIsInitialized(std::uint16_t channel)
{
    return Core::instance().isInitialized(channel) ? 1 : 0;
}

VMX_PCAN_SIM_EXPORT int vmxPcanSimPendingCount(std::uint16_t channel)
{
    return Core::instance().pendingCount(channel);
}

VMX_PCAN_SIM_EXPORT int vmxPcanSimAddNode(const char *line, char *error, int errorSize)
{
    std::string reason;
    const int id = Core::instance().addNode(line ? line : "", &reason);
    if (id < 0)
        copyText(reason, error, errorSize);
    return id;
}

VMX_PCAN_SIM_EXPORT int vmxPcanSimNodeQuery(int node, const char *key, char *buffer, int size)
{
    std::string value;
    if (!key || !Core::instance().nodeQuery(node, key, &value))
        return -1;
    return copyText(value, buffer, size);
}

VMX_PCAN_SIM_EXPORT int vmxPcanSimNodeCommand(int node, const char *text)
{
    return text && Core::instance().nodeCommand(node, text) ? 1 : 0;
}
