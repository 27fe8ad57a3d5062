#include <gtest/gtest.h>

#include <ios-testbed/fake_device.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/usb_fixture.h>

#include "apple/drivers.h"
#include "apple_fixture.h"

using namespace quillet;
using pavoret::testing::FakeUsbmuxd;
using pavoret::testing::ScopedEnv;
using pavoret::testing::UsbFixture;

namespace {

// Three iPhones on USB: one that usbmuxd lists, one this process can open
// (as after stopping usbmuxd), one it can do neither with; an iPad; and an
// Android phone in file-transfer mode.
class LinuxDrivers : public quillet::testing::BackendTest {
protected:
    LinuxDrivers()
        : mux_path_(usb_.dev_root() / "usbmuxd"),
          env_("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + mux_path_.string()).c_str()) {
        usb_.add_iphone("1-1", "00008030001A2D3E0C38802E", 5, /*node=*/true);
        usb_.add_iphone("1-2", "00008101000B0B0B0B0B0B0B", 6, /*node=*/true);
        usb_.add_iphone("1-3", std::string(40, 'c'), 7, /*node=*/false);
        usb_.add_iphone("2-1", "00008132000D0D0D0D0D0D0D", 8, /*node=*/true, 0x12A0, "iPad Pro");
        usb_.add_android_mtp("2-2", 9);
        set_usb_roots(usb_.sysfs_root(), usb_.dev_root());
        // Everything below goes through the real driver status.
        BackendServices s = default_backend_services();
        s.stop_all_sessions = [] {};
        set_backend_services(s);
    }
    ~LinuxDrivers() override { set_usb_roots("/sys", "/dev"); }

    UsbFixture usb_;
    std::filesystem::path mux_path_;
    ScopedEnv env_;
};

}  // namespace

TEST_F(LinuxDrivers, StatusWithoutUsbmuxd) {
    const json status = query_driver_status();
    EXPECT_EQ(status["apple"]["running"], false);
    EXPECT_FALSE(apple_service_ok) << "the service cannot be reached";
    EXPECT_EQ(status["apple"]["address"], mux_path_.string());
    EXPECT_EQ(status["libusb0"]["available"], libusb0_available());
    const json& devices = status["devices"];
    ASSERT_EQ(devices.size(), 4u) << "the Android phone is not an Apple device";
    EXPECT_EQ(devices[0]["instance"], "USB\\VID_05AC&PID_12A8\\00008030001A2D3E0C38802E");
    EXPECT_EQ(devices[0]["pid"], "12A8");
    EXPECT_EQ(devices[0]["mode"], "replaced");
    EXPECT_EQ(devices[0]["usbDirectReady"], true);
    EXPECT_EQ(devices[0]["unsafeFilter"], false);
    EXPECT_EQ(devices[2]["mode"], "unknown");
    EXPECT_EQ(devices[3]["family"], "iPad");
}

