#include "link/PcanBasicLoader.h"

#include "platform/Platform.h"

#include <QtGlobal>

#include <cstring>

namespace PcanBasic {

void unloadLibrary(QLibrary &library, bool *loaded, QFunctionPointer *table, int count)
{
    if (*loaded)
        library.unload();
    *loaded = false;
    for (int i = 0; i < count; ++i)
        table[i] = nullptr;
}

bool loadLibrary(QLibrary &library, bool *loaded, const QString &path, const EntryName *names,
                 QFunctionPointer *table, int count, const QString &missingText, QString *lastError)
{
    if (*loaded && (path.isEmpty() || path == library.fileName()))
        return true;
    const QString trimmed = path.trimmed();
    const QStringList candidates = trimmed.isEmpty() ? PcanBasicLoader::candidateLibraryPaths()
                                                     : QStringList{trimmed};
    return loadFirstCandidate(library, loaded, candidates, names, table, count, missingText, lastError);
}

bool loadFirstCandidate(QLibrary &library, bool *loaded, const QStringList &candidates, const EntryName *names,
                        QFunctionPointer *table, int count, const QString &missingText, QString *lastError)
{
    unloadLibrary(library, loaded, table, count);
    Platform::removeWorkingDirectoryFromLibrarySearch();
    QStringList failures;
    for (const QString &candidate : candidates) {
        library.setFileName(candidate);
        // Several bindings of this process may hold the same library file
        // (a service's scan and its listening connection, a worker's run):
        // one binding letting go must not unmap it under another's entry
        // points or a running reader, which QLibrary::unload would do here.
        library.setLoadHints(QLibrary::PreventUnloadHint);
        if (!library.load()) {
            failures.append(QStringLiteral("%1: %2").arg(candidate, library.errorString()));
            continue;
        }
        *loaded = true;
        bool complete = true;
        for (int i = 0; i < count; ++i) {
            table[i] = library.resolve(names[i].name);
            if (!table[i] && names[i].required)
                complete = false;
        }
        if (complete) {
            lastError->clear();
            return true;
        }
        *lastError = missingText;
        failures.append(QStringLiteral("%1: %2").arg(candidate, missingText));
        unloadLibrary(library, loaded, table, count);
    }
    *lastError = failures.join(QLatin1Char('\n'));
    return false;
}

QString statusText(CanGetErrorTextFn getErrorText, TPCANStatus status)
{
    if (getErrorText) {
        char buffer[ErrorTextBufferSize];
        std::memset(buffer, 0, sizeof buffer);
        if (getErrorText(status, LanguageEnglish, buffer) == ErrorOk) {
            const void *end = std::memchr(buffer, 0, sizeof buffer);
            const int length = end ? int(static_cast<const char *>(end) - buffer) : int(sizeof buffer);
            return QString::fromLocal8Bit(buffer, length);
        }
    }
    return QStringLiteral("PCAN error 0x%1").arg(QString::number(status, 16).toUpper());
}

} // namespace PcanBasic

namespace {

const PcanBasic::EntryName kClassicEntries[] = {
    {"CAN_Initialize", true}, {"CAN_Uninitialize", true}, {"CAN_Read", true},
    {"CAN_Write", true},      {"CAN_SetValue", true},     {"CAN_GetErrorText", true},
};

} // namespace

PcanBasicLoader::PcanBasicLoader(QObject *parent)
    : QObject(parent)
{
}

PcanBasicLoader::~PcanBasicLoader() = default;

QStringList PcanBasicLoader::candidateLibraryPaths()
{
    return Platform::pcanLibrarySearchPaths();
}

bool PcanBasicLoader::load(const QString &path)
{
    static_assert(sizeof kClassicEntries / sizeof kClassicEntries[0] == EntryCount, "one name per entry");
    return PcanBasic::loadLibrary(m_library, &m_loaded, path, kClassicEntries, m_entries, EntryCount,
                                  QStringLiteral("PCANBasic.dll is missing one or more required CAN_Basic symbols"),
                                  &m_lastError);
}

QString PcanBasicLoader::errorText(TPCANStatus status) const
{
    return PcanBasic::statusText(entry<CanGetErrorTextFn>(GetErrorText), status);
}

TPCANStatus PcanBasicLoader::initialize(TPCANHandle channel, TPCANBaudrate btr0btr1)
{
    const auto fn = entry<CanInitializeFn>(Initialize);
    return fn ? fn(channel, btr0btr1, 0, 0, 0) : PcanBasic::ErrorInitialize;
}

TPCANStatus PcanBasicLoader::uninitialize(TPCANHandle channel)
{
    const auto fn = entry<CanUninitializeFn>(Uninitialize);
    return fn ? fn(channel) : PcanBasic::ErrorInitialize;
}

TPCANStatus PcanBasicLoader::read(TPCANHandle channel, TPCANMsg *message, TPCANTimestamp *timestamp)
{
    const auto fn = entry<CanReadFn>(Read);
    return fn ? fn(channel, message, timestamp) : PcanBasic::ErrorInitialize;
}

TPCANStatus PcanBasicLoader::write(TPCANHandle channel, TPCANMsg *message)
{
    const auto fn = entry<CanWriteFn>(Write);
    return fn ? fn(channel, message) : PcanBasic::ErrorInitialize;
}

TPCANStatus PcanBasicLoader::setValue(TPCANHandle channel, TPCANParameter parameter, void *buffer, quint32 length)
{
    const auto fn = entry<CanSetValueFn>(SetValue);
    return fn ? fn(channel, parameter, buffer, length) : PcanBasic::ErrorInitialize;
}
