/*
 * Provides the firmware-upgrade test bench around a simulated PCAN driver. The constructor sets
 * PEAK_PCAN_BASIC_DLL to the path m_sim reports and resets the simulator, and the write helpers
 * put firmware files under the bench's file path. ChannelOpenWatch polls the simulator on a timer
 * and latches whether a channel was ever opened. readSentBootMessages joins the frames of one CAN
 * id into a byte stream and splits it into named units, noting framing problems along the way.
 * withoutResends removes repeat counts from a unit summary.
 */
#include "tests/upgrade/CanBootBench.h"

#include "tests/upgrade/BootMessageNames.h"

#include <QFile>
#include <QRegularExpression>
#include <QtEndian>

namespace {

// Fixed byte sequences that readSentBootMessages names "hold", "match" and "trigger" when one
// starts at the current offset. They are checked before the framed-message form.
const QByteArray kHoldText("UIXASQVIGDO_FWGJSQZL");
const QByteArray kMatchText("TF85GYB_ZPRSDGYB");
const QByteArray kRestoreTrigger = QByteArray::fromHex("4684571791385440");

} // namespace

CanBootBench::CanBootBench()
{
    // The variable is set in this process's environment, so code that reads it later in the
    // process sees the simulator's path.
    qputenv("PEAK_PCAN_BASIC_DLL", m_sim.path().toLocal8Bit());
    m_sim.reset();
}

QString CanBootBench::writeFile(const QString &name, const QByteArray &bytes) const
{
    const QString path = filePath(name);
    QFile file(path);
    // Returns an empty string on a failed open or a short write. A partly written file may remain.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

QString CanBootBench::writeSparseFile(const QString &name, qint64 size) const
{
    const QString path = filePath(name);
    return TestSupport::writeSparseFile(path, size) ? path : QString();
}

// look runs once at once, so a channel already open counts. After that only the timer or seenOpen
// calls it, and the timer fires only while an event loop runs.
ChannelOpenWatch::ChannelOpenWatch(PcanSimControl &sim, quint16 channel, int periodMs)
    : m_sim(sim)
    , m_channel(channel)
{
    m_timer.setInterval(periodMs);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { look(); });
    m_timer.start();
    look();
}

bool ChannelOpenWatch::seenOpen()
{
    look();
    return m_seenOpen;
}

void ChannelOpenWatch::look()
{
    // Sticky: once seen open, a later close does not clear it.
    m_seenOpen = m_seenOpen || m_sim.isInitialized(m_channel);
}

// A repeatable byte ramp. Bytes 0, 1 and 2 are 3, 10 and 17; byte 36 is 255; byte 37 wraps to 6.
QByteArray CanBootBench::pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + 3) & 0xFF);
    return bytes;
}

QString CanBootBench::writeTaggedFirmware(const QString &stem, int size) const
{
    const QByteArray bytes = pattern(size);
    // The file name carries the data's CRC in decimal, computed with seed 0.
    return writeFile(QStringLiteral("%1#CRC%2.firmware").arg(stem).arg(crc32(0, bytes)), bytes);
}

quint32 CanBootBench::crc32(quint32 crc, const QByteArray &bytes)
{
    return BootMessageNames::crc32(crc, bytes);
}

SentBootMessages readSentBootMessages(const QList<PcanSimControl::Frame> &frames, quint32 id, bool padded)
{
    SentBootMessages sent;
    QByteArray stream;
    // frameEnds doubles as the list of offsets where each next frame starts.
    QList<int> frameEnds; // where each frame's data ends in the stream
    for (const PcanSimControl::Frame &frame : frames) {
        if (frame.id != id)
            continue;
        if (frame.type != 0x00)
            sent.problems << QStringLiteral("frame of type %1").arg(frame.type);
        if (padded && frame.data.size() != 8)
            sent.problems << QStringLiteral("frame of %1 bytes").arg(frame.data.size());
        stream += frame.data;
        frameEnds << int(stream.size());
    }
    int at = 0;
    while (at < stream.size()) {
        int size = 0;
        QString unit;
        if (stream.mid(at, kHoldText.size()) == kHoldText) {
            size = int(kHoldText.size());
            unit = QStringLiteral("hold");
        } else if (stream.mid(at, kMatchText.size()) == kMatchText) {
            size = int(kMatchText.size());
            unit = QStringLiteral("match");
        } else if (stream.mid(at, kRestoreTrigger.size()) == kRestoreTrigger) {
            size = int(kRestoreTrigger.size());
            unit = QStringLiteral("trigger");
        } else if (at + 6 <= stream.size() && quint8(stream[at]) == 0x55 && quint8(stream[at + 1]) == 0xAA) {
            size = 6 + qFromLittleEndian<quint16>(stream.constData() + at + 4) + 4;
            const QByteArray message = stream.mid(at, size);
            if (message.size() < size) {
                sent.problems << QStringLiteral("message cut short at byte %1").arg(at);
                break;
            }
            // The CRC is seeded with 1 and covers every byte but the trailing four.
            if (CanBootBench::crc32(1, message.left(size - 4)) != qFromLittleEndian<quint32>(message.constData() + size - 4))
                sent.problems << QStringLiteral("wrong CRC at byte %1").arg(at);
            const quint16 word = qFromLittleEndian<quint16>(message.constData() + 2);
            if (size == 34) {
                unit = BootMessageNames::commandName(word);
            } else if (size == 81 && quint8(message[2]) == 39) {
                const quint32 address = qFromLittleEndian<quint32>(message.constData() + 70);
                const quint16 length = qFromLittleEndian<quint16>(message.constData() + 74);
                unit = QStringLiteral("program@%1:%2").arg(address, 0, 16).arg(length);
                sent.packets << message;
            } else {
                sent.problems << QStringLiteral("message of %1 bytes at byte %2").arg(size).arg(at);
            }
        } else if (padded && quint8(stream[at]) == 0xFF) {
            ++at;
            continue;
        } else {
            // On unknown bytes the scan resynchronises one byte at a time, and each skipped byte
            // gets its own problem line.
            sent.problems << QStringLiteral("byte %1 starts no message").arg(at);
            ++at;
            continue;
        }
        // A message starts at a frame boundary; unpadded, it also ends at one.
        const int end = at + size;
        // Offset 0 is the first frame's start, which frameEnds does not list.
        if (at != 0 && !frameEnds.contains(at))
            sent.problems << QStringLiteral("%1 does not start a frame").arg(unit);
        if (!padded && !frameEnds.contains(end))
            sent.problems << QStringLiteral("%1 does not end a frame").arg(unit);
        BootMessageNames::note(sent.units, unit);
        at = end;
    }
    return sent;
}

// For example, "sync*3" becomes "sync" and "program@1000:64*2" becomes "program@1000:64". Other
// units keep their counts.
QString withoutResends(const QString &summary)
{
    static const QRegularExpression repeats(QStringLiteral("((?:program@[0-9a-f]+:\\d+)|sync)\\*\\d+"));
    return QString(summary).replace(repeats, QStringLiteral("\\1"));
}
