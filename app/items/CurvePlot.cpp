/*
 * The item's side of the plot: setters and scene changes mark an image as wanted, a source's
 * seriesChanged() waits for a pacer's due, and startDrawing copies the values into a Snapshot on
 * the window's thread and queues it to a worker whose static render() turns it into an image.
 * While m_drawing holds a copy no second one is started; onDrawn moves it to m_shown, and
 * updatePaintNode turns the image into a texture. m_shown fixes the scale that pointAt, shownMin
 * and shownMax report, so they match the image last drawn rather than the current properties.
 */
#include "app/items/CurvePlot.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

constexpr int kTickLength = 4;
constexpr qreal kXLabelBelow = 16; // baseline of a sample label under the plot
constexpr qreal kYLabelGap = 6;    // right end of a value label left of the plot
constexpr qreal kYLabelDrop = 4;   // its baseline under the grid line
constexpr int kLabelPixelSize = 11;
// Normalised curves reach -1..1 and are shown on -1.2..1.2, so their extremes stay clear of the
// frame.
constexpr double kNormalizedReach = 1.2;
constexpr double kNormalizedStep = 0.3;
// With sampleMax unset and no values, the axis runs over 0..99.
constexpr int kRawSampleMaxWithoutData = 99;

// The plot's image node and the texture it shows, which it owns.
class PlotNode : public QSGNode
{
public:
    explicit PlotNode(QSGImageNode *image)
        : m_image(image)
    {
        appendChildNode(image);
    }
    // The new texture is set on the image node before reset() deletes the old one, so the node
    // never points at a deleted texture.
    void show(QSGTexture *texture, const QRectF &rect)
    {
        m_image->setTexture(texture);
        m_image->setRect(rect);
        m_image->setSourceRect(QRectF(QPointF(0, 0), texture->textureSize()));
        m_texture.reset(texture); // the one shown before goes
    }
    // A node without a texture, such as one just created, needs the current image even when
    // m_imageFresh is already false.
    bool empty() const { return !m_texture; }

private:
    QSGImageNode *m_image; // a child, deleted with this node
    std::unique_ptr<QSGTexture> m_texture;
};

// Draws the copies it is given, one after the other, on the plot's drawing
// thread.
class PlotDrawer : public QObject
{
    Q_OBJECT
public:
    // An image takes milliseconds: a stop lets the one begun finish.
    void cancel() {}

signals:
    void drawn(const QImage &image);
};

// The wait in milliseconds handed to RunThreads in the constructor.
constexpr int kDrawerStopWaitMs = 3000;

} // namespace

CurvePlot::CurvePlot(QQuickItem *parent)
    : QQuickItem(parent)
    , m_threads(
          this, [](quint64) {}, [](const QString &line) { qWarning("CurvePlot: %s", qPrintable(line)); },
          kDrawerStopWaitMs)
{
    // Without this flag the scene graph never calls updatePaintNode.
    setFlag(ItemHasContents, true);
    connect(&m_pacer, &RefreshPacer::due, this, &CurvePlot::onDue);
    // A change of look is drawn at once through polish, without waiting for the pacer.
    connect(this, &CurvePlot::lookChanged, this, [this] {
        m_wanted = true;
        polish();
    });
}

CurvePlot::~CurvePlot()
{
    // An image being drawn is finished first; the copies still queued go
    // with the drawer, its answers queued to this item with the item.
    m_threads.stopAndDeleteAll();
}

void CurvePlot::setSource(QObject *source)
{
    if (source == m_source)
        return;
    m_source = source;
    connectSource();
    emit sourceChanged();
}

void CurvePlot::setSeriesMethod(const QString &name)
{
    if (name == m_seriesMethodName)
        return;
    m_seriesMethodName = name;
    connectSource();
    emit sourceChanged();
}

