#include "foundation/UserFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace UserFiles {

Kind kindOf(const QString &path)
{
    if (path.isEmpty())
        return Kind::Missing;
    // A fresh QFileInfo: no cached answer from an earlier look.
    const QFileInfo info(path);
    if (!info.exists())
        return Kind::Missing;
    // isFile() follows symbolic links and holds for regular files only.
    return info.isFile() ? Kind::Regular : Kind::NotRegular;
}

bool openForReading(QFile &file, const QString &path, Kind *kind)
{
    const Kind found = kindOf(path);
    if (kind)
        *kind = found;
    if (found != Kind::Regular)
        return false;
    file.setFileName(path);
    return file.open(QIODevice::ReadOnly);
}

QString notRegularText(const QString &path)
{
    return QStringLiteral("%1 is not a regular file").arg(QDir::toNativeSeparators(path));
}

} // namespace UserFiles
