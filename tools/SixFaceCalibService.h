#pragma once
// The six-face IMU calibration service, published to QML as "SixFaceCalib".
// The calibration steps come with the calibration tool.

#include <QObject>

class SixFaceCalibService : public QObject
{
    Q_OBJECT
public:
    explicit SixFaceCalibService(QObject *parent = nullptr);
};
