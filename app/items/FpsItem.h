#pragma once
#include <QQuickItem>

#include <atomic>
#include <memory>

class QQuickWindow;
class QTimer;

// An invisible item that publishes, once a second, how many frames its
// window rendered during the last second.
class FpsItem : public QQuickItem
{
    Q_OBJECT
    Q_PROPERTY(int fps READ fps NOTIFY fpsChanged)

public:
    explicit FpsItem(QQuickItem *parent = nullptr);
    ~FpsItem() override;

    int fps() const;

signals:
    void fpsChanged();

private:
    void watchWindow(QQuickWindow *window);
    void publish();

    int m_fps = 0;
    // Counted on the rendering thread, read and reset on ours. Shared, so a
    // frame finishing while this item goes away never touches freed memory.
    std::shared_ptr<std::atomic<int>> m_frames = std::make_shared<std::atomic<int>>(0);
    QMetaObject::Connection m_renderConnection;
    QTimer *m_timer = nullptr;
};
