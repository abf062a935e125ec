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
constexpr double kNormalizedReach = 1.2;
constexpr double kNormalizedStep = 0.3;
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
    void show(QSGTexture *texture, const QRectF &rect)
    {
        m_image->setTexture(texture);
        m_image->setRect(rect);
        m_image->setSourceRect(QRectF(QPointF(0, 0), texture->textureSize()));
        m_texture.reset(texture); // the one shown before goes
    }
    bool empty() const { return !m_texture; }

private:
    QSGImageNode *m_image; // a child, deleted with this node
    std::unique_ptr<QSGTexture> m_texture;
};

} // namespace

CurvePlot::CurvePlot(QQuickItem *parent)
    : QQuickItem(parent)
{
    setFlag(ItemHasContents, true);
    connect(&m_pacer, &RefreshPacer::due, this, [this] { polish(); });
    connect(this, &CurvePlot::lookChanged, this, [this] {
        m_wanted = true;
        polish();
    });
}

CurvePlot::~CurvePlot() = default;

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

void CurvePlot::connectSource()
{
    disconnect(m_sourceConnection);
    m_seriesMethod = QMetaMethod();
    if (m_source) {
        // By name, so any object with the signal and the method will do.
        const QMetaObject *meta = m_source->metaObject();
        const QByteArray signature =
            QMetaObject::normalizedSignature(qPrintable(m_seriesMethodName + QStringLiteral("(int)")));
        const int method = meta->indexOfMethod(signature.constData());
        if (method >= 0 && meta->method(method).returnMetaType() == QMetaType::fromType<QVariantList>())
            m_seriesMethod = meta->method(method);
        else
            qWarning("CurvePlot: the source has no method QVariantList %s", signature.constData());
        const int signal = meta->indexOfSignal("seriesChanged()");
        const int slot = metaObject()->indexOfSlot("onSourceSeriesChanged()");
        if (signal >= 0 && slot >= 0)
            m_sourceConnection = connect(m_source, meta->method(signal), this, metaObject()->method(slot));
    }
    m_wanted = true;
    polish();
}

void CurvePlot::onSourceSeriesChanged()
{
    m_wanted = true;
    if (m_sharedPacer)
        m_sharedPacer->request();
    else
        m_pacer.request();
}

void CurvePlot::setPacer(RefreshPacer *pacer)
{
    if (pacer == m_sharedPacer)
        return;
    disconnect(m_sharedPacerConnection);
    m_sharedPacer = pacer;
    if (pacer)
        m_sharedPacerConnection = connect(pacer, &RefreshPacer::due, this, [this] { polish(); });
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

void CurvePlot::setRefreshInterval(int ms)
{
    if (std::max(0, ms) == m_pacer.interval())
        return;
    m_pacer.setInterval(ms);
    emit refreshIntervalChanged();
}

QRectF CurvePlot::plotRect() const
{
    return QRectF(kPlotLeft, kPlotTop, width() - kPlotLeft - kPlotRight, height() - kPlotTop - kPlotBelow);
}

QPointF CurvePlot::pointAt(qreal sample, qreal value) const
{
    const QRectF plot = plotRect();
    const CurveDrawing::Range &r = m_shown.range;
    return QPointF(plot.x() + plot.width() * sample / m_shown.sampleMax,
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

void CurvePlot::updatePolish()
{
    if (!m_wanted || !window())
        return;
    m_wanted = false;
    takeSnapshot();
    m_snapshotFresh = true;
    ++m_buildCount;
    update();
    emit built();
}

void CurvePlot::takeSnapshot()
{
    Snapshot s;
    s.size = size();
    s.devicePixelRatio = window()->effectiveDevicePixelRatio();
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
    m_shown = std::move(s);
}

QImage CurvePlot::render(const Snapshot &s) const
{
    const qreal dpr = s.devicePixelRatio;
    const QSize pixels(std::max(1, int(std::ceil(s.size.width() * dpr))),
                       std::max(1, int(std::ceil(s.size.height() * dpr))));
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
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
        painter.scale(dpr, dpr);
        painter.setRenderHint(QPainter::Antialiasing);
        QFont font = painter.font();
        font.setPixelSize(kLabelPixelSize);
        painter.setFont(font);
        const QFontMetricsF metrics(font);
        painter.setPen(QPen(m_gridColor, 1));
        painter.drawRect(plot);
        for (int t : s.xTicks) {
            const double x = xOf(t);
            painter.setPen(QPen(m_gridColor, 1));
            painter.drawLine(QPointF(x, plot.bottom()), QPointF(x, plot.bottom() + kTickLength));
            const QString text = QString::number(t);
            painter.setPen(m_labelColor);
            painter.drawText(QPointF(x - metrics.horizontalAdvance(text) / 2, plot.bottom() + kXLabelBelow), text);
        }
        for (double v : s.yTicks) {
            const double y = yOf(v);
            painter.setPen(QPen(m_gridColor, 1));
            painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
            const QString text = CurveDrawing::tickLabel(v);
            painter.setPen(m_labelColor);
            painter.drawText(QPointF(plot.left() - kYLabelGap - metrics.horizontalAdvance(text), y + kYLabelDrop),
                             text);
        }
    }

    // The curves, in device pixels; a value that is no number leaves a gap.
    CurveDrawing::Stroker stroker(&image);
    for (size_t c = 0; c < s.series.size(); ++c) {
        const std::vector<double> &values = s.series[c];
        std::vector<QPointF> run;
        auto flush = [&] {
            if (run.size() >= 2)
                stroker.addLine(CurveDrawing::simplify(CurveDrawing::flatten(run, m_smoothing)), m_lineWidth * dpr);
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

QSGNode *CurvePlot::updatePaintNode(QSGNode *oldNode, UpdatePaintNodeData *)
{
    auto *node = static_cast<PlotNode *>(oldNode);
    if (width() <= 0 || height() <= 0) {
        delete node;
        return nullptr;
    }
    if (!node)
        node = new PlotNode(window()->createImageNode());
    if (m_snapshotFresh || node->empty()) {
        m_snapshotFresh = false;
        QSGTexture *texture = window()->createTextureFromImage(render(m_shown), QQuickWindow::TextureHasAlphaChannel);
        node->show(texture, QRectF(QPointF(0, 0), m_shown.size));
    }
    return node;
}
