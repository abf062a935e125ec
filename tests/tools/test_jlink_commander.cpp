// What the J-Link download writes for J-Link Commander and reads back from
// it: probe lines, register reads, command lines and files, the firmware
// lookup in the shared folder and the check of an image before flashing.

#include "tools/JLinkCommander.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

namespace {

// The image is filled with 0x5A. The first two words, the stack pointer and the reset address, are
// written little-endian when there is room for them. Images shorter than 8 bytes stay all 0x5A.
QByteArray vectorImage(quint32 stack, quint32 reset, int size)
{
    QByteArray image(size, '\x5A');
    if (size >= 8) {
        qToLittleEndian<quint32>(stack, image.data());
        qToLittleEndian<quint32>(reset, image.data() + 4);
    }
    return image;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Returns true only if the file opened and every byte was written.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// The slots cover pure functions of JLinkCommander, except the ones that write command files or
// search a temporary folder for firmware.
class TestJLinkCommander : public QObject
{
    Q_OBJECT
private slots:
    void probeLines_data();
    void probeLines();
    void registerReads_data();
    void registerReads();
    void hexWords();
    void targetTableAndCandidates();
    void identificationCommandLine();
    void commandFiles();
    void commandFileThatCannotBeWritten();
    void aLineWithAControlCharacterIsRefused_data();
    void aLineWithAControlCharacterIsRefused();
    void summary();
    void firmwareLookup();
    void imageCheck_data();
    void imageCheck();
};

void TestJLinkCommander::probeLines_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QStringList>("serials");
    QTest::addColumn<QStringList>("products");

    // A probe is taken from a "Serial number: N, ProductName: X" pair. Lines such as the banner,
    // which have no pair, are ignored.
    QTest::newRow("one probe") << QStringLiteral(
        "SEGGER J-Link Commander\nJ-Link[0]: Connection: USB, Serial number: 42, ProductName: J-Link V11\n")
                               << QStringList{QStringLiteral("42")} << QStringList{QStringLiteral("J-Link V11")};
    // A serial number without a product name gives no probe at all, not a probe with an empty
    // name.
    QTest::newRow("without a product name") << QStringLiteral("J-Link[0]: Connection: USB, Serial number: 42\n")
                                            << QStringList() << QStringList();
    // CR LF endings and blank lines are accepted, the space after each colon is optional, and
    // blanks at the end of the product name are trimmed.
    QTest::newRow("two probes, CR LF, blanks trimmed")
        << QStringLiteral("J-Link[0]: Connection: USB, Serial number: 601012345, ProductName: J-Link PLUS  \r\n"
                          "\r\n"
                          "J-Link[1]: Connection: USB, Serial number:7,ProductName:J-Link OB-SAM3U128\r\n")
        << QStringList{QStringLiteral("601012345"), QStringLiteral("7")}
        << QStringList{QStringLiteral("J-Link PLUS"), QStringLiteral("J-Link OB-SAM3U128")};
    // The J-Link[n] prefix is not needed, and a line that repeats a probe is kept as a second
    // entry instead of being merged.
    QTest::newRow("a probe listed twice") << QStringLiteral(
        "Serial number: 5, ProductName: A\nSerial number: 5, ProductName: A\n")
                                         << QStringList{QStringLiteral("5"), QStringLiteral("5")}
                                         << QStringList{QStringLiteral("A"), QStringLiteral("A")};
    // Only decimal serial numbers are accepted, so a serial written in hex with 0x gives no probe.
    QTest::newRow("serial number not decimal") << QStringLiteral("Serial number: 0x2A, ProductName: J-Link\n")
                                               << QStringList() << QStringList();
}

void TestJLinkCommander::probeLines()
{
    QFETCH(QString, output);
    QFETCH(QStringList, serials);
    QFETCH(QStringList, products);
    const QList<JLinkProbeInfo> probes = JLinkCommander::parseProbeList(output);
    QStringList gotSerials;
    QStringList gotProducts;
    for (const JLinkProbeInfo &probe : probes) {
        gotSerials << probe.serialNumber;
        gotProducts << probe.productName;
    }
    QCOMPARE(gotSerials, serials);
    QCOMPARE(gotProducts, products);
}

void TestJLinkCommander::registerReads_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("matches");
    QTest::addColumn<QString>("evidence");

