#pragma once
// What the wireless chip's application answers to AT lines, read as pure
// code: the "+VER:" line, the version reply with role and channel, a bare
// channel answer, and the log form of any reply.

#include <QByteArray>
#include <QString>

// What a version reply told: each part empty when nothing was recognised.
struct NrfVerReply
{
    QString version;
    QString role;
    QString channel;
};

// The first line that, trimmed, begins with "+VER:": the rest of it, trimmed
// (Latin-1). complete (when given) tells whether a line feed ended that line,
// i.e. whether more of it may still be on its way.
bool findVersionLine(const QByteArray &bytes, QString *version, bool *complete = nullptr);

// The version reply in its role form ("+VER:<a> <b> ROLE=<r> CH=<n>"), its
// comma form ("+VER:<a>,<b>,channel=<n>", preferred when both occur) or as a
// bare "+VER:" line, the longest winning; found when a version resulted.
bool parseVerReply(const QByteArray &bytes, NrfVerReply *reply);

// A channel from a version reply, else from the last line holding only a
// number of 1 to 100; found when a channel resulted.
bool parseChannelReply(const QByteArray &bytes, QString *channel);

// The bytes of a reply that are not whole AA 55 frames: the chip's text
// answer when the main board streams its data frames on the same line (a
// frame cut off at the end of the bytes is left out too). Bytes without a
// whole frame come back as they are.
QByteArray bytesBesideFrames(const QByteArray &bytes);

// A reply for the log, read beside any AA 55 frames (bytesBesideFrames):
// printable bytes as text, trimmed, with CR and LF shown as "\r" and "\n"
// ("<empty>" when nothing is left); anything else as "HEX 0D 0A ...".
QString printableReply(const QByteArray &bytes);
