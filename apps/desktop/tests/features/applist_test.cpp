// The phone's app list: the search over the cached list on a real main
// window, and the Apps button against Debian's adb server with a fake phone
// whose fake scrcpy server answers the app listing.
#include <gtest/gtest.h>

#include <list>

#include <adb-testbed/fake_adbd.h>
#include <adb-testbed/real_server.h>
#include <pavoret-android/devices.h>
#include <pavoret-android/session.h>
#include <pavoret-testing/env.h>
#include <quillet-ui/main_window.h>

#include "../android/phone_behind_adb.h"
#include "android/device_rows.h"
#include "../app_window_fixture.h"
#include "features/applist.h"
#include "main_window/device_keys.h"
#include "apple/apple_input.h"

using namespace quillet;
using namespace std::chrono_literals;
namespace pa = pavoret::android;

namespace {

// Names count from 0 and each odd entry has its third field set, which the rows show as "system".
// So 35 apps run from "App 0" to "App 34", and of two apps only "App 1" is a system one.
std::vector<pa::PhoneApp> numbered_apps(int n) {
    std::vector<pa::PhoneApp> apps;
    for (int i = 0; i < n; ++i)
        apps.push_back({"App " + std::to_string(i), "com.example.app" + std::to_string(i), i % 2 == 1});
    return apps;
}

// The stable id is what ties a phone to its list: the tests pass the same id to apply_app_list.
std::shared_ptr<AndroidPhone> phone(const std::string& id, const std::string& name) {
    auto d = std::make_shared<AndroidPhone>();
    d->info.stable_id.id = id;
    d->info.name.text = name;
    return d;
}

// Works without adb: a test hands a list straight to apply_app_list, may narrow it with
// filter_phone_apps, and reads rows and status line back from the window.
class AppList : public quillet::testing::AppWindowTest {
protected:
    void SetUp() override { make_window(); }
    // Replaces the current phone in the app state and touches nothing in the window, so rows
    // already shown stay until a list or a search changes them.
    void use_phone(const std::string& id) {
        update_app_state([&](AppState& s) { s.android_device = phone(id, "Phone " + id); });
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& row : window->android_apps()) out.push_back(row.name.toStdString());
        return out;
    }
    std::string status() const { return window->app_list_status().toStdString(); }
};

}  // namespace

TEST_F(AppList, SearchRowsAndCountLine) {
    // At most 80 rows are shown. The line gives both numbers when fewer rows than apps are shown,
    // by that limit (80 of 200) or by a search (6 of 35). An empty list has its own line, whatever
    // the query, so it is not mistaken for a search without a match.
    struct Case {
        const char* name;
        std::vector<pa::PhoneApp> apps;
        std::string query;
        std::size_t rows;
        std::string status;
    } cases[] = {
        {"200 apps", numbered_apps(200), "", 80, "80 of 200 apps. Type to search."},
        {"35 apps", numbered_apps(35), "", 35, "35 apps."},
        {"a narrowing search", numbered_apps(35), "app 3", 6, "6 of 35 apps. Type to search."},  // 3, 30..34
        {"no match", numbered_apps(35), "zzz", 0, "No app matches."},
        {"no apps", {}, "", 0, "The phone listed no apps."},
        {"no apps, any query", {}, "maps", 0, "The phone listed no apps."},
    };
    use_phone("p1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        apply_app_list(*window, "p1", "Phone p1", c.apps);
        filter_phone_apps(*window, c.query);
        EXPECT_EQ(window->android_apps().size(), c.rows);
        EXPECT_EQ(status(), c.status);
        // The state holds the rows shown and not the phone's whole list: 80 entries for the 200
        // apps.
        EXPECT_EQ(read_app_state([](const AppState& s) { return s.android_apps.size(); }), c.rows);
    }
    // The rows carry the record's texts, a system app marked.
    apply_app_list(*window, "p1", "Phone p1", numbered_apps(2));
    // The last query above was "maps", which neither app contains. Two rows therefore mean that
    // applying a list does not reuse the query last given to filter_phone_apps.
    ASSERT_EQ(window->android_apps().size(), 2u);
    EXPECT_EQ(window->android_apps()[1].detail.toStdString(), "com.example.app1 · system");
}

TEST_F(AppList, LabelWithoutCasePackageAsWritten) {
    use_phone("p1");
    apply_app_list(*window, "p1", "Phone p1",
                   std::vector<pa::PhoneApp>{{"Google Maps", "com.google.android.apps.gm", false},
                                             {"Offline", "org.osm.maps.viewer", false},
                                             {"Shouting", "com.example.MAPS", false},
                                             {"Camera", "com.cam", true}});
    // The query is trimmed and lower-cased to "maps". "Google Maps" matches by its label alone, as
    // its package ends in "gm"; "Offline" matches by its package. "com.example.MAPS" is compared
    // as written, so "Shouting" stays out.
    filter_phone_apps(*window, "  MAPS \t");
    EXPECT_EQ(names(), (std::vector<std::string>{"Google Maps", "Offline"}));
    EXPECT_EQ(status(), "2 of 4 apps. Type to search.");
    // Unicode lower-casing of the label.
    apply_app_list(*window, "p1", "Phone p1", std::vector<pa::PhoneApp>{{"ÉCOLE", "fr.ecole", false}});
    // The package has a plain "e", so only the label can match here.
    filter_phone_apps(*window, "École");
    EXPECT_EQ(names(), (std::vector<std::string>{"ÉCOLE"}));
}

