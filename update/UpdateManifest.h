#pragma once
// One parsed "latest.json" of the update server.

#include <QString>

#include <cstdint>

struct UpdateManifest
{
    QString version;
    QString installer;   // a bare file name beside the manifest
    QString sha256;      // 64 lower-case hexadecimal digits when valid
    QString silentArgs = QStringLiteral("/VERYSILENT /SUPPRESSMSGBOXES /NORESTART");
    QString releaseNotes = QStringLiteral("未填写更新内容");
    int64_t size = -1;   // 0 or less: no size comparison
};