    // The chip kind is stored as an int in the table and cast back in registerReads.
    const int hc4a0 = int(JLinkChipKind::Hc32f4a0);
    const int hc460 = int(JLinkChipKind::Hc32f460);
    const int nrf = int(JLinkChipKind::Nrf52840);
    // The echoed mem32 command is in the output too. Only the "address = value" line counts, and
    // the evidence shows the value in upper case.
    QTest::newRow("4A0 chip id, lower case") << hc4a0 << QStringLiteral("J-Link>mem32 0x40010440, 1\n40010440 = 484404a0\n")
                                             << true << QStringLiteral("EFM_CHIPID=0x484404A0");
    QTest::newRow("4A0 other chip id") << hc4a0 << QStringLiteral("40010440 = 484404A1\n") << false << QString();
    QTest::newRow("4A0 read missing") << hc4a0 << QStringLiteral("Could not read memory.\n") << false << QString();
    // Only the first line for the register decides: a later line that would match cannot rescue an
    // earlier one that does not.
    QTest::newRow("4A0 first match decides") << hc4a0
                                             << QStringLiteral("40010440 = 00000000\n40010440 = 484404A0\n")
                                             << false << QString();
    QTest::newRow("nRF part number") << nrf << QStringLiteral("10000100 = 00052840\n") << true
                                     << QStringLiteral("FICR.INFO.PART=0x00052840");
    QTest::newRow("nRF other part") << nrf << QStringLiteral("10000100 = 00052832\n") << false << QString();
    // The 460 reads three words starting at 40010450 and lists all three as evidence, upper-cased.
    QTest::newRow("460 unique id") << hc460 << QStringLiteral("40010450 = 1a2b3c4d 00000000 FFFFFFFF\n") << true
                                   << QStringLiteral("EFM_UQID1..3=1A2B3C4D 00000000 FFFFFFFF");
    // A unique id that is all zeros or all ones is rejected, whatever the case of its letters. A
    // mix of such words, as in the row above, is accepted.
    QTest::newRow("460 all zero") << hc460 << QStringLiteral("40010450 = 00000000 00000000 00000000\n") << false
                                  << QString();
    QTest::newRow("460 all ones") << hc460 << QStringLiteral("40010450 = FFFFFFFF ffffffff FFFFFFFF\n") << false
                                  << QString();
    QTest::newRow("460 fewer than three words") << hc460 << QStringLiteral("40010450 = 1A2B3C4D 5E6F7081\n") << false
                                                << QString();
    // A read from the 4A0 address does not count for the 460, even if the value is a valid 4A0 id.
    QTest::newRow("460 read of the 4A0 register") << hc460 << QStringLiteral("40010440 = 484404A0\n") << false
                                                  << QString();
}

void TestJLinkCommander::registerReads()
{
    QFETCH(int, kind);
    QFETCH(QString, output);
    QFETCH(bool, matches);
    QFETCH(QString, evidence);
    // The evidence string is written only on a match; otherwise the sentinel must come back
    // unchanged.
    QString got = QStringLiteral("untouched");
    QCOMPARE(JLinkCommander::detectionEvidence(JLinkChipKind(kind), output, &got), matches);
    QCOMPARE(got, matches ? evidence : QStringLiteral("untouched"));
}

void TestJLinkCommander::hexWords()
{
    // Every character that is not a hex digit is dropped, including the x of 0x but not its 0.
    // Then the rest is upper-cased: "0x1a2B-3c4d" becomes 01A2B3C4D.
    QCOMPARE(JLinkCommander::normalizeHexWord(QStringLiteral("  0x1a2B-3c4d \t")), QStringLiteral("01A2B3C4D"));
    // With no hex digit left, the result is an empty string.
    QCOMPARE(JLinkCommander::normalizeHexWord(QStringLiteral("ghij")), QString());
}

