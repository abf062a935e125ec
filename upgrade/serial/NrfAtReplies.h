#pragma once
// What the wireless chip's application answers to AT lines, read as pure
// code: the "+VER:" line, the version reply with role and channel, a bare
// channel answer, and the log form of any reply.

#include <QByteArray>
#include <QList>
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

// The text up to and with its last line feed: what ended lines it holds. A
// line not yet ended (an answer the window cut off, or the board's frames cut
// into) may stop anywhere, a version, role or channel in it too: none is
// read from it.
QByteArray endedLines(const QByteArray &bytes);

// The version reply in its role form ("+VER:<a> <b> ROLE=<r> CH=<n>"), its
// comma form ("+VER:<a>,<b>,channel=<n>", preferred when both occur) or as a
// bare "+VER:" line, the longest winning; found when a version resulted.
// Only ended lines are read (endedLines).
bool parseVerReply(const QByteArray &bytes, NrfVerReply *reply);

// A channel from a version reply, else from the last line holding only a
// number of 1 to 100; found when a channel resulted. Only ended lines are
// read (endedLines).
bool parseChannelReply(const QByteArray &bytes, QString *channel);

// What the chip said in bytes collected while the main board may stream its
// frames on the same line, however the collection cut the stream (it may
// start inside a frame, frames may be damaged on the line, raw ADC frames run
// to almost 5 KB): of the bytes beside the stream's whole frames (read with
// the limits of the main board's streams, a frame cut off at the end left
// out), the runs of printable bytes, tabs and line ends that touch a frame
// and hold a line end and at least two visible characters (the chip answers
// in lines: "OK", "ERROR", "+VER:...", a channel number before its "OK").
// The rest of a frame cut by the start, or of a damaged one, is not the
// chip's, though its last few printable bytes may stand right before the
// chip's text. Bytes without any frame marker and without such text come
// back as they are (a binary answer on a line with no stream).
QByteArray chipText(const QByteArray &bytes);

// One answer in the chip's text (chipText): its lines, up to and with the
// one that ends it, a line ended by its line feed that holds "OK" or "ERR"
// ("OK", "ERROR", the "OK" after a "+VER:" line or a channel number); a
// version answer holds a "+VER:" line before its "OK" (no line but a
// version question draws one).
struct ChipAnswer
{
    QByteArray text;
    bool version = false;
};
// The answers ended in the chip's text, in order (a line not yet ended ends
// none); *rest (when given) gets what follows the last one (an answer still
// coming in).
QList<ChipAnswer> answersIn(const QByteArray &text, QByteArray *rest = nullptr);

// What a setting's answer says ("AT+SET_CH", "AT+ROLE", "AT+DFU"): in the
// chip's text (chipText) after the line, the first answer that is no version
// answer (a version answer answers the version question alone): "OK"
// accepts the line, "ERR" refuses it. A refusal is the verdict: nothing that
// follows it overturns it. None while no such answer has ended.
enum class LineVerdict { None, Accepted, Refused };
LineVerdict lineVerdict(const QByteArray &text);
// Whether any answer in the chip's text, no version answer, accepts a line.
bool acceptedIn(const QByteArray &text);

// A reply for the log, read as the chip's text (chipText): printable bytes
// as text, trimmed, with CR and LF shown as "\r" and "\n" ("<empty>" when
// nothing is left); anything else as "HEX 0D 0A ...".
QString printableReply(const QByteArray &bytes);
