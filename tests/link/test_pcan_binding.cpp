// The PCAN-Basic binding, its reader thread and the classic CAN transport,
// against the CAN stand-in library found through PEAK_PCAN_BASIC_DLL.

#include "link/PcanBasicLoader.h"
#include "link/PcanReaderThread.h"
#include "link/PcanTransport.h"
#include "sim/pcan/PcanSimControl.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr quint16 kUsb1 = 0x51;
constexpr quint16 kUsb2 = 0x52;
// Upper bound for every polling wait and thread wait in this file, so a slow machine only makes a
// test slower, not fail.
constexpr int kWaitMs = 5000;

// The exact reason the loader writes after "path: " when a required entry is absent; compared
// whole wherever the NoSetValue variant is loaded.
const QString kMissingSymbols = QStringLiteral("PCANBasic.dll is missing one or more required CAN_Basic symbols");

// Collects the first argument of each recorded emission as a string, in emission order, so a whole
// sequence of messages can be compared in one QCOMPARE.
QStringList texts(const QSignalSpy &spy)
{
    QStringList result;
    for (const QList<QVariant> &arguments : spy)
        result.append(arguments.at(0).toString());
    return result;
}

// Restores an environment variable when the test ends.
class EnvGuard
{
public:
    // Records at construction whether the variable was set and its value, so the destructor can
    // tell an empty value from an unset one; m_name is kept as a pointer, so the name must outlive
    // the guard.
    explicit EnvGuard(const char *name)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_value(qgetenv(name))
    {
    }
    ~EnvGuard()
    {
        // A variable that was set, even to an empty value, gets its old value back; one that was
        // not set is removed again.
        if (m_had)
            qputenv(m_name, m_value);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_had;
    QByteArray m_value;
};

} // namespace

class TestPcanBinding : public QObject
{
    Q_OBJECT
private slots:
    void init();

    // loader
    void candidateList();
    void candidateListNeverHasTheWorkingFolder();
    void plantedLibraryInWorkingFolderIsNotLoaded();
    void loadsThroughEnvironmentVariable();
    void loadKeepsOrReplacesTheLoadedLibrary();
    void loadFailures_data();
    void loadFailures();
    void libraryLackingAnEntryIsRefusedAndNextCandidateTried();
    void wrappersWithoutLibraryAnswerInitialize();
    void statusTexts();
    void pulledAdapterIsToldOnceUntilOpenedAgain();

    // reader thread
    void readerStoppedBeforeItRunsEnds();
    void readerDestroyedWhileRunningWaitsForIt();

    // transport
    void connectSendAndClose();
    void namesAreTrimmedAndMatchedIgnoringCase();
    void unsupportedNamesKeepTheOpenChannel();
    void sendRefusals();
    void receivesInjectedFramesInOrderWithTimestamps();
    void receivedLengthIsCappedAtEightBytes();
    void readErrorsAreReportedAndPaused();
    void refusedChannels_data();
    void refusedChannels();
    void cautionCountsAsSuccess();
    void failedCloseStillCloses();
    void reconnectClosesFirst();
    void missingLibraryFailsSilentlyWithLoadError();
    void loadingAnotherLibraryClosesTheChannelFirst();
    void destroyingTheTransportClosesTheChannel();
    void closingWaitsForAReaderStuckInTheLibrary();

private:
    PcanSimControl m_sim;
};

void TestPcanBinding::init()
{
    QVERIFY2(m_sim.isReady(), qPrintable(m_sim.errorString()));
    m_sim.reset();
    qputenv("PEAK_PCAN_BASIC_DLL", m_sim.path().toLocal8Bit());
    // Unset so the candidate lists hold only the default entries unless a test sets this variable
    // itself, as candidateList does.
    qunsetenv("ProgramFiles");
}

// Order of the list: the environment variable's path first, then the copy beside the executable,
// then bare names left to the system's library search.
void TestPcanBinding::candidateList()
{
    const QString appDir = QCoreApplication::applicationDirPath();
    qunsetenv("PEAK_PCAN_BASIC_DLL");
    QCOMPARE(PcanBasicLoader::candidateLibraryPaths(),
             QStringList({appDir + "/libpcanbasic.so", "libpcanbasic", "libpcanbasic.so"}));

    qputenv("PEAK_PCAN_BASIC_DLL", "/opt/x/libstandin.so");
    QCOMPARE(PcanBasicLoader::candidateLibraryPaths().first(), QStringLiteral("/opt/x/libstandin.so"));
    // The environment path plus the three defaults gives four entries.
    QCOMPARE(PcanBasicLoader::candidateLibraryPaths().size(), 4);

    // A repeat keeps its first place only.
    qputenv("PEAK_PCAN_BASIC_DLL", "libpcanbasic.so");
    // A value equal to a default moves that entry to the front and its later duplicate is dropped,
    // so the list stays at three.
    QCOMPARE(PcanBasicLoader::candidateLibraryPaths(),
             QStringList({"libpcanbasic.so", appDir + "/libpcanbasic.so", "libpcanbasic"}));

    qunsetenv("PEAK_PCAN_BASIC_DLL");
    qputenv("ProgramFiles", "/pf");
    const QStringList withProgramFiles = PcanBasicLoader::candidateLibraryPaths();
    // ProgramFiles adds three paths below it, after the three defaults, for six entries in all.
    QCOMPARE(withProgramFiles.size(), 6);
    QCOMPARE(withProgramFiles.mid(3),
             QStringList({"/pf/PEAK-System/PCAN-Basic/Win64/libpcanbasic.so",
                          "/pf/PEAK-System/PCAN-Basic/libpcanbasic.so",
                          "/pf/PEAK-System/PCAN-Developer/PCAN-Basic/Win64/libpcanbasic.so"}));
}

