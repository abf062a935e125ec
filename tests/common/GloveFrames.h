#pragma once
// The AA 55 frames in what a simulated glove sent: from the bytes a test
// read, or from the glove's record with the time each frame went out.

#include "sim/glove/SimRecord.h"
#include "sim/glove/SimWire.h"

#include <QByteArray>
#include <QList>

// One AA 55 frame in what a glove sent: its command, payload, whether its
// CRC matched, and where it starts in the bytes.
struct GloveFrame
{
    quint16 command = 0;
    QByteArray payload;
    bool crcOk = false;
    int at = 0;
};

// The AA 55 frames in what a glove sent, in order, hopping over other bytes
// (AT text, noise) one at a time; a frame not yet complete at the end ends
// the list. A frame whose CRC does not match is listed and passed over
// whole, or with resync not listed, and the search goes on from its next
// byte (so a frame after a damaged one is still found).
inline QList<GloveFrame> gloveFramesIn(const QByteArray &bytes, bool resync = false)
{
    QList<GloveFrame> out;
    int pos = 0;
    while (pos + 10 <= bytes.size()) {
        if (quint8(bytes[pos]) != 0xAA || quint8(bytes[pos + 1]) != 0x55) {
            ++pos;
            continue;
        }
        const int length = SimWire::readLe16(bytes, pos + 4);
        if (pos + 10 + length > bytes.size())
            break;
        GloveFrame f;
        f.command = SimWire::readLe16(bytes, pos + 2);
        f.payload = bytes.mid(pos + 6, length);
        f.crcOk = SimWire::crc32(1, bytes.mid(pos, 6 + length)) == SimWire::readLe32(bytes, pos + 6 + length);
        f.at = pos;
        if (!f.crcOk && resync) {
            ++pos;
            continue;
        }
        out << f;
        pos += 10 + length;
    }
    return out;
}

// The frames of one command among them.
inline QList<GloveFrame> gloveFramesIn(const QByteArray &bytes, quint16 command, bool resync = false)
{
    QList<GloveFrame> out;
    for (const GloveFrame &f : gloveFramesIn(bytes, resync))
        if (f.command == command)
            out << f;
    return out;
}

// A frame among what a glove sent, and when the glove wrote the chunk that
// completed it (SimClock): no program could have read it whole before.
struct SentGloveFrame : GloveFrame
{
    qint64 timeUs = 0;
};

// The whole frames with a good CRC among the chunks a glove sent, in order.
inline QList<SentGloveFrame> gloveFramesSent(const QList<SimChunk> &chunks)
{
    QByteArray bytes;
    QList<qsizetype> ends; // where each chunk ends in bytes
    for (const SimChunk &chunk : chunks) {
        bytes += chunk.bytes;
        ends << bytes.size();
    }
    QList<SentGloveFrame> out;
    qsizetype chunk = 0;
    for (const GloveFrame &frame : gloveFramesIn(bytes, true)) {
        const qsizetype end = frame.at + 10 + frame.payload.size();
        while (ends.at(chunk) < end)
            ++chunk;
        SentGloveFrame sent;
        static_cast<GloveFrame &>(sent) = frame;
        sent.timeUs = chunks.at(chunk).timeUs;
        out << sent;
    }
    return out;
}

// The bytes a glove sent outside its whole AA 55 frames (a chip's answer
// through the main board's pass-through, between stream frames), in
// order, each with the time of the chunk that held it.
struct GloveTextSent
{
    QByteArray bytes;
    QList<qint64> byteUs;
};

inline GloveTextSent gloveTextSent(const QList<SimChunk> &chunks)
{
    QByteArray bytes;
    QList<qint64> byteUs; // when each byte went out
    for (const SimChunk &chunk : chunks) {
        bytes += chunk.bytes;
        byteUs.insert(byteUs.size(), chunk.bytes.size(), chunk.timeUs);
    }
    GloveTextSent outside;
    qsizetype at = 0;
    const auto keepUpTo = [&](qsizetype end) {
        for (; at < end; ++at) {
            outside.bytes += bytes.at(at);
            outside.byteUs << byteUs.at(at);
        }
    };
    for (const GloveFrame &frame : gloveFramesIn(bytes, true)) {
        keepUpTo(frame.at);
        at = frame.at + 10 + frame.payload.size();
    }
    keepUpTo(bytes.size());
    return outside;
}

// When the glove sent each occurrence of text among the bytes it sent
// outside its frames, in order: the time of the chunk that held the
// occurrence's last byte, before which no program could have read it whole.
inline QList<qint64> gloveTextSentUs(const QList<SimChunk> &chunks, const QByteArray &text)
{
    const GloveTextSent outside = gloveTextSent(chunks);
    QList<qint64> sent;
    for (qsizetype found = outside.bytes.indexOf(text); found >= 0 && !text.isEmpty();
         found = outside.bytes.indexOf(text, found + text.size()))
        sent << outside.byteUs.at(found + text.size() - 1);
    return sent;
}

// When the glove sent each whole line that begins with prefix among the
// bytes it sent outside its frames, in order: the time of the chunk that
// held its line feed.
inline QList<qint64> gloveLinesSentUs(const QList<SimChunk> &chunks, const QByteArray &prefix)
{
    const GloveTextSent outside = gloveTextSent(chunks);
    QList<qint64> sent;
    for (qsizetype found = outside.bytes.indexOf(prefix); found >= 0 && !prefix.isEmpty();
         found = outside.bytes.indexOf(prefix, found + prefix.size())) {
        const qsizetype end = outside.bytes.indexOf('\n', found);
        if (end < 0)
            break;
        sent << outside.byteUs.at(end);
    }
    return sent;
}
