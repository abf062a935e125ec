// velmarix-fake-jlink: a stand-in for SEGGER J-Link Commander, for tests and
// for trying the J-Link download without probes. Link it into a folder under
// J-Link Commander's name ("JLinkExe") and point VELMARIX_JLINK_DIR there.
//
// It takes the command lines the program gives J-Link Commander:
//   -NoGui 1 -ExitOnError 1 [-USB <serial> -Device <name> -If SWD -Speed 1000
//   -AutoConnect 1] -CommandFile <file>
// and runs the command file's commands ShowEmuList, r, mem32 <addr>, <n>,
// loadbin <file>, <addr>, g and q against the probes of a scenario, a JSON
// file named by VELMARIX_FAKE_JLINK_SCENARIO:
//
//   { "probes": [ { "serial": "42", "product": "J-Link V11",
//                   "chip": "hc32f460",            // hc32f4a0, hc32f460, nrf52840,
//                                                  // or anything else: no target answers
//                   "memory": { "40010450": ["1A2B3C4D", "00000000", "FFFFFFFF"] },
//                                                  // words from an address on (hex),
//                                                  // over the chip's own
//                   "flashExitCode": 0,            // loadbin fails with this code when not 0
//                   "flashDelayMs": 0 } ],         // loadbin takes this long
//     "scanExitCode": 0,                           // ShowEmuList ends with this code
//     "scanLines": [ "..." ],                      // printed after the probe list
//     "record": "/path/record.jsonl",              // what it was asked, one JSON line per event
//     "noiseBytes": 0,                             // printed after the commands of every run that
//     "noiseLineChars": 100 }                      // ends well, in lines of this many characters
//                                                  // (0: one line without an end)
//
// Output, as the program parses it: one line per probe
// "J-Link[<i>]: Connection: USB, Serial number: <serial>, ProductName: <product>"
// and for mem32 "<address> = <word> <word> ...", eight upper-case hex digits
// each. An address nobody answers, a target that does not connect, a missing
// file or a failing loadbin end the run with exit code 1 (-ExitOnError 1),
// after a line saying why.

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <cstdio>

