#pragma once
// What the device-information page reads from a simulated glove, and the
// main board's re-import of changed module parameters.
//
// SimGloveIdentity describes the glove as a whole: the main board's aggregate
// version answer (its own version, board code, serial, part number, hand and
// fault code, and for each of the six modules its version, serial, board
// code, fault code and calibrated flag), and the wireless chip's answer to
// "AT+VER?" in the dialect of the board's family (Q9: "+VER:<version> <word>
// ROLE=<r> CH=<n>", N3: "+VER:<type>,<version>,channel=<n>" and the name
// answered to "AT+GETNAME").
//
// SimDeviceInfoBoard is the main board's side of it (a feature of board 0):
// it publishes an identity into the simulator, answers "AT+UART3=YES", and
// answers the re-import request (AA 55, type 0x7603, payload: module mask, 1,
// 0, 0) with the acknowledgement 0x75FC (echoed type, status, imported mask,
// remaining mask, detail word: bits 0..5 modules without calibration, 8..15
// internal state, 16..21 failed modules, 24..27 stage, 28..31 retry count).
// A module is imported when its serial number no longer matches the main
// board's copy (bit 16 + i of the main fault code) and it is calibrated; the
// import clears that bit. Switches make each stage fail.
//
// Use it on the simulator's thread (GloveSimThread::call).

#include "sim/glove/SimRole.h"
#include "sim/glove/SimVersionPayload.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>

class GloveSimulator;

struct SimGloveIdentity
{
    enum class Family { Q9, N3 };

    Family family = Family::Q9;
    SimVersionPayload::Aggregate main; // modules 0..5 in the arrays' first six places
    bool boardCodeForm = true;         // 252-byte form with a board code (else 250 with a number)

    // The wireless chip.
    QString chipVersion;
    QString chipWord;        // Q9: the word after the version
    QString chipRole;        // Q9: the role letter
    int chipChannel = 0;     // the air channel it stores
    QString chipDeviceType;  // N3: the first field of the answer
    QString chipName;        // N3: answered to "AT+GETNAME"

    // A right-hand Q9 glove with all six modules online and calibrated; its
    // chip stores role B on air channel 29 (pairing channel 20).
    static SimGloveIdentity q9();
    // A left-hand N3 glove; its chip answers "A_Left_Glove", version 2.0.1, channel 12.
    static SimGloveIdentity n3();

    // An offline module answers nothing to the main board: version, serial,
    // board code and fault code 0.
    void setModuleOffline(int index);
    void setCalibrated(int index, bool calibrated);
    // Bit 16 + index of the main board's fault code.
    void setSerialChanged(int index, bool changed);
    bool serialChanged(int index) const;
    quint32 &mainFault() { return main.fcodes[6]; }

    // The main board's answer to the version query.
    QByteArray versionPayload() const;
};

// How the answers to re-import requests go wrong. Each stays as set.
struct SimReimportSwitches
{
    quint8 noCalibrationMask = 0; // these modules are reported without calibration parameters
    quint8 failMask = 0;       // these modules fail when asked ...
    int failRequests = -1;     // ... in this many next requests (-1: every one), then import
    quint32 failStage = 2;     // 1 reading the module, 2 writing the flash, 3 saving the header
    quint16 failStatus = 5;    // status of an answer with failed modules
    quint8 internalState = 3;
    quint8 retryCount = 1;
    bool markFailed = true;    // failed modules in detail bits 16..21 (else only in the remaining mask)
    int unanswered = 0;        // this many next requests get no answer (-1: every one)
    bool foreignAckFirst = false; // an acknowledgement echoing 0x7602 comes before each answer
    int ackDelayMs = 0;
    // After an answer without failures the host's output stalls for this
    // long, so what the host writes next does not leave (0: never).
    int stallHostAfterSuccessMs = 0;
};

// One re-import request as received.
struct SimReimportRequest
{
    QByteArray frame;   // the whole frame
    quint8 mask = 0;    // payload byte 0
    QByteArray payload;
    bool answered = false;
    quint16 status = 0;
    quint32 importedMask = 0;
    quint32 remainingMask = 0;
    quint32 detail = 0;
};

class SimDeviceInfoBoard : public SimFeature
{
public:
    static constexpr quint16 kReimportRequest = 0x7603;
    static constexpr quint16 kMainAck = 0x75FC;

    SimGloveIdentity identity = SimGloveIdentity::q9();
    SimReimportSwitches switches;

    // Whether a module's parameters changed since the main board last copied
    // them (then a request imports it like a changed serial number), and
    // what copying them does. Unset: only changed serial numbers count.
    std::function<bool(int module)> moduleParamsChanged;
    std::function<void(int module)> moduleParamsCopied;

    // What it received.
    QList<SimReimportRequest> requests;
    int uart3Requests = 0;

    // Writes the identity into the simulator: the main board's version
    // answer, which modules are fitted (those with a version or a serial
    // number), the wireless chip's version answer and name. Until then the
    // glove answers as it was set up, and imports change no answer.
    void publish(GloveSimulator &sim);

    bool onAtLine(SimRole &app, const SimWire::HostUnit &unit) override;
    bool onFrame(SimRole &app, const SimWire::HostUnit &unit) override;

private:
    void answerReimport(SimRole &app, SimReimportRequest &request);

    bool m_published = false;
};

// The N3 chip's name answer: "AT+NAME=<name>" to "AT+GETNAME" (a feature of
// board 1, offered each line before the chip's application).
class SimChipNameFeature : public SimFeature
{
public:
    QString name;
    bool silent = false; // "AT+GETNAME" gets no answer
    int requests = 0;

    bool onAtLine(SimRole &app, const SimWire::HostUnit &unit) override;
};

// Gives board 0 its SimDeviceInfoBoard and board 1 its name answer. Called
// once when a simulator installs its default roles.
void installDeviceInfoBoard(GloveSimulator &sim);

// The features; null when the simulator has none.
SimDeviceInfoBoard *deviceInfoBoard(GloveSimulator &sim);
SimChipNameFeature *chipNameFeature(GloveSimulator &sim);

// Stops (or lets go again) what the host writes on the glove's port, as a
// line whose flow control holds the host back.
bool setHostOutputStalled(GloveSimulator &sim, bool stalled);
