/*
 * Parses one control line and turns it into calls and field changes on the chosen simulated
 * gloves, returning one answer line. apply splits the line into words and checks the command
 * against a table of value counts. An optional trailing port name narrows the gloves, and the
 * command then runs on each chosen glove in turn. Small helpers parse on/off words, integers and
 * time-sync fault names. Only "target" adds anything to the answer; every other success answers a
 * bare "ok".
 */
#include "sim/glove/SimControl.h"

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimAdcGlove.h"
#include "sim/glove/SimMagGlove.h"
#include "sim/glove/SimModules.h"
#include "sim/glove/SimTouchGlove.h"

#include <QHash>

#include <algorithm>

namespace SimControl {

namespace {

// Accepts "on" or "1" and "off" or "0"; any other word returns false and leaves *value as it was,
// so the command falls through to the final error branch.
bool onOff(const QByteArray &word, bool *value)
{
    if (word == "on" || word == "1")
        *value = true;
    else if (word == "off" || word == "0")
        *value = false;
    else
        return false;
    return true;
}

// Parses a decimal integer with QByteArray::toInt and reports whether it parsed, so "delay 5x" is
// refused rather than taken as a number.
bool number(const QByteArray &word, int *value)
{
    bool ok = false;
    *value = word.toInt(&ok);
    return ok;
}

// Maps a fault name from the control syntax to its enum value; an unknown name returns false and
// leaves *fault untouched.
bool timeSyncFault(const QByteArray &word, SimTimeSyncFault *fault)
{
    static const QHash<QByteArray, SimTimeSyncFault> kFaults = {
        {"none", SimTimeSyncFault::None},
        {"no-measure", SimTimeSyncFault::NoMeasureReplies},
        {"no-readback", SimTimeSyncFault::NoReadback},
        {"readback-time-off", SimTimeSyncFault::ReadbackTimeOff},
        {"readback-echo-wrong", SimTimeSyncFault::ReadbackEchoWrong},
        {"measure-refused", SimTimeSyncFault::MeasureRefused},
        {"t1-echo-wrong", SimTimeSyncFault::T1EchoWrong},
        {"times-reversed", SimTimeSyncFault::TimesReversed},
        {"stray-replies", SimTimeSyncFault::StrayReplies},
    };
    if (!kFaults.contains(word))
        return false;
    *fault = kFaults.value(word);
    return true;
}

} // namespace

QByteArray apply(const QList<GloveSimulator *> &gloves, const QByteArray &line, bool *quit)
{
    // simplified() collapses runs of whitespace, so "delay   20" still gives two words; removeAll
    // drops the single empty word that an empty line leaves after split.
    QList<QByteArray> words = line.simplified().split(' ');
    words.removeAll(QByteArray());
    if (words.isEmpty())
        return QByteArrayLiteral("error: empty command");
    const QByteArray command = words.takeFirst();
    // quit is checked before the table, so it takes no name and ignores extra words; the quit
    // pointer may be null.
    if (command == "quit") {
        if (quit)
            *quit = true;
        return QByteArrayLiteral("ok bye");
    }

    // The number of value words each command takes; exactly one word beyond that count is read as
    // a glove's port name.
    static const QHash<QByteArray, int> kValueCounts = {
        {"unplug", 0}, {"replug", 0}, {"hangup", 0}, {"target", 0}, {"silent", 1}, {"echo", 1}, {"delay", 1}, {"badcrc", 1},
        {"split", 2}, {"split-marker", 1}, {"pieces", 1}, {"before", 1}, {"stream", 1}, {"old-firmware", 1}, {"stall", 1},
        {"keep-streaming", 1}, {"module", 2}, {"mag-stream", 1}, {"mag-tail", 1}, {"mag-corrupt", 1},
        {"mag-step-back", 1}, {"clock-loss", 0}, {"time-sync", 1},
        {"touch-stream", 1}, {"touch-missing", 1}, {"touch-corrupt", 1}, {"touch-length", 1},
        {"adc-stream", 0}, {"adc-rate", 1}, {"adc-stall", 1},
    };
    if (!kValueCounts.contains(command))
        return "error: unknown command " + command;
    const int valueCount = kValueCounts.value(command);
    // Example: "split 10 50 ttyS1" has three words against a count of two, so the last is a name;
    // "split 10" has one word and is refused.
    if (words.size() < valueCount || words.size() > valueCount + 1)
        return "error: wrong number of arguments for " + command;
    // Without a name every glove is meant; with one, every glove whose portName matches is kept,
    // and no match is an error.
    QList<GloveSimulator *> chosen = gloves;
    if (words.size() == valueCount + 1) {
        const QString name = QString::fromUtf8(words.takeLast());
        chosen.clear();
        for (GloveSimulator *glove : gloves)
            if (glove->portName() == name)
                chosen << glove;
        if (chosen.isEmpty())
            return "error: no glove named " + name.toUtf8();
    }

    // The words are parsed again for each glove inside the loop; the same words give the same
    // values each time.
    bool flag = false;
    int value = 0;
    int gap = 0;
    QByteArray answer = QByteArrayLiteral("ok");
    SimTimeSyncFault syncFault = SimTimeSyncFault::None;
    // Each branch pairs the command with its parse of the words. A branch whose parse or range
    // check fails, or whose glove lacks the needed mag, touch or ADC part, falls through to the
    // last else.
    for (GloveSimulator *glove : chosen) {
        SimFaults &faults = glove->faults();
        SimMagGlove *mag = magGlove(*glove);
        SimTouchGlove *touch = touchGlove(*glove);
        if (command == "unplug") {
            glove->unplug();
        } else if (command == "hangup") {
            glove->hangUp();
        } else if (command == "replug") {
            glove->replug();
        } else if (command == "target") {
            // target appends " NAME=value" for each chosen glove after "ok", so one line can list
            // several gloves.
            answer += ' ' + glove->portName().toUtf8() + '=' + QByteArray::number(glove->passthroughTarget());
        } else if (command == "silent" && onOff(words[0], &flag)) {
            faults.silent = flag;
        } else if (command == "echo" && onOff(words[0], &flag)) {
            faults.echoWithoutOk = flag;
        } else if (command == "delay" && number(words[0], &value)) {
            faults.replyDelayMs = value;
        } else if (command == "badcrc" && number(words[0], &value)) {
            faults.badCrcReplies = value;
        } else if (command == "split" && number(words[0], &value) && number(words[1], &gap)) {
            faults.splitReplyAt = value;
            faults.splitGapMs = gap;
        } else if (command == "split-marker" && onOff(words[0], &flag)) {
            faults.splitAfterMarker = flag;
        } else if (command == "pieces" && number(words[0], &value)) {
            // Negative sizes become 0, which means each item leaves whole.
            faults.linePieceBytes = qMax(0, value);
        } else if (command == "before") {
            // "none" clears the prefix; any other word is read as hex bytes.
            faults.beforeReply = words[0] == "none" ? QByteArray() : QByteArray::fromHex(words[0]);
        } else if (command == "stream" && number(words[0], &value)) {
            glove->mainBoard().streamPeriodMs = value;
        } else if (command == "stall" && onOff(words[0], &flag)) {
            glove->setInputStalled(flag);
        } else if (command == "old-firmware" && onOff(words[0], &flag)) {
            glove->mainBoard().ignoresPcStreamNo = flag;
        } else if (command == "keep-streaming" && number(words[0], &value)) {
            glove->mainBoard().stopsIgnored = value;
        } else if (command == "module" && number(words[0], &value) && value >= 0 && value < SimModules::kCount
                   && onOff(words[1], &flag)) {
            SimModules::setOnline(*glove, value, flag);
        } else if (command == "mag-stream" && mag && onOff(words[0], &flag)) {
            // When the main board has no stream sources yet, a MAG_HAND stream is set up with the
            // glove's current tail form before streaming is switched on.
            if (flag && glove->mainBoard().streamSources.isEmpty())
                useMagHandStream(*glove, mag->settings().tail);
            mag->settings().streaming = flag;
        } else if (command == "mag-tail" && mag && (words[0] == "stamped" || words[0] == "counters")) {
            mag->settings().tail = words[0] == "stamped" ? SimMagTail::TimeStamped : SimMagTail::Counters;
        } else if (command == "mag-corrupt" && mag && number(words[0], &value)) {
            mag->settings().corruptFrames = value;
        } else if (command == "mag-step-back" && mag && number(words[0], &value) && value >= 0) {
            mag->settings().counterStepBack = value;
        } else if (command == "clock-loss" && mag) {
            mag->loseClock();
        } else if (command == "time-sync" && mag && timeSyncFault(words[0], &syncFault)) {
            mag->settings().timeSyncFault = syncFault;
        } else if (command == "touch-stream" && touch && onOff(words[0], &flag)) {
            // Matched by pointer against the board's sources, so useTouchStream runs only when
            // this touch glove is not already among them.
            const auto &sources = glove->mainBoard().streamSources;
            const bool streamed = std::any_of(sources.cbegin(), sources.cend(),
                                              [touch](const auto &source) { return source.get() == touch; });
            if (flag && !streamed)
                useTouchStream(*glove);
            touch->settings().streaming = flag;
        } else if (command == "touch-missing" && touch && words[0] == "none") {
            touch->settings().missingSensor = -1;
        } else if (command == "touch-missing" && touch && number(words[0], &value) && value >= 1
                   && value <= SimTouchGlove::kSensors) {
            touch->settings().missingSensor = value - 1;
        } else if (command == "touch-corrupt" && touch && number(words[0], &value)) {
            touch->settings().corruptFrames = value;
        } else if (command == "touch-length" && touch && number(words[0], &value)) {
            touch->settings().wrongLengthFrames = value;
        } else if (command == "adc-stream") {
            useAdcStreams(*glove);
        } else if (command == "adc-rate" && adcGlove(*glove) && number(words[0], &value) && value > 0) {
            adcGlove(*glove)->settings().rawRateHz = value;
        } else if (command == "adc-stall" && adcGlove(*glove) && number(words[0], &value) && value >= -1
                   && value < 5) {
            adcGlove(*glove)->settings().stalledFinger = value;
        } else {
            // The error echoes the whole trimmed line, not just the command.
            return "error: cannot understand " + line.trimmed();
        }
    }
    return answer;
}

} // namespace SimControl
