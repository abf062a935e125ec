pragma Singleton
import QtQuick

// Opens windows by route and ends the program.
QtObject {
    id: router

    // route text -> URL of a QML file whose root is a FluWindow. A relative
    // URL resolves against the file of the FluLauncher given to FluApp.init.
    property var routes: ({})
    // the windows opened through navigate, oldest first
    property var windows: []
    property var _entries: []   // { route, window }

    function navigate(route, argument, windowRegister) {
        if (!router.routes || !Object.prototype.hasOwnProperty.call(router.routes, route)) {
            console.error("FluRouter: no route " + route)
            return null
        }
        for (let i = 0; i < router._entries.length; ++i) {
            const entry = router._entries[i]
            if (entry.route !== route || !entry.window)
                continue
            const mode = entry.window.launchMode === undefined ? FluWindowType.Standard : entry.window.launchMode
            if (mode === FluWindowType.Standard)
                continue
            if (argument !== undefined && entry.window.argument !== undefined) {
                entry.window.argument = argument
                if (entry.window.initArgument)
                    entry.window.initArgument(argument)
            }
            entry.window.show()
            entry.window.raise()
            entry.window.requestActivate()
            return entry.window
        }
        let url = router.routes[route]
        if (FluApp.launcher)
            url = Qt.resolvedUrl(url, FluApp.launcher)
        const component = Qt.createComponent(url, Component.PreferSynchronous)
        if (component.status !== Component.Ready) {
            console.error("FluRouter: cannot load " + url + ": " + component.errorString())
            return null
        }
        const properties = {}
        if (argument !== undefined)
            properties.argument = argument
        const win = component.createObject(null, properties)
        if (!win) {
            console.error("FluRouter: cannot create " + url)
            return null
        }
        router._entries = router._entries.concat([{ route: route, window: win }])
        router.windows = router.windows.concat([win])
        return win
    }

    // Forgets a window and destroys it (its own close path).
    function removeWindow(win) {
        router._entries = router._entries.filter(e => e.window !== win)
        router.windows = router.windows.filter(w => w !== win)
        if (win)
            win.destroy()
    }

    // Ends the program with the given exit code: the windows are hidden at
    // once (no close hook runs) and the event loop returns retCode.
    function exit(retCode) {
        const code = retCode === undefined ? 0 : retCode
        for (let i = 0; i < router.windows.length; ++i) {
            if (router.windows[i])
                router.windows[i].visible = false
        }
        Qt.exit(code)
    }
}
