/*
 * Builds what is handed to J-Link Commander for each step of a run and reads what it prints back.
 * A fixed table of three chip candidates supplies device names and identify reads, and targetSpecs
 * gives the matching targets with their firmware folders. Scan output becomes a probe list, and
 * each identify output is matched against one candidate's register values by detectionEvidence. A
 * firmware file is found in a target's folder, read through a size-bounded reader and refused
 * unless it fits the flash and starts with a plausible vector table.
 */
#include "tools/JLinkCommander.h"

#include "foundation/PrintableText.h"
#include "foundation/UserFiles.h"
#include "link/FirmwarePackage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>
#include <QtEndian>

namespace JLinkCommander {

namespace {

// What the candidates fix: key, J-Link device name, identify read.
struct ChipCandidate
{
    const char *key;
    const char *device;
    const char *identifyRead;
};

// Each kind's key and device here match the key and jlinkDevice of its row in targetSpecs, and
// chipKindForKey maps those keys back to the same kinds.
ChipCandidate candidate(JLinkChipKind kind)
{
    switch (kind) {
    case JLinkChipKind::Hc32f460:
        return {"hc32f460", "HC32F46x", "mem32 0x40010450, 3"}; // EFM_UQID1..3
    case JLinkChipKind::Nrf52840:
        return {"nrf52840", "nRF52840_xxAA", "mem32 0x10000100, 1"}; // FICR INFO.PART
    case JLinkChipKind::Hc32f4a0:
        break;
    }
    // Both the Hc32f4a0 case and any value outside the three enumerators reach this row.
    return {"hc32f4a0", "HC32F4A0xx_2M", "mem32 0x40010440, 1"}; // EFM_CHIPID
}

// Splits on "\n" with an optional "\r" before it, so output with Windows line ends gives the same
// pieces as output with bare newlines.
const QRegularExpression &lineBreak()
{
    static const QRegularExpression expression(QStringLiteral("\\r?\\n"));
    return expression;
}

// On-chip RAM of the three chips lies within this window; an initial stack
// pointer outside it is not a vector table.
constexpr quint32 kRamWindowStart = 0x1FF00000u;
constexpr quint32 kRamWindowEnd = 0x20100000u;

} // namespace

// Only nrf52840 has an empty preferred file, so findFirmwareFile always takes the first "*.bin" by
// name in its folder.
QList<JLinkTargetSpec> targetSpecs(const QString &firmwareRoot)
{
    const QString root = firmwareRoot;
    return {
        {QStringLiteral("hc32f4a0"), QStringLiteral("HC32F4A0"), QStringLiteral("HC32F4A0xx_2M"),
         root + QStringLiteral("/HC32F4A0"), QStringLiteral("HC32_bootloader.bin"), QStringLiteral("hc32f4a0.bin"),
         QStringLiteral("0x00000000")},
        {QStringLiteral("hc32f460"), QStringLiteral("HC32F460"), QStringLiteral("HC32F46x"),
         root + QStringLiteral("/HC32F460"), QStringLiteral("HC32F460.bin"), QStringLiteral("hc32f460.bin"),
         QStringLiteral("0x00000000")},
        {QStringLiteral("nrf52840"), QStringLiteral("NRF52840"), QStringLiteral("nRF52840_xxAA"),
         root + QStringLiteral("/NRF52840"), QString(), QStringLiteral("nrf52840.bin"),
         QStringLiteral("0x00000000")},
    };
}

// Worked values: hc32f4a0 is 2 * 1024 * 1024 = 2097152 bytes and hc32f460 is 524288. Callers treat
// 0 as unknown and skip every flash-size test.
quint32 flashSize(const QString &key)
{
    if (key == QLatin1String("hc32f4a0"))
        return 2u * 1024u * 1024u;
    if (key == QLatin1String("hc32f460"))
        return 512u * 1024u;
    if (key == QLatin1String("nrf52840"))
        return 1024u * 1024u;
    return 0;
}

QList<JLinkChipKind> candidateOrder()
{
    return {JLinkChipKind::Hc32f4a0, JLinkChipKind::Nrf52840, JLinkChipKind::Hc32f460};
}

QString chipKey(JLinkChipKind kind)
{
    return QString::fromLatin1(candidate(kind).key);
}

QString chipDevice(JLinkChipKind kind)
{
    return QString::fromLatin1(candidate(kind).device);
}

JLinkChipKind chipKindForKey(const QString &key)
{
    if (key == QLatin1String("nrf52840"))
        return JLinkChipKind::Nrf52840;
    if (key == QLatin1String("hc32f460"))
        return JLinkChipKind::Hc32f460;
    return JLinkChipKind::Hc32f4a0;
}

QString scanTag()
{
    return QStringLiteral("scan");
}

QString identifyTag(const QString &serial, JLinkChipKind kind)
{
    return QStringLiteral("identify:%1:%2").arg(serial, chipKey(kind));
}

QString flashTag(const QString &key)
{
    return QStringLiteral("flash:%1").arg(key);
}

QString scanFileBase()
{
    return QStringLiteral("show_emu_list");
}

QString identifyFileBase(const QString &serial, JLinkChipKind kind)
{
    // The serial and chip key are in the name, so each probe and candidate gets its own file in
    // the work folder. The scan always reuses one name.
    return QStringLiteral("identify_%1_%2").arg(serial, chipKey(kind));
}

QString flashFileBase(const QString &key, const QString &serial)
{
    return QStringLiteral("flash_%1_%2").arg(key, serial);
}

QStringList scanCommands()
{
    return {QStringLiteral("ShowEmuList"), QStringLiteral("q")};
}

// Resets the target, runs the candidate's read, then quits. Its printout is what detectionEvidence
// searches.
QStringList identifyCommands(JLinkChipKind kind)
{
    return {QStringLiteral("r"), QString::fromLatin1(candidate(kind).identifyRead), QStringLiteral("q")};
}

// Resets, loads the image at the load address, resets again, and "g" starts the new program before
// quitting.
QStringList flashCommands(const QString &localCopy, const QString &loadAddress)
{
    return {QStringLiteral("r"), QStringLiteral("loadbin %1, %2").arg(localCopy, loadAddress), QStringLiteral("r"),
            QStringLiteral("g"), QStringLiteral("q")};
}

QStringList scanArguments(const QString &commandFile)
{
    return {QStringLiteral("-NoGui"), QStringLiteral("1"), QStringLiteral("-ExitOnError"), QStringLiteral("1"),
            QStringLiteral("-CommandFile"), QDir::toNativeSeparators(commandFile)};
}

// Selects the probe by serial on USB, uses SWD at 1000 kHz, connects without prompting, and
// "-ExitOnError" makes Commander quit when a command fails.
QStringList targetArguments(const QString &probeSerial, const QString &jlinkDevice, const QString &commandFile)
{
    return {QStringLiteral("-NoGui"),      QStringLiteral("1"),    QStringLiteral("-ExitOnError"),
            QStringLiteral("1"),           QStringLiteral("-USB"), probeSerial,
            QStringLiteral("-Device"),     jlinkDevice,            QStringLiteral("-If"),
            QStringLiteral("SWD"),         QStringLiteral("-Speed"), QStringLiteral("1000"),
            QStringLiteral("-AutoConnect"), QStringLiteral("1"),   QStringLiteral("-CommandFile"),
            QDir::toNativeSeparators(commandFile)};
}

QString writeCommandFile(const QString &folder, const QStringList &lines, const QString &baseName, QString *error)
{
    // Every line is checked before the file is opened, so a refused line leaves an older file of
    // the same name untouched.
    for (const QString &line : lines) {
        // A control character ends a command line or does not belong in one.
        const QString shown = escapeControlCharacters(line);
        // A line holds a control character exactly when escaping changes it. The escaped form is
        // what the error shows.
        if (shown != line) {
            if (error)
                *error = QStringLiteral("Command file refused: a control character in \"%1\"").arg(shown);
            return QString();
        }
    }
    const QString path = folder + QLatin1Char('/') + baseName + QStringLiteral(".jlink");
    QFile file(path);
    // Truncate replaces a file left by an earlier step with the same base name. Text mode writes
    // the platform's line end for each '\n'.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        if (error)
            *error = QStringLiteral("Failed to write command file: %1").arg(QDir::toNativeSeparators(path));
        return QString();
    }
    QTextStream out(&file);
    out.setEncoding(QStringConverter::Utf8);
    out.setGenerateByteOrderMark(false);
    for (const QString &line : lines)
        out << line << '\n';
    out.flush();
    file.close();
    // Checked after flush and close, so a write that failed on the way to disk still returns empty
    // instead of a path.
    if (out.status() != QTextStream::Ok || file.error() != QFileDevice::NoError) {
        if (error)
            *error = QStringLiteral("Failed to write command file: %1").arg(QDir::toNativeSeparators(path));
        return QString();
    }
    return path;
}

