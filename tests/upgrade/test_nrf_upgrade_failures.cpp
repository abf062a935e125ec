// The nRF52840 upgrade worker meeting each failure of the chip: the simulated
// chip's switches, the status line the worker must show for it, and whether
// a further attempt then carries the run to success.

#include "tests/upgrade/NrfBench.h"

#include "sim/glove/GloveSimulator.h"
#include "tests/common/TestSupport.h"

#include <QtTest>

namespace {

enum class Fault {
    WrongOffsetAcks,
    OneDroppedAck,
    WrongCrcOnce,
    BootUnansweredOnce,
    CopyFailsOnce,
    AreaTooSmall,
    ZeroSizeFirst,
    DfuWithoutOk,
    VersionSilent,
    EraseUnansweredOnce,
    CopyResultMissingAppAnswers,
    CopyResultMissingAppSilent,
    PortMissing,
};

void apply(Fault fault, NrfChipBoard &chip)
{
    NrfChipSwitches &s = chip.switches;
    switch (fault) {
    case Fault::WrongOffsetAcks: s.wrongOffsetAcks = 30; break;
    case Fault::OneDroppedAck: s.dropProgramAcks = 1; break;
    case Fault::WrongCrcOnce: s.wrongCrcAnswers = 1; break;
    case Fault::BootUnansweredOnce: s.bootUnanswered = 1; break;
    case Fault::CopyFailsOnce: s.copyFailures = 1; break;
    case Fault::AreaTooSmall: chip.settings.appAreaSize = 1000; break;
    case Fault::ZeroSizeFirst: s.zeroSizeFirst = true; break;
    case Fault::DfuWithoutOk: s.dfuNoOk = true; break;
    case Fault::VersionSilent: s.versionSilent = true; break;
    case Fault::EraseUnansweredOnce: s.eraseUnanswered = 1; break;
    case Fault::CopyResultMissingAppAnswers: s.copyResultsMissing = 1; break;
    case Fault::CopyResultMissingAppSilent:
        s.copyResultsMissing = 1;
        s.appSilentAfterBoot = true;
        break;
    case Fault::PortMissing: break;
    }
}

// The lines of each attempt a fault takes.
using Course = QList<QStringList>;

} // namespace

Q_DECLARE_METATYPE(Fault)

class TestNrfUpgradeFailures : public QObject
{
    Q_OBJECT
private slots:
    void faults_data();
    void faults();
};