// The libusb0 fields in their Linux meaning, on a tree of the test's own so
// that both sides of each run on any machine: the library loads or not
// ("dll"), a udev rule in a rules folder of the system under the kit's name,
// under another name for Apple's vendor id, for another vendor only, or none
// ("sys"; "installed" needs the library too), the kit carries the rule or not
// ("bundled", its folder written out), and "available" is installed, or
// loadable with the kit to install from.
TEST_F(LinuxDrivers, Libusb0FieldsCountTheUdevRuleAsTheKit) {
    // The status reads this process's own sources: the scan's tree, the kit
    // and the real library.
    const Libusb0Sources own = system_libusb0_sources();
    EXPECT_EQ(own.system_root, usb_.sysfs_root().parent_path());
    EXPECT_EQ(own.dev_root, usb_.dev_root());
    EXPECT_EQ(own.kit, driver_kit_path());
    EXPECT_EQ(own.library_loads, libusb0_available());
    EXPECT_EQ(query_driver_status()["libusb0"], libusb0_status(own));

    pavoret::testing::TempDir tree;
    const auto rules = tree.path() / "etc/udev/rules.d", kit = tree.path() / "kit" / udev_rule_name;
    const auto nodes = tree.path() / "dev/bus/usb";
    std::filesystem::create_directories(rules);
    std::filesystem::create_directories(kit.parent_path());
    std::filesystem::create_directories(nodes);
    enum Rule { no_rule, kit_name, other_name, other_vendor };
    struct Case {
        bool loads;
        Rule rule;
        bool kit;
        bool sys, installed, available;
    } cases[] = {
        {true, no_rule, true, false, false, true},        {true, no_rule, false, false, false, false},
        {true, kit_name, true, true, true, true},         {true, other_name, false, true, true, true},
        {true, other_vendor, false, false, false, false}, {true, other_vendor, true, false, false, true},
        {false, no_rule, true, false, false, false},      {false, kit_name, true, true, false, false},
        {false, other_name, false, true, false, false},   {false, other_vendor, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.loads ? "library" : "no library") + ", rule " + std::to_string(int(c.rule)) +
                     (c.kit ? ", kit" : ", no kit"));
        std::filesystem::path rule_file;
        if (c.rule == kit_name) {
            rule_file = rules / udev_rule_name;
            pavoret::testing::write_file(rule_file, std::string(builtin_udev_rule()));
        } else if (c.rule != no_rule) {
            rule_file = rules / "51-iphone.rules";
            pavoret::testing::write_file(
                rule_file, c.rule == other_name ? "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"05ac\", MODE=\"0666\"\n"
                                                : "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"18d1\", MODE=\"0666\"\n");
        }
        if (c.kit) pavoret::testing::write_file(kit, std::string(builtin_udev_rule()));
        const json l = libusb0_status({tree.path(), tree.path() / "dev", kit, c.loads});
        EXPECT_EQ(l["dll"], c.loads);
        EXPECT_EQ(l["dllPath"], "libusb-0.1.so.4");
        EXPECT_EQ(l["sys"], c.sys) << l.dump();
        EXPECT_EQ(l["sysPath"], (c.sys ? rule_file : rules / udev_rule_name).string());
        EXPECT_EQ(l["installed"], c.installed);
        EXPECT_EQ(l["bundled"], c.kit);
        EXPECT_EQ(l["kitPath"], kit.parent_path().string());
        EXPECT_EQ(l["available"], c.available) << l.dump();
        EXPECT_TRUE(l["packages"].is_object() && l["packages"].empty());
        // The kernel's device nodes stand where the libusb0 service would; no
        // driver-install tool is offered.
        EXPECT_EQ(l["service"], true);
        EXPECT_EQ(l["servicePath"], nodes.string());
        EXPECT_EQ(l["zadig"], false);
        if (!rule_file.empty()) std::filesystem::remove(rule_file);
        std::filesystem::remove(kit);
    }
    // Without the nodes (a container) the rest is unchanged.
    std::filesystem::remove(nodes);
    const json l = libusb0_status({tree.path(), tree.path() / "dev", kit, true});
    EXPECT_EQ(l["service"], false);
    EXPECT_EQ(l["available"], false);
    EXPECT_EQ(l["dll"], true);
}

