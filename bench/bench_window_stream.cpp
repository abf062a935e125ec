// The window while the magnetic-tracking glove streams at its real rate with
// recording on: the CPU time of the program's process as a share of one core
// (target under 5 %) and the window's frame rate.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/bench_window_stream
//   (VMX_BENCH_SECONDS=<n> measures n seconds instead of 60)
//
// The glove is the simulator in a process of its own (its work is not
// counted): MAG_HAND at 120 frames a second. The window is the program's own
// (the window road, the main QML, the services and their threads), in this
// process; the page is opened through the engineering page set, connected and
// set to record with its buttons and the save-file dialog. After a few
// seconds to settle, the CPU time of every thread of this process (the
// window, its render thread, the stream worker) is taken over the measured
// time, 60 s unless given. Not part of the test run.

#include "bench/WindowStreamBench.h"
#include "stream/MagGloveDebugChannel.h"
#include "stream/MagGloveDebugService.h"
#include "tests/qml/PageTest.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

using namespace WindowTest;

namespace {

constexpr int kWaitMs = 20000;
constexpr int kSettleMs = 5000;

} // namespace

class BenchWindowStream : public QObject
{
    Q_OBJECT
private slots:
    void streamingWithRecording();
};

void BenchWindowStream::streamingWithRecording()
{
    const int seconds = WindowStreamBench::measuredSeconds();
    QTemporaryDir portDir;
    QTemporaryDir profile; // the settings file and recordings stay out of the user's profile
    QVERIFY(portDir.isValid() && profile.isValid());
    qputenv("XDG_DATA_HOME", profile.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", profile.filePath(QStringLiteral("config")).toUtf8());
    QProcess glove;
    auto stopGlove = qScopeGuard([&] { WindowStreamBench::stopGlove(glove); });
    QVERIFY2(WindowStreamBench::startGlove(glove, portDir.path(), QStringLiteral("COM4"),
                                           {QStringLiteral("--mag-hand")}, kWaitMs),
             qPrintable(glove.errorString()));

    PageTest t;
    QVERIFY(t.isValid());
    t.usePortDir(portDir.path());
    QVERIFY(t.start());
    auto *service = t.published<MagGloveDebugService>(QStringLiteral("MagGloveDebug"));
    QVERIFY(service);
    MagGloveDebugChannel *channel = service->channel();
    t.openHiddenSet(QStringLiteral("415"), QStringLiteral("magGloveDebugPage"));
    QVERIFY(t.page());

    QTRY_COMPARE_WITH_TIMEOUT(t.item(QStringLiteral("magPortBox"))->property("currentText").toString(),
                              QStringLiteral("COM4"), kWaitMs);
    t.click(QStringLiteral("magConnectButton"));
    QTRY_VERIFY_WITH_TIMEOUT(channel->connected() && channel->syncValid(), kWaitMs);
    const QString csv = t.filePath(QStringLiteral("bench.csv"));
    const auto dialog = answerNextFileDialog(csv);
    t.click(QStringLiteral("magChoosePathButton"));
    QTRY_COMPARE_WITH_TIMEOUT(channel->saveFilePath(), csv, kWaitMs);
    t.click(QStringLiteral("magSaveButton"));
    QTRY_VERIFY_WITH_TIMEOUT(channel->saving(), kWaitMs);
    QTest::qWait(kSettleMs);

    const quint64 framesBefore = channel->successCount();
    const WindowStreamBench::Measurement m = WindowStreamBench::measure(t.window(), seconds);
    const quint64 frames = channel->successCount() - framesBefore;

    t.click(QStringLiteral("magSaveButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!channel->saving(), kWaitMs);
    QFile file(csv);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const qint64 rows = file.readAll().count('\n') - 1;

    WindowStreamBench::print(m, QString());
    std::printf("stream: %.1f MAG_HAND frames per second parsed, %lld rows recorded, CRC errors %llu, lost %llu\n",
                double(frames) / m.elapsedSeconds, static_cast<long long>(rows), channel->crcFailCount(),
                channel->packetLossCount());
    std::fflush(stdout);
    t.end();
}

QTEST_MAIN(BenchWindowStream)
#include "bench_window_stream.moc"