// The old connection goes first, so a previous source no longer reaches onSourceSeriesChanged; the
// method is looked up again because either the source or the name changed.
void CurvePlot::connectSource()
{
    disconnect(m_sourceConnection);
    m_seriesMethod = QMetaMethod();
    if (m_source) {
        // By name, so any object with the signal and the method will do.
        const QMetaObject *meta = m_source->metaObject();
        // With the default name this looks up "curveSeries(int)"; a method with another return
        // type is refused, and takeSnapshot then draws empty curves.
        const QByteArray signature =
            QMetaObject::normalizedSignature(qPrintable(m_seriesMethodName + QStringLiteral("(int)")));
        const int method = meta->indexOfMethod(signature.constData());
        if (method >= 0 && meta->method(method).returnMetaType() == QMetaType::fromType<QVariantList>())
            m_seriesMethod = meta->method(method);
        else
            qWarning("CurvePlot: the source has no method QVariantList %s", signature.constData());
        const int signal = meta->indexOfSignal("seriesChanged()");
        // Found by name like the signal, because the source's type is known only through its
        // meta-object.
        const int slot = metaObject()->indexOfSlot("onSourceSeriesChanged()");
        if (signal >= 0 && slot >= 0)
            m_sourceConnection = connect(m_source, meta->method(signal), this, metaObject()->method(slot));
    }
    // A new source or method is drawn without waiting for its first seriesChanged().
    m_wanted = true;
    polish();
}

void CurvePlot::onSourceSeriesChanged()
{
    m_seriesChanged = true;
    // A shared pacer takes the request in place of the item's own; the flag waits for the due
    // signal, so a burst of changes costs one image.
    if (m_sharedPacer)
        m_sharedPacer->request();
    else
        m_pacer.request();
}

void CurvePlot::setPacer(RefreshPacer *pacer)
{
    if (pacer == m_sharedPacer)
        return;
    // The own pacer stays connected from the constructor, so onDue can come from both; it acts
    // only when a flag is set.
    disconnect(m_sharedPacerConnection);
    m_sharedPacer = pacer;
    if (pacer)
        m_sharedPacerConnection = connect(pacer, &RefreshPacer::due, this, &CurvePlot::onDue);
    emit pacerChanged();
}

void CurvePlot::setCurves(const QList<int> &curves)
{
    if (curves == m_curves)
        return;
    m_curves = curves;
    emit lookChanged();
}

void CurvePlot::setColors(const QVariantList &colors)
{
    if (colors == m_colorList)
        return;
    m_colorList = colors;
    emit lookChanged();
}

void CurvePlot::setSampleMax(int sampleMax)
{
    if (sampleMax == m_sampleMax)
        return;
    m_sampleMax = sampleMax;
    emit lookChanged();
}

void CurvePlot::setNormalize(bool normalize)
{
    if (normalize == m_normalize)
        return;
    m_normalize = normalize;
    emit lookChanged();
}

void CurvePlot::setSmoothing(bool smoothing)
{
    if (smoothing == m_smoothing)
        return;
    m_smoothing = smoothing;
    emit lookChanged();
}

void CurvePlot::setLineWidth(qreal width)
{
    if (qFuzzyCompare(width, m_lineWidth))
        return;
    m_lineWidth = width;
    emit lookChanged();
}

void CurvePlot::setMinimumPadding(qreal padding)
{
    // Adding 1 to both sides makes the comparison work near 0, the default, where qFuzzyCompare of
    // bare values fails.
    if (qFuzzyCompare(padding + 1, m_minimumPadding + 1))
        return;
    m_minimumPadding = padding;
    emit lookChanged();
}

void CurvePlot::setLongHistoryTicks(bool on)
{
    if (on == m_longHistoryTicks)
        return;
    m_longHistoryTicks = on;
    emit lookChanged();
}

void CurvePlot::setGridColor(const QColor &color)
{
    if (color == m_gridColor)
        return;
    m_gridColor = color;
    emit lookChanged();
}