TEST_F(AppList, ANewPhoneWithoutItsListKeepsTheRows) {
    use_phone("p1");
    apply_app_list(*window, "p1", "Phone p1", numbered_apps(3));
    // No list has been applied under p2 yet, so the empty search below has nothing to show for it
    // and leaves p1's three rows and count.
    use_phone("p2");
    filter_phone_apps(*window, "");
    EXPECT_EQ(window->android_apps().size(), 3u);
    EXPECT_EQ(status(), "3 apps.");
    // A list that arrives for another phone is cached but shows the current one's.
    apply_app_list(*window, "p2", "Phone p2", numbered_apps(5));
    // p2 is the current phone by now, so its five apps replace p1's rows.
    EXPECT_EQ(status(), "5 apps.");
}

TEST_F(AppList, FailureShowsTheError) {
    use_phone("p1");
    // Set by hand, as no listing was started here; without it the check that a failure ends the
    // loading would prove nothing.
    window->set_android_apps_loading(true);
    apply_app_list(*window, "p1", "Phone p1", std::unexpected(pa::Error::adb_fail("device offline")));
    EXPECT_FALSE(window->android_apps_loading());
    EXPECT_EQ(status(), "Could not read the apps: adb: device offline");
}

// ---- the Apps button through Debian's adb server ----

namespace {

// In the server's text "*" marks a system app and "-" any other, which is why the Settings row
// ends in "system". With `refuse` the listing fails instead.
pavoret::testbed::FakeAdbdOptions listing_phone(bool refuse) {
    pavoret::testbed::FakeAdbdOptions options;
    options.properties = quillet::testing::pixel8_properties();
    options.scrcpy.app_list =
        "[server] INFO: List of apps:\n"
        "    * Settings                         com.android.settings\n"
        "    - Google Maps                      com.google.android.apps.maps\n"
        "    - Chat                             org.example.chat\n";
    options.scrcpy.refuse_listing = refuse;
    return options;
}
struct ListingPhone : quillet::testing::PhoneBehindAdb {
    explicit ListingPhone(bool refuse) : PhoneBehindAdb(listing_phone(refuse)) {}
};

// Construct the ListingPhone before calling connect(): the argument itself is unused, but
// connect() waits for adb to list a phone.
class AppsButton : public AppList {
protected:
    // The phone as adb lists it, made the current one of a running session.
    void connect(ListingPhone&) {
        install_device_key_callbacks(*window, start_input_thread());
        window->set_page("android");
        const auto addr = pa::adb_server_addr();
        std::optional<pa::AndroidDevice> row;
        ASSERT_TRUE(run_until(
            [&] {
                const auto listed = pa::adb_devices_long(addr);
                // A failed query counts as "not yet" and is tried again until the 20 s are over.
                if (!listed) return false;
                // A row in another state, such as offline, is passed over, because the property
                // read below needs a phone that answers.
                for (auto& d : pa::parse_devices_long_rows(*listed))
                    if (d.state.kind == pa::DeviceStateKind::Device) row = d;
                return row.has_value();
            },
            20000));
        const auto props = pa::adb_getprop(addr, pa::DeviceSelector::for_row(*row));
        ASSERT_TRUE(props);
        auto device = std::make_shared<AndroidPhone>();
        device->info = pa::android_device_info(*row, &*props);
        // The session is a bare AndroidShared: the button gets a session to find, though no
        // mirroring was started.
        update_app_state([&](AppState& s) {
            s.android_device = device;
            s.android_session = std::make_shared<pa::AndroidShared>();
        });
    }
    void TearDown() override {
        update_app_state([](AppState& s) { s.android_session.reset(); });
        AppList::TearDown();
    }
};

}  // namespace

TEST_F(AppsButton, ListsThePhonesAppsThenTheCache) {
    ListingPhone p(false);
    connect(p);
    // The press returns before the listing is done, so the open panel, the loading flag and the
    // "Reading" line can be checked at once; the rows are waited for.
    window->invoke_device_button("apps");
    EXPECT_TRUE(window->app_list_open());
    EXPECT_TRUE(window->android_apps_loading());
    EXPECT_EQ(status(), "Reading the phone's apps…");
    ASSERT_TRUE(run_until([&] { return !window->android_apps_loading(); }, 20000));
    EXPECT_EQ(names(), (std::vector<std::string>{"Settings", "Google Maps", "Chat"}));
    EXPECT_EQ(status(), "3 apps.");
    EXPECT_EQ(window->android_apps()[0].detail.toStdString(), "com.android.settings · system");

    // Closed and opened again: the cache at once, no second listing.
    window->invoke_device_button("apps");
    EXPECT_FALSE(window->app_list_open());
    // The rows are emptied by hand so that the names checked below can only come from the third
    // press. Loading being off right after it shows that the cache answered.
    window->set_android_apps({});
    window->invoke_device_button("apps");
    EXPECT_FALSE(window->android_apps_loading());
    EXPECT_EQ(names(), (std::vector<std::string>{"Settings", "Google Maps", "Chat"}));
}

TEST_F(AppsButton, AFailingListingShowsItsError) {
    ListingPhone p(true);
    connect(p);
    window->invoke_device_button("apps");
    ASSERT_TRUE(run_until([&] { return !window->android_apps_loading(); }, 20000));
    // Only the prefix is compared, since the rest is the listing's own error text.
    EXPECT_TRUE(status().starts_with("Could not read the apps: ")) << status();
    EXPECT_TRUE(window->android_apps().empty());
}
