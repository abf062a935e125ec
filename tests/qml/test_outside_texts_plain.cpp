// Texts from outside in the real main window are laid out as plain text: a
// BLE device and a wireless chip whose names hold markup (an image that
// points at a server of this test's own, bold text that copies a glove's
// name) are shown as written, on the BLE data page's device list and on the
// device-information page, and nothing they name is fetched. And every text
// item of every page, of the window and of its dialogs is plain text, so a
// page cannot lay out an outside value as markup however it binds it.

#include "ble/InertialGloveBleDataService.h"
#include "board/DeviceInfoQueryService.h"
#include "link/SerialPortCoordinator.h"
#include "sim/glove/GloveSimThread.h"
#include "sim/glove/SimDeviceInfo.h"
#include "tests/ble/BleTestSupport.h"
#include "tests/qml/PageTest.h"
#include "tests/update/UpdateTestServer.h"

#include <QDir>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlIncubationController>
#include <QQuickItem>
#include <QSet>
#include <QtTest>

#include <memory>

using namespace WindowTest;

namespace {

constexpr int kWaitMs = 20000;
constexpr int kJobMs = 40000;

const QString kPagePrefix = QStringLiteral("qrc:/qml/qml/page/");

// A text item: Text (and Label, and the labels inside Qt Quick Controls'
// own buttons, delegates and tool tips) or TextEdit (and TextArea). A
// TextInput (TextField) has no rich text.
bool isTextItem(const QQuickItem *item)
{
    return item->inherits("QQuickText") || item->inherits("QQuickTextEdit");
}

// The texts the program styles itself (a textFormat other than plain), by
// object name, each with why: none so far. A text that joins them builds its
// markup from escaped outside parts.
const QSet<QString> kStyledByTheProgram{};

} // namespace

class TestOutsideTextsPlain : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void aBleNameWithMarkupIsListedAsWritten();
    void aChipNameWithMarkupIsShownAsWritten();
    void everyTextOfEveryPageIsPlain();

private:
    // Waits until a text the test itself lays out as rich text has fetched
    // its image from the server (the window's image loading works, and had
    // its time), then checks that nothing else reached the server.
    void expectOnlyTheControlFetched();
    // The non-plain text items of the window now that are not in reported
    // yet, described (and added to it); counts the text items it looked at.
    QStringList styledTexts(const QString &where, QList<QPointer<QQuickItem>> *reported, int *looked) const;

    BleTest::InstalledAir m_air;
    UpdateTestServer m_server;
    PageTest m_t;
    GloveSimThread *m_glove = nullptr;
    QString m_bleName;
    QString m_chipName;
    int m_controls = 0;
};

void TestOutsideTextsPlain::initTestCase()
{
    QVERIFY(m_t.isValid());
    QVERIFY(m_server.listen());
    const QByteArray png = QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQ"
                                                  "DwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
    for (int i = 1; i <= 5; ++i)
        m_server.serveBody(QStringLiteral("/control-%1.png").arg(i).toUtf8(), png);
    m_server.serveBody("/ble.png", png);
    m_server.serveBody("/chip.png", png);

    // An impostor beside the glove: laid out as markup, its name would show
    // a bold "VELMARIX_RIGHT" after an image fetched from the network.
    m_bleName = QStringLiteral("<img src=\"%1/ble.png\"><b>VELMARIX_RIGHT</b>").arg(m_server.origin());
    m_air.addGlove(QStringLiteral("VELMARIX_RIGHT"), BleTest::kRightAddress);
    m_air.addGlove(m_bleName, QStringLiteral("D4:44:55:66:77:88"))->advertisedServices.clear();

    // An N3 glove whose wireless chip answers its name with the same kind of text.
    m_chipName = QStringLiteral("<img src=\"%1/chip.png\"><b>VMX-N3-L-0007</b>").arg(m_server.origin());
    QVERIFY((m_glove = m_t.addGlove(QStringLiteral("COM5"))));
    const QString chipName = m_chipName;
    m_glove->call([&chipName](GloveSimulator &sim) {
        SimDeviceInfoBoard *board = deviceInfoBoard(sim);
        board->identity = SimGloveIdentity::n3();
        board->identity.chipName = chipName;
        board->publish(sim);
    });
    SerialPortCoordinator::instance()->rememberPreferredPort(QStringLiteral("DeviceInfoPage"), QStringLiteral("COM5"));

    // The J-Link page starts a run when it opens; the folder it is given
    // holds no commander.
    qputenv("VELMARIX_JLINK_DIR", m_t.filePath(QStringLiteral("no-jlink")).toUtf8());
    QVERIFY(m_t.start());
}

