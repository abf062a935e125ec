/*
 * Simulates the parameter storage of the main board (id 0) and of module boards 10..15. Each board
 * holds a fixed-layout record, an info block, and a body with its CRC. onFrame counts every
 * command in heard, then dispatches to onMainFrame or onTargetFrame. An import runs beginImport,
 * then takeData chunks into m_ram, then a CRC acknowledgement, then save, which copies m_ram into
 * body only when length and CRC match the header. The faults settings change the answers: silenced
 * requests, host-framed answers, forced ack statuses inside a window of request counts
 * (faultApplies), and broken export chunks.
 */
#include "sim/glove/SimParamBoard.h"

#include "sim/glove/GloveSimulator.h"

#include <QDateTime>
#include <QTimer>

#include <cstring>

using namespace SimParam;

namespace {

// The field at offset, zero-padded (or cut) to size bytes.
QByteArray field(const QByteArray &text, int size)
{
    // Example: "abc" for size 5 gives "abc\0\0", and "abcdef" gives "abcde".
    QByteArray out = text.left(size);
    out.append(QByteArray(size - out.size(), '\0'));
    return out;
}

QByteArray le64(quint64 value)
{
    // The low word goes first, so the whole value is little-endian; readLe64 below is its inverse.
    return SimWire::le32(quint32(value & 0xFFFFFFFFu)) + SimWire::le32(quint32(value >> 32));
}

quint64 readLe64(const QByteArray &bytes, int offset)
{
    return quint64(SimWire::readLe32(bytes, offset)) | (quint64(SimWire::readLe32(bytes, offset + 4)) << 32);
}

void put(QByteArray &record, int offset, const QByteArray &bytes)
{
    // The length replaced equals bytes.size(), so the record keeps its size as long as the field
    // fits.
    record.replace(offset, bytes.size(), bytes);
}

QByteArray floats(const std::array<float, 3> &values)
{
    return SimWire::leFloat(values[0]) + SimWire::leFloat(values[1]) + SimWire::leFloat(values[2]);
}

// A field cut at its first zero byte.
QByteArray zeroEnded(const QByteArray &bytes)
{
    const int end = bytes.indexOf('\0');
    return end < 0 ? bytes : bytes.left(end);
}

} // namespace

SimParamBoard::SimParamBoard(int boardId)
    : m_boardId(boardId)
{
    // The main board gets 32504 bytes of body space and modules 16384. Device numbers run 0 for
    // the main board and 1..6 for boards 10..15.
    capacity = boardId == 0 ? 32504 : 16384;
    device = quint8(boardId == 0 ? 0 : boardId - 9);
    logicalPosition = device;
}

SimParamBoard::~SimParamBoard() = default;

void SimParamBoard::storeBody(const QByteArray &bytes, const QByteArray &fileName)
{
    body = bytes;
    bodyFileName = fileName;
    // An empty body reports infoStatus 1 and calibration flag 0.
    infoStatus = bytes.isEmpty() ? 1 : 0;
    calibFlag = bytes.isEmpty() ? 0 : 1;
}

quint32 SimParamBoard::bodyCrc() const
{
    // This is the same checksum that save compares against the import header's CRC.
    return SimWire::crc32(1, body);
}

QByteArray SimParamBoard::record() const
{
    // Fields sit at fixed packed offsets; the 64-bit times at 75 and 83 are unaligned. Bytes 0..5,
    // 8..9, 20..31 and 36..39 are never written and stay zero.
    QByteArray r(kRecordSize, '\0');
    put(r, 6, SimWire::le16(storageVersion));
    put(r, 10, SimWire::le32(softwareVersion));
    put(r, 14, SimWire::le32(hardwareVersion));
    put(r, 18, SimWire::le16(boardVersion));
    put(r, 32, SimWire::le32(writeCount));
    r[40] = char(device);
    r[41] = char(logicalPosition);
    put(r, 42, SimWire::le32(chipSerial[0]) + SimWire::le32(chipSerial[1]) + SimWire::le32(chipSerial[2]));
    put(r, 54, field(partNumber, 16));
    put(r, 70, SimWire::le32(stateCode));
    r[74] = char(calibFlag);
    put(r, 75, le64(calibTimeMs));
    put(r, 83, le64(importTimeMs));
    put(r, 91, floats(calibError));
    put(r, 103, floats(retestError));
    put(r, 115, SimWire::le16(imuRange[0]) + SimWire::le16(imuRange[1]) + SimWire::le16(imuRange[2]));
    put(r, 121, floats(zeroBias));
    put(r, 133, floats(scale));
    put(r, 145, SimWire::le32(paramVersion));
    put(r, 149, SimWire::le16(moduleHardware));
    put(r, 151, SimWire::le32(calibSoftware));
    put(r, 155, field(bodyFileName, 50));
    r[205] = char(hand);
    return r;
}

