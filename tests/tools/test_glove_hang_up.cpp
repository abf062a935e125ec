// A glove that goes away under every serial worker and page: the simulated
// glove hangs up for real (its pseudo-terminal's device closes, as when a USB
// serial adapter is pulled) while it streams, or is unplugged (its port's
// link goes while the port itself reports nothing). Each reader reports once
// that the device is gone, stays connected but stops reading (no flood of
// lines, next to no processor time), and reads again once the glove is back
// and the port is opened again.

#include "foundation/AppIdentity.h"
#include "link/SerialTransport.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimAdcGlove.h"
#include "sim/glove/SimHardwareTest.h"
#include "sim/glove/SimMagGlove.h"
#include "sim/glove/SimSixFaceCalib.h"
#include "sim/glove/SimTouchGlove.h"
#include "stream/GloveAdcWireStatusService.h"
#include "stream/MagGloveDebugChannel.h"
#include "stream/MagGloveDebugService.h"
#include "stream/MagGloveSerialWorker.h"
#include "stream/TouchSensorDebugService.h"
#include "stream/TouchSensorSerialWorker.h"
#include "tests/common/GlovePorts.h"
#include "tools/Q9HardwareTestService.h"
#include "tools/SixFaceCalibService.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>
#include <functional>
#include <memory>

namespace {

constexpr int kWaitMs = 8000;
constexpr int kQuietMs = 2000;
// Lines, statuses and errors a reader may still emit in the quiet time
// (statistics ticks and a test step's time-out are not about the port; a
// reader that reads its dead port emits thousands).
constexpr int kQuietNoticesAtMost = 12;
const QString kPort = QStringLiteral("COM7");

// Processor time of this whole process (every reader's thread, the window's
// thread and the glove's), in milliseconds.
qint64 processCpuMs()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// One reader of the glove's port as its page or job drives it.
class Reader
{
public:
    virtual ~Reader() = default;
    // On the glove's thread: the stream this reader reads.
    virtual void setUpGlove(GloveSimulator &sim) = 0;
    virtual void open() = 0;
    virtual void close() = 0;
    virtual bool connected() const = 0;
    // Frames (or bytes) read since the last open.
    virtual quint64 received() const = 0;

    // Every error the reader reported, and every line, status or error it emitted.
    QStringList reports;
    int notices = 0;

protected:
    void notice(const QString &text, const QString &errorPrefix)
    {
        ++notices;
        if (text.contains(errorPrefix))
            reports << text;
    }
};

const QString kSerialError = QStringLiteral("串口错误：");

template <typename Worker>
class StreamWorkerReader : public Reader
{
public:
    StreamWorkerReader()
    {
        QObject::connect(&worker, &Worker::logLineAdded, [this](const QString &line) { notice(line, kSerialError); });
        QObject::connect(&worker, &Worker::connectedChanged, [this](bool c) { m_connected = c; });
        QObject::connect(&worker, &Worker::statsUpdated, [this](const QVariantMap &stats) {
            m_received = stats.value(QStringLiteral("successCount")).toULongLong();
        });
    }
    void open() override { worker.openPort(kPort, 921600); }
    void close() override { worker.closePort(); }
    bool connected() const override { return m_connected; }
    quint64 received() const override { return m_received; }

    Worker worker;

private:
    bool m_connected = false;
    quint64 m_received = 0;
};

class MagWorkerReader : public StreamWorkerReader<MagGloveSerialWorker>
{
public:
    void setUpGlove(GloveSimulator &sim) override { useMagHandStream(sim); }
};

class TouchWorkerReader : public StreamWorkerReader<TouchSensorSerialWorker>
{
public:
    void setUpGlove(GloveSimulator &sim) override { useTouchStream(sim); }
};

// A page's service: its worker on a thread of its own, what it says applied
// on the window's thread.
class PageServiceReader : public Reader
{
public:
    void listen(StreamPortService *service, std::function<quint64()> received)
    {
        m_service = service;
        m_received = std::move(received);
        QObject::connect(service, &StreamPortService::logTextChanged, [this] { ++notices; });
        QObject::connect(service, &StreamPortService::statusTextChanged, [this] {
            if (m_service->statusText().contains(kSerialError))
                reports << m_service->statusText();
        });
    }
    void open() override { m_service->open(kPort, 921600); }
    void close() override { m_service->close(); }
    // The worker says it opened the port a moment after open returns.
    bool connected() const override
    {
        return QTest::qWaitFor([this] { return m_service->connected(); }, kWaitMs);
    }
    quint64 received() const override { return m_received(); }

private:
    StreamPortService *m_service = nullptr;
    std::function<quint64()> m_received;
};

class MagPageReader : public PageServiceReader
{
public:
    MagPageReader() { listen(service.channel(), [this] { return service.channel()->successCount(); }); }
    void setUpGlove(GloveSimulator &sim) override { useMagHandStream(sim); }

