/*
 * Simulates the main board's application. AT lines and host frames set several independent flags,
 * and updateStream recomputes after each change whether data may flow. Stream frames come from a
 * SimStreamPlayer when the settings list stream sources; otherwise a precise timer sends counter
 * frames every streamPeriodMs. Stop requests can be ignored for a configured number of SETNO
 * sequences, which ignoresStop decides.
 */
#include "sim/glove/MainBoardApp.h"

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimStream.h"

#include <QTimer>

namespace {

const QByteArray kOk = QByteArrayLiteral("\r\nOK\r\n");
const QByteArray kError = QByteArrayLiteral("\r\nERROR\r\n");

constexpr quint16 kPcStreamControl = 3;
constexpr quint16 kSoftRestart = 9;
constexpr quint16 kEnterBootLoader = 35003;
constexpr float kPause = 100.0f;
constexpr float kResume = 10000.0f;

} // namespace

MainBoardApp::MainBoardApp(GloveSimulator &sim, int boardId)
    : SimRole(sim, boardId)
{
    const MainBoardSettings &settings = sim.mainBoard();
    // Settings can start the PC stream off. The updateStream call at the end of the constructor
    // then starts the stream only if every flag allows it.
    m_pcStream = settings.streamOnAtStart;
    m_streamTimer = new QTimer(this);
    m_streamTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(m_streamTimer, &QTimer::timeout, this, [this] { sendStreamFrame(); });
    m_sensorStream = new SimStreamPlayer(
        [this](const QByteArray &frame, qint64 dueUs) { this->sim().sendSensorFrame(frame, dueUs); }, this);
    updateStream();
}

bool MainBoardApp::streaming() const
{
    return m_streamTimer->isActive() || m_sensorStream->running();
}

void MainBoardApp::onAtLine(const SimWire::HostUnit &unit)
{
    // Board features see each line first; one that claims a line receives no OK or ERROR from
    // here.
    if (offerToFeatures(unit))
        return;
    const QByteArray line = unit.bytes.trimmed();
    // The counter goes up before the dispatch below, so ignoresStop already counts this line.
    if (line == "AT+SETNO")
        ++m_stopSequences;
    if (line == "AT+PC_STREAM=NO") {
        if (sim().mainBoard().ignoresPcStreamNo)
            return; // old firmware does not know the command
        // This branch sends no reply when ignoresPcStreamNo is set.
        m_pcStream = m_pcStream && ignoresStop(); // cleared unless the stop is ignored
    } else if (line == "AT+PC_STREAM=YES") {
        m_pcStream = true;
    } else if (line == "AT+SETNO") {
        m_setNo = m_setNo || !ignoresStop();
    } else if (line.startsWith("AT+STREAM_MODE=")) {
        // The prefix is 15 characters, so "AT+STREAM_MODE=5" gives 5. Text that is not a number
        // gives 0.
        const int mode = line.mid(15).toInt();
        // Mode 0 stops the stream and may be ignored; any non-zero mode always applies.
        if (mode != 0 || !ignoresStop()) {
            if (mode != m_streamMode)
                m_sensorStream->stop(); // the sensor streams start again at the new mode's rate
            m_streamMode = mode;
        }
    } else if (line == "AT+UART4=NO") {
        m_uart4 = false;
    } else {
        // An unknown line gets ERROR and leaves the stream untouched.
        replyAt(kError);
        return;
    }
    updateStream();
    replyAt(kOk);
}

void MainBoardApp::onFrame(const SimWire::HostUnit &unit)
{
    if (offerToFeatures(unit) || !unit.hostMarker || !unit.crcOk)
        return;
    switch (unit.command) {
    case GloveSimulator::kVersionQuery:
        replyFrame(GloveSimulator::kVersionReply, sim().board(boardId()).versionPayload);
        break;
    case kPcStreamControl:
        // Only exactly 100.0 or 10000.0 change anything. Any other value is followed only by
        // updateStream.
        if (unit.p0() == kPause)
            m_paused = m_paused || !ignoresStop();
        else if (unit.p0() == kResume)
            m_paused = false;
        updateStream();
        break;
    case kSoftRestart:
        sim().requestRole(boardId(), SimRoleKind::Application);
        break;
    case kEnterBootLoader:
        sim().requestRole(boardId(), SimRoleKind::BootLoader);
        break;
    default:
        break;
    }
}

bool MainBoardApp::ignoresStop() const
{
    const int ignored = sim().mainBoard().stopsIgnored;
    // Negative ignores every stop. Example: with 2, the first two "AT+SETNO" lines (counts 1 and
    // 2) are ignored and the third takes effect. A "PC_STREAM=NO" sent before any SETNO (count 0)
    // is ignored too.
    return ignored < 0 || (ignored > 0 && m_stopSequences <= ignored);
}

void MainBoardApp::updateStream()
{
    const MainBoardSettings &settings = sim().mainBoard();
    const bool allowed = m_pcStream && !m_setNo && m_streamMode != 0 && !m_paused;
    // When sources are listed the player alone drives the stream and the timer stays off. A
    // running player is not restarted, so repeated updates do not reset it.
    if (!settings.streamSources.isEmpty()) {
        m_streamTimer->stop();
        if (allowed && !m_sensorStream->running())
            m_sensorStream->start(settings.streamSources);
        else if (!allowed)
            m_sensorStream->stop();
        return;
    }
    m_sensorStream->stop();
    const int period = settings.streamPeriodMs;
    const bool on = period > 0 && allowed;
    if (on && !m_streamTimer->isActive())
        m_streamTimer->start(period);
    else if (!on)
        m_streamTimer->stop();
}

void MainBoardApp::sendStreamFrame()
{
    const MainBoardSettings &settings = sim().mainBoard();
    QByteArray payload = SimWire::le32(m_streamCounter++);
    // The payload is a little-endian counter padded with zeros. A configured size below 4 still
    // gives 4 bytes.
    payload.resize(qMax(4, settings.streamPayloadSize), '\0');
    sim().sendStreamFrame(SimWire::deviceFrame(settings.streamFrameId, payload));
}
