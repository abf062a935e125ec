/*
 * Runs a circular-reveal overlay. start() captures a snapshot of the target asynchronously; when
 * the grab is ready, handleGrabResult keeps the image, shows the item and starts a radius
 * animation. Each radius step triggers a repaint, in which paint() draws the snapshot and clears
 * the circle or its outside. When the animation finishes, the item is hidden and the image
 * released.
 */
#include "app/items/CircularReveal.h"

#include <QEasingCurve>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QQuickItemGrabResult>

namespace {
constexpr int kRevealDurationMs = 333;
}

CircularReveal::CircularReveal(QQuickItem *parent)
    : QQuickPaintedItem(parent)
    , m_animation(new QPropertyAnimation(this, "radius", this))
{
    setVisible(false);
    setAntialiasing(true);
    m_animation->setDuration(kRevealDurationMs);
    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_animation, &QPropertyAnimation::finished, this, &CircularReveal::finishAnimation);
    connect(this, &CircularReveal::radiusChanged, this, [this]() { update(); });
}

CircularReveal::~CircularReveal() = default;

QQuickItem *CircularReveal::target() const
{
    return m_target.data();
}

void CircularReveal::setTarget(QQuickItem *target)
{
    if (m_target == target)
        return;
    m_target = target;
    emit targetChanged();
}

int CircularReveal::radius() const
{
    return m_radius;
}

void CircularReveal::setRadius(int radius)
{
    if (m_radius == radius)
        return;
    m_radius = radius;
    emit radiusChanged();
}

bool CircularReveal::darkToLight() const
{
    return m_darkToLight;
}

void CircularReveal::setDarkToLight(bool darkToLight)
{
    if (m_darkToLight == darkToLight)
        return;
    m_darkToLight = darkToLight;
    emit darkToLightChanged();
}

void CircularReveal::start(int width, int height, const QPoint &center, int radius)
{
    if (!m_target)
        return;
    // A reveal that is still running is restarted from the current radius, so the circle does not
    // jump; only the end value is set again. Example: darkToLight running at radius 400 now goes
    // from 400 to 0.
    if (m_animation->state() == QAbstractAnimation::Running) {
        m_animation->stop();
        m_animation->setStartValue(m_radius);
        m_animation->setEndValue(m_darkToLight ? 0 : radius);
    } else {
        m_animation->setStartValue(m_darkToLight ? radius : 0);
        m_animation->setEndValue(m_darkToLight ? 0 : radius);
    }
    m_center = center;

    // The earlier grab is disconnected, so its late ready signal cannot replace the snapshot of
    // this newer start.
    if (m_grabResult)
        disconnect(m_grabResult.data(), nullptr, this, nullptr);
    // grabToImage returns a null pointer when the grab cannot be made. Then nothing is connected,
    // and the item stays hidden with no reveal.
    m_grabResult = m_target->grabToImage(QSize(width, height));
    if (m_grabResult) {
        connect(m_grabResult.data(), &QQuickItemGrabResult::ready, this, &CircularReveal::handleGrabResult,
                Qt::SingleShotConnection);
    }
}

void CircularReveal::handleGrabResult()
{
    if (!m_grabResult)
        return;
    m_source = m_grabResult->image();
    // The image is ours now; the grab result (and its copy of the image) goes.
    m_grabResult.reset();
    update();
    setVisible(true);
    emit imageChanged();
    m_animation->start();
}

void CircularReveal::finishAnimation()
{
    update();
    setVisible(false);
    m_source = QImage();
    emit animationFinished();
}

void CircularReveal::paint(QPainter *painter)
{
    painter->save();
    // The snapshot, taken at device pixels, is scaled down to the item's logical size.
    painter->drawImage(QRect(0, 0, static_cast<int>(width()), static_cast<int>(height())), m_source);
    QPainterPath circle;
    circle.addEllipse(QPointF(m_center), m_radius, m_radius);
    // Clear mode makes the filled area fully transparent whatever the brush; the black only gives
    // fillPath something to use.
    painter->setCompositionMode(QPainter::CompositionMode_Clear);
    if (m_darkToLight) {
        painter->fillPath(circle, Qt::black);
    } else {
        QPainterPath outside;
        outside.addRect(0, 0, width(), height());
        painter->fillPath(outside.subtracted(circle), Qt::black);
    }
    painter->restore();
}

bool CircularReveal::holdsSnapshot() const
{
    return !m_source.isNull() || !m_grabResult.isNull();
}
