/*
 * Keeps the main board's local calibration records, one per module channel plus a joint record,
 * and answers the host's export requests for them. onFrame filters requests by type, marker and
 * CRC and applies each record's silence counter. answer then lays out the 72-byte header and the
 * data, and bends the result according to the record's fault. publishFlags mirrors which records
 * hold data into the device-information identity. installLocalCalibStore seeds every record with
 * generated data and a file name.
 */
#include "sim/glove/SimLocalCalib.h"

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimDeviceInfo.h"
#include "sim/glove/SimParamBoard.h"
#include "sim/glove/SimWire.h"

namespace {

constexpr int kModules = 6;
constexpr int kNameField = 50;
constexpr quint16 kStatusOk = 0;
constexpr quint16 kStatusEmpty = 1;

QByteArray nameField(const QByteArray &name)
{
    // Cuts a longer name to 50 bytes and pads a shorter one with NULs, so the field is always
    // exactly 50 bytes.
    QByteArray field = name.left(kNameField);
    field.append(QByteArray(kNameField - field.size(), '\0'));
    return field;
}

// A record of size bytes that differs per channel.
QByteArray recordData(int channel, int size)
{
    QByteArray data;
    data.reserve(size);
    for (int i = 0; i < size; ++i)
        data += char((i * 31 + channel * 17 + (i >> 8)) & 0xFF);
    return data;
}

} // namespace

namespace SimLocalCalib {

quint16 requestType(int channel)
{
    return channel == kJointChannel ? kJointExport : quint16(kModuleExportFirst + channel);
}

} // namespace SimLocalCalib

using namespace SimLocalCalib;

SimLocalCalibStore::SimLocalCalibStore()
{
    // Creates exactly channels 0 to 5 and 7, so record's fallback to channel 7 always finds an
    // entry.
    for (int channel : {0, 1, 2, 3, 4, 5, kJointChannel})
        m_records[channel] = SimLocalCalibRecord();
}

SimLocalCalibRecord &SimLocalCalibStore::record(int channel)
{
    const auto found = m_records.find(channel);
    return found != m_records.end() ? found->second : m_records[kJointChannel];
}

void SimLocalCalibStore::publishFlags(GloveSimulator &sim)
{
    SimDeviceInfoBoard *info = deviceInfoBoard(sim);
    if (!info)
        return;
    for (int i = 0; i < kModules; ++i)
        info->identity.setCalibrated(i, !record(i).data.isEmpty());
    const SimParamBoard *main = hc32ParamBoard(sim, GloveSimulator::kMainBoard);
    // The main board's flag is 1 only when its parameter store has a body and the low four bits of
    // infoStatus are zero.
    info->identity.main.calibrated[6] = main && !main->body.isEmpty() && (main->infoStatus & 0x0F) == 0 ? 1 : 0;
    info->identity.main.extendedFlag = record(kJointChannel).data.isEmpty() ? 0 : 1;
    info->publish(sim);
}

bool SimLocalCalibStore::onFrame(SimRole &app, const SimWire::HostUnit &unit)
{
    const bool module = unit.command >= kModuleExportFirst && unit.command < kModuleExportFirst + kModules;
    if (!module && unit.command != kJointExport)
        return false;
    // Export requests begin 55 AA; the joint record is also read back after an
    // import with AA 55. Anything else is not one.
    if (!unit.crcOk || (!unit.hostMarker && unit.command != kJointExport))
        return true;
    const int channel = module ? unit.command - kModuleExportFirst : kJointChannel;
    SimLocalCalibRecord &r = record(channel);
    // Counted before the silence checks, so silenced requests still show in requests.
    ++r.requests;
    // silentRequests is used up before the Silent fault is looked at; once it reaches 0, the next
    // request is answered.
    if (r.silentRequests > 0) {
        --r.silentRequests;
        return true;
    }
    if (r.fault == SimExportFault::Silent)
        return true;
    app.replyFrame(unit.command, answer(channel, r));
    return true;
}

QByteArray SimLocalCalibStore::answer(int channel, const SimLocalCalibRecord &r) const
{
    // A non-zero status set on the record goes out as is; otherwise an empty record reports 1
    // (EMPTY). Data follows only with status 0.
    const quint16 status = r.status != kStatusOk ? r.status : (r.data.isEmpty() ? kStatusEmpty : kStatusOk);
    QByteArray data = status == kStatusOk ? r.data : QByteArray();
    quint32 length = quint32(data.size());
    quint32 crc = SimWire::crc32(1, data);
    quint32 capacity = r.capacity;
    quint16 headerLength = kHeaderSize;
    int answeredChannel = channel;
    switch (r.fault) {
    case SimExportFault::HeaderLength:
        headerLength = kHeaderSize - 2;
        break;
    case SimExportFault::WrongChannel:
        answeredChannel = channel + 1;
        break;
    case SimExportFault::ZeroLength:
        length = 0;
        data.clear();
        break;
    case SimExportFault::OverCapacity:
        // One below the data length: 1685 bytes of data give a capacity of 1684.
        capacity = length - 1;
        break;
    case SimExportFault::DataCrc:
        crc ^= 1u;
        break;
    case SimExportFault::None:
    case SimExportFault::Silent:
    case SimExportFault::ShortPayload:
    case SimExportFault::PayloadLonger:
        break;
    }
    // The fields make 2 + 2 + 1 + 1 + 2 + 4 + 4 + 4 + 50 + 2 = 72 bytes of header before the data.
    QByteArray p = SimWire::le16(status) + SimWire::le16(headerWord);
    p += char(answeredChannel);
    p += char(0);
    p += SimWire::le16(headerLength) + SimWire::le32(length) + SimWire::le32(crc) + SimWire::le32(capacity);
    p += nameField(r.fileName);
    p += QByteArray(2, '\0');
    p += data;
    if (r.fault == SimExportFault::PayloadLonger)
        p += char(0x5A);
    // Applied last, cutting whatever was built to 71 bytes, one short of a header.
    if (r.fault == SimExportFault::ShortPayload)
        p = p.left(kHeaderSize - 1);
    return p;
}

void installLocalCalibStore(GloveSimulator &sim)
{
    auto store = std::make_shared<SimLocalCalibStore>();
    static const char *const kNames[kModules] = {"thumb_L2_0601.param", "index_L2_0601.param",
                                                 "middle_L2_0601.param", "ring_L2_0601.param",
                                                 "little_L2_0601.param", "wrist_W1_0601.param"};
    for (int i = 0; i < kModules; ++i) {
        SimLocalCalibRecord &r = store->record(i);
        // Sizes grow by 97 bytes per channel, from 1200 for channel 0 to 1685 for channel 5.
        r.data = recordData(i, 1200 + 97 * i);
        r.fileName = kNames[i];
    }
    SimLocalCalibRecord &joint = store->record(kJointChannel);
    joint.data = recordData(kJointChannel, 2048);
    joint.fileName = "joint_Q9R2_0601.param";
    sim.addFeature(GloveSimulator::kMainBoard, store);
}

SimLocalCalibStore *localCalibStore(GloveSimulator &sim)
{
    for (const auto &feature : sim.board(GloveSimulator::kMainBoard).features) {
        if (auto *store = dynamic_cast<SimLocalCalibStore *>(feature.get()))
            return store;
    }
    return nullptr;
}