void TestJLinkCommander::targetTableAndCandidates()
{
    // Each firmware folder is the given root plus the chip's upper-case name. All three chips load
    // at address zero.
    const QList<JLinkTargetSpec> specs = JLinkCommander::targetSpecs(QStringLiteral("/share/fw"));
    QCOMPARE(specs.size(), 3);
    QCOMPARE(specs[0].key, QStringLiteral("hc32f4a0"));
    QCOMPARE(specs[0].jlinkDevice, QStringLiteral("HC32F4A0xx_2M"));
    QCOMPARE(specs[0].firmwareDir, QStringLiteral("/share/fw/HC32F4A0"));
    QCOMPARE(specs[0].firmwareFile, QStringLiteral("HC32_bootloader.bin"));
    QCOMPARE(specs[1].key, QStringLiteral("hc32f460"));
    QCOMPARE(specs[1].jlinkDevice, QStringLiteral("HC32F46x"));
    QCOMPARE(specs[1].firmwareFile, QStringLiteral("HC32F460.bin"));
    QCOMPARE(specs[2].key, QStringLiteral("nrf52840"));
    QCOMPARE(specs[2].displayName, QStringLiteral("NRF52840"));
    QCOMPARE(specs[2].jlinkDevice, QStringLiteral("nRF52840_xxAA"));
    // The nRF has no preferred firmware file, so findFirmwareFile falls back to the first .bin by
    // name. Its local copy is still named nrf52840.bin.
    QVERIFY(specs[2].firmwareFile.isEmpty());
    QCOMPARE(specs[2].localFileName, QStringLiteral("nrf52840.bin"));
    for (const JLinkTargetSpec &spec : specs)
        QCOMPARE(spec.loadAddress, QStringLiteral("0x00000000"));

    // The order in which chip kinds are tried puts the nRF before the 460.
    QCOMPARE(JLinkCommander::candidateOrder(),
             (QList<JLinkChipKind>{JLinkChipKind::Hc32f4a0, JLinkChipKind::Nrf52840, JLinkChipKind::Hc32f460}));
    QCOMPARE(JLinkCommander::chipKindForKey(QStringLiteral("nrf52840")), JLinkChipKind::Nrf52840);
    QCOMPARE(JLinkCommander::chipKindForKey(QStringLiteral("hc32f460")), JLinkChipKind::Hc32f460);
    // A key that is not known falls back to the 4A0 instead of failing.
    QCOMPARE(JLinkCommander::chipKindForKey(QStringLiteral("whatever")), JLinkChipKind::Hc32f4a0);
    // Each command list resets the target, reads the identification register with the same address
    // and word count that registerReads parses, and quits.
    QCOMPARE(JLinkCommander::identifyCommands(JLinkChipKind::Hc32f4a0),
             (QStringList{"r", "mem32 0x40010440, 1", "q"}));
    QCOMPARE(JLinkCommander::identifyCommands(JLinkChipKind::Hc32f460),
             (QStringList{"r", "mem32 0x40010450, 3", "q"}));
    QCOMPARE(JLinkCommander::identifyCommands(JLinkChipKind::Nrf52840),
             (QStringList{"r", "mem32 0x10000100, 1", "q"}));
}

