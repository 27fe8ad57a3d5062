// The window values one UI tick reads and writes: through MainWindow's typed
// state, against the same values as properties declared on a QML object and
// reached through property handles found once by name (the root properties
// the window had before its state object). Per pass: the mirror, overlay and
// pointer values and the chrome sizes read, four panel values written back
// unchanged and the page read. Needs QT_QPA_PLATFORM=offscreen or a display.
//
//   build/bench/quillet-window-state-bench [passes]
#include <QGuiApplication>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <quillet-ui/main_window.h>

using quillet::ui::MainWindow;

namespace {

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class T>
const char* qml_type() {
    if constexpr (std::is_same_v<T, QString>) return "string";
    else if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, int>) return "int";
    else if constexpr (std::is_same_v<T, float>) return "real";
    else return "var";
}

// The table's values declared on a QML object, as the root declared them.
QByteArray markup() {
    QByteArray text = "import QtQml\nQtObject {\n";
#define DECLARE(type, name, qml, ...) text += QByteArray("    property ") + qml_type<type>() + " " #qml "\n";
    QUILLET_MAIN_WINDOW_PROPERTIES(DECLARE)
    QUILLET_MAIN_WINDOW_UI_PROPERTIES(DECLARE)
#undef DECLARE
    return text + "}\n";
}

volatile float sink = 0;

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const long passes = argc > 1 ? std::atol(argv[1]) : 200000;
    auto window = MainWindow::create();
    if (!window) {
        std::fprintf(stderr, "%s\n", window.error().c_str());
        return 1;
    }
    MainWindow& w = **window;

    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(markup(), QUrl(QStringLiteral("bench.qml")));
    std::unique_ptr<QObject> root(component.create());
    if (!root) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    const QMetaObject* meta = root->metaObject();
    const auto handle = [&](const char* name) { return meta->property(meta->indexOfProperty(name)); };
    const std::vector<QMetaProperty> reads = {
        handle("mirrorX"),        handle("mirrorY"),        handle("mirrorWidth"),  handle("mirrorHeight"),
        handle("overlayX"),       handle("overlayY"),       handle("overlayWidth"), handle("overlayHeight"),
        handle("mirrorPointerX"), handle("mirrorPointerY"), handle("chromeWidth"),  handle("chromeHeight")};
    const std::vector<QMetaProperty> writes = {handle("settingsProgress"), handle("sidebarProgress"),
                                               handle("sidePanelProgress"), handle("sendProgress")};
    const QMetaProperty page = handle("page");

    const double typed_start = cpu_seconds();
    for (long i = 0; i < passes; ++i) {
        float sum = w.mirror_x() + w.mirror_y() + w.mirror_width() + w.mirror_height() + w.overlay_x() + w.overlay_y() +
                    w.overlay_width() + w.overlay_height() + w.mirror_pointer_x() + w.mirror_pointer_y() +
                    w.chrome_width() + w.chrome_height();
        w.set_settings_progress(w.settings_progress());
        w.set_sidebar_progress(w.sidebar_progress());
        w.set_side_panel_progress(w.side_panel_progress());
        w.set_send_progress(w.send_progress());
        sum += static_cast<float>(w.page().size());
        sink = sum;
    }
    const double typed = cpu_seconds() - typed_start;

    const double handles_start = cpu_seconds();
    for (long i = 0; i < passes; ++i) {
        float sum = 0;
        for (const QMetaProperty& p : reads) sum += p.read(root.get()).toFloat();
        for (const QMetaProperty& p : writes) p.write(root.get(), static_cast<double>(p.read(root.get()).toFloat()));
        sum += static_cast<float>(page.read(root.get()).toString().size());
        sink = sum;
    }
    const double handles = cpu_seconds() - handles_start;

    std::printf("passes: %ld\n", passes);
    std::printf("typed state:        %8.1f ns per pass\n", typed / static_cast<double>(passes) * 1e9);
    std::printf("QML property handles: %6.1f ns per pass\n", handles / static_cast<double>(passes) * 1e9);
    std::printf("handles / typed:    %8.1f\n", typed > 0 ? handles / typed : 0.0);
    return 0;
}