    MagGloveDebugService service;
};

class TouchPageReader : public PageServiceReader
{
public:
    TouchPageReader() { listen(&service, [this] { return service.successCount(); }); }
    void setUpGlove(GloveSimulator &sim) override { useTouchStream(sim); }

    TouchSensorDebugService service;
};

// A page service that owns its port on the window's thread and shows its
// errors in its status text.
template <typename Service>
class StatusServiceReader : public Reader
{
public:
    StatusServiceReader()
    {
        QObject::connect(&service, &Service::statusTextChanged, [this] { notice(service.statusText(), kSerialError); });
    }
    void open() override { service.open(kPort, 921600); }
    void close() override { service.close(); }
    bool connected() const override { return service.connected(); }
    quint64 received() const override { return service.frameCount(); }

    Service service;
};

class AdcServiceReader : public StatusServiceReader<GloveAdcWireStatusService>
{
public:
    void setUpGlove(GloveSimulator &sim) override { useAdcStreams(sim); }
};

class SixFaceReader : public StatusServiceReader<SixFaceCalibService>
{
public:
    void setUpGlove(GloveSimulator &sim) override { setSixFaceStream(sim, 20); }
};

// The hardware test runs (its glove streams and answers); the lines it
// logs show what it read.
class HardwareTestReader : public Reader
{
public:
    HardwareTestReader()
    {
        QObject::connect(&service, &Q9HardwareTestService::logTextChanged, [this] {
            const QString newest = service.logText().section(QLatin1Char('\n'), 0, 0);
            notice(newest, QStringLiteral("ERR: "));
            if (newest.contains(QStringLiteral("Q9HW,")))
                ++m_replies;
        });
    }
    void setUpGlove(GloveSimulator &sim) override { useAssembledGloveStream(sim); }
    void open() override
    {
        m_replies = 0;
        service.openPort(kPort);
        service.startTest();
    }
    void close() override
    {
        service.stopTest();
        service.closePort();
    }
    bool connected() const override { return service.connected(); }
    quint64 received() const override { return m_replies; }

    Q9HardwareTestService service;

private:
    quint64 m_replies = 0;
};

// The serial console's link, with the main board streaming.
class ConsoleReader : public Reader
{
public:
    ConsoleReader()
    {
        QObject::connect(&transport, &SerialTransport::errorOccurred,
                         [this](const QString &message) { notice(kSerialError + message, kSerialError); });
        QObject::connect(&transport, &SerialTransport::bytesReceived,
                         [this](const QByteArray &bytes) { m_bytes += quint64(bytes.size()); });
        transport.setOwnerKey(QStringLiteral("SerialConsolePage"));
    }
    void setUpGlove(GloveSimulator &sim) override
    {
        sim.mainBoard().streamPeriodMs = 10;
        sim.powerCycle();
    }
    void open() override
    {
        m_bytes = 0;
        transport.openPort(kPort, 921600);
    }
    void close() override { transport.closePort(); }
    bool connected() const override { return transport.isOpen(); }
    quint64 received() const override { return m_bytes; }

    SerialTransport transport;

private:
    quint64 m_bytes = 0;
};

using ReaderFactory = std::function<Reader *()>;

template <typename R>
ReaderFactory make()
{
    return [] { return new R; };
}

} // namespace

Q_DECLARE_METATYPE(ReaderFactory)

class TestGloveHangUp : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void deadPortReportedOnceAndQuiet_data();
    void deadPortReportedOnceAndQuiet();

private:
    QTemporaryDir m_home;
    GlovePorts m_ports;
    std::unique_ptr<GloveSimThread> m_glove;
};

void TestGloveHangUp::initTestCase()
{
    QVERIFY(m_home.isValid() && m_ports.isValid());
    qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("HOME", m_home.path().toUtf8()); // default recording folders land here
    AppIdentity::apply();
}

