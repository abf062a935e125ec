/*
 * Covers the files of parameter bodies: where an export goes, how a body is written, and how a
 * file is read back under a size bound. resolveExportPath turns the user's folder text into a
 * path, and saveParamFile then writes the body there. For import, checkImportFile reads through
 * readParamFile with the bound from importBodyMax and then judges the bytes with checkImportBody,
 * which also checks bytes read elsewhere.
 */
#include "board/Hc32ParamFiles.h"

#include "board/Hc32ParamProtocol.h"
#include "foundation/UserFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace Hc32Param {

const QString kMainBoardExportName = QStringLiteral("f4a0_calibration.param");
const QString kFallbackExportName = QStringLiteral("calibration.param");

QString defaultSaveFolder()
{
    const QString home = QDir::homePath();
    const QString downloads = home + QStringLiteral("/Downloads");
    // Downloads is used only when it exists as a directory; otherwise the home folder is used.
    return QFileInfo(downloads).isDir() ? downloads : home;
}

QString resolveExportPath(const QString &folderText, const QString &fileName)
{
    QString name = fileName.trimmed();
    if (name.isEmpty())
        name = kFallbackExportName;
    QString folder = folderText.trimmed();
    if (folder.isEmpty())
        folder = defaultSaveFolder();
    const QFileInfo info(folder);
    // An existing "D:/out" gives "D:/out/x.param", and a missing "D:/new" gives "D:/new/x.param".
    // "D:/out/a.bin" puts the file beside it, as "D:/out/x.param". A missing folder with a dot in
    // its name, such as "D:/v1.2", has the suffix "2" and is taken as a file, so the export lands
    // in "D:/".
    if (info.isDir() || info.suffix().isEmpty())
        return QDir(folder).filePath(name);
    return info.dir().filePath(name);
}

bool saveParamFile(const QString &path, const QByteArray &body, QString *error)
{
    const QString folder = QFileInfo(path).absolutePath();
    // Missing parent folders are created. The write is refused only when they cannot be.
    if (!QDir().mkpath(folder)) {
        if (error)
            *error = QStringLiteral("Cannot create save directory");
        return false;
    }
    // Opening a named pipe to write blocks until some reader comes: only a
    // regular file (or a new one) is written.
    if (UserFiles::kindOf(path) == UserFiles::Kind::NotRegular) {
        if (error)
            *error = QStringLiteral("Cannot write file: %1").arg(path);
        return false;
    }
    QFile file(path);
    // Truncate drops any old content, and a short write counts as failure.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(body) != body.size()) {
        if (error)
            *error = QStringLiteral("Cannot write file: %1").arg(path);
        return false;
    }
    // The error is checked after close because close flushes, and a failed flush shows up only
    // then.
    file.close();
    if (file.error() != QFileDevice::NoError) {
        if (error)
            *error = QStringLiteral("Cannot write file: %1").arg(path);
        return false;
    }
    return true;
}

bool readParamFile(const QString &path, int maxSize, QByteArray *body, QString *error)
{
    UserFiles::FileBytes file = UserFiles::readFile(path, maxSize);
    // A file too large and an empty file give the same size message. With maxSize 16384, both a
    // 0-byte and a 20000-byte file give "File size must be 1~16384 bytes".
    if (file.outcome == UserFiles::Outcome::TooLarge || (file.ok() && file.bytes.isEmpty())) {
        if (error)
            *error = QStringLiteral("File size must be 1~%1 bytes").arg(maxSize);
        return false;
    }
    if (!file.ok()) {
        if (error)
            *error = file.outcome == UserFiles::Outcome::NotRegular ? UserFiles::notRegularText(path)
                                                                    : QStringLiteral("Cannot open file: %1").arg(path);
        return false;
    }
    if (body)
        *body = std::move(file.bytes);
    return true;
}

// Any mode other than 0 gets the module bound, not only modes 10 to 15.
int importBodyMax(int passthroughMode)
{
    return passthroughMode != 0 ? kTargetBodyMax : kMainBodyMax;
}

bool checkImportFile(const QString &path, int passthroughMode, QByteArray *body, QString *error)
{
    QByteArray bytes;
    if (!readParamFile(path, importBodyMax(passthroughMode), &bytes, error)
        || !checkImportBody(bytes, passthroughMode, error))
        return false;
    if (body)
        *body = std::move(bytes);
    return true;
}

bool checkImportBody(const QByteArray &body, int passthroughMode, QString *error)
{
    const int most = importBodyMax(passthroughMode);
    // The same size rule as readParamFile is applied to bytes that did not come through it.
    if (body.isEmpty() || body.size() > most) {
        if (error)
            *error = QStringLiteral("File size must be 1~%1 bytes").arg(most);
        return false;
    }
    return true;
}

} // namespace Hc32Param