void TestOutsideTextsPlain::cleanupTestCase()
{
    m_t.end();
}

void TestOutsideTextsPlain::expectOnlyTheControlFetched()
{
    const QByteArray path = QStringLiteral("/control-%1.png").arg(++m_controls).toUtf8();
    QQmlComponent component(qmlEngine(m_t.navigationView()));
    component.setData("import QtQuick\nText { textFormat: Text.RichText }", QUrl());
    std::unique_ptr<QObject> made(component.create());
    auto *control = qobject_cast<QQuickItem *>(made.get());
    QVERIFY2(control, qPrintable(component.errorString()));
    control->setParentItem(m_t.window()->contentItem());
    control->setProperty("text", QStringLiteral("<img src=\"%1%2\">").arg(m_server.origin(), QString::fromUtf8(path)));
    QTRY_VERIFY_WITH_TIMEOUT(!m_server.requestsFor(path).isEmpty(), kWaitMs);

    QStringList others;
    for (const UpdateTestServer::Request &request : m_server.requests()) {
        if (!request.path.startsWith("/control-"))
            others << QString::fromUtf8(request.path);
    }
    QVERIFY2(others.isEmpty(), qPrintable(others.join(QStringLiteral(", "))));
    // One connection for each control, none that sent no whole request.
    QCOMPARE(m_server.connectionsAccepted(), m_controls);
}

// The device list of the BLE data page (the rows of its combo box), the
// header once the impostor is chosen, and the list of the basic scan page
// show the name as the device sent it.
void TestOutsideTextsPlain::aBleNameWithMarkupIsListedAsWritten()
{
    m_t.openUrl(kPagePrefix + QStringLiteral("ViRarezeBleDataPage.qml"), QStringLiteral("bleDataPage"));
    QVERIFY(m_t.page());
    auto *service = m_t.published<InertialGloveBleDataService>(QStringLiteral("InertialGloveBleData"));
    QVERIFY(service);
    const auto listed = [&] {
        int count = 0;
        for (const QVariant &device : service->devices()) {
            const QString name = device.toMap().value(QStringLiteral("name")).toString();
            count += name == m_bleName || name == QStringLiteral("VELMARIX_RIGHT");
        }
        return count;
    };
    QTRY_COMPARE_WITH_TIMEOUT(listed(), 2, kWaitMs);

    m_t.click(QStringLiteral("bleDeviceBox"));
    QQuickItem *row = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((row = findVisibleText(m_t.window(), m_bleName)), kWaitMs);
    QVERIFY(isTextItem(row));
    expectOnlyTheControlFetched();
    QString difference = differenceFromPlainText(row);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    // The true glove's row is there once, in its own words.
    QVERIFY(findVisibleText(m_t.window(), QStringLiteral("VELMARIX_RIGHT")));
    m_t.screenshot(QStringLiteral("outside-texts-ble-list"));

    click(row);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.evaluate(QStringLiteral("page.selectedName")).toString(), m_bleName, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.text(QStringLiteral("bleDeviceTitle")), m_bleName, kWaitMs);
    difference = differenceFromPlainText(m_t.item(QStringLiteral("bleDeviceTitle")));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    expectOnlyTheControlFetched();

    // The basic scan page lists what the same scan found, the same way.
    m_t.openUrl(kPagePrefix + QStringLiteral("InertialGloveBleDataPage.qml"), QStringLiteral("bleScanPage"));
    QTRY_VERIFY_WITH_TIMEOUT((row = findItem(m_t.page(), [this](QQuickItem *item) {
                                  return item->property("text").toString() == m_bleName;
                              })),
                             kWaitMs);
    QVERIFY(isTextItem(row));
    expectOnlyTheControlFetched();
    difference = differenceFromPlainText(row);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