void TestJLinkCommander::identificationCommandLine()
{
    const QString file = QStringLiteral("/work/") + JLinkCommander::identifyFileBase("42", JLinkChipKind::Hc32f460)
        + QStringLiteral(".jlink");
    // The probe is chosen by serial number over USB, with SWD at 1000 kHz. The command file path
    // is converted to native separators.
    QCOMPARE(JLinkCommander::targetArguments("42", JLinkCommander::chipDevice(JLinkChipKind::Hc32f460), file)
                 .join(QLatin1Char(' ')),
             QStringLiteral("-NoGui 1 -ExitOnError 1 -USB 42 -Device HC32F46x -If SWD -Speed 1000 -AutoConnect 1 "
                            "-CommandFile %1")
                 .arg(QDir::toNativeSeparators(QStringLiteral("/work/identify_42_hc32f460.jlink"))));
    QCOMPARE(JLinkCommander::identifyTag("42", JLinkChipKind::Hc32f460), QStringLiteral("identify:42:hc32f460"));
    // The scan arguments name no probe and no device, and the path is passed through as given.
    QCOMPARE(JLinkCommander::scanArguments(QStringLiteral("/w/show_emu_list.jlink")).join(QLatin1Char(' ')),
             QStringLiteral("-NoGui 1 -ExitOnError 1 -CommandFile /w/show_emu_list.jlink"));
    QCOMPARE(JLinkCommander::flashTag(QStringLiteral("nrf52840")), QStringLiteral("flash:nrf52840"));
}

void TestJLinkCommander::commandFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString local = QDir::toNativeSeparators(dir.filePath(QStringLiteral("hc32f460.bin")));
    QString error;
    const QString path = JLinkCommander::writeCommandFile(
        dir.path(), JLinkCommander::flashCommands(local, QStringLiteral("0x00000000")),
        JLinkCommander::flashFileBase(QStringLiteral("hc32f460"), QStringLiteral("42")), &error);
    // The file is named after its base with .jlink added, inside the given folder.
    QCOMPARE(path, dir.filePath(QStringLiteral("flash_hc32f460_42.jlink")));
    QVERIFY(error.isEmpty());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // UTF-8 without a byte-order mark, one command per line.
    QCOMPARE(file.readAll(), QStringLiteral("r\nloadbin %1, 0x00000000\nr\ng\nq\n").arg(local).toUtf8());

    const QString scan = JLinkCommander::writeCommandFile(dir.path(), JLinkCommander::scanCommands(),
                                                          JLinkCommander::scanFileBase(), &error);
    QFile scanFile(scan);
    QVERIFY(scanFile.open(QIODevice::ReadOnly));
    QCOMPARE(scanFile.readAll(), QByteArray("ShowEmuList\nq\n"));

    // A second write replaces the file.
    JLinkCommander::writeCommandFile(dir.path(), {QStringLiteral("q")}, JLinkCommander::scanFileBase(), &error);
    scanFile.seek(0);
    QCOMPARE(scanFile.readAll(), QByteArray("q\n"));
}

void TestJLinkCommander::commandFileThatCannotBeWritten()
{
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("gone"));
    QString error;
    // Nothing is created when the folder does not exist: the result is an empty path, and the
    // error names the file it would have written.
    QVERIFY(JLinkCommander::writeCommandFile(missing, {QStringLiteral("q")}, QStringLiteral("x"), &error).isEmpty());
    QCOMPARE(error, QStringLiteral("Failed to write command file: %1")
                        .arg(QDir::toNativeSeparators(missing + QStringLiteral("/x.jlink"))));
}

void TestJLinkCommander::aLineWithAControlCharacterIsRefused_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("shown"); // how the error text shows the character
    QTest::newRow("line feed") << QStringLiteral("a\nq") << QStringLiteral("a\\nq");
    QTest::newRow("carriage return") << QStringLiteral("a\rq") << QStringLiteral("a\\rq");
    QTest::newRow("tab") << QStringLiteral("a\tq") << QStringLiteral("a\\tq");
    QTest::newRow("escape") << QStringLiteral("a\x1bq") << QStringLiteral("a\\x1Bq");
    QTest::newRow("delete") << QStringLiteral("a\x7fq") << QStringLiteral("a\\x7Fq");
    // C1 controls such as 0x85 and Unicode separators such as U+2028 are refused, not only ASCII
    // control characters.
    QTest::newRow("next line") << QStringLiteral("a") + QChar(0x85) + QStringLiteral("q") << QStringLiteral("a\\x85q");
    QTest::newRow("line separator") << QStringLiteral("a") + QChar(0x2028) + QStringLiteral("q")
                                    << QStringLiteral("a\\u2028q");
}

