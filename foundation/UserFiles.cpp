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

bool openForReading(QFile &file, const QString &path, qint64 maxBytes, Outcome *outcome, qint64 *size)
{
    Outcome found = Outcome::Ok;
    qint64 sizeFound = 0;
    switch (kindOf(path)) {
    case Kind::Missing:
        found = Outcome::Missing;
        break;
    case Kind::NotRegular:
        found = Outcome::NotRegular;
        break;
    case Kind::Regular:
        file.setFileName(path);
        if (!file.open(QIODevice::ReadOnly)) {
            found = Outcome::OpenFailed;
            break;
        }
        // The size of what was opened, not of what the name stands for by now.
        sizeFound = file.size();
        if (sizeFound > maxBytes) {
            file.close();
            found = Outcome::TooLarge;
        }
        break;
    }
    if (outcome)
        *outcome = found;
    if (size)
        *size = sizeFound;
    return found == Outcome::Ok;
}

FileBytes readFile(const QString &path, qint64 maxBytes)
{
    FileBytes result;
    QFile file;
    if (!openForReading(file, path, maxBytes, &result.outcome, &result.size)) {
        if (result.outcome == Outcome::OpenFailed)
            result.errorString = file.errorString();
        return result;
    }
    // At most one byte more than the most: a file that grew since it was
    // looked at (or a file whose size the system does not know) is found
    // too large without reading the rest of it.
    constexpr qint64 kPiece = 1 << 20;
    const qint64 most = maxBytes + 1;
    QByteArray bytes;
    bytes.reserve(qsizetype(qMin<qint64>(qMax<qint64>(result.size, 0), maxBytes)));
    while (bytes.size() < most) {
        const QByteArray piece = file.read(qMin<qint64>(kPiece, most - bytes.size()));
        if (piece.isEmpty()) {
            if (file.error() != QFileDevice::NoError) {
                result.outcome = Outcome::ReadFailed;
                result.errorString = file.errorString();
                return result;
            }
            break;
        }
        bytes += piece;
    }
    if (bytes.size() > maxBytes) {
        result.outcome = Outcome::TooLarge;
        result.size = qMax<qint64>(result.size, bytes.size());
        return result;
    }
    result.size = bytes.size();
    result.bytes = std::move(bytes);
    return result;
}

QString notRegularText(const QString &path)
{
    return QStringLiteral("%1 is not a regular file").arg(QDir::toNativeSeparators(path));
}

} // namespace UserFiles