QList<JLinkProbeInfo> parseProbeList(const QString &output)
{
    // Anchored at the end of each piece. For example, "... Serial number: 123, ProductName: Probe
    // X" gives serial "123" and product "Probe X", both trimmed.
    static const QRegularExpression probeLine(QStringLiteral("Serial number:\\s*(\\d+),\\s*ProductName:\\s*(.+)$"));
    QList<JLinkProbeInfo> probes;
    const QStringList pieces = output.split(lineBreak());
    for (const QString &piece : pieces) {
        const QRegularExpressionMatch match = probeLine.match(piece);
        if (match.hasMatch())
            probes.append({match.captured(1).trimmed(), match.captured(2).trimmed()});
    }
    return probes;
}

QString normalizeHexWord(const QString &text)
{
    // Example: "484404a0" becomes "484404A0". Anything outside 0-9 and A-F is dropped, not kept or
    // rejected.
    static const QRegularExpression notHex(QStringLiteral("[^0-9A-F]"));
    QString word = text.trimmed().toUpper();
    word.remove(notHex);
    return word;
}

bool detectionEvidence(JLinkChipKind kind, const QString &output, QString *evidence)
{
    // Each pattern finds the register's address followed by "=" and exactly 8 hex digits, so the
    // captures are always 8 characters before normalizing.
    static const QRegularExpression chipId(QStringLiteral("40010440\\s*=\\s*([0-9A-Fa-f]{8})"));
    static const QRegularExpression partNumber(QStringLiteral("10000100\\s*=\\s*([0-9A-Fa-f]{8})"));
    static const QRegularExpression uniqueId(
        QStringLiteral("40010450\\s*=\\s*([0-9A-Fa-f]{8})\\s+([0-9A-Fa-f]{8})\\s+([0-9A-Fa-f]{8})"));

    QString found;
    switch (kind) {
    case JLinkChipKind::Hc32f4a0: {
        const QRegularExpressionMatch match = chipId.match(output);
        // A missing read and a different value both give false, so the caller moves on to the next
        // candidate.
        if (!match.hasMatch() || normalizeHexWord(match.captured(1)) != QLatin1String("484404A0"))
            return false;
        found = QStringLiteral("EFM_CHIPID=0x484404A0");
        break;
    }
    case JLinkChipKind::Nrf52840: {
        const QRegularExpressionMatch match = partNumber.match(output);
        if (!match.hasMatch() || normalizeHexWord(match.captured(1)) != QLatin1String("00052840"))
            return false;
        found = QStringLiteral("FICR.INFO.PART=0x00052840");
        break;
    }
    case JLinkChipKind::Hc32f460: {
        const QRegularExpressionMatch match = uniqueId.match(output);
        if (!match.hasMatch())
            return false;
        const QString w1 = normalizeHexWord(match.captured(1));
        const QString w2 = normalizeHexWord(match.captured(2));
        const QString w3 = normalizeHexWord(match.captured(3));
        const auto all = [&](const char *word) {
            return w1 == QLatin1String(word) && w2 == QLatin1String(word) && w3 == QLatin1String(word);
        };
        // Only three equal words of all zeros or all ones are refused. Mixed words such as
        // 00000000 FFFFFFFF 00000000 count as evidence.
        if (all("00000000") || all("FFFFFFFF"))
            return false;
        found = QStringLiteral("EFM_UQID1..3=%1 %2 %3").arg(w1, w2, w3);
        break;
    }
    }
    // Reached only on a match, so *evidence is never changed when false is returned.
    if (evidence)
        *evidence = found;
    return true;
}

