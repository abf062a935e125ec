#include "tests/upgrade/PcanUpgradeBench.h"

#include "link/CanTables.h"
#include "tests/common/TestSupport.h"
#include "tests/upgrade/BootMessageNames.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtEndian>

const char *const PcanUpgradeBench::kKeyHex = "5a17c2e4913f0b6d28a4e5f7c1093b8d4e6f2a1c7b9d0e3f5a6b8c2d4e1f0a93";

PcanUpgradeBench::PcanUpgradeBench()
{
    // Both variables must be set before any worker is created, since the worker finds the library
    // and key through them; m_sim is reset only after that.
    qputenv("VELMARIX_FIRMWARE_KEY", kKeyHex);
    qputenv("PEAK_PCAN_BASIC_DLL", m_sim.path().toLocal8Bit());
    m_sim.reset();
}

int PcanUpgradeBench::addNode(const QString &rate, const QString &options)
{
    return m_sim.addNode(QStringLiteral("broadcast-boot bus=can0 bitrate=%1 %2").arg(rate, options));
}

bool PcanUpgradeBench::makePackage(const QString &fileName, int imageBytes, VelmarixUpgrade::FirmwarePackageInfo *info,
                                   int prefixBlocks)
{
    const QString path = filePath(fileName);
    if (!TestSupport::makeFirmwarePackage(path, kKeyHex, imageBytes, prefixBlocks))
        return false;
    QString error;
    // Succeeds only if the file was written and the program's own reader accepts it; the reader's
    // error text is dropped.
    return VelmarixUpgrade::parseFirmwarePackage(path, info, &error);
}

PcanUpgradeJob PcanUpgradeBench::job(const VelmarixUpgrade::FirmwarePackageInfo &package, const QString &rate) const
{
    PcanUpgradeJob job;
    job.libraryPath = m_sim.path();
    job.channel = kUsb1;
    job.bitRateCode = pcanBitRateCodeOr500K(rate);
    job.bitsPerSecond = findPcanBitRateOfCode(job.bitRateCode)->bitsPerSecond;
    job.package = package;
    return job;
}

CanWorkerRun runCanWorker(const PcanUpgradeJob &job, int boundMs, const CanStatusReaction &onStatus)
{
    return runUpgradeWorker<PcanUpgradeWorker>(job, boundMs, onStatus);
}

SentMessages readSentMessages(const QList<PcanSimControl::Frame> &frames, quint32 id, bool extended)
{
    SentFrameRules rules;
    rules.id = id;
    // Extended identifiers are expected with type bits 0x02, standard ones with 0x00.
    rules.type = extended ? 0x02 : 0x00;
    return readSentMessages(frames, rules);
}

SentMessages readSentMessages(const QList<PcanSimControl::Frame> &frames, const SentFrameRules &rules)
{
    SentMessages sent;
    sent.frames = frames.size();
    int at = 0;
    while (at < frames.size()) {
        const PcanSimControl::Frame &first = frames.at(at);
        // The message's frames: how many follow from its start.
        int count = 0;
        int size = 0;
        // A frame opening with this text starts the 16-byte handshake.
        if (first.data == QByteArray("TF85GYB_")) {
            size = 16;
        } else if (first.data.size() >= 6 && quint8(first.data[0]) == 0x55 && quint8(first.data[1]) == 0xAA) {
            // Header is 55 AA, a 16-bit word at offset 2 and a little-endian 16-bit length at
            // offset 4; the total is 6 header bytes, the payload and a 4-byte CRC, e.g. length 24
            // gives 34 bytes.
            size = 6 + qFromLittleEndian<quint16>(first.data.constData() + 4) + 4;
        } else {
            sent.problems << QStringLiteral("frame %1 starts no message: %2").arg(at).arg(QString::fromLatin1(first.data.toHex(' ')));
            // A frame that starts no message is reported and skipped one frame at a time, so
            // reading resyncs on the next frame.
            ++at;
            continue;
        }
        // Frames round up: 34 bytes take (34+7)/8 = 5 frames.
        count = (size + 7) / 8;
        // A message running past the log's end stops the reading; nothing after it is decoded.
        if (at + count > frames.size()) {
            sent.problems << QStringLiteral("message at frame %1 is cut short").arg(at);
            break;
        }
        QByteArray bytes;
        for (int i = at; i < at + count; ++i) {
            const PcanSimControl::Frame &frame = frames.at(i);
            // Unpadded, the last frame holds only the remainder, e.g. 34 - 8*4 = 2 bytes.
            const int expected = rules.padded || i + 1 < at + count ? 8 : size - 8 * (count - 1);
            if (frame.id != rules.id || frame.type != rules.type || frame.data.size() != expected)
                sent.problems << QStringLiteral("frame %1: id 0x%2 type %3 length %4")
                                     .arg(i)
                                     .arg(frame.id, 0, 16)
                                     .arg(frame.type)
                                     .arg(frame.data.size());
            bytes += frame.data;
        }
        // Bytes past the message must be 0xFF; unpadded frames leave none, so this check passes.
        if (bytes.mid(size) != QByteArray(bytes.size() - size, '\xFF'))
            sent.problems << QStringLiteral("message at frame %1 is not padded with 0xFF").arg(at);
        bytes.truncate(size);
        if (size == 16) {
            if (bytes != QByteArray("TF85GYB_ZPRSDGYB"))
                sent.problems << QStringLiteral("handshake at frame %1 reads %2").arg(at).arg(QString::fromLatin1(bytes));
            BootMessageNames::note(sent.units, QStringLiteral("handshake"));
        } else {
            const quint32 stored = qFromLittleEndian<quint32>(bytes.constData() + size - 4);
            // The CRC-32 starts from 1 and covers everything but the stored last 4 bytes.
            if (BootMessageNames::crc32(1, bytes.left(size - 4)) != stored)
                sent.problems << QStringLiteral("message at frame %1 has a wrong CRC").arg(at);
            const quint16 word = qFromLittleEndian<quint16>(bytes.constData() + 2);
            // Program packets carry 1024 or 64 data bytes plus 17 others; for 1041 bytes, the
            // address sits at offset 1030 and the length at 1034.
            if ((size == 1041 || size == 81) && word == 39) {
                const int area = size - 17; // data bytes of the packet
                const quint32 address = qFromLittleEndian<quint32>(bytes.constData() + 6 + area);
                const quint16 length = qFromLittleEndian<quint16>(bytes.constData() + 6 + area + 4);
                BootMessageNames::note(sent.units, QStringLiteral("program@%1:%2").arg(address, 0, 16).arg(length));
            } else if (size == 34) {
                BootMessageNames::note(sent.units, BootMessageNames::commandName(word));
                if (word == 48)
                    sent.rebootTimesMicros << first.timestampMicros;
            } else {
                sent.problems << QStringLiteral("message at frame %1 has %2 bytes").arg(at).arg(size);
            }
        }
        // The next message starts right after this one's frames.
        at += count;
    }
    return sent;
}