// A path with a control character would put commands of its own into the
// file: nothing is written, and the error says which line and why.
void TestJLinkCommander::aLineWithAControlCharacterIsRefused()
{
    QFETCH(QString, folder);
    QFETCH(QString, shown);
    QTemporaryDir dir;
    const QString local = QStringLiteral("/data/") + folder + QStringLiteral("/hc32f460.bin");
    QString error;
    const QString path = JLinkCommander::writeCommandFile(
        dir.path(), JLinkCommander::flashCommands(local, QStringLiteral("0x00000000")),
        JLinkCommander::flashFileBase(QStringLiteral("hc32f460"), QStringLiteral("42")), &error);
    // The refused write returns an empty path, and no partial file is left behind.
    QVERIFY(path.isEmpty());
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("flash_hc32f460_42.jlink"))));
    QCOMPARE(error, QStringLiteral("Command file refused: a control character in \"loadbin /data/%1/hc32f460.bin, "
                                   "0x00000000\"")
                        .arg(shown));
}

void TestJLinkCommander::summary()
{
    // An empty list gives a fixed sentence instead of an empty string.
    QCOMPARE(JLinkCommander::detectedTargetsSummary({}), QStringLiteral("No supported target identified"));
    const QList<JLinkTargetSpec> specs = JLinkCommander::targetSpecs(QStringLiteral("/fw"));
    QList<JLinkDetectedTarget> targets{{QStringLiteral("1"), QStringLiteral("J-Link"), specs[0], QString()},
                                       {QStringLiteral("2"), QStringLiteral("J-Link"), specs[2], QString()}};
    // Each target is shown as its display name followed by "on probe" and the serial, with targets
    // joined by a comma.
    QCOMPARE(JLinkCommander::detectedTargetsSummary(targets),
             QStringLiteral("HC32F4A0 on probe 1, NRF52840 on probe 2"));
}

void TestJLinkCommander::firmwareLookup()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QList<JLinkTargetSpec> specs = JLinkCommander::targetSpecs(root.path());
    const JLinkTargetSpec &hc4a0 = specs[0];
    const JLinkTargetSpec &nrf = specs[2];
    QString error;

    // A missing folder.
    QVERIFY(JLinkCommander::findFirmwareFile(nrf, &error).isEmpty());
    QCOMPARE(error, QStringLiteral("Firmware directory missing: %1").arg(QDir::toNativeSeparators(nrf.firmwareDir)));

    // A folder without images (a folder named like one does not count).
    QVERIFY(QDir().mkpath(nrf.firmwareDir + QStringLiteral("/old.bin")));
    QVERIFY(writeFile(nrf.firmwareDir + QStringLiteral("/notes.txt"), "x"));
    QVERIFY(JLinkCommander::findFirmwareFile(nrf, &error).isEmpty());
    QCOMPARE(error, QStringLiteral("No firmware .bin found in: %1").arg(QDir::toNativeSeparators(nrf.firmwareDir)));

    // Without a preferred file: the first image by name.
    QVERIFY(writeFile(nrf.firmwareDir + QStringLiteral("/b.bin"), "b"));
    // a.bin is written after b.bin, but it is returned because it comes first by name; the order
    // of writing does not matter.
    QVERIFY(writeFile(nrf.firmwareDir + QStringLiteral("/a.bin"), "a"));
    QCOMPARE(JLinkCommander::findFirmwareFile(nrf, &error), QDir(nrf.firmwareDir).absoluteFilePath("a.bin"));

    // The preferred file missing: the one other image; present: the preferred one.
    QVERIFY(QDir().mkpath(hc4a0.firmwareDir));
    QVERIFY(writeFile(hc4a0.firmwareDir + QStringLiteral("/v2.bin"), "2"));
    // The preferred HC32_bootloader.bin is missing, so the one other .bin in the folder is taken,
    // as an absolute path.
    QCOMPARE(JLinkCommander::findFirmwareFile(hc4a0, &error), QDir(hc4a0.firmwareDir).absoluteFilePath("v2.bin"));
    QVERIFY(writeFile(hc4a0.firmwareDir + QStringLiteral("/HC32_bootloader.bin"), "b"));
    QCOMPARE(QFileInfo(JLinkCommander::findFirmwareFile(hc4a0, &error)).fileName(),
             QStringLiteral("HC32_bootloader.bin"));
}

