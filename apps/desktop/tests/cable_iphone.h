#pragma once
// A trusted iPhone on the cable for the real program's tests: the testbed's
// usbmux service listing it with its pair record and serving its lockdown,
// and the back end's files in a tree of the test's own.
#include <ios-testbed/fake_device.h>
#include <ios-testbed/pki.h>
#include <ios-testbed/trusted_iphone.h>
#include <adb-testbed/scripted_host.h>
#include <pavoret-testing/env.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quillet::xtest {

inline constexpr const char* cable_iphone_udid = "00008130-001A2D3E0C38802E";

struct CableIphone {
    // A usbmux service that lists nothing yet; `settings` is the back end's settings.json.
    explicit CableIphone(const std::string& settings) : socket(tree.path() / "usbmuxd"), mux(socket) {
        namespace fs = std::filesystem;
        fs::create_directories(tree.path() / "apps" / "desktop");
        pavoret::testing::write_file(tree.path() / "apps" / "desktop" / "CMakeLists.txt", "");
        fs::create_directories(tree.path() / "data");
        pavoret::testing::write_file(tree.path() / "data" / "settings.json", settings);
    }
    // The trusted iPhone listed, its lockdown served by `lockdown`.
    CableIphone(const pavoret::testbed::DevicePki& pki, pavoret::testbed::FakeLockdown& lockdown,
                const std::string& settings)
        : CableIphone(settings) {
        mux.add_device({1, cable_iphone_udid, "USB", std::nullopt});
        mux.set_pair_record(cable_iphone_udid,
                            pavoret::testbed::make_pair_record(pki, pavoret::testbed::CertForm::Pem));
        mux.serve_port(1, 62078, [&lockdown](int fd) { lockdown.serve(fd); });
    }
    // The program's environment: this usbmux, this tree, and no adb.
    std::vector<std::string> env() const {
        return {"USBMUXD_SOCKET_ADDRESS=UNIX:" + socket.string(), "PAVORET_SOURCE=" + tree.path().string(),
                "PAVORET_DATA_DIR=" + (tree.path() / "data").string(), "TQ_ADB=" + (tree.path() / "no-adb").string(),
                "ANDROID_ADB_SERVER_PORT=" + std::to_string(pavoret::testbed::free_loopback_port())};
    }

    pavoret::testing::TempDir tree;
    std::filesystem::path socket;
    pavoret::testbed::FakeUsbmuxd mux;
};

}  // namespace quillet::xtest