// A rule of the user's own (or of another package) under any name counts
// when it lets this user open Apple's 12xx devices; one for another vendor,
// for the usbmux service's user, or hidden by /etc does not.
TEST_F(LinuxDrivers, AnUdevRuleUnderAnyNameCounts) {
    const auto root = usb_.sysfs_root().parent_path();
    const auto etc = root / "etc/udev/rules.d", lib = root / "usr/lib/udev/rules.d";
    std::filesystem::create_directories(etc);
    std::filesystem::create_directories(lib);
    struct Case {
        const char* file;
        std::string text;
        bool counts;
    } cases[] = {
        {"51-iphone.rules", "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"05ac\", MODE=\"0666\"\n", true},
        {"99-mine.rules",
         "# my phone\nSUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"05AC\", \\\n  ATTRS{idProduct}==\"12??\", TAG+=\"uaccess\"\n",
         true},
        {"51-iphone.rules",
         "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"05ac\", ATTR{idProduct}==\"12a8\", TAG+=\"uaccess\"\n", true},
        {"51-iphone.rules", "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"18d1\", MODE=\"0666\"\n", false},
        {"51-iphone.rules", "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"05ac\", ATTR{idProduct}==\"8600\", MODE=\"0666\"\n",
         false},
        {"51-iphone.rules", "SUBSYSTEM==\"net\", ATTR{idVendor}==\"05ac\", MODE=\"0666\"\n", false},
        {"51-iphone.rules", "#SUBSYSTEM==\"usb\", ATTR{idVendor}==\"05ac\", TAG+=\"uaccess\"\n", false},
        {"51-iphone.rules", "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"05ac\", MODE=\"0660\"\n", false},
        // Debian's usbmuxd rule gives the device to the service's own user.
        {"39-usbmuxd.rules",
         "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"05ac\", ATTR{idProduct}==\"12[9a][0-9a-f]\", "
         "ENV{DEVTYPE}==\"usb_device\", OWNER=\"usbmux\", TAG+=\"systemd\", ENV{SYSTEMD_WANTS}=\"usbmuxd.service\"\n",
         false},
        {"not-a-rule.txt", "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"05ac\", MODE=\"0666\"\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        pavoret::testing::write_file(lib / c.file, c.text);
        const json l = query_driver_status()["libusb0"];
        EXPECT_EQ(l["sys"], c.counts);
        if (c.counts) {
            EXPECT_EQ(l["sysPath"], (lib / c.file).string());
            EXPECT_EQ(l["installed"], libusb0_available());
        }
        std::filesystem::remove(lib / c.file);
    }
    // A file of the same name in /etc hides the one below; a link to
    // /dev/null switches it off.
    pavoret::testing::write_file(lib / "51-iphone.rules",
                                 "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"05ac\", MODE=\"0666\"\n");
    EXPECT_EQ(query_driver_status()["libusb0"]["sys"], true);
    std::filesystem::create_symlink("/dev/null", etc / "51-iphone.rules");
    EXPECT_EQ(query_driver_status()["libusb0"]["sys"], false);
    std::filesystem::remove(etc / "51-iphone.rules");
    pavoret::testing::write_file(etc / "51-iphone.rules", "# switched off\n");
    EXPECT_EQ(query_driver_status()["libusb0"]["sys"], false);
    std::filesystem::remove(etc / "51-iphone.rules");
    // An unchanged folder is not read again: the same names, times and sizes
    // keep the last answer; a new time reads the file again.
    const std::string counting = "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"05ac\", MODE=\"0666\"\n";
    pavoret::testing::write_file(lib / "51-iphone.rules", counting);
    EXPECT_EQ(query_driver_status()["libusb0"]["sys"], true);
    const auto stamp = std::filesystem::last_write_time(lib / "51-iphone.rules");
    pavoret::testing::write_file(lib / "51-iphone.rules", "#" + counting.substr(1));
    std::filesystem::last_write_time(lib / "51-iphone.rules", stamp);
    EXPECT_EQ(query_driver_status()["libusb0"]["sys"], true) << "read again though nothing changed";
    std::filesystem::last_write_time(lib / "51-iphone.rules", stamp + std::chrono::seconds(1));
    EXPECT_EQ(query_driver_status()["libusb0"]["sys"], false);
    // Past the budget of one file: a rule after 256 KiB of comments is not read.
    pavoret::testing::write_file(
        lib / "51-iphone.rules",
        std::string(256 * 1024, '#') + "\n" + "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"05ac\", MODE=\"0666\"\n");
    EXPECT_EQ(query_driver_status()["libusb0"]["sys"], false);
}

TEST_F(LinuxDrivers, ModesFollowUsbmuxdAndTheNeedFollowsTheMode) {
    FakeUsbmuxd mux(mux_path_);
    mux.set_devices({{1, "00008030-001a2d3e0c38802e"}, {2, "unplugged-device"}});
    const json status = query_driver_status();
    EXPECT_EQ(status["apple"]["running"], true);
    EXPECT_EQ(status["apple"]["service"], true);
    EXPECT_TRUE(apple_service_ok);
    const json& devices = status["devices"];
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0]["mode"], "apple") << "listed by usbmuxd (dashes and case do not matter)";
    EXPECT_EQ(devices[0]["appleReady"], true);
    EXPECT_EQ(devices[1]["mode"], "replaced");
    EXPECT_EQ(devices[2]["mode"], "unknown");

    // Through the control interface: the need is empty exactly when the
    // chosen mode can use the device as it is.
    post("/api/connection", {{"mode", "apple"}});
    json rows = get("/api/state").body["devices"];
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["id"], "00008101-000B0B0B0B0B0B0B");
    EXPECT_EQ(rows[0]["need"], "restore");
    EXPECT_EQ(rows[1]["id"], "00008132-000D0D0D0D0D0D0D");
    EXPECT_EQ(rows[1]["need"], "restore");

    reset_backend_state();
    post("/api/connection", {{"mode", "usbdirect"}});
    rows = get("/api/state").body["devices"];
    ASSERT_EQ(rows.size(), 4u);
    const json need_of_apple_device = libusb0_available() ? json("bind") : json("package");
    EXPECT_EQ(rows[0]["need"], need_of_apple_device);
    EXPECT_EQ(rows[1]["need"], nullptr);
    EXPECT_EQ(rows[1]["ready"], true);
    EXPECT_EQ(rows[1]["name"], "iPhone 12 series");
    EXPECT_EQ(rows[2]["need"], need_of_apple_device);
    EXPECT_EQ(rows[3]["name"], "iPad Pro (M4)");
}