void TestPcanBinding::candidateListNeverHasTheWorkingFolder()
{
    QTemporaryDir dir;
    const QString before = QDir::currentPath();
    // Checks that changing the working folder to a fresh directory puts no candidate inside it.
    QVERIFY(QDir::setCurrent(dir.path()));
    const QStringList candidates = PcanBasicLoader::candidateLibraryPaths();
    // Restored before any check: a failing QVERIFY returns at once and would leave the process
    // inside the temporary directory that is removed at scope end.
    QDir::setCurrent(before);
    for (const QString &candidate : candidates)
        QVERIFY2(!candidate.startsWith(dir.path()), qPrintable(candidate));
}

void TestPcanBinding::plantedLibraryInWorkingFolderIsNotLoaded()
{
    // A library found by its bare name would load for reasons unrelated to the working folder, so
    // the test cannot judge the planted copies there.
    if (QLibrary(QStringLiteral("libpcanbasic")).load())
        QSKIP("a PCAN-Basic library is installed on this machine");
    QTemporaryDir dir;
    for (const char *name : {"libpcanbasic.so", "PCANBasic.dll", "PCANBasic.so"})
        QVERIFY(QFile::copy(m_sim.path(), dir.filePath(QLatin1String(name))));
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    qunsetenv("PEAK_PCAN_BASIC_DLL");
    PcanBasicLoader loader;
    // An empty path makes the loader walk the whole candidate list.
    const bool loaded = loader.load(QString());
    QDir::setCurrent(before);
    QVERIFY(!loaded);
    QVERIFY(!loader.isLoaded());
    // One line per candidate tried, none of them in the working folder.
    QCOMPARE(loader.lastError().split('\n').size(), PcanBasicLoader::candidateLibraryPaths().size());
    // No failure line names the planted copies, so none was tried.
    QVERIFY(!loader.lastError().contains(dir.path()));
}

void TestPcanBinding::loadsThroughEnvironmentVariable()
{
    PcanBasicLoader loader;
    QVERIFY(!loader.isLoaded());
    QVERIFY2(loader.load(QString()), qPrintable(loader.lastError()));
    QVERIFY(loader.isLoaded());
    QCOMPARE(loader.libraryFileName(), m_sim.path());
    // A successful load leaves no error text behind.
    QVERIFY(loader.lastError().isEmpty());
}

void TestPcanBinding::loadKeepsOrReplacesTheLoadedLibrary()
{
    PcanBasicLoader loader;
    QVERIFY(loader.load(m_sim.path()));
    TPCANMsg message = {};
    TPCANTimestamp timestamp = {};
    QCOMPARE(loader.read(kUsb1, &message, &timestamp), PcanBasic::ErrorInitialize); // entry works, channel closed
    // The empty path and the loaded file's own name keep it.
    QVERIFY(loader.load(QString()));
    QVERIFY(loader.load(loader.libraryFileName()));
    QVERIFY(loader.isLoaded());
    // Another name unloads first, even when the new one then fails.
    QVERIFY(!loader.load(QStringLiteral("/nonexistent/libother.so")));
    QVERIFY(!loader.isLoaded());
    QCOMPARE(loader.initialize(kUsb1, 0x001C), PcanBasic::ErrorInitialize);
    QVERIFY(!m_sim.isInitialized(kUsb1)); // nothing was called
}

void TestPcanBinding::loadFailures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing file") << "missing";
    QTest::newRow("not a library") << "text";
    QTest::newRow("lacks CAN_SetValue") << "nosetvalue";
}