QByteArray SimParamBoard::mainInfo() const
{
    // 24 bytes: status, one pad byte, u16 0, body length, body CRC, capacity, and two zero words.
    QByteArray p;
    p += char(infoStatus);
    p += char(0);
    p += SimWire::le16(0);
    p += SimWire::le32(quint32(body.size()));
    p += SimWire::le32(bodyCrc());
    p += SimWire::le32(capacity);
    p += SimWire::le32(0);
    p += SimWire::le32(0);
    return p;
}

QByteArray SimParamBoard::targetInfo() const
{
    // fromMSecsSinceEpoch defaults to local time, so the date and time bytes follow the machine's
    // time zone. The 164-byte block ends with the zero-padded file name (96) and operator name
    // (32).
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(qint64(importTimeMs));
    QByteArray p;
    p += char(infoStatus);
    p += QByteArray(3, '\0');
    p += SimWire::le32(quint32(body.size()));
    p += SimWire::le32(bodyCrc());
    p += SimWire::le32(quint32(importTimeMs / 1000));
    p += SimWire::le16(quint16(when.date().year()));
    p += char(when.date().month());
    p += char(when.date().day());
    p += char(when.time().hour());
    p += char(when.time().minute());
    p += char(when.time().second());
    p += char(0);
    p += QByteArray(12, '\0');
    p += field(bodyFileName, 96);
    p += field(operatorName, 32);
    return p;
}

void SimParamBoard::setNoisePeriod(GloveSimulator &sim, int periodMs)
{
    // A zero or negative period destroys the timer, which stops the frames and resets their
    // counter.
    if (periodMs <= 0) {
        m_noise.reset();
        return;
    }
    // The timer and its connection are made once; later calls only restart it with the new period.
    // The counter lives in the lambda and keeps counting across restarts. Each frame carries a u32
    // counter and 20 zero bytes.
    if (!m_noise) {
        m_noise = std::make_unique<QTimer>();
        QObject::connect(m_noise.get(), &QTimer::timeout, &sim, [&sim, counter = quint32(0)]() mutable {
            sim.sendUnsolicited(SimWire::deviceFrame(kNoiseFrameType, SimWire::le32(counter++) + QByteArray(20, '\0')));
        });
    }
    m_noise->start(periodMs);
}

bool SimParamBoard::onFrame(SimRole &app, const SimWire::HostUnit &unit)
{
    if (!unit.crcOk)
        return false;
    // The command is counted before dispatch, even if the board then ignores it. faultApplies
    // reads this count, so the first request of a kind sees n = 1.
    ++heard[unit.command];
    return isMainBoard() ? onMainFrame(app, unit) : onTargetFrame(app, unit);
}

void SimParamBoard::answer(SimRole &app, quint16 request, quint16 type, const QByteArray &payload)
{
    // A silenced request gets no answer at all. Otherwise hostMarkerAnswers sends the answer with
    // host framing through replyRaw.
    if (faults.silentRequests.contains(request))
        return;
    if (faults.hostMarkerAnswers)
        app.replyRaw(SimWire::hostFrame(type, payload));
    else
        app.replyFrame(type, payload);
}

bool SimParamBoard::faultApplies(quint16 request) const
{
    const auto found = heard.find(request);
    const int n = found == heard.end() ? 0 : found->second;
    // The window holds request counts from faultsFrom up to but not including faultsFrom +
    // faultCount. Example: faultsFrom 2 and faultCount 2 hit the 2nd and 3rd requests; faultCount
    // -1 hits every request from faultsFrom on.
    return n >= faults.faultsFrom && (faults.faultCount < 0 || n < faults.faultsFrom + faults.faultCount);
}

quint16 SimParamBoard::ackStatusFor(quint16 request) const
{
    const auto forced = faults.ackStatus.find(request);
    return forced == faults.ackStatus.end() || !faultApplies(request) ? 0 : forced->second;
}

