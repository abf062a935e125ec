/*
 * Counts the frames its window renders with an atomic counter bumped on the rendering thread. A
 * one-second timer swaps the count out and publishes it as fps when it differs. windowChanged
 * moves the counting to the new window.
 */
#include "app/items/FpsItem.h"

#include <QQuickWindow>
#include <QTimer>

namespace {
constexpr int kPublishIntervalMs = 1000;
}

FpsItem::FpsItem(QQuickItem *parent)
    : QQuickItem(parent)
    , m_timer(new QTimer(this))
{
    m_timer->setInterval(kPublishIntervalMs);
    connect(m_timer, &QTimer::timeout, this, &FpsItem::publish);
    m_timer->start();
    connect(this, &QQuickItem::windowChanged, this, &FpsItem::watchWindow);
}

FpsItem::~FpsItem()
{
    disconnect(m_renderConnection);
}

int FpsItem::fps() const
{
    return m_fps;
}

void FpsItem::watchWindow(QQuickWindow *window)
{
    disconnect(m_renderConnection);
    if (!window)
        return;
    auto frames = m_frames;
    // Direct, so the lambda runs on the rendering thread, holding only its own copy of the shared
    // counter.
    m_renderConnection = connect(
        window, &QQuickWindow::afterRendering, this, [frames]() { frames->fetch_add(1, std::memory_order_relaxed); },
        Qt::DirectConnection);
}

void FpsItem::publish()
{
    // One exchange: a frame counted between reading and resetting is not lost.
    const int frames = m_frames->exchange(0, std::memory_order_relaxed);
    if (m_fps != frames) {
        m_fps = frames;
        emit fpsChanged();
    }
}