void TestPcanBinding::loadFailures()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    // Never created, which is the "missing file" case.
    QString path = dir.filePath(QStringLiteral("libmissing.so"));
    if (kind == "text") {
        path = dir.filePath(QStringLiteral("libnotalibrary.so"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("this is not a shared library\n");
    } else if (kind == "nosetvalue") {
        path = PcanSimControl::libraryPath(PcanSimControl::Variant::NoSetValue);
    }
    qputenv("PEAK_PCAN_BASIC_DLL", path.toLocal8Bit());
    PcanBasicLoader loader;
    QVERIFY(!loader.load(path));
    QVERIFY(!loader.isLoaded());
    // One line: the path, ": " and the reason.
    QVERIFY(!loader.lastError().contains('\n'));
    QVERIFY2(loader.lastError().startsWith(path + ": "), qPrintable(loader.lastError()));
    if (kind == "nosetvalue")
        QCOMPARE(loader.lastError(), path + ": " + kMissingSymbols);
    else
        QVERIFY(loader.lastError().size() > path.size() + 2);
}

void TestPcanBinding::libraryLackingAnEntryIsRefusedAndNextCandidateTried()
{
    const QString partial = PcanSimControl::libraryPath(PcanSimControl::Variant::NoSetValue);
    // Each entry pairs a symbol name with whether it is required; CAN_ReadFD is optional here.
    const PcanBasic::EntryName names[] = {{"CAN_Initialize", true}, {"CAN_SetValue", true}, {"CAN_ReadFD", false}};
    QFunctionPointer table[3] = {};
    QLibrary library;
    bool loaded = false;
    QString error;

    QVERIFY(PcanBasic::loadFirstCandidate(library, &loaded, {partial, m_sim.path()}, names, table, 3,
                                          QStringLiteral("missing"), &error));
    QVERIFY(loaded);
    QCOMPARE(library.fileName(), m_sim.path());
    QVERIFY(error.isEmpty());
    QVERIFY(table[0] && table[1] && table[2]);

    // An optional entry may be missing; the failure list names every candidate.
    QVERIFY(!PcanBasic::loadFirstCandidate(library, &loaded, {"/nonexistent/liba.so", partial}, names, table, 3,
                                           QStringLiteral("missing"), &error));
    QVERIFY(!loaded);
    // After a failed walk the flag is false and no slot keeps a pointer from the earlier
    // successful load.
    QVERIFY(!table[0] && !table[1] && !table[2]);
    const QStringList lines = error.split('\n');
    // One line per candidate in order: the missing file with the system's reason, then the partial
    // library with the caller's given reason text.
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines.at(0).startsWith("/nonexistent/liba.so: "));
    QCOMPARE(lines.at(1), partial + ": missing");

    // A library lacking only an optional entry still loads; that entry's slot stays null.
    const PcanBasic::EntryName fdOptional[] = {{"CAN_Read", true}, {"CAN_ReadFD", false}};
    QFunctionPointer fdTable[2] = {};
    QVERIFY(PcanBasic::loadFirstCandidate(library, &loaded,
                                          {PcanSimControl::libraryPath(PcanSimControl::Variant::NoReadFd)},
                                          fdOptional, fdTable, 2, QStringLiteral("missing"), &error));
    QVERIFY(fdTable[0] && !fdTable[1]);
    // Releases the library loaded here, with the same flag and table.
    PcanBasic::unloadLibrary(library, &loaded, fdTable, 2);
}

void TestPcanBinding::wrappersWithoutLibraryAnswerInitialize()
{
    PcanBasicLoader loader;
    TPCANMsg message = {};
    TPCANTimestamp timestamp = {};
    quint8 on = 1;
    // Without a library every wrapper returns ErrorInitialize and calls nothing.
    QCOMPARE(loader.initialize(kUsb1, 0x001C), PcanBasic::ErrorInitialize);
    QCOMPARE(loader.uninitialize(kUsb1), PcanBasic::ErrorInitialize);
    QCOMPARE(loader.read(kUsb1, &message, &timestamp), PcanBasic::ErrorInitialize);
    QCOMPARE(loader.write(kUsb1, &message), PcanBasic::ErrorInitialize);
    QCOMPARE(loader.setValue(kUsb1, PcanBasic::ParameterBusOffAutoReset, &on, 1), PcanBasic::ErrorInitialize);
    // The fallback text is "PCAN error 0x" plus the code in upper-case hex without padding: 0x20
    // stays "0x20", 0xABCDEF stays six digits.
    QCOMPARE(loader.errorText(0x4000000), QStringLiteral("PCAN error 0x4000000"));
    QCOMPARE(loader.errorText(0x20), QStringLiteral("PCAN error 0x20"));
    QCOMPARE(loader.errorText(0xABCDEF), QStringLiteral("PCAN error 0xABCDEF"));
}

void TestPcanBinding::statusTexts()
{
    PcanBasicLoader loader;
    QVERIFY(loader.load(QString()));
    // The library's own text where it has one ...
    QCOMPARE(loader.errorText(0x20), QStringLiteral("Receive queue is empty"));
    QCOMPARE(loader.errorText(0x400), QStringLiteral("Channel is in use by another application"));
    // One error-text call for 0x20 so far, the one just made.
    QVERIFY(m_sim.callsStartingWith("CAN_GetErrorText 0x20 language=0x9").size() == 1);
    // ... else the code.
    QCOMPARE(loader.errorText(0x24), QStringLiteral("PCAN error 0x24"));
    // The library's next error-text call fails once.
    QVERIFY(m_sim.configure("status CAN_GetErrorText any 0x1 1"));
    // While the library cannot give a text, the fallback code text is used.
    QCOMPARE(loader.errorText(0x20), QStringLiteral("PCAN error 0x20"));
    // The failure is not remembered: the next call asks the library again and gets its text.
    QCOMPARE(loader.errorText(0x20), QStringLiteral("Receive queue is empty"));
}

