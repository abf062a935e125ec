#pragma once
#include "app/items/CurveDrawing.h"
#include "app/items/RefreshPacer.h"
#include "foundation/RunThreads.h"

#include <QColor>
#include <QImage>
#include <QList>
#include <QMetaMethod>
#include <QPointer>
#include <QQuickItem>
#include <QVariantList>

#include <memory>
#include <vector>

// Live curves of a service's series over a sample axis: the plot frame, the
// value grid with its labels, the sample ticks and the curves, in one image.
// The plot lies 58 px from the left and 18 from the top, 82 px narrower and
// 66 px lower than the item; the space below is for tick labels and a legend
// the page puts there.
//
// The item reads the series itself from `source`: an object with a signal
// seriesChanged() and an invokable `seriesMethod`(int index) returning a
// QVariantList (the list is shared, not copied). `curves` lists the indices
// drawn, in drawing order, each in colours[index].
//
// It takes the series only when the source says they changed or a property
// of the look changed, at most once per frame the window shows and at most
// once every `refreshInterval` ms (or as `pacer` allows) however fast the
// series change; a window that does not show the item (a hidden window)
// costs nothing but the flag. The image is drawn from that copy on the
// plot's own drawing thread, so the window's thread (which also receives the
// stream) only copies the values; one image is drawn at a time, and changes
// meanwhile are taken up once it is done. It is shown in the window's next
// frame as a texture node, which every scene-graph back end draws (the
// software one included).
class CurvePlot : public QQuickItem
{
    Q_OBJECT
    Q_PROPERTY(QObject *source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(QString seriesMethod READ seriesMethod WRITE setSeriesMethod NOTIFY sourceChanged)
    Q_PROPERTY(QList<int> curves READ curves WRITE setCurves NOTIFY lookChanged)
    Q_PROPERTY(QVariantList colors READ colors WRITE setColors NOTIFY lookChanged)
    Q_PROPERTY(int sampleMax READ sampleMax WRITE setSampleMax NOTIFY lookChanged)
    Q_PROPERTY(bool normalize READ normalize WRITE setNormalize NOTIFY lookChanged)
    Q_PROPERTY(bool smoothing READ smoothing WRITE setSmoothing NOTIFY lookChanged)
    Q_PROPERTY(qreal lineWidth READ lineWidth WRITE setLineWidth NOTIFY lookChanged)
    Q_PROPERTY(qreal minimumPadding READ minimumPadding WRITE setMinimumPadding NOTIFY lookChanged)
    Q_PROPERTY(bool longHistoryTicks READ longHistoryTicks WRITE setLongHistoryTicks NOTIFY lookChanged)
    Q_PROPERTY(QColor gridColor READ gridColor WRITE setGridColor NOTIFY lookChanged)
    Q_PROPERTY(QColor labelColor READ labelColor WRITE setLabelColor NOTIFY lookChanged)
    Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColor NOTIFY lookChanged)
    Q_PROPERTY(int refreshInterval READ refreshInterval WRITE setRefreshInterval NOTIFY refreshIntervalChanged)
    Q_PROPERTY(RefreshPacer *pacer READ pacer WRITE setPacer NOTIFY pacerChanged)
    Q_PROPERTY(QRectF plotRect READ plotRect NOTIFY plotRectChanged)
    Q_PROPERTY(int buildCount READ buildCount NOTIFY built)

public:
    static constexpr qreal kPlotLeft = 58;
    static constexpr qreal kPlotTop = 18;
    static constexpr qreal kPlotRight = 24;  // item width - plot right edge
    static constexpr qreal kPlotBelow = 48;  // item height - plot bottom edge

    explicit CurvePlot(QQuickItem *parent = nullptr);
    ~CurvePlot() override;

