#pragma once
// Cuts AA 55 frames out of a byte stream that arrives in pieces of any size:
// AA 55, 16-bit command or frame id, 16-bit payload length, payload, 32-bit
// CRC over everything before it (little-endian; CRC-32 with the start value
// the owner gives, 1 for every device frame).
//
// Bytes wait until the whole frame has arrived, so a frame split anywhere,
// even inside its marker, is read once it is complete. A frame whose length
// is outside the owner's bounds, or whose CRC does not match, is not a frame:
// its first byte is dropped and the search goes on from the next byte, so a
// real frame that starts inside it is still found.
//
// An owner that tells frames apart by their id (a stream that carries other
// devices' frames too) gives a header check instead of the bounds: each
// header is then read, skipped or rejected by the owner's verdict. A skipped
// frame is passed over whole once it has arrived with a matching CRC; a
// rejected header is not a frame, as above.
//
// The reader keeps the counts its owner reads: whole frames, CRC failures,
// bytes dropped while looking for a frame start (resync bytes), and with a
// header check the frames skipped and the headers rejected. Stream parsers
// keep their own statistics on top of these.
//
// Some peers also answer with the markers swapped (55 AA): an owner that
// accepts those says so in its limits. An owner that reads the text a peer
// sends between frames (a chip's AT reply amid the main board's stream) asks
// for the bytes passed over to be kept; it may say when no more bytes come
// (finish), or pass over a header it knows to be no frame's (passOverOne).

#include <QByteArray>
#include <QtGlobal>

struct Aa55Frame
{
    quint16 command = 0; // command or frame id
    QByteArray payload;
    quint32 crc = 0; // the CRC the frame carried (it matched)
};

class Aa55FrameReader
{
public:
    enum class HeaderVerdict {
        Read,   // the owner's frame: wait for it, check its CRC, hand it out
        Skip,   // another's frame: wait for it and pass over it when its CRC matches
        Reject, // a header the owner counts as wrong: not a frame
    };
    using HeaderCheck = HeaderVerdict (*)(quint16 command, int length);

    struct Limits
    {
        int minPayload = 0;    // a frame announcing fewer payload bytes is noise
        int maxPayload = 1024; // ... and one announcing more
        quint32 crcStart = 1;
        bool swappedMarker = false; // 55 AA starts a frame as well
        // When given, decides every header in place of the two bounds.
        HeaderCheck headerCheck = nullptr;
        // Keep the bytes passed over while looking for a frame (the resync
        // bytes) for takeResyncBytes(): the text a peer sends between frames.
        bool keepResyncBytes = false;
    };

    Aa55FrameReader();
    explicit Aa55FrameReader(const Limits &limits);

    const Limits &limits() const { return m_limits; }

    void append(const QByteArray &bytes);
    void append(const char *data, int size);

    // Takes the next whole frame with a correct CRC out of the bytes received;
    // false when none is complete yet (the bytes of a partial frame wait).
    bool next(Aa55Frame *frame);

    // No more bytes come (until clear): next() no longer waits for a frame's
    // missing bytes but passes over its first byte and reads on, so that in
    // the end every byte is either in a frame or passed over.
    void finish() { m_finished = true; }
    // Passes over the first byte waiting (a resync byte): the owner has found
    // the header next() waits on to be no frame's.
    void passOverOne()
    {
        if (bufferedBytes() > 0)
            drop(1);
    }

    // With keepResyncBytes: the bytes passed over since the last call, in
    // the order received (empty otherwise).
    QByteArray takeResyncBytes();

    // Drops every byte received, the kept ones too, and takes bytes again
    // after finish; the counts stay.
    void clear();
    void resetCounts();

    // Bytes received and not yet consumed.
    int bufferedBytes() const { return int(m_buffer.size()) - m_pos; }
    QByteArray pendingBytes() const { return m_buffer.mid(m_pos); }

    quint64 frameCount() const { return m_frames; }
    quint64 crcFailures() const { return m_crcFailures; }
    quint64 resyncBytes() const { return m_resyncBytes; }
    // With a header check: whole frames passed over, and headers rejected.
    quint64 skippedFrames() const { return m_skippedFrames; }
    quint64 rejectedHeaders() const { return m_rejectedHeaders; }

private:
    bool isMarker(char first, char second) const;
    // Where the next possible frame start is, from the first unconsumed
    // byte: -1 when there is none (a last byte that may begin a marker counts).
    int nextStart(const char *begin, int available) const;
    void drop(int count); // counted as resync bytes
    void compact();

    Limits m_limits;
    QByteArray m_buffer;
    int m_pos = 0; // first byte not consumed
    bool m_finished = false;
    QByteArray m_resyncKept;
    quint64 m_frames = 0;
    quint64 m_crcFailures = 0;
    quint64 m_resyncBytes = 0;
    quint64 m_skippedFrames = 0;
    quint64 m_rejectedHeaders = 0;
};

// The frames the glove's main board streams on its serial line: MAG_HAND
// (224 payload bytes), touch (104), the time-synchronisation replies (32 and
// 48), the ADC parameter list and, longest of all, the raw ADC frames of a
// finger (4836: three 1600-byte axis blocks and nine voltages).
inline constexpr int kMainBoardStreamMaxPayload = 4836;
inline constexpr Aa55FrameReader::Limits kMainBoardStreamLimits{0, kMainBoardStreamMaxPayload, 1, false};