void SimParamBoard::acknowledge(SimRole &app, quint16 ackType, quint16 request, quint16 status, quint32 length,
                                quint32 crc)
{
    // A full ack is 16 bytes (request, status, length, CRC, zero word); shortAcks sends only the
    // first 4.
    QByteArray p = SimWire::le16(request) + SimWire::le16(status);
    if (!faults.shortAcks)
        p += SimWire::le32(length) + SimWire::le32(crc) + SimWire::le32(0);
    answer(app, request, ackType, p);
}

void SimParamBoard::beginImport(const QByteArray &header, bool targetHeader)
{
    lastImportHeader = header;
    // Main header (66 bytes): length at 0, CRC at 4, u64 ms at 8, name at 16. Target header (74
    // bytes): a u32 seconds value at 8, turned into ms, and the name at 20. m_ram is cleared so
    // each import starts empty.
    m_expectedLength = SimWire::readLe32(header, 0);
    m_expectedCrc = SimWire::readLe32(header, 4);
    if (targetHeader) {
        m_pendingTimeMs = quint64(SimWire::readLe32(header, 8)) * 1000;
        m_pendingName = zeroEnded(header.mid(20, 50));
    } else {
        m_pendingTimeMs = readLe64(header, 8);
        m_pendingName = zeroEnded(header.mid(16, 50));
    }
    m_ram.clear();
}

void SimParamBoard::takeData(const QByteArray &payload)
{
    if (payload.size() < 8)
        return;
    // A chunk is u32 offset, u16 length, two skipped bytes, then data. Chunks may come in any
    // order or overlap, and the later one wins. Example: offset 100 with 50 bytes into an empty
    // m_ram gives 150 bytes with 0..99 zero.
    const quint32 offset = SimWire::readLe32(payload, 0);
    const quint16 length = SimWire::readLe16(payload, 4);
    const QByteArray data = payload.mid(8, length);
    if (offset > quint32(capacity) || data.size() != length)
        return;
    if (m_ram.size() < int(offset) + data.size())
        m_ram.resize(int(offset) + data.size(), '\0');
    m_ram.replace(int(offset), data.size(), data);
}

quint16 SimParamBoard::save()
{
    // The length, the CRC and the capacity must all hold. Status 3 leaves the body, name and
    // counters unchanged.
    if (quint32(m_ram.size()) != m_expectedLength || SimWire::crc32(1, m_ram) != m_expectedCrc
        || m_ram.size() > int(capacity))
        return 3; // the body does not match its header: nothing written
    body = m_ram;
    // A set recordNameAfterSave replaces the name from the import header.
    bodyFileName = faults.recordNameAfterSave.isEmpty() ? m_pendingName : faults.recordNameAfterSave;
    infoStatus = 0;
    calibFlag = 1;
    importTimeMs = m_pendingTimeMs;
    ++writeCount;
    ++saves;
    return 0;
}

QByteArray SimParamBoard::exportChunk(const QByteArray &request, bool target) const
{
    // Request: u32 offset, u16 wanted length. Example: a 3000-byte body with offset 2900 and 256
    // wanted returns 100 bytes; an offset past the end returns none. corruptExportData flips the
    // low bit of the first byte while the echoed CRC still matches the stored body.
    const quint32 offset = SimWire::readLe32(request, 0);
    const quint16 requested = SimWire::readLe16(request, 4);
    const quint32 total = quint32(body.size());
    const quint32 left = offset < total ? total - offset : 0;
    QByteArray data = body.mid(int(offset), int(qMin<quint32>(requested, left)));
    if (faults.corruptExportData && !data.isEmpty())
        data[0] = char(data.at(0) ^ 0x01);
    quint32 echoedOffset = offset;
    quint32 echoedTotal = total;
    quint32 echoedCrc = bodyCrc();
    quint16 announced = quint16(data.size());
    switch (faults.chunkFault) {
    case SimChunkFault::WrongOffset:
        echoedOffset += 1;
        break;
    case SimChunkFault::WrongTotal:
        echoedTotal += 1;
        break;
    case SimChunkFault::WrongCrc:
        echoedCrc ^= 1;
        break;
    case SimChunkFault::ZeroLength:
        announced = 0;
        data.clear();
        break;
    case SimChunkFault::TooLong:
        announced = quint16(requested + 1);
        data.append(QByteArray(announced - data.size(), '\0'));
        break;
    case SimChunkFault::MissingData:
        data.chop(1);
        break;
    case SimChunkFault::None:
    case SimChunkFault::WrongType:
    case SimChunkFault::TooShort:
        break;
    }
    // The header is 12 bytes (offset, announced length, zero, total) plus a 4-byte CRC on the main
    // board. TooShort cuts one byte off it. TooLong announces requested + 1 and pads with zeros.
    QByteArray p = SimWire::le32(echoedOffset) + SimWire::le16(announced) + SimWire::le16(0) + SimWire::le32(echoedTotal);
    if (!target)
        p += SimWire::le32(echoedCrc);
    if (faults.chunkFault == SimChunkFault::TooShort)
        return p.left(target ? 11 : 15);
    return p + data;
}

