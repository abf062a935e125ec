#pragma once
// The simulated main board's side of the batch parameter import:
//
// - The joint-calibration import (AA 55 frames from the host): begin 0x7604
//   (u32 length, u32 CRC-32 start 1, u64 time in ms, 50 bytes name), data
//   0x7605 (u32 offset, u16 n, u16 0, n bytes) without an answer, CRC check
//   0x7606 and commit 0x7607 without payload. Begin, CRC check and commit
//   are answered with the acknowledgement 0x75FC: u16 echoed request, u16
//   status, u32 0, u32 the length received and u32 its CRC-32 (start 1). A
//   commit stores what came as the joint record of the local calibration
//   store (channel 7), which the host can read back with 0x761C.
// - The local-flash refresh (0x7603) of SimDeviceInfoBoard learns that a
//   module whose parameter store saved a new body since the last copy has
//   changed parameters; copying them puts the module's body into the local
//   calibration store's record of that channel.
//
// Written from the protocol's tables, never from the program's code. Use it
// on the simulator's thread (GloveSimThread::call).

#include "sim/glove/SimRole.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <map>

class GloveSimulator;

namespace SimJoint {

constexpr quint16 kBegin = 0x7604;
constexpr quint16 kData = 0x7605;
constexpr quint16 kCrc = 0x7606;
constexpr quint16 kCommit = 0x7607;
constexpr quint16 kMainAck = 0x75FC;

} // namespace SimJoint

// How the acknowledgement of one request type goes wrong.
struct SimJointAckFault
{
    quint16 status = 0;  // reported status (0: success)
    bool silent = false; // no acknowledgement at all (a silent commit still stores)
    int times = -1;      // for this many next requests of the type; -1: every one
};

struct SimJointSwitches
{
    std::map<quint16, SimJointAckFault> acks; // by request type (begin, CRC check, commit)
    qint32 crcLengthDelta = 0;                // added to the length the CRC check reports ...
    quint32 crcXor = 0;                       // ... and xor-ed into its CRC ...
    int crcWrongTimes = -1;                   // ... for this many next CRC checks; -1: every one ...
    int crcWrongFrom = 1;                     // ... from this CRC check on (counted from 1, crcChecks)
    std::map<int, int> crcAnswerDelayMs;      // by CRC check (counted as crcChecks): its answer comes this late
};

// One data piece as received.
struct SimJointPiece
{
    quint32 offset = 0;
    quint16 length = 0;
    qint64 timeUs = 0;
};

class SimJointImportBoard : public SimFeature
{
public:
    SimJointSwitches switches;

    // What it received.
    QList<QByteArray> beginPayloads;
    QList<SimJointPiece> pieces;
    int crcChecks = 0;
    int commits = 0;
    int stored = 0; // commits that stored the joint record

    bool onFrame(SimRole &app, const SimWire::HostUnit &unit) override;

private:
    // The fault that applies to this request now (consumed when counted).
    SimJointAckFault takeFault(quint16 request);
    void acknowledge(SimRole &app, quint16 request, const SimJointAckFault &fault, quint32 length = 0,
                     quint32 crc = 0);

    quint32 m_length = 0;
    QByteArray m_name;
    QByteArray m_ram;
};

// Gives board 0 its joint-import feature and ties the local-flash refresh to
// the modules' parameter stores. Called once when a simulator installs its
// default roles, after the stores exist.
void installBatchImportSupport(GloveSimulator &sim);

// The feature; null when the simulator has none.
SimJointImportBoard *jointImportBoard(GloveSimulator &sim);
