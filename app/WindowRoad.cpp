#include "app/WindowRoad.h"

#include "app/core/SettingsHelper.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QUrl>

#include <memory>

namespace {

// The main QML file: a copy beside the executable wins over the embedded one.
QUrl mainQmlUrl()
{
    const QString local = QCoreApplication::applicationDirPath() + QStringLiteral("/qml/App.qml");
    if (QFileInfo::exists(local))
        return QUrl::fromLocalFile(local);
    return QUrl(QStringLiteral("qrc:/qml/qml/App.qml"));
}

} // namespace

int runWindowRoad(QApplication &app, SettingsHelper *settings)
{
    auto engine = std::make_unique<QQmlApplicationEngine>();
    engine->addImportPath(QCoreApplication::applicationDirPath() + QStringLiteral("/qml"));
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));

    engine->rootContext()->setContextProperty(QStringLiteral("SettingsHelper"), settings);

    const QUrl url = mainQmlUrl();
    QObject::connect(
        engine.get(), &QQmlApplicationEngine::objectCreated, &app,
        [url](QObject *object, const QUrl &objectUrl) {
            if (!object && objectUrl == url)
                QCoreApplication::exit(-1);
        },
        Qt::QueuedConnection);
    engine->load(url);

    const int code = QApplication::exec();
    engine.reset();
    return code;
}
