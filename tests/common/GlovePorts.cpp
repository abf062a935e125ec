/*
 * Prepares simulated-glove ports for tests. A port folder, either owned as a temporary folder or
 * given, is published through the port catalogue's environment variable on construction and
 * withdrawn on destruction. Gloves open on ports inside it, and each glove gets
 * VMX_TEST_GLOVE_HOLDS's pattern once its open succeeded. GloveAtHome bundles such a set-up with a
 * temporary HOME and one glove, and programKeptItsOutput reads a glove's record for flushes of the
 * program's output.
 */
#include "tests/common/GlovePorts.h"

#include "tests/common/GloveHolds.h"

#include "link/PortCatalogue.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>

GlovePorts::GlovePorts()
    : m_own(std::in_place)
    , m_path(m_own->path())
{
    publish();
}

GlovePorts::GlovePorts(const QString &folder)
    : m_path(folder)
{
    QDir().mkpath(folder);
    publish();
}

GlovePorts::~GlovePorts()
{
    // The gloves end first, while the folder is still published.
    m_gloves.clear();
    qunsetenv(PortCatalogue::kPortDirVariable);
}

void GlovePorts::publish()
{
    qputenv(PortCatalogue::kPortDirVariable, m_path.toUtf8());
}

QString GlovePorts::uniquePortName()
{
    // A process id of 4321 gives "COM4321".
    return QStringLiteral("COM%1").arg(QCoreApplication::applicationPid());
}

bool GlovePorts::isValid() const
{
    return (!m_own || m_own->isValid()) && QFileInfo(m_path).isDir();
}

std::unique_ptr<GloveSimThread> GlovePorts::openGlove(const QString &name, QString *error) const
{
    auto glove = std::make_unique<GloveSimThread>();
    QString why;
    if (!glove->open(m_path, name, &why)) {
        if (error)
            *error = QStringLiteral("glove %1 did not open: %2").arg(name, why);
        return nullptr;
    }
    if (const auto holds = gloveHoldsFromEnvironment())
        glove->holdNowAndThen(*holds);
    return glove;
}

GloveSimThread *GlovePorts::addGlove(const QString &name)
{
    QString error;
    auto glove = openGlove(name, &error);
    if (!glove) {
        qWarning("%s", qPrintable(error));
        return nullptr;
    }
    m_gloves.push_back(std::move(glove));
    return m_gloves.back().get();
}

bool GloveAtHome::open(const QString &name, QString *error)
{
    ports = std::make_unique<GlovePorts>();
    home = std::make_unique<QTemporaryDir>();
    if (!ports->isValid() || !home->isValid()) {
        if (error)
            *error = QStringLiteral("no temporary folder for the ports or the home");
        return false;
    }
    // HOME changes only after both folders proved valid.
    qputenv("HOME", home->path().toUtf8());
    glove = ports->openGlove(name, error);
    return glove != nullptr;
}

void GloveAtHome::close()
{
    glove.reset();
    ports.reset();
    home.reset();
}

bool programKeptItsOutput(GloveSimThread &glove, QString *why)
{
    const QList<qint64> flushesUs = glove.record().outputFlushesUs();
    if (flushesUs.isEmpty())
        return true;
    const QList<SimChunk> received = glove.record().receivedChunks();
    QStringList whens;
    for (const qint64 us : flushesUs) {
        // This counts the chunks written at or before each flush: 3 of 7 gives "after 3 of 7
        // chunks it wrote". why must not be null once any flush is recorded.
        const qint64 before = std::count_if(received.cbegin(), received.cend(),
                                            [us](const SimChunk &chunk) { return chunk.timeUs <= us; });
        whens << QStringLiteral("after %1 of %2 chunks it wrote").arg(before).arg(received.size());
    }
    *why = QStringLiteral("the program threw its own output away %1 time(s) (%2): bytes a USB adapter had not sent "
                          "yet would have been lost")
               .arg(flushesUs.size())
               .arg(whens.join(QStringLiteral(", ")));
    return false;
}
