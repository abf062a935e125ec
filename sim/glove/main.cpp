// velmarix-glove-sim: simulated data gloves on pseudo-terminals, for trying
// the program by hand and for tests that want the glove in its own process.
//
//   velmarix-glove-sim --port-dir DIR --name COM5 [--name COM6 ...]
//                      [--stream-period MS] [--old-firmware] [--mag-hand [--mag-tail counters]] [--touch]
//                      [--mag-rate HZ]
//                      [--assembled-glove] [--six-face-period MS] [--adc]
//                      [--holds HOLD[-HOLD][/GAP[-GAP]]]
//
// Prints one line per glove, "<name> <link> -> <pseudo-terminal>", then
// "ready", and takes control commands on standard input (see SimControl.h).
// It runs until "quit", SIGINT or SIGTERM (the end of its input only ends the
// commands) and removes its links when it ends. With --holds (by default
// $VMX_TEST_GLOVE_HOLDS, the tests' busy machine) its thread, and so every
// glove in it, is held now and then for those milliseconds.

#include "sim/glove/GloveSimulator.h"
#include "sim/glove/SimAdcGlove.h"
#include "sim/glove/SimControl.h"
#include "sim/glove/SimHardwareTest.h"
#include "sim/glove/SimSixFaceCalib.h"
#include "sim/glove/SimMagGlove.h"
#include "sim/glove/SimThreadHolds.h"
#include "sim/glove/SimTouchGlove.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

// Runs inside a signal handler, so it does nothing but write one byte to the socket pair. The
// byte's value is never read back; all that matters is that end 0 becomes readable. The write's
// result is dropped because a handler has nowhere to report it.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(g_signalPipe[1], &byte, 1);
}

