// The back end's "settings.json" and "devices.json" as the disk holds them,
// read the way the program reads them (start-up, status loop, writers).
// The first byte picks the file; the rest is its content.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "apple/api.h"
#include "apple/settings.h"
#include "shell/prefs.h"
#include "fuzz.h"

namespace {

std::filesystem::path data_folder() {
    static const std::filesystem::path folder = [] {
        // A developer tree of our own: its "data" folder holds the files.
        const std::filesystem::path tree = fuzz::developer_tree("settings");
        quillet::BackendServices services;
        services.query_driver_status = [] {
            return quillet::json{{"apple", quillet::json::object()},
                                 {"libusb0", {{"available", true}}},
                                 {"devices", {{{"serial", "00008030001A2D3E0C38802E"}, {"family", "iPhone"}}}}};
        };
        services.run_driver_action = [](const std::string&, const std::string&) -> pavoret::Result<quillet::json> {
            return quillet::json::object();
        };
        services.stop_all_sessions = [] {};
        services.now = [] { return std::chrono::steady_clock::now(); };
        quillet::set_backend_services(services);
        // The window takes the notices of a settings file kept aside. Without
        // one they wait in a list, which every damaged input grew: the heap
        // then held more after each run than before, and libFuzzer scanned
        // the whole heap for a leak after nearly every input (23 runs a second).
        quillet::set_settings_notices([](std::string) {}, [](std::string) {});
        std::filesystem::create_directories(tree / "data");
        return tree / "data";
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillet;
    namespace fs = std::filesystem;
    const fs::path folder = data_folder();
    if (size == 0) return 0;
    const fs::path file = folder / ((data[0] & 1) ? "devices.json" : "settings.json");
    std::error_code ec;
    fs::remove_all(folder / "settings.json", ec);
    fs::remove_all(folder / "devices.json", ec);
    {
        // A new file each time, so no cached reading is reused.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    reset_backend_state();
    (void)read_connection_mode();
    (void)load_settings();
    (void)handle_api_request("GET", "/api/state", std::nullopt);
    (void)read_device_model("00008030-001A2D3E0C38802E", "iPhone");
    if (data[0] & 2) {
        // The writers on the same bytes (a damaged file goes aside first).
        {
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
        }
        (void)select_apple_device((data[0] & 4) != 0, "00008030-001A2D3E0C38802E");
        save_device_model("00008030-001A2D3E0C38802E", "iPhone14,4");
    }
    return 0;
}
