#pragma once
#include <QElapsedTimer>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <vector>

// Passes on a stream of change notices at a bounded rate: after a request,
// `due` comes once the interval since the last `due` has passed (at the next
// turn of the event loop when it already has), and requests meanwhile are
// merged into that one. `due` always follows the last request, so whatever
// changed last is taken up. Never emitted from within request().
//
// Requests come from request() or from the parameterless signals of `source`
// named in `signalNames` (connected in C++, so a notice costs no script):
// a page takes the texts of a stream that changes with every frame only when
// `due` comes.
class RefreshPacer : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QObject *source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(QStringList signalNames READ signalNames WRITE setSignalNames NOTIFY sourceChanged)
    Q_PROPERTY(int interval READ interval WRITE setInterval NOTIFY intervalChanged)

public:
    explicit RefreshPacer(QObject *parent = nullptr);

    QObject *source() const { return m_source; }
    void setSource(QObject *source);
    QStringList signalNames() const { return m_signalNames; }
    void setSignalNames(const QStringList &names);
    int interval() const { return m_interval; }
    void setInterval(int ms);

    Q_INVOKABLE void request();
    bool pending() const { return m_timer.isActive(); }

signals:
    void due();
    void sourceChanged();
    void intervalChanged();

private slots:
    void onSourceSignal();

private:
    void connectSource();

    QPointer<QObject> m_source;
    QStringList m_signalNames;
    std::vector<QMetaObject::Connection> m_connections;
    int m_interval = 0;
    QTimer m_timer;
    QElapsedTimer m_sinceDue;
};