QString detectedTargetsSummary(const QList<JLinkDetectedTarget> &targets)
{
    if (targets.isEmpty())
        return QStringLiteral("No supported target identified");
    QStringList parts;
    // Example: two targets give "HC32F4A0 on probe 123, NRF52840 on probe 456", in list order.
    for (const JLinkDetectedTarget &target : targets)
        parts << QStringLiteral("%1 on probe %2").arg(target.spec.displayName, target.probeSerial);
    return parts.join(QStringLiteral(", "));
}

QString findFirmwareFile(const JLinkTargetSpec &spec, QString *error)
{
    const QDir folder(spec.firmwareDir);
    // A missing folder and a path that is a file both give this error.
    if (!QFileInfo(spec.firmwareDir).isDir()) {
        if (error)
            *error = QStringLiteral("Firmware directory missing: %1").arg(QDir::toNativeSeparators(spec.firmwareDir));
        return QString();
    }
    // A missing preferred file falls back silently to the first "*.bin", with no error set.
    if (!spec.firmwareFile.isEmpty()) {
        const QFileInfo preferred(folder.filePath(spec.firmwareFile));
        if (preferred.isFile())
            return preferred.filePath();
    }
    // Sorted by name and limited to files, so the choice is the same on every call while the
    // folder is unchanged.
    const QFileInfoList images =
        folder.entryInfoList({QStringLiteral("*.bin")}, QDir::Files, QDir::Name);
    if (images.isEmpty()) {
        if (error)
            *error = QStringLiteral("No firmware .bin found in: %1").arg(QDir::toNativeSeparators(spec.firmwareDir));
        return QString();
    }
    return images.first().absoluteFilePath();
}