void TestPcanBinding::pulledAdapterIsToldOnceUntilOpenedAgain()
{
    // Every client reads and writes through the binding: it is the one
    // place that tells a pulled adapter, once, however often a client
    // still asks, and again only after the channel was opened anew.
    PcanBasicLoader loader;
    QVERIFY(loader.load(QString()));
    // adapterGone carries the channel handle and the library's text for the status.
    QSignalSpy gone(&loader, &PcanLoaderBase::adapterGone);
    QCOMPARE(loader.initialize(kUsb1, 0x001C), PcanBasic::ErrorOk);
    TPCANMsg message{};
    TPCANTimestamp stamp{};
    QCOMPARE(loader.read(kUsb1, &message, &stamp), PcanBasic::ErrorQueueReceiveEmpty);
    QVERIFY(!loader.adapterGoneFor(kUsb1));

    // From here on, reads and writes on USB1 return ErrorIllegalHardware.
    QVERIFY(m_sim.configure("unplug USB1"));
    QCOMPARE(loader.read(kUsb1, &message, &stamp), PcanBasic::ErrorIllegalHardware);
    message.ID = 0x123;
    message.LEN = 1;
    QCOMPARE(loader.write(kUsb1, &message), PcanBasic::ErrorIllegalHardware);
    // However many further failing calls follow, the signal count below stays at one.
    for (int i = 0; i < 50; ++i)
        loader.read(kUsb1, &message, &stamp);
    QCOMPARE(gone.size(), 1);
    QCOMPARE(gone.first().at(0).value<quint16>(), kUsb1);
    QCOMPARE(gone.first().at(1).toString(), QStringLiteral("Channel hardware is not present"));
    QVERIFY(loader.adapterGoneFor(kUsb1));
    // The pulled state is kept per channel, so USB2 is unaffected.
    QVERIFY(!loader.adapterGoneFor(kUsb2));

    // Back in, the channel opened before it went is still dead until it is
    // closed and opened again.
    QVERIFY(m_sim.configure("replug USB1"));
    // Plugging back in alone does not revive the open channel, and the repeated failure is not
    // told again.
    QCOMPARE(loader.read(kUsb1, &message, &stamp), PcanBasic::ErrorIllegalHardware);
    QCOMPARE(gone.size(), 1);
    QCOMPARE(loader.uninitialize(kUsb1), PcanBasic::ErrorOk);
    QCOMPARE(loader.initialize(kUsb1, 0x001C), PcanBasic::ErrorOk);
    // Closing and opening the channel again clears its pulled state, so the next pull is told
    // anew.
    QVERIFY(!loader.adapterGoneFor(kUsb1));
    QCOMPARE(loader.read(kUsb1, &message, &stamp), PcanBasic::ErrorQueueReceiveEmpty);

    // Pulled once more: told once more.
    QVERIFY(m_sim.configure("unplug USB1"));
    QCOMPARE(loader.read(kUsb1, &message, &stamp), PcanBasic::ErrorIllegalHardware);
    QCOMPARE(gone.size(), 2);
    // Other errors say nothing of the adapter.
    QVERIFY(!PcanLoaderBase::showsAdapterGone(PcanBasic::ErrorInitialize));
    QVERIFY(!PcanLoaderBase::showsAdapterGone(PcanBasic::ErrorBusOff));
    QVERIFY(!PcanLoaderBase::showsAdapterGone(PcanBasic::ErrorIllegalHandle));
    // The hardware bit is recognised even when combined with other status bits.
    QVERIFY(PcanLoaderBase::showsAdapterGone(PcanBasic::ErrorIllegalHardware | PcanBasic::ErrorBusOff));
}

void TestPcanBinding::readerStoppedBeforeItRunsEnds()
{
    PcanBasicLoader loader;
    QVERIFY(loader.load(QString()));
    PcanReaderThread reader(&loader, kUsb1);
    reader.requestStop();
    reader.start();
    QVERIFY(reader.wait(kWaitMs));
    QVERIFY(!reader.isPolling());
    QCOMPARE(m_sim.emptyReadCount(kUsb1), 0u);
    QVERIFY(m_sim.callsStartingWith("CAN_Read").isEmpty());
}

void TestPcanBinding::readerDestroyedWhileRunningWaitsForIt()
{
    PcanBasicLoader loader;
    QVERIFY(loader.load(QString()));
    QCOMPARE(loader.initialize(kUsb1, 0x001C), PcanBasic::ErrorOk);
    QPointer<PcanReaderThread> watched;
    {
        auto *reader = new PcanReaderThread(&loader, kUsb1);
        watched = reader;
        reader->start();
        QTRY_VERIFY_WITH_TIMEOUT(reader->isPolling(), kWaitMs);
        // More than two empty reads shows the loop is in steady polling before it is deleted.
        QTRY_VERIFY_WITH_TIMEOUT(m_sim.emptyReadCount(kUsb1) > 2, kWaitMs);
        delete reader; // stops and waits: no abort for a running thread
    }
    const quint64 reads = m_sim.emptyReadCount(kUsb1);
    QTest::qWait(50);
    // After 50 ms the empty-read count has not moved, so the thread has really ended.
    QCOMPARE(m_sim.emptyReadCount(kUsb1), reads); // nothing polls any more
    // Deleting the reader leaves the channel open; closing it is still up to the caller.
    QCOMPARE(loader.uninitialize(kUsb1), PcanBasic::ErrorOk);
}