void CurvePlot::setLabelColor(const QColor &color)
{
    if (color == m_labelColor)
        return;
    m_labelColor = color;
    emit lookChanged();
}

void CurvePlot::setBackgroundColor(const QColor &color)
{
    if (color == m_backgroundColor)
        return;
    m_backgroundColor = color;
    emit lookChanged();
}

void CurvePlot::setRefreshInterval(int ms)
{
    // A negative interval compares as 0, so setting -5 on an interval of 0 emits nothing.
    if (std::max(0, ms) == m_pacer.interval())
        return;
    m_pacer.setInterval(ms);
    emit refreshIntervalChanged();
}

QRectF CurvePlot::plotRect() const
{
    // For a 400 × 300 item the plot is at (58, 18), 318 wide and 234 high; a smaller item gives a
    // negative size, which render draws as background only.
    return QRectF(kPlotLeft, kPlotTop, width() - kPlotLeft - kPlotRight, height() - kPlotTop - kPlotBelow);
}

QPointF CurvePlot::pointAt(qreal sample, qreal value) const
{
    const QRectF plot = plotRect();
    const CurveDrawing::Range &r = m_shown->range;
    return QPointF(plot.x() + plot.width() * sample / m_shown->sampleMax,
                   plot.bottom() - (value - r.min) * plot.height() / (r.max - r.min));
}

QColor CurvePlot::colorOf(int index) const
{
    if (index < 0 || index >= m_colorList.size())
        return m_labelColor;
    const QVariant &v = m_colorList.at(index);
    const QColor color = v.typeId() == QMetaType::QColor ? v.value<QColor>() : QColor(v.toString());
    return color.isValid() ? color : m_labelColor;
}

void CurvePlot::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // A move alone leaves the image as it is.
    if (newGeometry.size() != oldGeometry.size()) {
        emit plotRectChanged();
        m_wanted = true;
        polish();
    }
}

void CurvePlot::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    // Shown again (or in another window): whatever changed meanwhile is drawn.
    if ((change == ItemSceneChange && value.window) || change == ItemVisibleHasChanged
        || change == ItemDevicePixelRatioHasChanged) {
        m_wanted = true;
        polish();
    }
}

void CurvePlot::onDue()
{
    // Series changes count only here, so between dues they accumulate without drawing.
    m_wanted = m_wanted || m_seriesChanged;
    if (!m_wanted)
        return;
    // Paced, the copy is taken at once: the image is drawn while the
    // window's next frame is on its way and usually lands in that frame,
    // with the page's texts refreshed by the same pacer. Unpaced, or while
    // an image is being drawn, the frame's polish takes it: at most one
    // image a frame.
    const RefreshPacer *pacer = m_sharedPacer ? m_sharedPacer.data() : &m_pacer;
    // The copy is taken now only if a positive interval paces it, nothing is being drawn and the
    // item can be seen; otherwise the next polish decides.
    if (pacer->interval() > 0 && !m_drawing && window() && window()->isExposed() && isVisible())
        startDrawing();
    else
        polish();
}

void CurvePlot::updatePolish()
{
    // While an image is being drawn, its arrival asks for the next polish.
    if (m_wanted && window() && !m_drawing)
        startDrawing();
}

void CurvePlot::startDrawing()
{
    // The flags are cleared before the copy, which is taken here synchronously, so any change
    // after it asks for a later image.
    m_wanted = false;
    m_seriesChanged = false;
    m_drawing = std::make_shared<const Snapshot>(takeSnapshot());
    // The worker and its thread are created on first use; RunThreads owns them, hence the null
    // parent.
    if (!m_drawer) {
        auto *drawer = new PlotDrawer;
        const RunThreads::Run run = m_threads.create<PlotDrawer>(drawer, nullptr);
        connect(drawer, &PlotDrawer::drawn, this, &CurvePlot::onDrawn);
        run.thread->setObjectName(QStringLiteral("curve plot"));
        run.thread->start();
        m_drawer = drawer;
    }
    auto *drawer = static_cast<PlotDrawer *>(m_drawer);
    // The lambda holds its own reference to the copy, so the copy outlives m_drawing moving into
    // m_shown; render is static and touches nothing of the item on the drawing thread.
    QMetaObject::invokeMethod(
        drawer, [drawer, snapshot = m_drawing] { emit drawer->drawn(render(*snapshot)); }, Qt::QueuedConnection);
}

