#pragma once
// The glove hardware test service, published to QML as "Q9HardwareTest".
// The test items and the report come with the hardware test.

#include <QObject>

class Q9HardwareTestService : public QObject
{
    Q_OBJECT
public:
    explicit Q9HardwareTestService(QObject *parent = nullptr);
};