namespace {

void say(const QString &line)
{
    std::fputs(line.toLocal8Bit().constData(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

QJsonObject g_scenario;

void record(const QJsonObject &event)
{
    const QString path = g_scenario.value(QStringLiteral("record")).toString();
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write(QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n');
}

QMap<quint32, QStringList> chipMemory(const QString &chip)
{
    QMap<quint32, QStringList> memory;
    if (chip == QLatin1String("hc32f4a0")) {
        memory.insert(0x40010440u, {QStringLiteral("484404A0")});
        memory.insert(0x40010450u, {QStringLiteral("0C1D2E3F"), QStringLiteral("40516273"), QStringLiteral("8495A6B7")});
    } else if (chip == QLatin1String("hc32f460")) {
        memory.insert(0x40010440u, {QStringLiteral("00000000")});
        memory.insert(0x40010450u, {QStringLiteral("1A2B3C4D"), QStringLiteral("5E6F7081"), QStringLiteral("92A3B4C5")});
    } else if (chip == QLatin1String("nrf52840")) {
        memory.insert(0x10000100u, {QStringLiteral("00052840")});
    }
    return memory;
}

bool knownChip(const QString &chip)
{
    return chip == QLatin1String("hc32f4a0") || chip == QLatin1String("hc32f460")
        || chip == QLatin1String("nrf52840");
}

QString argumentAfter(const QStringList &arguments, const QString &option)
{
    const int at = arguments.indexOf(option);
    return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
}

// A tool that prints more than anyone reads: noiseBytes of filler after the
// answers of a run, in lines of noiseLineChars.
void printNoise()
{
    qint64 left = qint64(g_scenario.value(QStringLiteral("noiseBytes")).toDouble());
    const int lineChars = g_scenario.value(QStringLiteral("noiseLineChars")).toInt();
    QByteArray block;
    if (lineChars > 0) {
        const QByteArray line = QByteArray(lineChars, '~') + '\n';
        while (block.size() < 64 * 1024)
            block += line;
    } else {
        block = QByteArray(64 * 1024, '~');
    }
    while (left > 0) {
        const qint64 n = std::min<qint64>(left, block.size());
        if (std::fwrite(block.constData(), 1, size_t(n), stdout) != size_t(n))
            break;
        left -= n;
    }
    std::fflush(stdout);
}

int finish()
{
    printNoise();
    record({{QStringLiteral("event"), QStringLiteral("exit")}, {QStringLiteral("code"), 0}});
    return 0;
}

int fail(const QString &why, int code = 1)
{
    say(QStringLiteral("ERROR: %1").arg(why));
    record({{QStringLiteral("event"), QStringLiteral("exit")}, {QStringLiteral("code"), code},
            {QStringLiteral("reason"), why}});
    return code;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);

    const QString scenarioPath = qEnvironmentVariable("VELMARIX_FAKE_JLINK_SCENARIO");
    QFile scenarioFile(scenarioPath);
    if (!scenarioPath.isEmpty() && scenarioFile.open(QIODevice::ReadOnly))
        g_scenario = QJsonDocument::fromJson(scenarioFile.readAll()).object();

    say(QStringLiteral("J-Link Commander stand-in (VelmarixHost test fixture)"));

    const QString commandFilePath = argumentAfter(arguments, QStringLiteral("-CommandFile"));
    QStringList commands;
    QFile commandFile(commandFilePath);
    const bool commandFileRead = commandFile.open(QIODevice::ReadOnly | QIODevice::Text);
    if (commandFileRead) {
        const QString text = QString::fromUtf8(commandFile.readAll());
        for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            commands << line.trimmed();
    }
    QFile rawCommandFile(commandFilePath);
    QByteArray rawCommands;
    if (rawCommandFile.open(QIODevice::ReadOnly))
        rawCommands = rawCommandFile.readAll();
    record({{QStringLiteral("event"), QStringLiteral("start")},
            {QStringLiteral("arguments"), QJsonArray::fromStringList(arguments)},
            {QStringLiteral("commandFile"), commandFilePath},
            {QStringLiteral("commandFileBytes"), QString::fromLatin1(rawCommands.toHex())},
            {QStringLiteral("commands"), QJsonArray::fromStringList(commands)}});
    if (!commandFileRead)
        return fail(QStringLiteral("Could not open command file %1").arg(commandFilePath));

    // The probe and target of a connecting run.
    const QString usb = argumentAfter(arguments, QStringLiteral("-USB"));
    const QJsonArray probes = g_scenario.value(QStringLiteral("probes")).toArray();
    QJsonObject probe;
    QMap<quint32, QStringList> memory;
    if (!usb.isEmpty()) {
        bool found = false;
        for (const QJsonValue &value : probes) {
            if (value.toObject().value(QStringLiteral("serial")).toString() == usb) {
                probe = value.toObject();
                found = true;
                break;
            }
        }
        say(QStringLiteral("Connecting to J-Link via USB..."));
        if (!found)
            return fail(QStringLiteral("Cannot connect to J-Link with serial number %1.").arg(usb));
        const QString chip = probe.value(QStringLiteral("chip")).toString();
        say(QStringLiteral("Device \"%1\" selected.").arg(argumentAfter(arguments, QStringLiteral("-Device"))));
        if (!knownChip(chip))
            return fail(QStringLiteral("Cannot connect to target."));
        memory = chipMemory(chip);
        const QJsonObject extra = probe.value(QStringLiteral("memory")).toObject();
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            QStringList words;
            for (const QJsonValue &word : it.value().toArray())
                words << word.toString();
            memory.insert(it.key().toUInt(nullptr, 16), words);
        }
        say(QStringLiteral("Found SW-DP, connected to target."));
    }

    for (const QString &command : std::as_const(commands)) {
        say(QStringLiteral("J-Link>%1").arg(command));
        const QString verb = command.section(QLatin1Char(' '), 0, 0);
        if (verb == QLatin1String("q"))
            return finish();
        if (verb == QLatin1String("ShowEmuList")) {
            for (int i = 0; i < probes.size(); ++i) {
                const QJsonObject p = probes.at(i).toObject();
                say(QStringLiteral("J-Link[%1]: Connection: USB, Serial number: %2, ProductName: %3")
                        .arg(i)
                        .arg(p.value(QStringLiteral("serial")).toString(), p.value(QStringLiteral("product")).toString()));
            }
            for (const QJsonValue &line : g_scenario.value(QStringLiteral("scanLines")).toArray())
                say(line.toString());
            const int code = g_scenario.value(QStringLiteral("scanExitCode")).toInt();
            if (code != 0)
                return fail(QStringLiteral("Emulator list failed."), code);
        } else if (verb == QLatin1String("r")) {
            say(QStringLiteral("Reset delay: 0 ms"));
        } else if (verb == QLatin1String("g")) {
            // the target runs
        } else if (verb == QLatin1String("mem32")) {
            const QStringList parts = command.mid(5).split(QLatin1Char(','));
            bool addressOk = false;
            bool countOk = false;
            const quint32 address = parts.value(0).trimmed().toUInt(&addressOk, 16);
            const int count = parts.value(1).trimmed().toInt(&countOk);
            const QStringList words = memory.value(address);
            if (!addressOk || !countOk || count < 1 || words.size() < count)
                return fail(QStringLiteral("Could not read memory."));
            say(QStringLiteral("%1 = %2").arg(address, 8, 16, QLatin1Char('0')).toUpper().arg(words.mid(0, count).join(QLatin1Char(' '))));
        } else if (verb == QLatin1String("loadbin")) {
            const QString rest = command.mid(8);
            const int comma = rest.lastIndexOf(QLatin1Char(','));
            const QString path = rest.left(comma).trimmed();
            const QString address = rest.mid(comma + 1).trimmed();
            QFile image(path);
            if (comma < 0 || !image.open(QIODevice::ReadOnly))
                return fail(QStringLiteral("Could not open file %1").arg(path));
            const QByteArray bytes = image.readAll();
            record({{QStringLiteral("event"), QStringLiteral("loadbin")},
                    {QStringLiteral("probe"), usb},
                    {QStringLiteral("device"), argumentAfter(arguments, QStringLiteral("-Device"))},
                    {QStringLiteral("file"), path},
                    {QStringLiteral("address"), address},
                    {QStringLiteral("size"), bytes.size()},
                    {QStringLiteral("sha256"),
                     QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())}});
            say(QStringLiteral("Downloading file [%1]...").arg(path));
            const int delayMs = probe.value(QStringLiteral("flashDelayMs")).toInt();
            if (delayMs > 0)
                QThread::msleep(static_cast<unsigned long>(delayMs));
            const int code = probe.value(QStringLiteral("flashExitCode")).toInt();
            if (code != 0)
                return fail(QStringLiteral("Failed to program flash."), code);
            say(QStringLiteral("O.K."));
        } else {
            return fail(QStringLiteral("Unknown command '%1'").arg(command));
        }
    }
    return finish();
}
