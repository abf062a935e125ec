#pragma once
// A file that a recording appends to one record at a time: a CSV header, a
// row, or the rows of one frame. Each record goes to the system at once, in
// one write of this class, unbuffered, and its count is checked: a record is
// in the file whole or not at all. A record the system took only in part (a
// disk that fills up takes what still fits) is cut off the file again where
// the file can be cut, so no torn last row stays behind.
//
// A failure keeps the system's reason ("No space left on device"): for a
// write taken in part the system gives none, and Qt then says "Unknown
// error"; the write of the rest is what the system refuses, with its reason.
// After a failed write the file is closed and takes nothing more.

#include <QByteArray>
#include <QFile>
#include <QString>

class RecordFile
{
public:
    enum class Open { Truncate, Append };

    // Opens the file for writing, in text mode (line ends as the platform
    // writes them); false, with the reason kept, when it cannot be opened.
    bool open(const QString &path, Open mode);
    // Appends the record whole; false (the file closed, the reason kept)
    // when the system refused it.
    bool write(const QByteArray &record);
    void close();
    bool isOpen() const { return m_file.isOpen(); }
    // Why the last open or write failed.
    QString errorString() const { return m_error; }

private:
    QFile m_file;
    QString m_error;
};
