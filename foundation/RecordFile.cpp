#include "foundation/RecordFile.h"

bool RecordFile::open(const QString &path, Open mode)
{
    close();
    m_error.clear();
    m_file.setFileName(path);
    const QIODevice::OpenMode how = QIODevice::WriteOnly | QIODevice::Text | QIODevice::Unbuffered
                                    | (mode == Open::Append ? QIODevice::Append : QIODevice::Truncate);
    if (m_file.open(how))
        return true;
    m_error = m_file.errorString();
    return false;
}

bool RecordFile::write(const QByteArray &record)
{
    if (!m_file.isOpen())
        return false;
    // Records only ever go to the end (an append opens there, a truncate at
    // 0): where this one begins is the position now, known without asking
    // the system for the file's size before every record.
    const qint64 start = m_file.isSequential() ? -1 : m_file.pos();
    qint64 written = 0;
    while (written < record.size()) {
        // Qt writes until the system takes no more; a write taken in part
        // returns its count without a reason, so the rest is written again,
        // and the system either takes it (room has come) or says why not.
        const qint64 taken = m_file.write(record.constData() + written, record.size() - written);
        if (taken <= 0)
            break;
        written += taken;
    }
    if (written == record.size())
        return true;
    m_error = m_file.errorString();
    if (written > 0 && start >= 0)
        m_file.resize(start); // a device that cannot be cut keeps what it took
    m_file.close();
    return false;
}

void RecordFile::close()
{
    if (m_file.isOpen())
        m_file.close();
}
