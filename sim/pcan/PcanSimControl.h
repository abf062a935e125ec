#pragma once
// Drives the PCAN-Basic stand-in from a test: loads the same library file the
// program under test loads (so both see one state) and wraps its control
// functions (PcanSimApi.h).
//
//   PcanSimControl sim;                       // the full stand-in
//   qputenv("PEAK_PCAN_BASIC_DLL", sim.path().toLocal8Bit());
//   sim.reset();
//   sim.configure("channel USB3 occupied");
//   ... drive the program ...
//   sim.transmitted(0x51)                     // what it wrote on USB1

#include <QByteArray>
#include <QLibrary>
#include <QList>
#include <QString>
#include <QStringList>

class PcanSimControl
{
public:
    enum class Variant {
        Full,       // every entry point
        NoSetValue, // lacks CAN_SetValue
        NoFilter,   // lacks CAN_FilterMessages
        NoReadFd,   // lacks CAN_ReadFD only
        Classic,    // lacks the three CAN FD entry points
    };
    static QString libraryPath(Variant variant = Variant::Full);

    explicit PcanSimControl(Variant variant = Variant::Full);
    ~PcanSimControl();
    PcanSimControl(const PcanSimControl &) = delete;
    PcanSimControl &operator=(const PcanSimControl &) = delete;

    bool isReady() const { return m_ready; }
    QString errorString() const { return m_error; }
    QString path() const { return m_library.fileName(); }

    void reset();
    bool configure(const QString &script, QString *error = nullptr);

    // Queues a frame in an open channel's receive queue as if it came off the
    // bus. claimedLength (-1: the data's size) is the length a read reports,
    // to play a library that claims more than 8 bytes. timestampMicros 0
    // stamps it now.
    bool injectFrame(quint16 channel, quint32 id, quint8 type, const QByteArray &data,
                     quint64 timestampMicros = 0, int claimedLength = -1);
    // A frame from an outside peer on a bus at the given rates (data rate 0:
    // classic); returns how many host channels queued it.
    int busFrame(const QString &bus, quint32 nominalRate, quint32 dataRate, quint32 id, quint8 type,
                 const QByteArray &data);

    // What a bus carried since the last reset (zeros for a bus that carried nothing).
    struct BusUsage
    {
        quint64 frames = 0;
        quint64 bits = 0;
        quint64 busyMicros = 0;
    };
    BusUsage busUsage(const QString &bus) const;

    // Every logged call, oldest first (empty reads are only counted).
    QStringList calls() const;
    QStringList callsStartingWith(const QString &prefix) const;
    quint64 emptyReadCount(quint16 channel) const;

    struct Frame
    {
        quint32 id = 0;
        quint8 type = 0;
        QByteArray data;
        quint64 timestampMicros = 0;
    };
    QList<Frame> transmitted(quint16 channel) const;
    bool isInitialized(quint16 channel) const;
    int pendingCount(quint16 channel) const;

    // "echo bus=can0 bitrate=500K offset=0x10": returns the node's id, -1 on error.
    int addNode(const QString &line, QString *error = nullptr);
    QString nodeQuery(int node, const QString &key) const;
    bool nodeCommand(int node, const QString &text);

private:
    template <typename Fn>
    Fn resolve(const char *name);

    QLibrary m_library;
    bool m_ready = false;
    QString m_error;
    struct Functions;
    Functions *m_fn;
};
