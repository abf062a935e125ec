#pragma once
// The main board's sensor streams: each source makes its frames at its own
// rate; the player sends every source's frames when they are due, on a fixed
// grid from the moment the stream started (so a source of 120 frames per
// second sends 120 a second however the timer jitters). A source stamps each
// frame with the time it was due, as a board sampling on its own clock would.
// When the player's thread was held up past what a board's transmit buffer
// holds, the frames it could not send in time are lost (see frameLost) and
// the grid goes on at its rate.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QtGlobal>

#include <functional>
#include <memory>

class QTimer;

class SimStreamSource
{
public:
    virtual ~SimStreamSource();
    // Frames per second.
    virtual double rateHz() const = 0;
    // The bytes of the next frame, due at dueUs (SimClock); empty: nothing
    // goes out this time (a source that has stopped).
    virtual QByteArray nextFrame(qint64 dueUs) = 0;
    // The frame due at dueUs could not go out in time and is lost. A source
    // whose frames carry the board's sample counter counts it, so the next
    // frame shows the gap as a board's would; the others leave it unmade.
    virtual void frameLost(qint64 dueUs);
};

class SimStreamPlayer : public QObject
{
public:
    // A frame's bytes and the time it was due.
    using Send = std::function<void(const QByteArray &bytes, qint64 dueUs)>;

    // A board samples on its own clock and keeps its rate whatever the line
    // does: a frame still goes out while the board's transmit buffer can hold
    // what was made since (kTransmitBufferBytes at the streams' byte rate, at
    // most kMaxSendWindowUs), and one that could not leave by then is lost,
    // never sent late. So the small MAG_HAND and touch frames ride out a
    // second's wait (longer than a busy machine keeps a thread waiting),
    // the ADC's 4.8 KB raw frames a third of one, and a player whose thread
    // was held up sends no more than a buffer's worth ahead of the replies.
    static constexpr int kTransmitBufferBytes = 32 * 1024;
    static constexpr qint64 kMaxSendWindowUs = 1000000;

    explicit SimStreamPlayer(Send send, QObject *parent = nullptr);

    // Starts the grid of every source now; a running player starts again.
    void start(const QList<std::shared_ptr<SimStreamSource>> &sources);
    void stop();
    bool running() const;
    // How long a frame may wait to go out at the streams' present byte rate.
    qint64 sendWindowUs() const;

private:
    struct Track
    {
        std::shared_ptr<SimStreamSource> source;
        qint64 startUs = 0;
        quint64 sent = 0;   // frames made since the start
        int frameBytes = 0; // the size of its last frame; 0: none yet
    };

    void tick();

    Send m_send;
    QTimer *m_timer = nullptr;
    QList<Track> m_tracks;
};
