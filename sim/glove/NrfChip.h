#pragma once
// The glove's nRF52840 wireless chip (board 1, behind the main board's
// pass-through target 1), or the same chip alone on a port of its own (a
// receiver dongle, or the chip wired straight to a port: makeDirectNrfChip).
//
// Its application answers AT lines: "AT+VER?" (or "AT+VER") with its version, role and
// channel, "AT+GET_CH" with the channel, "AT+SET_CH=<n>" and "AT+ROLE=<X>"
// store them, "AT+REBOOT" restarts it, and "AT+DFU" restarts it into its UART
// boot-loader (NrfBootLoaderRole). The boot-loader speaks AA 55 frames both
// ways (CRC-32 from 1): sync (33), application area size (34), erase of its
// backup area (35), program pieces (39), CRC of the backup area (41) and the
// boot command (48), which copies the backup area into the application area
// and starts the new application.
//
// Each chip keeps an NrfChipBoard (settings, failure switches and what it
// received) as a feature of board 1, so it outlives role changes. Use it on
// the simulator's thread (GloveSimThread::call).

#include "sim/glove/SimRole.h"

#include <QByteArray>
#include <QList>
#include <QString>

class GloveSimulator;

struct NrfChipSettings
{
    enum class VersionForm { Role, Comma, Bare };

    QString appVersion = QStringLiteral("Q9RF 1.3.0"); // two words for the role form
    QString versionAfterBoot;                          // the new application's version; empty: unchanged
    VersionForm versionForm = VersionForm::Role;       // "+VER:<v> ROLE=<r> CH=<n>", "+VER:<r>,<v>,channel=<n>", "+VER:<v>"
    QString role = QStringLiteral("A");
    int channel = 40;                                  // the air channel it stores
    quint32 appAreaSize = 0x40000;                     // answered to command 34
    int dfuResetMs = 150;                              // "AT+DFU" until the boot-loader runs
    int eraseMs = 30;                                  // command 35 until its reply
    int copyMs = 100;                                  // command 48 until the copy result
    int zeroSizeGapMs = 200;                           // see NrfChipSwitches::zeroSizeFirst
};

struct NrfChipSwitches
{
    enum class LineAnswer { Ok, Error, None };

    // Application.
    bool versionSilent = false;           // "AT+VER?" gets no answer
    int versionPauseAt = 0;               // the version answer stops after this many bytes ...
    int versionPauseMs = 0;               // ... for this long, then the rest follows (0: no pause)
    bool versionCutByStream = false;      // ... or until the main board's next data frame, which goes
                                          // out in between (a board that does not stream: no cut)
    bool appSilentAfterBoot = false;      // once started by the boot command, "AT+VER?" gets no answer
    LineAnswer setChannelAnswer = LineAnswer::Ok;
    LineAnswer setRoleAnswer = LineAnswer::Ok;
    bool dfuNoOk = false;                 // "AT+DFU" restarts into the boot-loader without an OK
    bool dfuRefused = false;              // "AT+DFU" is answered "ERROR" and the application keeps running
    // Boot-loader. The counted switches act on that many next requests; -1: on every one.
    bool syncSilent = false;              // command 33 gets no answer
    bool zeroSizeFirst = false;           // command 34 is answered with size 0, the size follows later
    int eraseUnanswered = 0;              // command 35 erases but gets no answer
    int eraseRefusals = 0;                // command 35 is refused: reply 100 carries refusalCode, nothing erased
    int bootRefusals = 0;                 // command 48 is refused: reply 100 carries refusalCode, nothing copied
    quint32 refusalCode = 17;
    int dropProgramAcks = 0;              // a piece is written but gets no answer
    int wrongOffsetAcks = 0;              // a piece's answer names another offset
    int wrongCrcAnswers = 0;              // command 41 answers a CRC off by one bit
    int bootUnanswered = 0;               // command 48 gets no answer and nothing happens
    int copyFailures = 0;                 // the copy fails: reply 30014 carries copyFailureCode
    quint32 copyFailureCode = 17;
    int copyResultsMissing = 0;           // the copy happens but its reply 30014 never comes
    int noiseEveryMs = 0;                 // the boot-loader sends noise bytes this often (0: never); never quiet
};

// A frame the boot-loader received.
struct NrfBootFrame
{
    quint16 command = 0;
    qint64 timeUs = 0;     // when the boot-loader took it in (SimClock)
    int size = 0;          // whole frame
    bool crcOk = false;
    QByteArray payload;
    // Program requests (command 39): offset, length field and data.
    quint32 offset = 0;
    quint32 length = 0;
    QByteArray data;
    bool acknowledged = false;
};

class NrfChipBoard : public SimFeature
{
public:
    static constexpr int kAreaSize = 0x40000;
    static constexpr int kMaxPiece = 64;

    NrfChipBoard();

    NrfChipSettings settings;
    NrfChipSwitches switches;

    // What it received and did, over the simulator's life.
    QList<QByteArray> atLines;      // every AT line the application took, without its line end
    QList<NrfBootFrame> bootFrames; // every AA 55 frame the boot-loader took, in order
    int dfuRequests = 0;
    int bootLoaderStarts = 0;
    int syncsAnswered = 0;
    int erases = 0;
    int copies = 0;                 // successful copies into the application area
    QByteArray backupArea;          // 0xFF where nothing was written
    QByteArray applicationArea;     // what the last successful copy put there (empty before)
    bool startedByBoot = false;     // the running application was started by the boot command

    // CRC-32 from 1 over the whole backup area.
    quint32 backupCrc() const;
    // The program requests received, in order.
    QList<NrfBootFrame> programFrames() const;

    // The application's answer to "AT+VER?" (without the "OK" line).
    QByteArray versionLine() const;

    bool onAtLine(SimRole &app, const SimWire::HostUnit &unit) override;
};

// Registers the boot-loader role of board 1 and gives it its NrfChipBoard.
// Called once when a simulator installs its default roles.
void installNrfChip(GloveSimulator &sim);

// The chip's state; null when the simulator has none.
NrfChipBoard *nrfChip(GloveSimulator &sim);

// Makes the simulator's port reach the chip directly: everything the host
// sends goes to board 1 whatever pass-through was selected (a receiver
// dongle, or the chip wired to the port). The chip restarts its application.
void makeDirectNrfChip(GloveSimulator &sim);