bool SimParamBoard::onMainFrame(SimRole &app, const SimWire::HostUnit &unit)
{
    // Commands outside the main range return false. In-range commands with the host marker are
    // claimed but ignored.
    if (unit.command < MainInfo || unit.command > MainHandWrite)
        return false;
    if (unit.hostMarker)
        return true; // main-board requests begin AA 55; this one is not meant for us
    const QByteArray &p = unit.payload;
    switch (unit.command) {
    case MainInfo:
        answer(app, MainInfo, MainInfo, mainInfo());
        break;
    case MainRecord:
        answer(app, MainRecord, MainRecord, record());
        break;
    case MainExportChunk:
        if (p.size() >= 8) {
            const quint16 type = faults.chunkFault == SimChunkFault::WrongType ? MainRecord : MainExportChunk;
            answer(app, MainExportChunk, type, exportChunk(p, false));
        }
        break;
    case MainImportBegin:
        // The import header must be exactly 66 bytes, or the request gets no ack.
        if (p.size() == 66) {
            beginImport(p, false);
            acknowledge(app, MainAck, MainImportBegin, ackStatusFor(MainImportBegin));
        }
        break;
    case MainImportData:
        takeData(p);
        break;
    case MainImportCrc:
        // The ack reports the current m_ram length and CRC. Inside the fault window the length is
        // shifted by ramLengthDelta and the CRC is XORed with ramCrcXor.
        acknowledge(app, MainAck, MainImportCrc, ackStatusFor(MainImportCrc),
                    quint32(qint64(m_ram.size()) + (faultApplies(MainImportCrc) ? faults.ramLengthDelta : 0)),
                    SimWire::crc32(1, m_ram) ^ (faultApplies(MainImportCrc) ? faults.ramCrcXor : 0));
        break;
    case MainImportSave: {
        // A forced error status writes nothing; without one the write itself decides.
        const auto forced = faults.ackStatus.find(MainImportSave);
        // With a forced status, save() is not called.
        acknowledge(app, MainAck, MainImportSave,
                    forced != faults.ackStatus.end() && faultApplies(MainImportSave) ? forced->second : save());
        break;
    }
    case MainPnWrite:
        if (p.size() == 16) {
            const quint16 status = ackStatusFor(MainPnWrite);
            if (status == 0)
                partNumber = zeroEnded(p);
            acknowledge(app, MainAck, MainPnWrite, status);
        }
        break;
    case MainHandWrite:
        if (p.size() == 4) {
            const quint16 status = ackStatusFor(MainHandWrite);
            // The hand becomes 1 only when the first byte is 1; any other byte stores 0.
            if (status == 0)
                hand = quint8(p.at(0)) == 1 ? 1 : 0;
            acknowledge(app, MainAck, MainHandWrite, status);
        }
        break;
    default:
        return false;
    }
    return true;
}

