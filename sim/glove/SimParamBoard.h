#pragma once
// The parameter store of one HC32 board of the simulated glove (the main
// board or a module) and its side of the HC32 parameter protocol: the
// 264-byte parameter record, the stored parameter body with its file name,
// the import in RAM with its length and CRC check before the "flash" write,
// the part number and hand type of the main board. The state lasts as long as
// the simulator (restarts keep it), so an export and a later import round-trip.
//
// The main board answers the main-board family (requests with AA 55), each
// module the target family (requests with 55 AA) while pass-through selects
// it. Requests with the wrong marker, a bad CRC or a target index that is not
// the module's own get no answer. Answers go out as AA 55 frames (55 AA with
// the switch below) and take the simulator's reply fault switches.
//
// Written from the protocol's tables, never from the program's code.

#include "sim/glove/SimRole.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QtGlobal>

#include <array>
#include <map>
#include <memory>

class GloveSimulator;
class QTimer;

namespace SimParam {

// Message types (the protocol's numbers).
enum : quint16 {
    TargetImportBegin = 0x75A8,
    TargetImportData = 0x75A9,
    TargetImportCrc = 0x75AA,
    TargetImportSave = 0x75AB,
    TargetInfo = 0x75AC,
    TargetExportChunk = 0x75AD,
    TargetAck = 0x75AE,
    TargetRecord = 0x75AF,
    MainInfo = 0x75F8,
    MainExportChunk = 0x75F9,
    MainRecord = 0x75FA,
    MainAck = 0x75FC,
    MainImportBegin = 0x75FD,
    MainImportData = 0x75FE,
    MainImportCrc = 0x75FF,
    MainImportSave = 0x7600,
    MainPnWrite = 0x7601,
    MainHandWrite = 0x7602,
};

constexpr int kRecordSize = 264;
constexpr quint16 kNoiseFrameType = 0x0A05; // type of the foreign frames of the noise switch

} // namespace SimParam

// How an export chunk answer goes wrong (the switch chunkFault).
enum class SimChunkFault {
    None,
    WrongOffset,   // echoes another offset
    WrongTotal,    // another total length
    WrongCrc,      // another body CRC (main board only checks it per chunk)
    ZeroLength,    // data length 0
    TooLong,       // data length one above the request
    MissingData,   // announces more data bytes than it carries
    WrongType,     // the answer comes as another message type
    TooShort,      // a payload shorter than the chunk header
};

// Fault switches of one board's parameter protocol. Each stays as set.
struct SimParamFaults
{
    std::map<quint16, quint16> ackStatus; // request type -> status its acknowledgement reports (else 0 / success)
    QSet<quint16> silentRequests;         // request types that get no answer at all
    bool shortAcks = false;               // acknowledgements carry only type and status (4 bytes)
    bool hostMarkerAnswers = false;       // answers begin 55 AA instead of AA 55
    qint32 ramLengthDelta = 0;            // added to the received length reported after ImportCrc
    quint32 ramCrcXor = 0;                // xor-ed into the CRC reported after ImportCrc
    QByteArray recordNameAfterSave;       // non-empty: the record carries this file name after a save
    SimChunkFault chunkFault = SimChunkFault::None;
    bool corruptExportData = false;       // chunk data have a byte flipped (headers right)
    // The acknowledgement faults above (ackStatus, and for a CRC check
    // ramLengthDelta and ramCrcXor) apply to the requests of a type from its
    // faultsFrom'th on (counted from 1 since the board started), faultCount
    // of them (-1: every one from there).
    int faultsFrom = 1;
    int faultCount = -1;
};

class SimParamBoard : public SimFeature
{
public:
    explicit SimParamBoard(int boardId);
    ~SimParamBoard() override;

    int boardId() const { return m_boardId; }
    bool isMainBoard() const { return m_boardId == 0; }

