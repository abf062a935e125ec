#include "UdsBench.h"

#include "link/CanTables.h"

#include <QtTest>

int setUpUdsBus(PcanSimControl &sim, const char *nodeOptions)
{
    if (!sim.isReady())
        return -1;
    sim.reset();
    qputenv("PEAK_PCAN_BASIC_DLL", sim.path().toLocal8Bit());
    if (!nodeOptions)
        return 0;
    QString error;
    // nodeOptions "bitrate=500K", for example, becomes the node line "uds bitrate=500K".
    const int node = sim.addNode(QStringLiteral("uds ") + QString::fromLatin1(nodeOptions), &error);
    if (node < 0)
        qWarning("uds node: %s", qPrintable(error));
    return node;
}

QStringList transmittedFrames(PcanSimControl &sim, quint16 channel)
{
    QStringList out;
    // The id is written in upper-case hex with no 0x and no padding, so a frame under 0x76B starts
    // "76B:", followed by formatHexBytes of its data.
    for (const PcanSimControl::Frame &frame : sim.transmitted(channel))
        out << QStringLiteral("%1:%2").arg(QString::number(frame.id, 16).toUpper(), formatHexBytes(frame.data));
    return out;
}

QStringList transmittedData(PcanSimControl &sim, quint32 id, quint16 channel)
{
    QStringList out;
    // Only the data is kept, so the list compares directly with the expected payload strings of
    // one identifier.
    for (const PcanSimControl::Frame &frame : sim.transmitted(channel)) {
        if (frame.id == id)
            out << formatHexBytes(frame.data);
    }
    return out;
}

double NodeRequest::answerAfterMs() const
{
    // Response-pending answers (7F SS 78) are skipped. Heard at 1000 µs, a pending answer at 1500
    // and the real answer at 51000 give (51000 - 1000) / 1000 = 50.0 ms.
    for (const auto &answer : answers) {
        const QByteArray &bytes = answer.second;
        // The size check comes first, so answers shorter than three bytes are never indexed past
        // their end and count as real answers.
        const bool pending = bytes.size() >= 3 && quint8(bytes[0]) == 0x7F && quint8(bytes[2]) == 0x78;
        if (!pending)
            return double(answer.first - heardUs) / 1000.0;
    }
    // This also covers a request with no answers at all, such as a lost request.
    return -1;
}

QList<NodeRequest> nodeRequests(PcanSimControl &sim, int node, const QByteArray &prefix)
{
    QList<NodeRequest> all;
    const QString record = sim.nodeQuery(node, QStringLiteral("record"));
    for (const QString &entry : record.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        // "<us> <what> <hex bytes>"
        const QStringList words = entry.split(QLatin1Char(' '));
        // Entries with fewer than two words are skipped; a time and a kind are the minimum.
        if (words.size() < 2)
            continue;
        const qint64 us = words[0].toLongLong();
        const QString what = words[1];
        // Words from the third on are joined and decoded, so "1200 heard 22 F0 01" gives 1200 µs
        // and bytes 22 F0 01.
        const QByteArray bytes = QByteArray::fromHex(words.mid(2).join(QString()).toLatin1());
        // Only "heard" and "lost-request" open a request; every later entry attaches to the last
        // one opened. Entries before the first request are dropped.
        if (what == QLatin1String("heard") || what == QLatin1String("lost-request")) {
            NodeRequest request;
            request.heardUs = us;
            request.bytes = bytes;
            request.lost = what == QLatin1String("lost-request");
            all << request;
        } else if (!all.isEmpty() && what == QLatin1String("lost-answer")) {
            all.last().lostAnswerUs = us;
        } else if (!all.isEmpty()) {
            all.last().answers << qMakePair(us, bytes);
        }
    }
    // Filtering happens only after all entries are parsed, so answers to unwanted requests never
    // attach to a wanted one. An empty prefix keeps everything, since every array starts with it.
    QList<NodeRequest> chosen;
    for (const NodeRequest &request : all) {
        if (request.bytes.startsWith(prefix))
            chosen << request;
    }
    return chosen;
}

WorkerProbe::WorkerProbe()
{
    // These connects have no context object, so they are direct. The lists are filled before the
    // emitting call returns, which connectNode relies on.
    QObject::connect(&worker, &CanUdsWorker::statusChanged, [this](const QString &text) { statuses << text; });
    QObject::connect(&worker, &CanUdsWorker::logLine, [this](const QString &line) {
        // "[HH:mm:ss.zzz] text"
        log << line.mid(line.indexOf(QLatin1String("] ")) + 2);
    });
    QObject::connect(&worker, &CanUdsWorker::didValueRead,
                     [this](const QString &key, const QString &display, const QString &) {
                         didValues << qMakePair(key, display);
                     });
    QObject::connect(&worker, &CanUdsWorker::otherParamValueRead,
                     [this](int index, const QString &display, const QString &) {
                         paramValues << qMakePair(index, display);
                     });
    QObject::connect(&worker, &CanUdsWorker::dtcListReady, [this](const QVariantList &rows) { dtcLists << rows; });
    QObject::connect(&worker, &CanUdsWorker::structSliceResultReady,
                     [this](const QString &text) { sliceResults << text; });
    QObject::connect(&worker, &CanUdsWorker::sessionStateChanged, [this](int session) { sessions << session; });
    QObject::connect(&worker, &CanUdsWorker::connectedStateChanged,
                     [this](bool connected) { connectedStates << connected; });
}

bool WorkerProbe::connectNode(const QString &rate, const QString &mode, const QString &dataRate, quint32 tx,
                              quint32 rx)
{
    // connectNode reports true only when the last connected state the worker emitted during this
    // call chain is true. It is false when no state was emitted.
    worker.connectDevice(QString(), kUsb1, rate, mode, dataRate, tx, rx);
    return !connectedStates.isEmpty() && connectedStates.last();
}

bool WorkerProbe::logHas(const QString &fragment) const
{
    // The match is a substring match on lines whose time stamps were already stripped.
    for (const QString &line : log) {
        if (line.contains(fragment))
            return true;
    }
    return false;
}