void TestPcanBinding::connectSendAndClose()
{
    PcanTransport transport;
    QSignalSpy availability(&transport, &PcanTransport::availabilityChanged);
    QSignalSpy connection(&transport, &PcanTransport::connectionChanged);
    QSignalSpy status(&transport, &PcanTransport::statusMessage);
    QSignalSpy errors(&transport, &PcanTransport::errorOccurred);
    QSignalSpy transmitted(&transport, &PcanTransport::frameTransmitted);

    QVERIFY(transport.loadLibrary(QString()));
    // Loading the library emits availabilityChanged once, and a repeated load with the same result
    // emits nothing.
    QCOMPARE(availability.size(), 1);
    QVERIFY(transport.isLibraryLoaded());
    QCOMPARE(transport.libraryFileName(), m_sim.path());
    QCOMPARE(texts(status), QStringList{"Loaded " + m_sim.path()});
    QVERIFY(transport.loadLibrary(QString())); // already loaded: no change
    QCOMPARE(availability.size(), 1);

    QVERIFY(transport.connectChannel(QStringLiteral("USB1"), QStringLiteral("500K")));
    QVERIFY(transport.isConnected());
    QCOMPARE(connection.size(), 1);
    QCOMPARE(status.last().at(0).toString(), QStringLiteral("PCAN connected: USB1 @ 500K"));
    QVERIFY(m_sim.isInitialized(kUsb1));
    const QStringList calls = m_sim.calls();
    // "500K" opens the channel with btr 0x1C, and a CAN_SetValue call with value 1 follows the
    // successful initialize.
    QVERIFY(calls.contains("CAN_Initialize 0x51 btr=0x1C type=0 port=0 irq=0 -> 0x0"));
    QVERIFY(calls.contains("CAN_SetValue 0x51 parameter=7 length=1 value=1 -> 0x0"));

    QVERIFY(transport.sendFrame(0x123, QByteArray::fromHex("11223344"), false));
    // The extended flag sets the MessageExtended type on the frame written.
    QVERIFY(transport.sendFrame(0x1ABCDEF0, QByteArray::fromHex("AA"), true));
    // An empty payload is allowed and goes out with length 0.
    QVERIFY(transport.sendFrame(0x7FF, QByteArray(), false));
    const QList<PcanSimControl::Frame> sent = m_sim.transmitted(kUsb1);
    QCOMPARE(sent.size(), 3);
    QCOMPARE(sent.at(0).id, 0x123u);
    QCOMPARE(sent.at(0).type, quint8(0));
    QCOMPARE(sent.at(0).data, QByteArray::fromHex("11223344"));
    QCOMPARE(sent.at(1).id, 0x1ABCDEF0u);
    QCOMPARE(sent.at(1).type, quint8(PcanBasic::MessageExtended));
    QCOMPARE(sent.at(2).data, QByteArray());
    QVERIFY(m_sim.calls().contains("CAN_Write 0x51 id=0x7FF type=0x0 len=0 data= -> 0x0"));
    QCOMPARE(transmitted.size(), 3);
    QCOMPARE(transmitted.at(1).at(0).toUInt(), 0x1ABCDEF0u);
    // The second argument of frameTransmitted is the type written, 2 for this extended frame; the
    // third is the payload.
    QCOMPARE(transmitted.at(1).at(1).toUInt(), 2u);
    QCOMPARE(transmitted.at(0).at(2).toByteArray(), QByteArray::fromHex("11223344"));
    QVERIFY(errors.isEmpty());

    // Closing emits connectionChanged and "PCAN disconnected", uninitialises the channel and keeps
    // the library loaded.
    transport.disconnectChannel();
    QVERIFY(!transport.isConnected());
    QCOMPARE(connection.size(), 2);
    QCOMPARE(status.last().at(0).toString(), QStringLiteral("PCAN disconnected"));
    QVERIFY(!m_sim.isInitialized(kUsb1));
    QVERIFY(transport.isLibraryLoaded()); // the library stays

    // Closing when nothing is open emits nothing.
    const int signalsBefore = connection.size() + status.size() + errors.size();
    // With nothing open, closing emits no signal at all.
    transport.disconnectChannel();
    QCOMPARE(connection.size() + status.size() + errors.size(), signalsBefore);
}

void TestPcanBinding::namesAreTrimmedAndMatchedIgnoringCase()
{
    PcanTransport transport;
    QSignalSpy status(&transport, &PcanTransport::statusMessage);
    // Channel and rate names are trimmed and upper-cased before lookup: "  usb1 " becomes USB1 and
    // "500k" becomes 500K.
    QVERIFY(transport.connectChannel(QStringLiteral("  usb1 "), QStringLiteral("500k")));
    QCOMPARE(status.last().at(0).toString(), QStringLiteral("PCAN connected: USB1 @ 500K"));
    transport.disconnectChannel();
    QVERIFY(transport.connectChannel(QStringLiteral("usb2"), QStringLiteral(" 83.3k")));
    QCOMPARE(status.last().at(0).toString(), QStringLiteral("PCAN connected: USB2 @ 83.3K"));
    // " 83.3k" is accepted as 83.3K and opens USB2 with btr 0x852B.
    QVERIFY(m_sim.calls().contains("CAN_Initialize 0x52 btr=0x852B type=0 port=0 irq=0 -> 0x0"));
}

void TestPcanBinding::unsupportedNamesKeepTheOpenChannel()
{
    PcanTransport transport;
    QVERIFY(transport.connectChannel(QStringLiteral("USB1"), QStringLiteral("500K")));
    QSignalSpy errors(&transport, &PcanTransport::errorOccurred);
    QSignalSpy connection(&transport, &PcanTransport::connectionChanged);
    // An unknown name is refused before the open channel is touched; the error repeats the raw
    // text, so " USB17 " keeps its blanks.
    QVERIFY(!transport.connectChannel(QStringLiteral(" USB17 "), QStringLiteral("500K")));
    // A known channel with an unknown rate is refused too, and USB2 is never initialised.
    QVERIFY(!transport.connectChannel(QStringLiteral("USB2"), QStringLiteral("123K")));
    QCOMPARE(texts(errors), QStringList({"Unsupported PCAN channel:  USB17 ", "Unsupported PCAN baud rate: 123K"}));
    QVERIFY(connection.isEmpty());
    QVERIFY(transport.isConnected());
    QVERIFY(m_sim.isInitialized(kUsb1));
    QVERIFY(!m_sim.isInitialized(kUsb2));
}