void TestGloveHangUp::init()
{
    QString error;
    QVERIFY2((m_glove = m_ports.openGlove(kPort, &error)), qPrintable(error));
}

void TestGloveHangUp::cleanup()
{
    m_glove.reset();
}

void TestGloveHangUp::deadPortReportedOnceAndQuiet_data()
{
    QTest::addColumn<ReaderFactory>("makeReader");
    QTest::addColumn<QString>("report");
    QTest::addColumn<bool>("hangUp"); // else unplugged: the link goes, the port itself reports nothing
    // Whatever the system said last, the report says the device is gone.
    const QString gone = kSerialError + QStringLiteral("设备已断开");
    const QString error = kSerialError;
    QTest::newRow("magnetic-glove worker") << make<MagWorkerReader>() << gone << true;
    QTest::newRow("touch-sensor worker") << make<TouchWorkerReader>() << gone << true;
    QTest::newRow("magnetic-glove page") << make<MagPageReader>() << gone << true;
    QTest::newRow("touch-sensor page") << make<TouchPageReader>() << gone << true;
    QTest::newRow("ADC wire-status service") << make<AdcServiceReader>() << gone << true;
    QTest::newRow("six-face calibration") << make<SixFaceReader>() << gone << true;
    QTest::newRow("hardware test") << make<HardwareTestReader>() << QStringLiteral("ERR: ") << true;
    QTest::newRow("serial console") << make<ConsoleReader>() << error << true;
    QTest::newRow("magnetic-glove worker, unplugged") << make<MagWorkerReader>() << gone << false;
    QTest::newRow("magnetic-glove page, unplugged") << make<MagPageReader>() << gone << false;
    QTest::newRow("ADC wire-status service, unplugged") << make<AdcServiceReader>() << gone << false;
}

void TestGloveHangUp::deadPortReportedOnceAndQuiet()
{
    QFETCH(ReaderFactory, makeReader);
    QFETCH(QString, report);
    QFETCH(bool, hangUp);
    std::unique_ptr<Reader> reader(makeReader());
    m_glove->call([&](GloveSimulator &sim) { reader->setUpGlove(sim); });

    reader->open();
    QVERIFY(reader->connected());
    QTRY_VERIFY_WITH_TIMEOUT(reader->received() >= 3, kWaitMs);
    QVERIFY2(reader->reports.isEmpty(), qPrintable(reader->reports.join(QLatin1Char('\n'))));

    // The glove goes away while it streams: the error is reported, once.
    m_glove->call([hangUp](GloveSimulator &sim) { hangUp ? sim.hangUp() : sim.unplug(); });
    QTRY_VERIFY_WITH_TIMEOUT(!reader->reports.isEmpty(), kWaitMs);
    QVERIFY2(reader->reports.constFirst().contains(report), qPrintable(reader->reports.constFirst()));

    // Then the reader is quiet: connected still (the port stays open until
    // the user closes it), no flood of lines, next to no processor time.
    const int noticesBefore = reader->notices;
    const qint64 cpuBefore = processCpuMs();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(kQuietMs);
    const qint64 cpuMs = processCpuMs() - cpuBefore;
    const qint64 wallMs = wall.elapsed();
    QVERIFY(reader->connected());
    QVERIFY2(reader->reports.size() == 1,
             qPrintable(QStringLiteral("%1 reports, the first: %2")
                            .arg(reader->reports.size())
                            .arg(reader->reports.constFirst())));
    QVERIFY2(reader->notices - noticesBefore <= kQuietNoticesAtMost,
             qPrintable(QStringLiteral("%1 lines in %2 ms").arg(reader->notices - noticesBefore).arg(wallMs)));
    QVERIFY2(cpuMs < wallMs / 4, qPrintable(QStringLiteral("%1 ms of processor time in %2 ms").arg(cpuMs).arg(wallMs)));

    // The glove back, the port opened again: read as before.
    m_glove->call([](GloveSimulator &sim) { sim.replug(); });
    reader->close();
    reader->reports.clear();
    reader->open();
    QVERIFY(reader->connected());
    QTRY_VERIFY_WITH_TIMEOUT(reader->received() >= 3, kWaitMs);
    QVERIFY2(reader->reports.isEmpty(), qPrintable(reader->reports.join(QLatin1Char('\n'))));
    reader->close();
}

QTEST_GUILESS_MAIN(TestGloveHangUp)
#include "test_glove_hang_up.moc"