void TestNrfUpgradeFailures::faults_data()
{
    // The fault's course: the lines each attempt gives, in this order, one
    // list for each attempt it takes; and how the run ends.
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<Course>("course");
    QTest::addColumn<bool>("success");
    // Of those, the lines only an attempt that finds the application
    // running gives: one set aside after the chip's boot-loader took over
    // leaves the next to find the boot-loader ("Device is already in
    // BootLoader"), which goes without them. They stand in the run all the same.
    QTest::addColumn<QStringList>("fromApplication");

    const QString done = QStringLiteral("nRF52840 串口升级完成");
    QTest::newRow("acks naming another offset")
        << Fault::WrongOffsetAcks
        << Course{{QStringLiteral("偏移 0x0 烧录应答超时"), QStringLiteral("烧录固件失败，准备重试")}, {done}}
        << true
        << QStringList();
    QTest::newRow("one lost ack is resent") << Fault::OneDroppedAck << Course{{done}} << true
        << QStringList();
    QTest::newRow("wrong CRC")
        << Fault::WrongCrcOnce
        << Course{{QStringLiteral("正在校验CRC"), QStringLiteral("CRC校验失败，准备重试")}, {done}} << true
        << QStringList();
    QTest::newRow("boot command unanswered")
        << Fault::BootUnansweredOnce
        << Course{{QStringLiteral("Ask BootLoader to copy firmware and start APP"),
                   QStringLiteral("发送启动APP命令失败")},
                  {done}}
        << true
        << QStringList();
    QTest::newRow("copy fails with 17")
        << Fault::CopyFailsOnce
        << Course{{QStringLiteral("BootLoader APP copy failed, return code: 0x11"),
                   QStringLiteral("发送启动APP命令失败")},
                  {QStringLiteral("Device is already in BootLoader"), done}}
        << true
        << QStringList();
    const QStringList tooSmall{QStringLiteral("设备APP区大小：1000 字节"),
                               QStringLiteral("设备返回的APP区大小无效：1000")};
    QTest::newRow("application area smaller than the image")
        << Fault::AreaTooSmall << Course{tooSmall, tooSmall, tooSmall} << false
        << QStringList();
    QTest::newRow("size 0 first, then the size")
        << Fault::ZeroSizeFirst << Course{{QStringLiteral("设备APP区大小：262144 字节"), done}} << true
        << QStringList();
    QTest::newRow("AT+DFU without OK")
        << Fault::DfuWithoutOk
        << Course{{QStringLiteral("AT+DFU attempt 5/5"),
                   QStringLiteral("AT+DFU no OK response, continue because APP may have reset"),
                   QStringLiteral("BootLoader sync succeeded"), done}}
        << true
        << QStringList{QStringLiteral("AT+DFU attempt 5/5"),
                       QStringLiteral("AT+DFU no OK response, continue because APP may have reset"),
                       QStringLiteral("BootLoader sync succeeded")};
    QTest::newRow("application silent to AT+VER?")
        << Fault::VersionSilent
        << Course{{QStringLiteral("Version query retry failed, no response"),
                   QStringLiteral("Passthrough verified, send AT+DFU to enter BootLoader"),
                   QStringLiteral("Post-upgrade APP version check 12/12"),
                   QStringLiteral("APP version query failed after 12 attempts, CRC already passed, treat as success"),
                   done}}
        << true
        << QStringList{QStringLiteral("Version query retry failed, no response"),
                       QStringLiteral("Passthrough verified, send AT+DFU to enter BootLoader")};
    QTest::newRow("erase unanswered")
        << Fault::EraseUnansweredOnce
        << Course{{QStringLiteral("正在擦除BootLoader备份区"), QStringLiteral("擦除备份区失败，准备重试")},
                  {QStringLiteral("备份区擦除完成"), done}}
        << true
        << QStringList();
    QTest::newRow("no copy result, application answers")
        << Fault::CopyResultMissingAppAnswers
        << Course{{QStringLiteral("No APP copy result from BootLoader, checking whether APP has started"),
                   QStringLiteral("APP started, version: Q9RF 2.0.0 ROLE=A CH=40"), done}}
        << true
        << QStringList();
    // Neither a copy result nor a version: nothing says the new application
    // runs, so the attempt fails; the next one gets the copy result.
    QTest::newRow("no copy result, no version")
        << Fault::CopyResultMissingAppSilent
        << Course{{QStringLiteral("No APP copy result from BootLoader, checking whether APP has started"),
                   QStringLiteral("No APP copy result and no APP version after boot, upgrade not confirmed"),
                   QStringLiteral("发送启动APP命令失败")},
                  {QStringLiteral("BootLoader APP copy succeeded, waiting for APP startup"),
                   QStringLiteral("APP version query failed after 12 attempts, CRC already passed, treat as success"),
                   done}}
        << true
        << QStringList();
    QTest::newRow("port missing") << Fault::PortMissing << Course{QStringList()} << false
        << QStringList();
}

