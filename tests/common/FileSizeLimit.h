#pragma once
// While it lives, the process may write files only up to a size: a write
// past it fails as on a full disk (the signal that would end the process is
// ignored meanwhile). For tests of what a recording does when the system
// refuses its bytes.

#include <csignal>
#include <sys/resource.h>

class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_held = getrlimit(RLIMIT_FSIZE, &m_before) == 0;
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = m_before;
        limited.rlim_cur = bytes;
        m_held = m_held && setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit()
    {
        if (m_held)
            setrlimit(RLIMIT_FSIZE, &m_before);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    // Whether the limit is in force.
    bool held() const { return m_held; }

private:
    rlimit m_before{};
    void (*m_handler)(int) = SIG_DFL;
    bool m_held = false;
};