    // ---- what the board keeps ----
    QByteArray body;                 // the stored parameter body (empty: none)
    quint8 infoStatus = 1;           // status byte of the information answer (low 4 bits: 0 valid, 1 empty, ...)
    QByteArray bodyFileName;         // file name of the stored body (Latin-1)
    QByteArray operatorName;         // a module's operator name (UTF-8), in its information answer
    quint32 capacity = 0;            // largest body kept

    // Record fields (offsets of the 264-byte record).
    quint16 storageVersion = 3;      // 6
    quint32 softwareVersion = 0;     // 10
    quint32 hardwareVersion = 0;     // 14
    quint16 boardVersion = 0;        // 18
    quint32 writeCount = 0;          // 32
    quint8 device = 0;               // 40
    quint8 logicalPosition = 0;      // 41
    std::array<quint32, 3> chipSerial{}; // 42
    QByteArray partNumber;           // 54, at most 16 bytes
    quint32 stateCode = 0;           // 70
    quint8 calibFlag = 0;            // 74
    quint64 calibTimeMs = 0;         // 75
    quint64 importTimeMs = 0;        // 83
    std::array<float, 3> calibError{};   // 91
    std::array<float, 3> retestError{};  // 103
    std::array<quint16, 3> imuRange{};   // 115
    std::array<float, 3> zeroBias{};     // 121
    std::array<float, 3> scale{};        // 133
    quint32 paramVersion = 0;        // 145
    quint16 moduleHardware = 0;      // 149
    quint32 calibSoftware = 0;       // 151
    quint8 hand = 0;                 // 205 (1 right hand)

    SimParamFaults faults;

    // ---- what the board saw ----
    QByteArray lastImportHeader;     // the header of the last ImportBegin
    int saves = 0;                   // successful flash writes
    std::map<quint16, int> heard;    // requests taken in, by type

    // Stores a body as if it had been calibrated and imported under this name.
    void storeBody(const QByteArray &bytes, const QByteArray &fileName);
    // The 264-byte record as the board answers it.
    QByteArray record() const;
    // CRC-32 (start 1) of the stored body.
    quint32 bodyCrc() const;

    // Foreign frames (type kNoiseFrameType) every periodMs while above 0,
    // whatever is asked: a board that keeps talking about other things.
    void setNoisePeriod(GloveSimulator &sim, int periodMs);

    bool onFrame(SimRole &app, const SimWire::HostUnit &unit) override;

private:
    bool onMainFrame(SimRole &app, const SimWire::HostUnit &unit);
    bool onTargetFrame(SimRole &app, const SimWire::HostUnit &unit);
    void answer(SimRole &app, quint16 request, quint16 type, const QByteArray &payload);
    quint16 ackStatusFor(quint16 request) const;
    // Whether the acknowledgement faults apply to the request of this type being handled.
    bool faultApplies(quint16 request) const;
    void acknowledge(SimRole &app, quint16 ackType, quint16 request, quint16 status, quint32 length = 0,
                     quint32 crc = 0);
    void beginImport(const QByteArray &header, bool targetHeader);
    void takeData(const QByteArray &payload);
    quint16 save();
    QByteArray exportChunk(const QByteArray &request, bool target) const;
    QByteArray mainInfo() const;
    QByteArray targetInfo() const;

    int m_boardId;
    // Import in RAM.
    quint32 m_expectedLength = 0;
    quint32 m_expectedCrc = 0;
    QByteArray m_pendingName;
    quint64 m_pendingTimeMs = 0;
    QByteArray m_ram;
    std::unique_ptr<QTimer> m_noise;
};

// Gives boards 0 and 10..15 their SimParamBoard, with a stored body and a
// filled record each. Called once when a simulator installs its default roles.
void installHc32ParamBoards(GloveSimulator &sim);

// The board's parameter store; null for a board without one.
SimParamBoard *hc32ParamBoard(GloveSimulator &sim, int boardId);