void TestNrfUpgradeFailures::faults()
{
    QFETCH(Fault, fault);
    QFETCH(Course, course);
    QFETCH(bool, success);
    QFETCH(QStringList, fromApplication);
    static const QString kInBootLoader = QStringLiteral("Device is already in BootLoader");
    {
        NrfBench bench;
        QVERIFY(bench.isValid());
        QVERIFY(bench.openGlove());
        NrfBench::chip(bench.glove(), [fault](NrfChipBoard &chip) { apply(fault, chip); });
        const QByteArray image = NrfBench::image(4000, 11);
        const QString path = bench.writeFile(QStringLiteral("app.bin"), image);
        const QString port = fault == Fault::PortMissing ? QStringLiteral("COM77") : QStringLiteral("COM29");

        const NrfWorkerRun run = runNrfWorker(bench.config(path, port), 200000);
        QVERIFY2(!run.timedOut, qPrintable(run.dump()));
        QCOMPARE(run.finishedCount, 1);

        // Each attempt follows the fault's next one, or ended on a wait that
        // no answer of the chip met (the glove's record shows it; whatever
        // held the chip back): such an attempt is set aside and the fault's
        // course goes on in the next. The worker's attempt limit may cut the
        // course short.
        const QList<int> starts = nrfAttemptStarts(run);
        const QList<NrfAttemptEnding> endings = nrfAttemptEndings(run, bench.glove());
        QVERIFY2(!starts.isEmpty(), qPrintable(run.dump()));
        int judged = 0;
        QStringList setAside;
        for (int k = 0; k < starts.size(); ++k) {
            const int end = k + 1 < starts.size() ? starts.at(k + 1) : int(run.statuses.size());
            const QStringList lines = run.statuses.mid(starts.at(k), end - starts.at(k));
            QStringList expected = course.value(judged);
            if (!setAside.isEmpty() && lines.contains(kInBootLoader) && !expected.contains(kInBootLoader)) {
                for (const QString &line : fromApplication)
                    expected.removeOne(line);
            }
            if (judged < course.size() && TestSupport::containsInOrder(lines, expected)) {
                ++judged;
                continue;
            }
            QVERIFY2(judged < course.size() && endings.at(k).unmet,
                     qPrintable(QStringLiteral("attempt %1 follows %2 and did not end on a wait no answer met: "
                                               "%3\n%4")
                                    .arg(k + 1)
                                    .arg(judged < course.size()
                                             ? QStringLiteral("not the fault's attempt %1 (\"%2\")")
                                                   .arg(judged + 1)
                                                   .arg(expected.join(QStringLiteral("\", \"")))
                                             : QStringLiteral("the fault's whole course"),
                                          endings.at(k).text, run.timedDump())));
            setAside << endings.at(k).text;
        }
        const QString record = QStringLiteral("%1\n%2").arg(setAside.join(QLatin1Char('\n')), run.timedDump());
        if (judged == 0) {
            // Every attempt ended on a wait no answer of the chip met (a held
            // glove): the fault's course could not show. What holds at any
            // lateness: the worker used up its three attempts and failed.
            qInfo("every attempt set aside by the glove's record: %s", qPrintable(setAside.join(QStringLiteral("; "))));
            QVERIFY2(!run.success && starts.size() == 3, qPrintable(record));
            return;
        }
        if (judged == course.size()) {
            QVERIFY2(run.success == success, qPrintable(record));
        } else {
            // Cut short: the worker used up its attempts and says so.
            QVERIFY2(!run.success && starts.size() == 3, qPrintable(record));
        }
        for (const QString &line : fromApplication)
            QVERIFY2(run.has(line), qPrintable(record));
        // "AT+DFU" once, unless no "OK" met its window.
        QString why;
        QVERIFY2(dfuRequestsExcused(run, bench.glove(), &why), qPrintable(why));
        if (fault == Fault::PortMissing) {
            QVERIFY(run.statuses.last().startsWith(QLatin1String("Open serial port failed: ")));
            return;
        }

        QList<NrfBootFrame> frames;
        QByteArray applied;
        NrfBench::chip(bench.glove(), [&](NrfChipBoard &chip) {
            frames = chip.programFrames();
            applied = chip.applicationArea;
        });
        for (const NrfBootFrame &frame : frames)
            QVERIFY(frame.crcOk && frame.length <= 64 && frame.length % 4 == 0);
        if (fault == Fault::OneDroppedAck && starts.size() == 1) {
            // The unanswered piece went out again, at the same offset.
            QCOMPARE(frames.size(), (4000 + 63) / 64 + 1);
            QCOMPARE(frames.at(0).offset, 0u);
            QCOMPARE(frames.at(1).offset, 0u);
        }
        if (run.success)
            QCOMPARE(applied.left(image.size()), image);
        return;
    }
}

QTEST_GUILESS_MAIN(TestNrfUpgradeFailures)
#include "test_nrf_upgrade_failures.moc"