    QObject *source() const { return m_source; }
    void setSource(QObject *source);
    QString seriesMethod() const { return m_seriesMethodName; }
    void setSeriesMethod(const QString &name);
    QList<int> curves() const { return m_curves; }
    void setCurves(const QList<int> &curves);
    QVariantList colors() const { return m_colorList; }
    void setColors(const QVariantList &colors);
    // Samples 0..sampleMax across the plot; 0 or less: the first curve's
    // length - 1 (99 while it has none, at least 1).
    int sampleMax() const { return m_sampleMax; }
    void setSampleMax(int sampleMax);
    // Each curve mapped to -1..1 over its own range, shown on -1.2..1.2.
    bool normalize() const { return m_normalize; }
    void setNormalize(bool normalize);
    bool smoothing() const { return m_smoothing; }
    void setSmoothing(bool smoothing);
    qreal lineWidth() const { return m_lineWidth; }
    void setLineWidth(qreal width);
    // Padding of the value range: max(8 % of the span, this).
    qreal minimumPadding() const { return m_minimumPadding; }
    void setMinimumPadding(qreal padding);
    // Sample ticks by the history's length (voltage histories) rather than by
    // the plot's width (the 100-sample raw curves).
    bool longHistoryTicks() const { return m_longHistoryTicks; }
    void setLongHistoryTicks(bool on);
    QColor gridColor() const { return m_gridColor; }
    void setGridColor(const QColor &color);
    QColor labelColor() const { return m_labelColor; }
    void setLabelColor(const QColor &color);
    // The colour of what the item lies on (transparent by default). An
    // opaque one fills the image, which then hides what lies beneath: the
    // window stops drawing that at every refresh, and the image is copied
    // instead of blended. Give it only where the item lies on that one colour.
    QColor backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const QColor &color);
    int refreshInterval() const { return m_pacer.interval(); }
    void setRefreshInterval(int ms);
    // A pacer shared with the page in place of the item's own (whose
    // interval is refreshInterval): the page's other live parts refresh
    // with the curves, in the same frame of the window.
    RefreshPacer *pacer() const { return m_sharedPacer; }
    void setPacer(RefreshPacer *pacer);

    QRectF plotRect() const;
    // Images drawn so far (each is shown from the next frame of the window).
    int buildCount() const { return m_buildCount; }

    // Where a sample's value lies in the item, on the scale of the last image drawn.
    Q_INVOKABLE QPointF pointAt(qreal sample, qreal value) const;
    // The value range of the last image drawn.
    Q_INVOKABLE qreal shownMin() const { return m_shown->range.min; }
    Q_INVOKABLE qreal shownMax() const { return m_shown->range.max; }

signals:
    void sourceChanged();
    void lookChanged();
    void refreshIntervalChanged();
    void pacerChanged();
    void plotRectChanged();
    void built();

protected:
    void updatePolish() override;
    QSGNode *updatePaintNode(QSGNode *oldNode, UpdatePaintNodeData *data) override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;

private slots:
    void onSourceSeriesChanged();

private:
    // What one image shows, taken from the source on the window's thread.
    struct Snapshot
    {
        std::vector<std::vector<double>> series; // by position in `curves`
        std::vector<QColor> colors;
        CurveDrawing::Range range;
        int sampleMax = 1;
        std::vector<int> xTicks;
        std::vector<double> yTicks;
        QSizeF size;
        qreal devicePixelRatio = 1;
        qreal lineWidth = 1.2;
        bool smoothing = false;
        QColor gridColor;
        QColor labelColor;
        QColor backgroundColor;
    };

    void connectSource();
    void onDue();
    // Takes the copy and hands it to the drawer (whose thread starts on first use).
    void startDrawing();
    Snapshot takeSnapshot() const;
    // Any thread: the image of a copy.
    static QImage render(const Snapshot &s);
    // Back on the window's thread: the image of m_drawing.
    void onDrawn(const QImage &image);
    QColor colorOf(int index) const;

    QPointer<QObject> m_source;
    QString m_seriesMethodName = QStringLiteral("curveSeries");
    QMetaMethod m_seriesMethod;
    QMetaObject::Connection m_sourceConnection;
    QList<int> m_curves;
    QVariantList m_colorList;
    int m_sampleMax = 0;
    bool m_normalize = false;
    bool m_smoothing = false;
    qreal m_lineWidth = 1.2;
    qreal m_minimumPadding = 0;
    bool m_longHistoryTicks = false;
    QColor m_gridColor = QColor(0xE0, 0xE0, 0xE0);
    QColor m_labelColor = QColor(0x66, 0x66, 0x66);
    QColor m_backgroundColor = Qt::transparent;

    bool m_seriesChanged = false; // the source's series changed: an image once the pacer says
    bool m_wanted = false;        // a new image is due now
    RunThreads m_threads;        // the drawing thread
    QObject *m_drawer = nullptr; // its worker, once started
    std::shared_ptr<const Snapshot> m_drawing; // the copy being drawn
    QImage m_image;            // the last image drawn, of m_shown
    bool m_imageFresh = false; // drawn, not yet in the scene graph
    RefreshPacer m_pacer; // new series: an image once the refresh interval has passed
    QPointer<RefreshPacer> m_sharedPacer;
    QMetaObject::Connection m_sharedPacerConnection;
    std::shared_ptr<const Snapshot> m_shown = std::make_shared<const Snapshot>(); // what the last image drawn shows
    int m_buildCount = 0;
};
