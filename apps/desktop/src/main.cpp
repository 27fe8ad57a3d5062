// Quillet: mirror and control an Android phone or an iPhone/iPad.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pavoret-platform/folders.h>
#include <pavoret-platform/heap.h>
#include <pavoret-platform/single_instance.h>
#include <pavoret-platform/threads.h>

#include "app_window/app_window.h"
#include "shell/logging.h"
#include "shell/roles.h"
#include "setup/install.h"
#include "startup/startup.h"
#include "shell/tray.h"
#include "shell/switches.h"

using namespace quillet;

namespace {

// Heap arenas for the whole process (measured with the mirroring bench).
constexpr int kHeapArenas = 1;

// Detached workers may still run: leave without static destructors racing them.
[[noreturn]] void leave(int code) {
    std::fflush(nullptr);
    std::quick_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    // Our threads, Qt's and the GL rasterizer's allocate little each; in
    // arenas of their own they kept about 8 MiB of freed memory while
    // mirroring, and sharing one cost no measurable CPU.
    pavoret::platform::limit_heap_arenas(kHeapArenas);
    pavoret::platform::set_current_thread_name("main");
    (void)env_switches();  // the switches as the program was started with them
    const std::vector<std::string> args(argv + 1, argv + argc);

    const SetupMode setup = detect_setup_mode(args, pavoret::platform::executable_path());
    if (setup.kind != SetupKind::Normal) {
        if (setup.kind != SetupKind::Uninstall) init_logging("setup.log");
        leave(run_setup(setup));
    }

    if (!args.empty() && args[0] == "--android-app") {
        init_logging("pavoret-vell-v25-apps.log");
        auto parsed = parse_app_window_args(args);
        if (!parsed) {
            log()->warn("app window: bad arguments {}", args);
            leave(0);
        }
        leave(run_app_window(*parsed));
    }

    // A new portable copy started by the updater first lets the old one quit,
    // or it would hand over to it below and end with nothing running.
    if (!wait_for_replaced_copy(args)) log()->warn("update: the previous copy still runs");

    // A second start hands over to the running program and ends. Test
    // instances with their own preference file run side by side.
    if (!env_switches().prefs && pavoret::platform::find_tray_window(tray_class_name)) {
        pavoret::platform::post_tray_message(tray_class_name, {tray_show_request, 0, 0});
        leave(0);
    }

    leave(run_application(argc, argv, args));
}
