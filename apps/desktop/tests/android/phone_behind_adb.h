#pragma once
// The phone the tests attach behind Debian's adb server on a private port,
// for tests that run the application in their own process.
#include <list>
#include <memory>
#include <string>

#include <adb-testbed/fake_adbd.h>
#include <adb-testbed/real_server.h>
#include <pavoret-android/mirror.h>
#include <pavoret-testing/child_inspect.h>
#include <pavoret-testing/env.h>

#include "../scoped_switch.h"
#include "adb_phone.h"

namespace quillet::testing {

// The phone of `options` behind the adb server, named for the application
// while this lives: a placeholder of the server file, a preference file of
// its own, the adb program and the server's port; no recording replayed.
struct PhoneBehindAdb {
    explicit PhoneBehindAdb(const pavoret::testbed::FakeAdbdOptions& options) {
        const auto server_file =
            pavoret::testing::patterned_file(dir.path() / "scrcpy-server", pavoret::android::scrcpy_server_size);
        env.emplace_back("TQ_SCRCPY_SERVER", server_file.c_str());
        fake = std::make_unique<pavoret::testbed::FakeAdbd>(options);
        server.attach(*fake);
        env.emplace_back("ANDROID_ADB_SERVER_PORT", std::to_string(server.port()).c_str());
        env.emplace_back("TQ_ADB", pavoret::testbed::RealAdbServer::adb_program);
    }
    pavoret::testing::TempDir dir;
    ScopedSwitch no_fixture{"TQ_ANDROID_FIXTURE", nullptr};
    ScopedSwitch prefs{"TQ_PREFS", (dir.path() / "prefs.json").c_str()};
    pavoret::testbed::RealAdbServer server;
    std::unique_ptr<pavoret::testbed::FakeAdbd> fake;
    std::list<pavoret::testing::ScopedEnv> env;
};

}  // namespace quillet::testing
