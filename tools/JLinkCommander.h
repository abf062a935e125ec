#pragma once
// What the J-Link download says to J-Link Commander and how it reads the
// answers: the supported targets, the chip candidates with their identify
// reads, the command files and command lines of the three kinds of step
// (probe scan, identification, programming) with their tags, the probe list
// and register reads in the output, the firmware lookup in the shared folder
// and the check of an image before it is flashed. Pure functions and small
// value types; the service runs the processes.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// One supported target.
struct JLinkTargetSpec
{
    QString key;           // "hc32f4a0", "hc32f460", "nrf52840"
    QString displayName;   // "HC32F4A0", ...
    QString jlinkDevice;   // J-Link Commander's device name
    QString firmwareDir;   // folder of its firmware in the shared firmware folder
    QString firmwareFile;  // preferred file in that folder; empty: the first "*.bin"
    QString localFileName; // name of the local copy in the work folder
    QString loadAddress;   // "0x00000000"
};

// A chip candidate of an identification step.
enum class JLinkChipKind { Hc32f4a0 = 0, Hc32f460 = 1, Nrf52840 = 2 };

// One attached probe as the scan listed it.
struct JLinkProbeInfo
{
    QString serialNumber; // decimal digits
    QString productName;
};

// A probe whose chip was identified.
struct JLinkDetectedTarget
{
    QString probeSerial;
    QString probeProduct;
    JLinkTargetSpec spec;
    QString evidence; // what identified it, e.g. "EFM_CHIPID=0x484404A0"
};

namespace JLinkCommander {

// The three targets, anew on each call, with their folders under firmwareRoot.
QList<JLinkTargetSpec> targetSpecs(const QString &firmwareRoot);
// The flash size of a target by key (bytes; 0 for an unknown key).
quint32 flashSize(const QString &key);

// The order in which each probe is tried: HC32F4A0, nRF52840, HC32F460.
QList<JLinkChipKind> candidateOrder();
QString chipKey(JLinkChipKind kind);
QString chipDevice(JLinkChipKind kind);
// "nrf52840" and "hc32f460" name their kinds; any other key is HC32F4A0.
JLinkChipKind chipKindForKey(const QString &key);

// Step tags, command-file base names and command-file lines.
QString scanTag();                                      // "scan"
QString identifyTag(const QString &serial, JLinkChipKind kind);   // "identify:<serial>:<key>"
QString flashTag(const QString &key);                   // "flash:<key>"
QString scanFileBase();                                 // "show_emu_list"
QString identifyFileBase(const QString &serial, JLinkChipKind kind); // "identify_<serial>_<key>"
QString flashFileBase(const QString &key, const QString &serial);   // "flash_<key>_<serial>"
QStringList scanCommands();
QStringList identifyCommands(JLinkChipKind kind);
// localCopy as it goes into the file (native separators).
QStringList flashCommands(const QString &localCopy, const QString &loadAddress);

// Command lines (the command file with native separators).
QStringList scanArguments(const QString &commandFile);
QStringList targetArguments(const QString &probeSerial, const QString &jlinkDevice, const QString &commandFile);

// Writes <folder>/<baseName>.jlink, one line each, UTF-8 without a byte-order
// mark, text-mode line ends. The path, or empty with *error set. A line
// holding a control character (a path with a line break would add commands
// of its own) is refused before anything is written.
QString writeCommandFile(const QString &folder, const QStringList &lines, const QString &baseName,
                         QString *error);

// The probes a scan printed, in output order.
QList<JLinkProbeInfo> parseProbeList(const QString &output);
// Whether an identification step's output shows the kind's chip; *evidence
// then holds what showed it (left alone otherwise).
bool detectionEvidence(JLinkChipKind kind, const QString &output, QString *evidence);
// Trimmed, upper case, everything but 0-9 and A-F removed.
QString normalizeHexWord(const QString &text);
// "No supported target identified", or "<name> on probe <serial>, ...".
QString detectedTargetsSummary(const QList<JLinkDetectedTarget> &targets);

// The firmware file of a target: the preferred file when it exists, else the
// first "*.bin" file of its folder by name; empty with *error set.
QString findFirmwareFile(const JLinkTargetSpec &spec, QString *error);

// Whether an image read from the firmware share may be flashed into the
// target at its load address: not empty, no larger than the chip's flash, and
// starting with a Cortex-M vector table (an initial stack pointer in on-chip
// RAM and a Thumb reset address inside the flash). False with *error.
bool checkFirmwareImage(const JLinkTargetSpec &spec, const QByteArray &image, QString *error);

// The one check of a target's image that its file alone decides: the file at
// source (found by findFirmwareFile) read through the bounded reader, never
// more than the chip's flash, and checked by checkFirmwareImage. The run
// checks every target's image so before J-Link Commander first runs (no probe
// is touched for an image that would be refused), and again, read anew, just
// before it copies and flashes one. The bytes, or false with *error.
bool readFirmwareImage(const JLinkTargetSpec &spec, const QString &source, QByteArray *image, QString *error);

} // namespace JLinkCommander
