#pragma once
// The J-Link auto-detect download service, published to QML as "JLinkDownload".
// J-Link Commander runs come with the download tool.

#include <QObject>

class JLinkAutoDetectDownloadService : public QObject
{
    Q_OBJECT
public:
    explicit JLinkAutoDetectDownloadService(QObject *parent = nullptr);
};
