// Loads one QML file with the import paths of the window road and runs the
// event loop; the process ends with the event loop's code. Every QML file of
// the FluentUI module the engine fetches is printed as "[fluentui] <url>".
//   fluentui_runner <file.qml> [--files-only <import dir>] [extra arguments]
#include "app/items/TavQuickItems.h"

#include <QGuiApplication>
#include <QQmlAbstractUrlInterceptor>
#include <QQmlApplicationEngine>
#include <QSet>
#include <QUrl>

#include <cstdio>

namespace {

class FluentUrlPrinter : public QQmlAbstractUrlInterceptor
{
public:
    QUrl intercept(const QUrl &url, DataType type) override
    {
        const QString text = url.toString();
        if (type == QmlFile && text.contains(QLatin1String("/FluentUI/")) && !m_seen.contains(text)) {
            m_seen.insert(text);
            std::printf("[fluentui] %s\n", qPrintable(text));
            std::fflush(stdout);
        }
        return url;
    }

private:
    QSet<QString> m_seen;
};

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2)
        return 120;
    registerTavQuickItems();

    QQmlApplicationEngine engine;
    FluentUrlPrinter printer;
    engine.addUrlInterceptor(&printer);
    const int filesOnly = args.indexOf(QStringLiteral("--files-only"));
    if (filesOnly > 0 && filesOnly + 1 < args.size()) {
        // The folder and Qt's own modules, nothing from the resources.
        QStringList paths{args.at(filesOnly + 1)};
        for (const QString &path : engine.importPathList()) {
            if (!path.startsWith(QLatin1String("qrc:")) && !path.startsWith(QLatin1Char(':')))
                paths.append(path);
        }
        engine.setImportPathList(paths);
    } else {
        engine.addImportPath(QCoreApplication::applicationDirPath() + QStringLiteral("/qml"));
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    }
    engine.load(QUrl::fromLocalFile(args.at(1)));
    if (engine.rootObjects().isEmpty())
        return 121;
    return QGuiApplication::exec();
}
