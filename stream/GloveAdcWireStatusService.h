#pragma once
// The glove ADC wire-status service, published to QML as "GloveAdcWire".
// Its port, frames and curves come with the ADC wire-status monitor.

#include <QObject>

class GloveAdcWireStatusService : public QObject
{
    Q_OBJECT
public:
    explicit GloveAdcWireStatusService(QObject *parent = nullptr);
};