// The wireless chip's name on the device-information page ("蓝牙名").
void TestOutsideTextsPlain::aChipNameWithMarkupIsShownAsWritten()
{
    m_t.openFromPane(QStringLiteral("device_info"), QStringLiteral("设备信息查询"), QStringLiteral("deviceInfoPage"));
    QVERIFY(m_t.page());
    auto *service = m_t.published<DeviceInfoQueryService>(QStringLiteral("DeviceInfoQuery"));
    QVERIFY(service);
    QTRY_COMPARE_WITH_TIMEOUT(m_t.item(QStringLiteral("deviceInfoPortBox"))->property("currentText").toString(),
                              QStringLiteral("COM5"), kWaitMs);
    m_t.click(QStringLiteral("deviceInfoQueryButton"));
    QTRY_VERIFY_WITH_TIMEOUT(service->running(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!service->running(), kJobMs);
    QCOMPARE(service->bluetoothNameText(), m_chipName);

    QQuickItem *shown = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((shown = findVisibleText(m_t.window(), m_chipName)), kWaitMs);
    QVERIFY(isTextItem(shown));
    expectOnlyTheControlFetched();
    const QString difference = differenceFromPlainText(shown);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    m_t.screenshot(QStringLiteral("outside-texts-chip-name"));
}

QStringList TestOutsideTextsPlain::styledTexts(const QString &where, QList<QPointer<QQuickItem>> *reported,
                                              int *looked) const
{
    // The window's item tree, and the object trees below the window, where
    // the items of closed dialogs and pop-ups hang.
    QSet<QQuickItem *> items;
    QList<QQuickItem *> roots{m_t.window()->contentItem()};
    roots << m_t.window()->findChildren<QQuickItem *>();
    for (QQuickItem *root : roots) {
        for (QQuickItem *item : allItems(root))
            items.insert(item);
    }
    QStringList found;
    for (QQuickItem *item : std::as_const(items)) {
        if (!isTextItem(item))
            continue;
        ++*looked;
        if (item->property("textFormat").toInt() == 0)
            continue;
        if (kStyledByTheProgram.contains(item->objectName()) || reported->contains(item))
            continue;
        reported->append(item);
        found << QStringLiteral("%1: %2 \"%3\" (format %4, text \"%5\")")
                     .arg(where, QString::fromLatin1(item->metaObject()->className()), item->objectName())
                     .arg(item->property("textFormat").toInt())
                     .arg(item->property("text").toString().left(40));
    }
    return found;
}

// Every page file, pushed on the navigation view as its entry pushes it; the
// window with its dialogs, the pane and the page then hold no text item that
// would guess rich text from what it is given.
void TestOutsideTextsPlain::everyTextOfEveryPageIsPlain()
{
    const QStringList files = QDir(QStringLiteral(":/qml/qml/page")).entryList({QStringLiteral("*.qml")});
    QVERIFY2(files.size() >= 25, qPrintable(files.join(QLatin1Char(' '))));
    QObject *navigation = m_t.navigationView();
    QVERIFY(navigation);
    QQmlIncubationController *incubation = qmlEngine(navigation)->incubationController();
    QVERIFY(incubation);
    QTRY_COMPARE_WITH_TIMEOUT(incubation->incubatingObjectCount(), 0, kWaitMs);
    int looked = 0;
    QList<QPointer<QQuickItem>> reported; // a gone item drops out: its address may come again
    QStringList found = styledTexts(QStringLiteral("window"), &reported, &looked);
    for (const QString &file : files) {
        const QString url = kPagePrefix + file;
        QVERIFY2(call(navigation, "push", {QUrl(url), QVariant()}).value<QObject *>(), qPrintable(file));
        QTRY_COMPARE_WITH_TIMEOUT(call(navigation, "getCurrentUrl").toString(), url, kWaitMs);
        settle(m_t.window());
        // Delegates made in the background are whole (their own and their
        // type's bindings set) only once their incubation has ended.
        QTRY_COMPARE_WITH_TIMEOUT(incubation->incubatingObjectCount(), 0, kWaitMs);
        found << styledTexts(file, &reported, &looked);
    }
    // The pages, the pane and the dialogs hold thousands of texts.
    qInfo("%d text items looked at", looked);
    QVERIFY2(looked > 1000 * files.size() / 10, qPrintable(QString::number(looked)));
    QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
}

VMX_WINDOW_TEST_MAIN(TestOutsideTextsPlain)

#include "test_outside_texts_plain.moc"
