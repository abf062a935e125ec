#pragma once
#include <QImage>
#include <QPoint>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QSharedPointer>

class QPropertyAnimation;
class QQuickItemGrabResult;

// An overlay for the theme change: it shows a snapshot of `target` and clears
// a circle in it (darkToLight: inside the circle; otherwise outside it) while
// the radius animates, so the new theme underneath appears to grow from or
// shrink into the centre. Hidden until the snapshot is ready, hidden again
// when the animation ends; the snapshot is released then.
class CircularReveal : public QQuickPaintedItem
{
    Q_OBJECT
    Q_PROPERTY(QQuickItem *target READ target WRITE setTarget NOTIFY targetChanged)
    Q_PROPERTY(int radius READ radius WRITE setRadius NOTIFY radiusChanged)
    Q_PROPERTY(bool darkToLight READ darkToLight WRITE setDarkToLight NOTIFY darkToLightChanged)

public:
    explicit CircularReveal(QQuickItem *parent = nullptr);
    ~CircularReveal() override;

    QQuickItem *target() const;
    void setTarget(QQuickItem *target);
    int radius() const;
    void setRadius(int radius);
    bool darkToLight() const;
    void setDarkToLight(bool darkToLight);

    // Takes a snapshot of the target at width x height pixels (the caller
    // multiplies the item size by the device pixel ratio) and runs the reveal
    // around center up to (or down from) radius once the snapshot is ready.
    Q_INVOKABLE void start(int width, int height, const QPoint &center, int radius);

    void paint(QPainter *painter) override;

    // Whether a snapshot (or a pending grab) is still held.
    bool holdsSnapshot() const;

signals:
    void targetChanged();
    void radiusChanged();
    void darkToLightChanged();
    void imageChanged();
    void animationFinished();

public slots:
    void handleGrabResult();

private:
    void finishAnimation();

    QPointer<QQuickItem> m_target;
    int m_radius = 0;
    bool m_darkToLight = false;
    QPoint m_center;
    QImage m_source;
    QPropertyAnimation *m_animation = nullptr;
    QSharedPointer<QQuickItemGrabResult> m_grabResult;
};
