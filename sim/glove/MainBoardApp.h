#pragma once
// The main board's application: AT lines for the data streams, the version
// query, PC data-stream pause and resume, soft restart, and the request to
// enter its boot-loader. Pass-through selection is watched by the simulator
// itself, whatever board is selected.

#include "sim/glove/SimRole.h"

class QTimer;
class SimStreamPlayer;

class MainBoardApp : public SimRole
{
public:
    MainBoardApp(GloveSimulator &sim, int boardId);

    QString roleName() const override { return QStringLiteral("main board application"); }

    // True while stream frames go out.
    bool streaming() const;

protected:
    void onAtLine(const SimWire::HostUnit &unit) override;
    void onFrame(const SimWire::HostUnit &unit) override;

private:
    // True while a stop request changes nothing (MainBoardSettings::stopsIgnored).
    bool ignoresStop() const;
    void updateStream();
    void sendStreamFrame();

    // Each of these stops the stream; all must allow it for frames to flow.
    bool m_pcStream = true;   // "AT+PC_STREAM=NO" clears it (new firmware), "AT+PC_STREAM=YES" sets it
    bool m_setNo = false;     // "AT+SETNO" sets it
    int m_streamMode = 1;     // "AT+STREAM_MODE=<n>"
    bool m_uart4 = true;      // "AT+UART4=NO" clears it (forwarding of the modules' stream)
    bool m_paused = false;    // command 3: 100.0 pauses, 10000.0 resumes
    int m_stopSequences = 0;  // "AT+SETNO" lines seen
    quint32 m_streamCounter = 0;
    QTimer *m_streamTimer = nullptr;
    SimStreamPlayer *m_sensorStream = nullptr; // the sensor streams' frames, when any are listed
};