// Before a mode is chosen the device watch does not run: the cable devices
// only usbmux lists (no USB scan saw them) are rows too, asking for a mode;
// Wi-Fi ones are not, and at most 32 are taken from a long listing.
TEST_F(LinuxDrivers, UsbmuxOnlyDevicesAreKnownBeforeAModeIsChosen) {
    FakeUsbmuxd mux(mux_path_);
    std::vector<FakeUsbmuxd::Device> listing{{1, "00008030-001a2d3e0c38802e"},
                                             {2, "00008130-001A2D3E0C38802E"},
                                             {3, "00008140-000000000000000A", "Network"}};
    for (std::uint32_t i = 0; i < 40; ++i) listing.push_back({10 + i, "00008150-" + std::to_string(100000000000 + i)});
    mux.set_devices(listing);
    const json status = query_driver_status();
    ASSERT_TRUE(status["apple"]["listed"].is_array());
    const json& listed = status["apple"]["listed"];
    ASSERT_EQ(listed.size(), 31u) << "32 cable devices taken, the one that the USB scan saw is not repeated";
    EXPECT_EQ(listed[0], "00008130-001A2D3E0C38802E");
    for (const json& udid : listed) EXPECT_NE(udid, "00008140-000000000000000A") << "not a cable device";

    json rows = get("/api/state").body["devices"];
    ASSERT_EQ(rows.size(), 4u + 31u);
    const json& only_listed = rows[4];
    EXPECT_EQ(only_listed["id"], "00008130-001A2D3E0C38802E");
    EXPECT_EQ(only_listed["need"], "mode");
    EXPECT_EQ(only_listed["ready"], false);
    EXPECT_EQ(only_listed["name"], "iPhone 15 Pro");

    // With Apple Driver chosen the watch lists them instead.
    post("/api/connection", {{"mode", "apple"}});
    rows = get("/api/state").body["devices"];
    for (const json& row : rows) EXPECT_NE(row["id"], "00008130-001A2D3E0C38802E");
}

// Before a mode is chosen the rows are named as the device watch names them
// later: by the model of the product type each device tells over lockdown
// (no trust needed), with its class as the family. A device that does not
// answer keeps its chip's name and is not asked on every status.
TEST_F(LinuxDrivers, ListedDevicesAreNamedByTheModelTheyTell) {
    using pavoret::testbed::FakeLockdown;
    pavoret::testbed::FakeUsbmuxd mux(mux_path_);
    FakeLockdown::Config pad, phone;
    pad.values.set("ProductType", "iPad13,18");
    pad.values.set("DeviceClass", "iPad");
    pad.values.set("DeviceName", "Bert iPad");
    phone.values.set("ProductType", "iPhone15,2");
    phone.values.set("DeviceClass", "iPhone");
    FakeLockdown pad_lockdown(pad), phone_lockdown(phone);
    constexpr const char* bert = "00008101-000BE27000BE2702";
    constexpr const char* anna = "00008120-000A11E00A11E001";
    constexpr const char* mute = "00008130-000C0C0C0C0C0C0C";
    mux.add_device({1, bert});
    mux.add_device({2, anna});
    mux.add_device({3, mute});
    mux.serve_port(1, 62078, [&](int fd) { pad_lockdown.serve(fd); });
    mux.serve_port(2, 62078, [&](int fd) { phone_lockdown.serve(fd); });
    auto connects_to = [&](std::uint32_t id) {
        std::size_t n = 0;
        for (const auto& r : mux.requests()) {
            const auto* type = r.body.find("MessageType");
            const auto* device = r.body.find("DeviceID");
            n += type && type->as_string() && *type->as_string() == "Connect" && device && device->as_integer() &&
                 *device->as_integer()->as_unsigned() == id;
        }
        return n;
    };

    auto row_of = [](const json& rows, const std::string& id) {
        for (const json& r : rows)
            if (r["id"] == id) return r;
        return json();
    };
    const json rows = get("/api/state").body["devices"];
    EXPECT_EQ(row_of(rows, bert)["name"], "iPad (10th gen)") << "not \"iPhone 12 series\"";
    EXPECT_EQ(row_of(rows, bert)["family"], "iPad");
    EXPECT_EQ(row_of(rows, anna)["name"], "iPhone 14 Pro") << "not \"iPhone 15 / 14 Pro\"";
    EXPECT_EQ(row_of(rows, anna)["family"], "iPhone");
    EXPECT_EQ(row_of(rows, mute)["name"], "iPhone 15 Pro") << "no answer: the chip's name";
    EXPECT_EQ(pad_lockdown.requests().size(), 2u) << "product type and class, no session";

    // Read once: later statuses ask neither the answered devices nor, within
    // its wait, the one that did not answer.
    for (int i = 0; i < 3; ++i) query_driver_status();
    EXPECT_EQ(connects_to(1), 1u);
    EXPECT_EQ(connects_to(2), 1u);
    EXPECT_EQ(connects_to(3), 1u) << "asked again before its wait was over";
    EXPECT_EQ(row_of(get("/api/state").body["devices"], bert)["name"], "iPad (10th gen)");
}