void TestPcanBinding::sendRefusals()
{
    PcanTransport transport;
    QSignalSpy errors(&transport, &PcanTransport::errorOccurred);
    // Sending with no open channel is refused with an error.
    QVERIFY(!transport.sendFrame(0x123, QByteArray::fromHex("01"), false));
    QCOMPARE(texts(errors), QStringList{"PCAN channel is not connected"});

    QVERIFY(transport.connectChannel(QStringLiteral("USB1"), QStringLiteral("250K")));
    // Nine bytes exceed classic CAN and are refused before any CAN_Write call.
    QVERIFY(!transport.sendFrame(0x123, QByteArray(9, '\x01'), false));
    QCOMPARE(errors.last().at(0).toString(), QStringLiteral("Classic CAN payload must be 0 to 8 bytes"));
    QVERIFY(m_sim.callsStartingWith("CAN_Write").isEmpty()); // refused before the library

    // A failed write reports the library's text.
    QVERIFY(m_sim.configure("status CAN_Write USB1 0x1 1"));
    QSignalSpy transmitted(&transport, &PcanTransport::frameTransmitted);
    QVERIFY(!transport.sendFrame(0x123, QByteArray::fromHex("01"), false));
    // A failed write reports the library's text, emits no frameTransmitted and leaves the channel
    // open.
    QCOMPARE(errors.last().at(0).toString(), QStringLiteral("Transmit buffer in CAN controller is full"));
    QVERIFY(transmitted.isEmpty());
    QVERIFY(transport.isConnected());
}

void TestPcanBinding::receivesInjectedFramesInOrderWithTimestamps()
{
    PcanTransport transport;
    QSignalSpy received(&transport, &PcanTransport::frameReceived);
    QVERIFY(transport.connectChannel(QStringLiteral("USB1"), QStringLiteral("500K")));

    // millis_overflow 1, millis 5, micros 7
    const quint64 stamp = 4294967301007ull;
    // The stamp is in microseconds: overflow 1 gives 2^32 ms, plus 5 ms is 4294967301 ms, times
    // 1000 plus 7 µs is 4294967301007; the signal carries it back unchanged.
    QVERIFY(m_sim.injectFrame(kUsb1, 0x321, 0x03, QByteArray::fromHex("0102"), stamp));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, kWaitMs);
    QCOMPARE(received.at(0).at(0).toUInt(), 0x321u);
    // The second argument is the type byte as injected, 0x03.
    QCOMPARE(received.at(0).at(1).toUInt(), 3u);
    QCOMPARE(received.at(0).at(2).toByteArray(), QByteArray::fromHex("0102"));
    QCOMPARE(received.at(0).at(3).toULongLong(), stamp);

    // A burst arrives complete and in order.
    for (int i = 0; i < 100; ++i)
        QVERIFY(m_sim.injectFrame(kUsb1, quint32(i), 0, QByteArray(1, char(i)), quint64(1000 + i)));
    // One hundred frames injected at once all arrive, 101 in total, each in order with its own
    // stamp.
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 101, kWaitMs);
    for (int i = 0; i < 100; ++i) {
        QCOMPARE(received.at(i + 1).at(0).toUInt(), uint(i));
        QCOMPARE(received.at(i + 1).at(3).toULongLong(), quint64(1000 + i));
    }

    // A frame from another end of the bus carries the stand-in's clock.
    QCOMPARE(m_sim.busFrame(QStringLiteral("can0"), 500000, 0, 0x55, 0, QByteArray::fromHex("AB")), 1);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 102, kWaitMs);
    QVERIFY(received.last().at(3).toULongLong() > 0);
    // ... but only at the channel's own bit rate.
    QCOMPARE(m_sim.busFrame(QStringLiteral("can0"), 250000, 0, 0x56, 0, QByteArray::fromHex("AB")), 0);
}

void TestPcanBinding::receivedLengthIsCappedAtEightBytes()
{
    PcanTransport transport;
    QSignalSpy received(&transport, &PcanTransport::frameReceived);
    QVERIFY(transport.connectChannel(QStringLiteral("USB1"), QStringLiteral("500K")));
    // The library claims 200 bytes in a record that holds 8.
    QVERIFY(m_sim.injectFrame(kUsb1, 0x10, 0, QByteArray::fromHex("0102030405060708"), 0, 200));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, kWaitMs);
    QCOMPARE(received.at(0).at(2).toByteArray(), QByteArray::fromHex("0102030405060708"));
}

