#include "sim/glove/SimStream.h"

#include "sim/glove/SimClock.h"

#include <QTimer>

#include <cmath>

namespace {
constexpr int kTickMs = 2;
} // namespace

SimStreamSource::~SimStreamSource() = default;

void SimStreamSource::frameLost(qint64) {}

SimStreamPlayer::SimStreamPlayer(Send send, QObject *parent)
    : QObject(parent)
    , m_send(std::move(send))
{
    m_timer = new QTimer(this);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, [this] { tick(); });
}

void SimStreamPlayer::start(const QList<std::shared_ptr<SimStreamSource>> &sources)
{
    m_tracks.clear();
    const qint64 now = SimClock::nowUs();
    for (const auto &source : sources) {
        if (source && source->rateHz() > 0)
            m_tracks.append(Track{source, now, 0});
    }
    if (m_tracks.isEmpty()) {
        m_timer->stop();
        return;
    }
    m_timer->start(kTickMs);
    tick();
}

void SimStreamPlayer::stop()
{
    m_timer->stop();
    m_tracks.clear();
}

bool SimStreamPlayer::running() const
{
    return m_timer->isActive();
}

qint64 SimStreamPlayer::sendWindowUs() const
{
    double bytesPerSecond = 0;
    for (const Track &track : m_tracks)
        bytesPerSecond += double(track.frameBytes) * track.source->rateHz();
    if (bytesPerSecond <= 0)
        return kMaxSendWindowUs;
    return qMin(kMaxSendWindowUs, qint64(1e6 * kTransmitBufferBytes / bytesPerSecond));
}

void SimStreamPlayer::tick()
{
    const qint64 now = SimClock::nowUs();
    const auto dueOf = [](const Track &track, quint64 k) {
        const double periodUs = 1e6 / track.source->rateHz();
        return track.startUs + qint64(std::llround(double(k) * periodUs));
    };
    const qint64 windowUs = sendWindowUs();
    for (Track &track : m_tracks) {
        // The frames that came due before the window are lost: the grid goes
        // on with the first one inside it.
        const double periodUs = 1e6 / track.source->rateHz();
        const double firstKept = std::ceil(double(now - windowUs - track.startUs) / periodUs);
        for (; double(track.sent) < firstKept; ++track.sent)
            track.source->frameLost(dueOf(track, track.sent));
    }
    // What came due goes out oldest first over all sources, so a player that
    // comes late weaves the streams together in time order as the board made
    // them (on a tie the source listed first goes first).
    for (;;) {
        Track *next = nullptr;
        qint64 nextDue = 0;
        for (Track &track : m_tracks) {
            const qint64 due = dueOf(track, track.sent);
            if (due <= now && (next == nullptr || due < nextDue)) {
                next = &track;
                nextDue = due;
            }
        }
        if (next == nullptr)
            break;
        const QByteArray bytes = next->source->nextFrame(nextDue);
        ++next->sent;
        if (!bytes.isEmpty()) {
            next->frameBytes = int(bytes.size());
            m_send(bytes, nextDue);
        }
    }
}