TEST_F(LinuxDrivers, ActionsCheckTheRequestAndExplainWhatToDo) {
    struct Case {
        const char* action;
        std::string instance;
        std::optional<std::string> error;
    } cases[] = {
        {"Bind", "USB\\VID_05AC&PID_12A8\\00008030001A2D3E0C38802E", "Unknown action: Bind"},
        {"bind", "usb\\vid_05ac&pid_12a8\\00008030001a2d3e0c38802e",
         "That device is not connected anymore. Plug it in and try again."},
        {"bind", "USB\\VID_05AC&PID_12A8&MI_00\\00008030001A2D3E0C38802E",
         "That device is not connected anymore. Plug it in and try again."},
        {"bind", "USB\\VID_05AC&PID_12A8\\00008030001A2D3E0C38802E", std::nullopt},
        {"restore", "USB\\VID_05AC&PID_12A8\\00008030001A2D3E0C38802E", std::nullopt},
        {"removefilter", "USB\\VID_05AC&PID_12A0\\00008132000D0D0D0D0D0D0D", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = run_driver_action(c.action, c.instance);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.action << " " << c.instance;
            EXPECT_EQ(r.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ((*r)["ok"], false) << "Linux switches no driver";
        EXPECT_EQ((*r)["rolledBack"], false);
        EXPECT_EQ((*r)["advice"], true) << "the message lists steps";
        EXPECT_FALSE(r->contains("seconds")) << "nothing ran, so no time is reported";
        EXPECT_FALSE((*r)["message"].get<std::string>().empty());
    }
    const std::string bind =
        run_driver_action("bind", "USB\\VID_05AC&PID_12A8\\00008030001A2D3E0C38802E")->at("message");
    EXPECT_NE(bind.find("usbmuxd"), std::string::npos);
    // It names the driver kit's udev rule, which nothing here installs.
    EXPECT_NE(bind.find(driver_kit_path().string()), std::string::npos) << bind;
    EXPECT_TRUE(driver_kit_path().string().ends_with("/70-quillet-apple-usb.rules"));

    // The route answers 200 with the result or the error text.
    auto r = post("/api/drivers/action",
                  {{"action", "restore"}, {"instance", "USB\\VID_05AC&PID_12A8\\gone"}, {"confirmed", true}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              (json{{"ok", false}, {"message", "That device is not connected anymore. Plug it in and try again."}}));
}

TEST_F(LinuxDrivers, PortableDeviceAndFirewall) {
    EXPECT_TRUE(usb_portable_device_present());
    UsbFixture only_iphone;
    only_iphone.add_iphone("1-1", "00008030001A2D3E0C38802E", 5);
    set_usb_roots(only_iphone.sysfs_root(), only_iphone.dev_root());
    EXPECT_FALSE(usb_portable_device_present());
}

// TQ_USB_ROOT names a folder laid out like a fixture tree; unset or empty,
// the system's own trees.
TEST(UsbRoots, UnderTheTestRootOrTheSystems) {
    using Roots = std::pair<std::filesystem::path, std::filesystem::path>;
    EXPECT_EQ(usb_roots_under(nullptr), Roots("/sys", "/dev"));
    EXPECT_EQ(usb_roots_under(""), Roots("/sys", "/dev"));
    const UsbFixture usb;
    EXPECT_EQ(usb_roots_under(usb.sysfs_root().parent_path().c_str()), Roots(usb.sysfs_root(), usb.dev_root()));
}
