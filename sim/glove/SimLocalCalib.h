#pragma once
// The local calibration records the simulated main board keeps in its own
// flash: a copy of each module's calibration record (channels 0..5, thumb to
// wrist) and the joint calibration record (channel 7), and the main board's
// answers to their export requests. The main board's own parameter body is
// the main board's parameter store (SimParamBoard, board 0).
//
// A request is a frame with the host's marker 55 AA, type 0x7616 + channel
// (0x761C for the joint record, which is also read back with AA 55 after an
// import) and no payload; the answer is a frame of the
// same type (AA 55) whose payload is a 72-byte header and the record:
//
//   0  u16 status: 0 OK, 1 EMPTY, 2 RECORD_CRC_ERR, ... 8 BUSY
//   2  u16 a word of the board's own (carried, never checked by the host)
//   4  u8  channel        5  u8 0
//   6  u16 header length 72
//   8  u32 data length    12 u32 CRC-32 (start 1) of the data
//   16 u32 capacity       20 50 bytes file name, zero-padded
//   70 2 zero bytes       72 the data (only with status 0)
//
// Each record has switches that break its answer one way or another.
// Written from the protocol's tables, never from the program's code. Use it
// on the simulator's thread (GloveSimThread::call).

#include "sim/glove/SimRole.h"

#include <QByteArray>
#include <QtGlobal>

#include <map>

class GloveSimulator;

namespace SimLocalCalib {

constexpr quint16 kModuleExportFirst = 0x7616; // + channel 0..5
constexpr quint16 kJointExport = 0x761C;
constexpr int kJointChannel = 7;
constexpr int kHeaderSize = 72;

// The request type of a channel (0..5, 7).
quint16 requestType(int channel);

} // namespace SimLocalCalib

// How an export answer goes wrong.
enum class SimExportFault {
    None,
    Silent,        // no answer at all
    ShortPayload,  // 71 bytes: less than a header
    HeaderLength,  // the header says 70 bytes
    WrongChannel,  // another channel than the one asked
    ZeroLength,    // status OK with data length 0 and no data
    OverCapacity,  // the capacity is one byte below the data length
    PayloadLonger, // one byte more than header and data
    DataCrc,       // the header's CRC does not match the data
};

struct SimLocalCalibRecord
{
    QByteArray data;          // the record; empty: the board answers EMPTY
    QByteArray fileName;      // Latin-1, at most 50 bytes
    quint16 status = 0;       // not 0: answered as it is, without data
    quint32 capacity = 16384; // largest record the board keeps
    SimExportFault fault = SimExportFault::None;
    int silentRequests = 0;   // this many next requests get no answer (then the answer comes)

    int requests = 0;         // requests received
};

class SimLocalCalibStore : public SimFeature
{
public:
    SimLocalCalibStore();

    quint16 headerWord = 0x0001; // the word at offset 2 of every answer

    // Channels 0..5 and 7; any other channel gives channel 7's record.
    SimLocalCalibRecord &record(int channel);

    // Writes the main board's version answer so that it reports what the
    // board keeps: a module's calibration flag when its record has data, the
    // main board's own flag when its parameter store has a valid body, the
    // joint flag when the joint record has data. Goes through the
    // device-information identity (SimDeviceInfoBoard), which it publishes.
    void publishFlags(GloveSimulator &sim);

    bool onFrame(SimRole &app, const SimWire::HostUnit &unit) override;

private:
    QByteArray answer(int channel, const SimLocalCalibRecord &record) const;

    std::map<int, SimLocalCalibRecord> m_records;
};

// Gives board 0 its local calibration store, with a record of each module
// and a joint record. Called once when a simulator installs its default roles.
void installLocalCalibStore(GloveSimulator &sim);

// The store; null when the simulator has none.
SimLocalCalibStore *localCalibStore(GloveSimulator &sim);