bool SimParamBoard::onTargetFrame(SimRole &app, const SimWire::HostUnit &unit)
{
    if (unit.command < TargetImportBegin || unit.command > TargetRecord)
        return false;
    // Target requests must carry the host marker; in-range ones without it are swallowed.
    if (!unit.hostMarker)
        return true; // target requests begin 55 AA
    const QByteArray &p = unit.payload;
    switch (unit.command) {
    case TargetInfo:
        answer(app, TargetInfo, TargetInfo, targetInfo());
        break;
    case TargetRecord:
        // The board answers only when the single byte names its own device, e.g. 3 for board 12.
        if (p.size() == 1 && quint8(p.at(0)) == device)
            answer(app, TargetRecord, TargetRecord, record());
        break;
    case TargetExportChunk:
        if (p.size() >= 8) {
            const quint16 type = faults.chunkFault == SimChunkFault::WrongType ? TargetRecord : TargetExportChunk;
            answer(app, TargetExportChunk, type, exportChunk(p, true));
        }
        break;
    case TargetImportBegin:
        if (p.size() == 74) {
            beginImport(p, true);
            acknowledge(app, TargetAck, TargetImportBegin, ackStatusFor(TargetImportBegin));
        }
        break;
    case TargetImportData:
        takeData(p);
        break;
    case TargetImportCrc:
        acknowledge(app, TargetAck, TargetImportCrc, ackStatusFor(TargetImportCrc),
                    quint32(qint64(m_ram.size()) + (faultApplies(TargetImportCrc) ? faults.ramLengthDelta : 0)),
                    SimWire::crc32(1, m_ram) ^ (faultApplies(TargetImportCrc) ? faults.ramCrcXor : 0));
        break;
    case TargetImportSave: {
        // A forced status whose low 4 bits are 0 still means "saved".
        const auto forced = faults.ackStatus.find(TargetImportSave);
        quint16 status = 0;
        if (forced == faults.ackStatus.end() || !faultApplies(TargetImportSave)) {
            status = save();
        } else {
            status = forced->second;
            // Example: a forced 0x10 still saves, and the ack reports 0x10 whatever save returns.
            // A forced 0x13 writes nothing.
            if ((status & 0x0F) == 0)
                save();
        }
        acknowledge(app, TargetAck, TargetImportSave, status);
        break;
    }
    default:
        return false;
    }
    return true;
}

void installHc32ParamBoards(GloveSimulator &sim)
{
    // Seven boards are built, and each gets distinct serials, versions and body bytes. k is 6 for
    // the main board and 0..5 for the modules.
    for (int id : {0, 10, 11, 12, 13, 14, 15}) {
        auto board = std::make_shared<SimParamBoard>(id);
        const int k = id == 0 ? 6 : id - 10; // serial row of the version answer's layout
        board->chipSerial = {0x00330000u + quint32(k), 0x4D4E5000u + quint32(k), 0x20240000u + quint32(k)};
        board->softwareVersion = id == 0 ? 251400 : 250900 + quint32(id - 10);
        board->hardwareVersion = 2;
        board->boardVersion = 1;
        board->moduleHardware = 3;
        board->paramVersion = 7;
        board->calibSoftware = board->softwareVersion;
        board->stateCode = 0x00000011;
        board->writeCount = 1;
        board->partNumber = id == 0 ? QByteArray("VMX-Q9-R-0001") : QByteArray();
        board->hand = 1;
        board->calibTimeMs = 1735689600000ull; // 2025-01-01 00:00:00 UTC
        // The import time is one hour (3,600,000 ms) after the calibration time.
        board->importTimeMs = 1735693200000ull;
        board->calibError = {0.0125f, 0.02f, 0.5f};
        board->retestError = {0.011f, 0.019f, 0.45f};
        board->imuRange = {16, 2000, 4900};
        board->zeroBias = {0.001f, -0.002f, 0.0035f};
        board->scale = {1.0f, 0.9985f, 1.0021f};
        board->operatorName = QByteArray("op-line-3");
        QByteArray body;
        // The main body is 3000 bytes and module bodies 1500..2000. The byte pattern includes the
        // id, so each body and CRC differs, and names follow "module_12.param" for board 12.
        const int size = id == 0 ? 3000 : 1500 + 100 * (id - 10);
        for (int i = 0; i < size; ++i)
            body += char((i * 7 + id) & 0xFF);
        board->storeBody(body, id == 0 ? QByteArray("f4a0_factory.param") : QByteArray("module_%1.param").replace("%1", QByteArray::number(id)));
        sim.addFeature(id, board);
    }
}

SimParamBoard *hc32ParamBoard(GloveSimulator &sim, int boardId)
{
    // Returns the board's first SimParamBoard feature, or nullptr if it has none.
    for (const auto &feature : sim.board(boardId).features) {
        if (auto *board = dynamic_cast<SimParamBoard *>(feature.get()))
            return board;
    }
    return nullptr;
}