void TestPcanBinding::readErrorsAreReportedAndPaused()
{
    PcanTransport transport;
    QSignalSpy busErrors(&transport, &PcanTransport::busErrorOccurred);
    QSignalSpy errors(&transport, &PcanTransport::errorOccurred);
    QSignalSpy received(&transport, &PcanTransport::frameReceived);
    QVERIFY(transport.connectChannel(QStringLiteral("USB1"), QStringLiteral("500K")));

    // 0x24 is an empty queue together with bus light: a bus error, not an empty queue.
    QVERIFY(m_sim.configure("status CAN_Read USB1 0x24 1"));
    // With no library text for 0x24, the bus error carries the fallback code text.
    QTRY_COMPARE_WITH_TIMEOUT(busErrors.size(), 1, kWaitMs);
    QCOMPARE(busErrors.at(0).at(0).toString(), QStringLiteral("PCAN error 0x24"));
    QVERIFY(m_sim.configure("status CAN_Read USB1 0x40000 1"));
    QTRY_COMPARE_WITH_TIMEOUT(busErrors.size(), 2, kWaitMs);
    // Status 0x40000 becomes a bus error with a fixed text of the transport's own.
    QCOMPARE(busErrors.at(1).at(0).toString(), QStringLiteral("Bus error: the CAN controller is error passive"));
    QVERIFY(m_sim.configure("status CAN_Read USB1 0x2 1"));
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, kWaitMs);
    // Status 0x2 goes to errorOccurred instead, with the library's text.
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("CAN controller was read too late"));

    // A lasting error is reported once per poll, with 20 ms between polls.
    QVERIFY(m_sim.configure("status CAN_Read USB1 0x10 -1"));
    QElapsedTimer timer;
    timer.start();
    const int before = busErrors.size();
    QTest::qWait(300);
    QVERIFY(m_sim.configure("unstatus"));
    const qint64 elapsed = timer.elapsed();
    const int reported = busErrors.size() - before;
    QVERIFY2(reported >= 2, qPrintable(QString::number(reported)));
    // At most one report per pause; with 300 ms elapsed the count stays near elapsed /
    // kErrorPauseMs, and the +2 allows for a report at each edge of the window.
    QVERIFY2(reported <= elapsed / PcanReaderThread::kErrorPauseMs + 2, qPrintable(QString::number(reported)));

    // The reader keeps going after errors.
    QVERIFY(m_sim.injectFrame(kUsb1, 0x42, 0, QByteArray::fromHex("42")));
    // After the errors the reader still delivers frames.
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, kWaitMs);
}

void TestPcanBinding::refusedChannels_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("error");
    QTest::newRow("occupied by another application") << "channel USB3 occupied" << "USB3"
                                                     << "Channel is in use by another application";
    QTest::newRow("no such adapter") << "" << "PCI1" << "Channel hardware is not present";
    QTest::newRow("refused without a text") << "channel USB4; status CAN_Initialize USB4 0x1000 1" << "USB4"
                                            << "PCAN error 0x1000";
}

void TestPcanBinding::refusedChannels()
{
    QFETCH(QString, setup);
    QFETCH(QString, channel);
    QFETCH(QString, error);
    QString reason;
    QVERIFY2(m_sim.configure(setup, &reason), qPrintable(reason));
    PcanTransport transport;
    QSignalSpy errors(&transport, &PcanTransport::errorOccurred);
    QSignalSpy connection(&transport, &PcanTransport::connectionChanged);
    QVERIFY(!transport.connectChannel(channel, QStringLiteral("500K")));
    QCOMPARE(texts(errors), QStringList{error});
    QVERIFY(connection.isEmpty());
    QVERIFY(!transport.isConnected());
    // A refused open never reaches CAN_SetValue, which only follows a successful initialize.
    QVERIFY(m_sim.callsStartingWith("CAN_SetValue").isEmpty());
}

void TestPcanBinding::cautionCountsAsSuccess()
{
    // Initialize returns this status once; the test's name treats it as a caution, and the channel
    // still counts as opened.
    QVERIFY(m_sim.configure("status CAN_Initialize USB1 0x2000000 1"));
    PcanTransport transport;
    QVERIFY(transport.connectChannel(QStringLiteral("USB1"), QStringLiteral("1M")));
    QVERIFY(transport.isConnected());
    QVERIFY(m_sim.isInitialized(kUsb1));
}

void TestPcanBinding::failedCloseStillCloses()
{
    PcanTransport transport;
    QVERIFY(transport.connectChannel(QStringLiteral("USB1"), QStringLiteral("500K")));
    QVERIFY(m_sim.configure("status CAN_Uninitialize USB1 0x1400 1"));
    QSignalSpy errors(&transport, &PcanTransport::errorOccurred);
    QSignalSpy status(&transport, &PcanTransport::statusMessage);
    // The failed uninitialize is reported with the library's text, yet the transport counts itself
    // closed and sends no "PCAN disconnected".
    transport.disconnectChannel();
    QVERIFY(!transport.isConnected());
    QCOMPARE(texts(errors), QStringList{"Channel hardware is not present"});
    QVERIFY(status.isEmpty());
}

void TestPcanBinding::reconnectClosesFirst()
{
    PcanTransport transport;
    QVERIFY(transport.connectChannel(QStringLiteral("USB1"), QStringLiteral("500K")));
    QSignalSpy status(&transport, &PcanTransport::statusMessage);
    QSignalSpy connection(&transport, &PcanTransport::connectionChanged);
    // Opening while open closes the old channel first: "PCAN disconnected", then the new
    // connection, two connectionChanged emissions.
    QVERIFY(transport.connectChannel(QStringLiteral("USB2"), QStringLiteral("250K")));
    QCOMPARE(texts(status), QStringList({"PCAN disconnected", "PCAN connected: USB2 @ 250K"}));
    QCOMPARE(connection.size(), 2);
    QVERIFY(!m_sim.isInitialized(kUsb1));
    QVERIFY(m_sim.isInitialized(kUsb2));

    // A refused open after the close leaves the transport closed.
    QVERIFY(m_sim.configure("channel USB1 occupied"));
    // The old channel is already closed when the new open is refused, so the transport ends closed
    // with neither channel initialised.
    QVERIFY(!transport.connectChannel(QStringLiteral("USB1"), QStringLiteral("250K")));
    QVERIFY(!transport.isConnected());
    QVERIFY(!m_sim.isInitialized(kUsb2));
}

