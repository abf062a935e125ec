#pragma once
// Files the user names: firmware packages and images, parameter and
// calibration files, reference files. Only a regular file is ever opened for
// reading. A named pipe blocks the open until some writer comes, and a
// device or a socket never ends, so a reader given one would hang for ever
// (on the window's thread, or in a job with its port held).

#include <QString>

class QFile;

namespace UserFiles {

enum class Kind {
    Missing,    // nothing by that name (or an empty path)
    Regular,    // a regular file, directly or through symbolic links
    NotRegular, // something else: a folder, a named pipe, a device, a socket
};

// What path names now (symbolic links followed).
Kind kindOf(const QString &path);

// Opens path read-only when it names a regular file; anything else is left
// unopened, and *kind (when given) tells why.
bool openForReading(QFile &file, const QString &path, Kind *kind = nullptr);

// "<path> is not a regular file", the path with native separators: the
// refusal every reader shows for a folder, pipe, device or socket.
QString notRegularText(const QString &path);

} // namespace UserFiles
