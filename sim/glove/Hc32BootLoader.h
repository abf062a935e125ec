#pragma once
// The HC32 serial boot-loader of the main board (board 0) and of the six
// modules behind its pass-through (boards 10..15).
//
// A board's application enters it on the enter-boot-loader frame (command
// 35003). It answers GetSync (33) with OK, erases its staging area on 35,
// takes program packets (command 39, full 1041-byte or compact n + 17-byte
// form) and acknowledges each with reply 30013 carrying the address,
// deciphers them with the firmware key into a 0x3C000-byte region, answers
// the CRC query (41) with reply 30012 carrying the region's CRC-32 from 0,
// and commits on 48 (reply 100 with 16) and restarts into the application,
// whose version then is the committed one. A module's boot-loader answers
// GetSync only after the channel handshake text "TF85GYB_ZPRSDGYB". The main
// board's USB port goes away while it restarts.
//
// Each board keeps an Hc32BootLoaderBoard (settings, failure switches and
// what it received) as a feature of the board, so it outlives role changes.
// Use it on the simulator's thread (GloveSimThread::call).

#include "sim/glove/SimRole.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

class GloveSimulator;

struct Hc32BootLoaderSwitches
{
    enum class SyncAnswer { Ok, None, Garbage };
    enum class CrcAnswer { Computed, Wrong, Zero };

    SyncAnswer syncAnswer = SyncAnswer::Ok; // None: GetSync gets no answer; Garbage: bytes without OK
    CrcAnswer crcAnswer = CrcAnswer::Computed;
    quint32 eraseResult = 16;               // the result of the erase's reply 100 (any other refuses it)
    quint32 commitResult = 16;              // the result of the commit's reply 100 (17 or 19 fail)
    // The board answers every frame and text it is sent awaiting no answer
    // (the enter-boot-loader frame, the pass-through select, the channel
    // handshake text) with reply 100, result 16, as firmware that
    // acknowledges every frame does.
    bool answersUnawaitedLines = false;
    int dropProgramAcks = 0;                // this many next program packets get no ACK; -1: every one
    bool portGoneAfterRestart = false;      // main board: the port does not come back after the commit
    bool versionReplyHostMarker = false;    // the application answers the version query framed 55 AA
};

struct Hc32BootLoaderSettings
{
    QByteArray firmwareKey;        // 32 bytes; empty: the key of VELMARIX_FIRMWARE_KEY
    int eraseMs = 100;             // the erase's OK comes this long after the command
    int restartMs = 300;           // main board: how long its port is away while it restarts
    quint32 versionAfterCommit = 0; // the application's version after a good commit; 0: unchanged
    bool requireHandshake = false; // GetSync answered only after the handshake text (modules)
};

// One program packet as the boot-loader received it.
struct Hc32ProgramPacket
{
    quint32 address = 0;
    int dataLength = 0;
    bool compact = false;  // the n + 17-byte form (the same bytes as the full one for 1024-byte chunks)
    bool acknowledged = false;
};

class Hc32BootLoaderBoard : public SimFeature
{
public:
    static constexpr int kRegionSize = 0x3C000;

    explicit Hc32BootLoaderBoard(int boardId);

    int boardId() const { return m_boardId; }
    Hc32BootLoaderSettings settings;
    Hc32BootLoaderSwitches switches;

    // What it received and did, counted over the simulator's life.
    int syncsAnswered = 0;
    int erases = 0;
    int crcQueries = 0;
    int commits = 0;
    int handshakesSeen = 0;
    QList<Hc32ProgramPacket> packets;
    QByteArray region;             // the deciphered region (0xFF where nothing was written)
    quint32 committedCrc = 0;
    int restarts = 0;              // restarts into the application after a good commit

    // The CRC-32 from 0 over the region.
    quint32 regionCrc() const;

    // The application's enter frame (all boards) and the 55 AA version reply switch.
    bool onFrame(SimRole &app, const SimWire::HostUnit &unit) override;

private:
    int m_boardId;
};

// Registers the boot-loader role for boards 0 and 10..15 and gives each its
// Hc32BootLoaderBoard (modules require the handshake). Called once when a
// simulator installs its default roles.
void installHc32BootLoaders(GloveSimulator &sim);

// The board's boot-loader state; null for a board without one.
Hc32BootLoaderBoard *hc32BootLoader(GloveSimulator &sim, int boardId);

class Hc32BootLoaderRole : public SimRole
{
public:
    Hc32BootLoaderRole(GloveSimulator &sim, int boardId);

    QString roleName() const override;

protected:
    void onFrame(const SimWire::HostUnit &unit) override;
    void onOther(const SimWire::HostUnit &unit) override;
    void onAtLine(const SimWire::HostUnit &unit) override;

private:
    void answerSync();
    void erase();
    void program(const SimWire::HostUnit &unit);
    void answerCrc();
    void commit();
    void replyLater(int delayMs, quint16 command, const QByteArray &payload);
    void noteHandshake(const QByteArray &bytes);

    Hc32BootLoaderBoard *m_board = nullptr;
    bool m_handshakeDone = false;
    QByteArray m_otherTail; // the last bytes that were neither line nor frame (for the handshake)
};