void TestPcanBinding::missingLibraryFailsSilentlyWithLoadError()
{
    qputenv("PEAK_PCAN_BASIC_DLL", "/nonexistent/libpcan-missing.so");
    PcanTransport transport;
    QSignalSpy errors(&transport, &PcanTransport::errorOccurred);
    QSignalSpy status(&transport, &PcanTransport::statusMessage);
    // Connecting loads the library on demand; a failed load then is silent, with no error or
    // status, and only lastLoadError keeps the reason.
    QVERIFY(!transport.connectChannel(QStringLiteral("USB1"), QStringLiteral("500K")));
    QVERIFY(errors.isEmpty());
    QVERIFY(status.isEmpty());
    QVERIFY(!transport.isLibraryLoaded());
    QVERIFY(transport.lastLoadError().startsWith("/nonexistent/libpcan-missing.so: "));

    // Asked for explicitly, the failure is reported.
    QVERIFY(!transport.loadLibrary(QStringLiteral("/nonexistent/libpcan-missing.so")));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), transport.lastLoadError());
}

void TestPcanBinding::loadingAnotherLibraryClosesTheChannelFirst()
{
    PcanTransport transport;
    QSignalSpy received(&transport, &PcanTransport::frameReceived);
    QVERIFY(transport.connectChannel(QStringLiteral("USB1"), QStringLiteral("500K")));
    QTRY_VERIFY_WITH_TIMEOUT(m_sim.emptyReadCount(kUsb1) > 0, kWaitMs); // the reader polls

    QSignalSpy connection(&transport, &PcanTransport::connectionChanged);
    QSignalSpy availability(&transport, &PcanTransport::availabilityChanged);
    const QString partial = PcanSimControl::libraryPath(PcanSimControl::Variant::NoSetValue);
    // Loading a different library first stops the reader, closes the channel and unloads; the new
    // one then fails for its missing symbol, so connection and availability each change once.
    QVERIFY(!transport.loadLibrary(partial));
    QCOMPARE(connection.size(), 1);
    QVERIFY(!transport.isConnected());
    QVERIFY(!m_sim.isInitialized(kUsb1));
    QVERIFY(!transport.isLibraryLoaded());
    QCOMPARE(availability.size(), 1);
    QCOMPARE(transport.lastLoadError(), partial + ": " + kMissingSymbols);
    const quint64 reads = m_sim.emptyReadCount(kUsb1);
    QTest::qWait(50);
    QCOMPARE(m_sim.emptyReadCount(kUsb1), reads); // the reader stopped before the unload

    // Loading the same library again while open keeps the channel.
    QVERIFY(transport.connectChannel(QStringLiteral("USB1"), QStringLiteral("500K")));
    // Loading the file already loaded keeps the open channel.
    QVERIFY(transport.loadLibrary(transport.libraryFileName()));
    QVERIFY(transport.isConnected());
}

void TestPcanBinding::destroyingTheTransportClosesTheChannel()
{
    {
        PcanTransport transport;
        QVERIFY(transport.connectChannel(QStringLiteral("USB2"), QStringLiteral("125K")));
        QVERIFY(m_sim.isInitialized(kUsb2));
    }
    // The destructor closes the channel, with a logged CAN_Uninitialize call.
    QVERIFY(!m_sim.isInitialized(kUsb2));
    QVERIFY(m_sim.calls().contains("CAN_Uninitialize 0x52 -> 0x0"));
}

void TestPcanBinding::closingWaitsForAReaderStuckInTheLibrary()
{
    PcanTransport transport;
    QVERIFY(transport.connectChannel(QStringLiteral("USB1"), QStringLiteral("500K")));
    QTRY_VERIFY_WITH_TIMEOUT(m_sim.emptyReadCount(kUsb1) > 0, kWaitMs);
    // The next read takes 900 ms inside the library.
    QVERIFY(m_sim.configure("slow CAN_Read USB1 900 1"));
    // Waits until that slow read has begun, so the close below meets a reader stuck in the
    // library.
    QTRY_COMPARE_WITH_TIMEOUT(m_sim.callsStartingWith("CAN_Read 0x51 pauses 900 ms").size(), 1, kWaitMs);
    // The close must log this warning; QTest fails the test when an ignored message never appears.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("did not stop within 500 ms"));
    QElapsedTimer timer;
    timer.start();
    transport.disconnectChannel(); // waits for the read instead of destroying a running thread
    // Closing returns only after more than the 500 ms warning limit, having waited for the read to
    // finish.
    QVERIFY2(timer.elapsed() >= 500, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!transport.isConnected());
    // The channel is closed only after the reader has left the library.
    const QStringList calls = m_sim.calls();
    const int paused = calls.indexOf(QRegularExpression("^CAN_Read 0x51 pauses.*"));
    const int closed = calls.indexOf(QStringLiteral("CAN_Uninitialize 0x51 -> 0x0"));
    // The logged order proves the uninitialize came after the reader entered its slow read, never
    // during it.
    QVERIFY(paused >= 0 && closed > paused);
    const quint64 reads = m_sim.emptyReadCount(kUsb1);
    QTest::qWait(50);
    // Nothing polls after the close.
    QCOMPARE(m_sim.emptyReadCount(kUsb1), reads);
}

QTEST_GUILESS_MAIN(TestPcanBinding)
#include "test_pcan_binding.moc"
