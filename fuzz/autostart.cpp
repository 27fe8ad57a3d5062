// The desktop session's autostart entry (a .desktop file the user or
// another program may have edited) and its Exec value.
#include <pavoret-platform/autostart.h>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pavoret::platform;
    const std::string_view in = fuzz::text(data, size);
    DesktopEntry entry = DesktopEntry::parse(in);
    (void)entry.autostart_enabled();
    if (auto exec = entry.get("Exec")) (void)exec_command_text(*exec);
    entry.set("X-GNOME-Autostart-enabled", "true");
    entry.remove("Hidden");
    (void)DesktopEntry::parse(entry.text());
    (void)exec_command_text(in);
    (void)exec_value_for(in, in);
    return 0;
}