void CurvePlot::onDrawn(const QImage &image)
{
    // Moving leaves m_drawing empty, which is what lets onDue and updatePolish start the next
    // image.
    m_shown = std::move(m_drawing);
    m_image = image;
    m_imageFresh = true;
    ++m_buildCount;
    update();
    emit built();
    // A change that came while drawing only set m_wanted and polished, and that polish started
    // nothing; this picks it up.
    if (m_wanted)
        polish();
}

CurvePlot::Snapshot CurvePlot::takeSnapshot() const
{
    Snapshot s;
    s.size = size();
    s.devicePixelRatio = window()->effectiveDevicePixelRatio();
    s.lineWidth = m_lineWidth;
    s.smoothing = m_smoothing;
    s.gridColor = m_gridColor;
    s.labelColor = m_labelColor;
    s.backgroundColor = m_backgroundColor;
    // Each curve is read from the source synchronously, one call per index, in the order of
    // m_curves.
    for (int index : std::as_const(m_curves)) {
        QVariantList values;
        if (m_source && m_seriesMethod.isValid())
            m_seriesMethod.invoke(m_source, Qt::DirectConnection, Q_RETURN_ARG(QVariantList, values),
                                  Q_ARG(int, index));
        std::vector<double> numbers = CurveDrawing::numbers(values);
        if (m_normalize)
            numbers = CurveDrawing::normalized(numbers);
        s.series.push_back(std::move(numbers));
        s.colors.push_back(colorOf(index));
    }
    s.range = m_normalize ? CurveDrawing::Range{-kNormalizedReach, kNormalizedReach}
                          : CurveDrawing::valueRange(s.series, m_minimumPadding);
    // An explicit sampleMax wins; otherwise a first curve of 100 values gives 99 and one of a
    // single value gives max(1, 0) = 1.
    if (m_sampleMax > 0)
        s.sampleMax = m_sampleMax;
    else if (!s.series.empty() && !s.series.front().empty())
        s.sampleMax = std::max(1, int(s.series.front().size()) - 1);
    else
        s.sampleMax = kRawSampleMaxWithoutData;
    const QRectF plot = plotRect();
    s.xTicks = CurveDrawing::xTicks(s.sampleMax, plot.width(), m_longHistoryTicks);
    s.yTicks = CurveDrawing::yTicks(s.range.min, s.range.max,
                                    m_normalize ? kNormalizedStep : CurveDrawing::niceStep(s.range.max - s.range.min));
    return s;
}