bool checkFirmwareImage(const JLinkTargetSpec &spec, const QByteArray &image, QString *error)
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = QStringLiteral("Firmware image rejected: %1").arg(why);
        return false;
    };
    const quint32 flash = flashSize(spec.key);
    // Checked in this order: an empty file fails before the size tests, and a 5-byte file fails as
    // too short.
    if (image.isEmpty())
        return fail(QStringLiteral("the file is empty"));
    // For hc32f460, 524289 bytes is refused and 524288 passes this test.
    if (flash != 0 && quint64(image.size()) > flash)
        return fail(QStringLiteral("%1 bytes do not fit the chip's %2 bytes of flash")
                        .arg(QString::number(image.size()), QString::number(flash)));
    if (image.size() < 8)
        return fail(QStringLiteral("too short for a vector table"));
    // The first two little-endian words are the initial stack pointer and the reset address.
    const quint32 stack = qFromLittleEndian<quint32>(image.constData());
    const quint32 reset = qFromLittleEndian<quint32>(image.constData() + 4);
    // The window end is inclusive and the value must be 4-byte aligned. Example: 0x20020000
    // passes, and 0x20020002 fails.
    const bool stackInRam = stack >= kRamWindowStart && stack <= kRamWindowEnd && (stack & 3u) == 0;
    // The reset address must be odd, marking Thumb code. Example: 0x00000401 masks to 0x400, which
    // is below every known flash size.
    const bool resetInFlash = (reset & 1u) != 0 && (flash == 0 || (reset & ~1u) < flash);
    if (!stackInRam || !resetInFlash)
        return fail(QStringLiteral("no vector table at its start (stack 0x%1, reset 0x%2)")
                        .arg(QString::number(stack, 16).rightJustified(8, QLatin1Char('0')),
                             QString::number(reset, 16).rightJustified(8, QLatin1Char('0'))));
    return true;
}

bool readFirmwareImage(const JLinkTargetSpec &spec, const QString &source, QByteArray *image, QString *error)
{
    // No chip takes more than its flash; an unknown one no more than a package.
    const quint32 flash = flashSize(spec.key);
    // The read is capped at the chip's flash, or at the package size limit when the key is
    // unknown.
    UserFiles::FileBytes in =
        UserFiles::readFile(source, flash != 0 ? qint64(flash) : VelmarixUpgrade::kLargestPackageSize);
    // Only a known chip gets the size message. Any other failed read, including an oversized one
    // for an unknown key, gets the generic message below.
    if (in.outcome == UserFiles::Outcome::TooLarge && flash != 0) {
        if (error)
            *error = QStringLiteral("Firmware image rejected: %1 bytes do not fit the chip's %2 bytes of flash")
                         .arg(QString::number(in.size), QString::number(flash));
        return false;
    }
    if (!in.ok()) {
        if (error)
            *error = QStringLiteral("Failed to copy firmware to local temp path");
        return false;
    }
    if (!checkFirmwareImage(spec, in.bytes, error))
        return false;
    // The bytes are handed over only after every check passed. On failure *image is left as it
    // was.
    if (image)
        *image = std::move(in.bytes);
    return true;
}

} // namespace JLinkCommander
