#pragma once
// The object behind the magnetic-tracking glove's debug page, published to
// QML as "MagGloveDebug": the serial ports to choose from, the port to
// propose, and the glove's channel (`left`, labelled "串口") that the page
// binds to.

#include <QObject>
#include <QStringList>

class MagGloveDebugChannel;

class MagGloveDebugService : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QObject *left READ left CONSTANT)
    Q_PROPERTY(QStringList portOptions READ portOptions NOTIFY portOptionsChanged)
    Q_PROPERTY(QStringList baudRates READ baudRates CONSTANT)
public:
    explicit MagGloveDebugService(QObject *parent = nullptr);
    ~MagGloveDebugService() override;

    QObject *left() const;
    MagGloveDebugChannel *channel() const { return m_channel; }
    QStringList portOptions() const { return m_portOptions; }
    QStringList baudRates() const;

    // The system's ports by name, without repeats, sorted without regard to case.
    Q_INVOKABLE void refreshPorts();
    // The index to preselect: the page's stored port, else COM4, else COM164;
    // else 0 for a list that is not empty, -1 for an empty one.
    Q_INVOKABLE int preferredPortIndex() const;

signals:
    void portOptionsChanged();

private:
    MagGloveDebugChannel *m_channel = nullptr;
    QStringList m_portOptions;
};