// Each line is flushed at once, so a process reading through a pipe sees every glove line, "ready"
// and each command answer as soon as it is written, not when the stdio buffer fills.
void say(const QByteArray &line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmarix-glove-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Simulated Velmarix data gloves on pseudo-terminals."));
    parser.addHelpOption();
    const QCommandLineOption portDir(QStringLiteral("port-dir"),
                                     QStringLiteral("Folder of the port links (default: $VELMARIX_SERIAL_PORT_DIR)."),
                                     QStringLiteral("dir"));
    const QCommandLineOption name(QStringLiteral("name"), QStringLiteral("Port name of a glove (repeatable)."),
                                  QStringLiteral("name"));
    const QCommandLineOption streamPeriod(QStringLiteral("stream-period"),
                                          QStringLiteral("Data stream frame period in ms (0: no stream)."),
                                          QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption oldFirmware(QStringLiteral("old-firmware"),
                                         QStringLiteral("The main board ignores AT+PC_STREAM=NO."));
    const QCommandLineOption magHand(QStringLiteral("mag-hand"),
                                     QStringLiteral("The data stream carries MAG_HAND frames at 120 Hz."));
    const QCommandLineOption magTail(QStringLiteral("mag-tail"),
                                     QStringLiteral("Tail of the MAG_HAND frames: stamped (UTC time) or counters."),
                                     QStringLiteral("form"), QStringLiteral("stamped"));
    const QCommandLineOption magRate(QStringLiteral("mag-rate"),
                                     QStringLiteral("MAG_HAND frames a second (default 120; a real glove's clock "
                                                    "may run a little fast or slow)."),
                                     QStringLiteral("hz"), QStringLiteral("120"));
    const QCommandLineOption touch(QStringLiteral("touch"),
                                   QStringLiteral("The data stream carries MAG_HAND and the five touch sensors' frames."));
    const QCommandLineOption assembledGlove(
        QStringLiteral("assembled-glove"),
        QStringLiteral("The data stream carries an assembled glove's MAG_HAND frames (hardware test)."));
    const QCommandLineOption sixFacePeriod(QStringLiteral("six-face-period"),
                                           QStringLiteral("Six-face calibration status frame period in ms (0: none)."),
                                           QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption adc(QStringLiteral("adc"),
                                 QStringLiteral("The data stream carries the ADC wire-status streams the host selects."));
    const QCommandLineOption holds(QStringLiteral("holds"),
                                   QStringLiteral("Hold the gloves' thread now and then, as a busy machine does: "
                                                  "HOLD[-HOLD][/GAP[-GAP]] in ms (default: $VMX_TEST_GLOVE_HOLDS)."),
                                   QStringLiteral("ms"));
    parser.addOptions({portDir, name, streamPeriod, oldFirmware, magHand, magTail, magRate, touch, assembledGlove,
                       sixFacePeriod, adc, holds});
    parser.process(app);
    // An explicit --holds wins over VMX_TEST_GLOVE_HOLDS. Only the environment value is trimmed,
    // so a variable holding nothing but spaces counts as unset.
    const QByteArray holdsText =
        parser.isSet(holds) ? parser.value(holds).toUtf8() : qgetenv("VMX_TEST_GLOVE_HOLDS").trimmed();
    std::optional<SimThreadHolds::Pattern> holdPattern;
    // The assignment inside the test stores the parsed pattern. Empty text leaves holdPattern
    // empty and turns holds off. Text that fromText rejects ends the run with exit code 2, the
    // same code as every other usage error here.
    if (!holdsText.isEmpty() && !(holdPattern = SimThreadHolds::Pattern::fromText(holdsText))) {
        std::fputs("velmarix-glove-sim: --holds (or VMX_TEST_GLOVE_HOLDS) takes HOLD[-HOLD][/GAP[-GAP]] in ms\n",
                   stderr);
        return 2;
    }
    bool rateOk = false;
    const double magRateHz = parser.value(magRate).toDouble(&rateOk);
    // The range is tested in negated form. For example, 0, -5 and 2500 end the run with code 2,
    // while 119.5 passes.
    if (!rateOk || !(magRateHz > 0 && magRateHz <= 2000)) {
        std::fputs("velmarix-glove-sim: --mag-rate takes a number of frames a second above 0 and up to 2000\n", stderr);
        return 2;
    }

    // --port-dir wins over VELMARIX_SERIAL_PORT_DIR. Both empty, or no --name at all, is a usage
    // error.
    QString dir = parser.value(portDir);
    if (dir.isEmpty())
        dir = qEnvironmentVariable("VELMARIX_SERIAL_PORT_DIR");
    const QStringList names = parser.values(name);
    if (dir.isEmpty() || names.isEmpty()) {
        std::fputs("velmarix-glove-sim: give --port-dir (or VELMARIX_SERIAL_PORT_DIR) and at least one --name\n",
                   stderr);
        return 2;
    }

    // gloves owns the simulators. handles holds plain pointers to the same objects for
    // SimControl::apply, so every handle stays valid until gloves is cleared after the event loop
    // ends.
    std::vector<std::unique_ptr<GloveSimulator>> gloves;
    QList<GloveSimulator *> handles;
    for (const QString &portName : names) {
        auto glove = std::make_unique<GloveSimulator>();
        // toInt gives 0 for text that is not a number, which is the same as no stream.
        glove->mainBoard().streamPeriodMs = parser.value(streamPeriod).toInt();
        glove->mainBoard().ignoresPcStreamNo = parser.isSet(oldFirmware);
        glove->powerCycle(); // the boards start again with these settings
        if (parser.isSet(magHand))
            useMagHandStream(*glove, parser.value(magTail) == QLatin1String("counters") ? SimMagTail::Counters
                                                                                        : SimMagTail::TimeStamped);
        if (parser.isSet(touch))
            useTouchStream(*glove);
        if (parser.isSet(assembledGlove))
            useAssembledGloveStream(*glove);
        // This is called for every glove, even when the period is 0.
        setSixFaceStream(*glove, parser.value(sixFacePeriod).toInt());
        if (parser.isSet(adc))
            useAdcStreams(*glove);
        // The rate is set only after all the stream options, so it reaches whatever mag part those
        // options left on the glove. A glove for which magGlove returns null skips it.
        if (SimMagGlove *mag = magGlove(*glove))
            mag->settings().rateHz = magRateHz;
        QString error;
        // The first port that fails to open ends the process with code 1. Gloves opened before it
        // are destroyed by their unique_ptrs on that return.
        if (!glove->open(dir, portName, &error)) {
            std::fprintf(stderr, "velmarix-glove-sim: %s\n", qPrintable(error));
            return 1;
        }
        say(QStringLiteral("%1 %2 -> %3").arg(portName, glove->linkPath(), glove->slavePath()).toUtf8());
        handles << glove.get();
        gloves.push_back(std::move(glove));
    }

    // The socket pair is made only after every glove is open, and the handlers are installed after
    // it. This way onSignal never writes to the -1 placeholder.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return 1;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    // Quitting returns from app.exec below, so a signal still goes through the same teardown as
    // "quit".
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    QByteArray pendingInput;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[1024];
        // A single read can hold part of a line or several lines, so the bytes build up in
        // pendingInput. A result of 0 or less means end of input or an error. The notifier is
        // turned off then, so it does not keep firing, and only a signal or an earlier "quit" can
        // end the run.
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false); // no more commands; run until a signal
            return;
        }
        pendingInput.append(buffer, int(got));
        int end;
        // Only complete lines are handled. For example, "status\nqu" handles "status" and keeps
        // "qu" until its newline arrives.
        while ((end = pendingInput.indexOf('\n')) >= 0) {
            const QByteArray line = pendingInput.left(end);
            pendingInput.remove(0, end + 1);
            // Blank lines get no answer at all.
            if (line.trimmed().isEmpty())
                continue;
            bool quit = false;
            // Each non-blank line gets exactly one answer line, and that answer is written before
            // any quit takes effect.
            say(SimControl::apply(handles, line, &quit));
            if (quit)
                QCoreApplication::quit();
        }
    });

    // Every glove runs on this thread: holding it holds them all, as a busy
    // machine holds the whole process.
    std::unique_ptr<SimThreadHolds> held;
    // The holds object is made only when a pattern was given, and it is tied to app, so it acts on
    // the same thread that runs every glove.
    if (holdPattern)
        held = std::make_unique<SimThreadHolds>(&app, *holdPattern);

    // "ready" is printed last. A reader that sees it knows every glove line has come first and
    // that commands on standard input will now be handled.
    say(QByteArrayLiteral("ready"));
    const int code = app.exec();
    // Holds stop first, then the gloves are destroyed while app still exists, before main returns
    // the event loop's exit code.
    held.reset();
    gloves.clear();
    return code;
}
