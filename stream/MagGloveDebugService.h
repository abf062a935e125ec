#pragma once
// The magnetic-tracking glove debug service, published to QML as "MagGloveDebug".
// Its worker thread, port and stream statistics come with the stream parsers.

#include <QObject>

class MagGloveDebugService : public QObject
{
    Q_OBJECT
public:
    explicit MagGloveDebugService(QObject *parent = nullptr);
};
