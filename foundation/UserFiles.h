#pragma once
// Files the user names: firmware packages and images, parameter and
// calibration files, reference files. Only a regular file is ever opened for
// reading. A named pipe blocks the open until some writer comes, and a
// device or a socket never ends, so a reader given one would hang for ever
// (on the window's thread, or in a job with its port held).

#include <QByteArray>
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

// Every read of a file a user names goes through one of the two below, and
// both take the most the reader will take: a file a user names can be of
// any size (a wrong file picked, a disc image, a file still being copied),
// and read whole it could take all memory, or the window's thread for
// minutes, before any check of its size.

// What an open or a read of a user's file came to.
enum class Outcome {
    Ok,
    Missing,    // nothing by that name
    NotRegular, // a folder, a named pipe, a device, a socket
    OpenFailed, // the system refused the open (errorString says why)
    TooLarge,   // larger than the reader takes
    ReadFailed, // the read failed part-way (errorString says why)
};

// Opens path read-only when it names a regular file of at most maxBytes; a
// larger one is left unopened (TooLarge), as is anything that is not a
// regular file. For a reader that takes the file in pieces (an upgrade
// sending its image packet by packet) and so never holds more than a piece.
// *size (when given) is the file's size when it was looked at, also for a
// file refused as too large.
bool openForReading(QFile &file, const QString &path, qint64 maxBytes, Outcome *outcome = nullptr,
                    qint64 *size = nullptr);

// A whole file, read at once.
struct FileBytes
{
    Outcome outcome = Outcome::Missing;
    QByteArray bytes;    // the file's bytes when outcome is Ok
    qint64 size = 0;     // the bytes the file held when looked at (TooLarge: more than the most)
    QString errorString; // the system's text for OpenFailed and ReadFailed
    bool ok() const { return outcome == Outcome::Ok; }
};

// Reads the whole of the regular file at path when it holds at most maxBytes.
// Never holds more than maxBytes + 1 bytes of it: a file larger than that,
// also one that grows while it is read, is refused as TooLarge.
FileBytes readFile(const QString &path, qint64 maxBytes);

// "<path> is not a regular file", the path with native separators: the
// refusal every reader shows for a folder, pipe, device or socket.
QString notRegularText(const QString &path);

} // namespace UserFiles
