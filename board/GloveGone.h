#pragma once
// How the board services tell a glove that has gone (its cable pulled, its
// line hung up) from one that did not answer, and the one text they show
// for it, the text the stream pages show.
//
// The parameter page's service holds its port: it takes its holder's gone
// signal (SerialPortHolder::gone). The batch import, the local calibration
// export and the device-information query hold no port between operations:
// each operation opens its own. An operation of theirs that fails looks
// through a Watch whether its glove went: a holder of the operation told so,
// or the port's name no longer stands for a port (an open that failed for
// that reason, or a glove that went and did not come back). Then it says the
// glove is gone instead of the time-out or open error that would blame the
// glove; a real time-out of a glove that is there keeps its own text.

#include <QString>

class SerialPortHolder;

namespace GloveGone {

// "串口错误：设备已断开"
QString statusText();

// Whether the port's name no longer stands for a port (a port folder entry
// without its target, or no such system port).
bool portGone(const QString &portName);

// What one operation has seen of its glove.
class Watch
{
public:
    // With the port's name, for an operation on a glove that a connection
    // found: a port no longer listed then means the glove has gone. Without
    // it (a connection's own read), only a holder telling so counts: a port
    // that is not there may never have had a glove.
    explicit Watch(const QString &portName = QString()) : m_portName(portName) {}

    // The holder's gone signal, while the holder lives, marks the glove gone.
    void watch(SerialPortHolder &holder);
    // Looks now (for a wait without an event loop, where the holder's own
    // look does not run) and marks the glove gone when the holder finds it so.
    bool look(SerialPortHolder &holder);
    void markGone() { m_seen = true; }

    // The glove went during the operation, or (a glove known) its port is
    // gone now.
    bool gone() const;

private:
    QString m_portName;
    bool m_seen = false;
};

} // namespace GloveGone