void TestJLinkCommander::imageCheck_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("reason");

    // The reset address must be odd, because bit 0 is the Thumb bit. Here 0x401 passes, and 0x400
    // is rejected further down.
    QTest::newRow("4A0 image") << "hc32f4a0" << vectorImage(0x20060000u, 0x00000401u, 4096) << true << QString();
    QTest::newRow("nRF image") << "nrf52840" << vectorImage(0x20000400u, 0x00000A81u, 3000) << true << QString();
    // The 460 stack starts below 0x20000000 and is still accepted. The image is exactly 512 KiB;
    // one byte more is rejected as not fitting.
    QTest::newRow("460 image at its size limit")
        << "hc32f460" << vectorImage(0x1FFF8000u + 0x2000u, 0x0007FF01u, 512 * 1024) << true << QString();
    QTest::newRow("empty") << "hc32f4a0" << QByteArray() << false << QStringLiteral("the file is empty");
    QTest::newRow("larger than the flash") << "hc32f460" << vectorImage(0x20001000u, 0x401u, 512 * 1024 + 1)
                                           << false << QStringLiteral("do not fit");
    // Three bytes cannot hold the two 32-bit words of a vector table.
    QTest::newRow("too short") << "nrf52840" << QByteArray("\x00\x04\x00", 3) << false
                               << QStringLiteral("too short");
    QTest::newRow("text file") << "hc32f4a0" << QByteArray("<html>not found</html>") << false
                               << QStringLiteral("no vector table");
    // 0x08002000 is outside the RAM range the check accepts for a stack pointer, so there is no
    // vector table.
    QTest::newRow("stack outside RAM") << "hc32f4a0" << vectorImage(0x08002000u, 0x401u, 64) << false
                                       << QStringLiteral("no vector table");
    QTest::newRow("reset without Thumb bit") << "hc32f4a0" << vectorImage(0x20001000u, 0x400u, 64) << false
                                             << QStringLiteral("no vector table");
    // The reset address 0x00100001 is odd but lies beyond the nRF flash.
    QTest::newRow("reset beyond the flash") << "nrf52840" << vectorImage(0x20001000u, 0x00100001u, 64) << false
                                            << QStringLiteral("no vector table");
    // Erased flash reads as all 0xFF bytes, so both words are 0xFFFFFFFF and neither is accepted.
    QTest::newRow("erased flash") << "hc32f460" << QByteArray(1024, '\xFF') << false
                                  << QStringLiteral("no vector table");
}

void TestJLinkCommander::imageCheck()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, image);
    QFETCH(bool, accepted);
    QFETCH(QString, reason);
    JLinkTargetSpec spec;
    // Every key in the table is found here, so the spec is always filled in before the image is
    // checked.
    for (const JLinkTargetSpec &row : JLinkCommander::targetSpecs(QStringLiteral("/fw")))
        if (row.key == key)
            spec = row;
    QString error;
    QCOMPARE(JLinkCommander::checkFirmwareImage(spec, image, &error), accepted);
    if (!accepted) {
        // Every rejection starts with the same prefix, and the reason checked here is only part of
        // the message.
        QVERIFY2(error.startsWith(QStringLiteral("Firmware image rejected: ")), qPrintable(error));
        QVERIFY2(error.contains(reason), qPrintable(error));
    }
}

QTEST_GUILESS_MAIN(TestJLinkCommander)
#include "test_jlink_commander.moc"