QImage CurvePlot::render(const Snapshot &s)
{
    const qreal dpr = s.devicePixelRatio;
    // A 400 × 300 item at a ratio of 1.5 gives a 600 × 450 image; at least 1 × 1 so a zero size
    // still makes a valid image.
    const QSize pixels(std::max(1, int(std::ceil(s.size.width() * dpr))),
                       std::max(1, int(std::ceil(s.size.height() * dpr))));
    // An opaque background gives an image without alpha, which the scene
    // graph takes as opaque. The curves' blending keeps such pixels opaque.
    const bool opaque = s.backgroundColor.alpha() == 255;
    QImage image(pixels, opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
    image.fill(opaque ? s.backgroundColor : QColor(Qt::transparent));
    const QRectF plot(kPlotLeft, kPlotTop, s.size.width() - kPlotLeft - kPlotRight,
                      s.size.height() - kPlotTop - kPlotBelow);
    if (plot.width() <= 0 || plot.height() <= 0)
        return image;
    const double span = s.range.max - s.range.min;
    auto xOf = [&](double sample) { return plot.x() + plot.width() * sample / s.sampleMax; };
    auto yOf = [&](double value) { return plot.bottom() - (value - s.range.min) * plot.height() / span; };

    {
        // The frame, the grid and the labels.
        QPainter painter(&image);
        // The painter works in item units scaled by the ratio; the curve points below are
        // multiplied by dpr themselves because the stroker works in device pixels.
        painter.scale(dpr, dpr);
        painter.setRenderHint(QPainter::Antialiasing);
        QFont font = painter.font();
        font.setPixelSize(kLabelPixelSize);
        painter.setFont(font);
        const QFontMetricsF metrics(font);
        painter.setPen(QPen(s.gridColor, 1));
        painter.drawRect(plot);
        for (int t : s.xTicks) {
            const double x = xOf(t);
            painter.setPen(QPen(s.gridColor, 1));
            painter.drawLine(QPointF(x, plot.bottom()), QPointF(x, plot.bottom() + kTickLength));
            const QString text = QString::number(t);
            painter.setPen(s.labelColor);
            painter.drawText(QPointF(x - metrics.horizontalAdvance(text) / 2, plot.bottom() + kXLabelBelow), text);
        }
        for (double v : s.yTicks) {
            const double y = yOf(v);
            painter.setPen(QPen(s.gridColor, 1));
            painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
            const QString text = CurveDrawing::tickLabel(v);
            painter.setPen(s.labelColor);
            painter.drawText(QPointF(plot.left() - kYLabelGap - metrics.horizontalAdvance(text), y + kYLabelDrop),
                             text);
        }
    }

    // The curves, in device pixels; a value that is no number leaves a gap.
    CurveDrawing::Stroker stroker(&image);
    // Each curve is finished separately, so its own overlapping segments are blended once, while
    // later curves are laid over earlier ones.
    for (size_t c = 0; c < s.series.size(); ++c) {
        const std::vector<double> &values = s.series[c];
        std::vector<QPointF> run;
        auto flush = [&] {
            // A run of a single point between gaps draws nothing.
            if (run.size() >= 2)
                stroker.addLine(CurveDrawing::simplify(CurveDrawing::flatten(run, s.smoothing)), s.lineWidth * dpr);
            run.clear();
        };
        run.reserve(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            if (!std::isfinite(values[i])) {
                flush();
                continue;
            }
            run.emplace_back(xOf(double(i)) * dpr, yOf(values[i]) * dpr);
        }
        flush();
        stroker.finishCurve(s.colors[c]);
    }
    return image;
}

// The image and its size come from m_shown, so until the next image arrives a resized item shows
// the previous image at its old size.
QSGNode *CurvePlot::updatePaintNode(QSGNode *oldNode, UpdatePaintNodeData *)
{
    auto *node = static_cast<PlotNode *>(oldNode);
    // No size or nothing drawn yet: the node, if any, is dropped and nothing is shown.
    if (width() <= 0 || height() <= 0) {
        delete node;
        return nullptr;
    }
    if (m_image.isNull()) { // nothing drawn yet
        delete node;
        return nullptr;
    }
    if (!node)
        node = new PlotNode(window()->createImageNode());
    if (m_imageFresh || node->empty()) {
        m_imageFresh = false;
        // An RGB32 image, from an opaque background, has no alpha channel and so gives an opaque
        // texture.
        QSGTexture *texture = window()->createTextureFromImage(
            m_image, m_image.hasAlphaChannel() ? QQuickWindow::TextureHasAlphaChannel : QQuickWindow::CreateTextureOptions());
        node->show(texture, QRectF(QPointF(0, 0), m_shown->size));
    }
    return node;
}

#include "CurvePlot.moc"
