/*
 * Drives the back end's JSON routes and compares status codes and bodies with exact expected
 * values. Requests go in through the fixture's `get` and `post`, through `handle_api_request`, or
 * through the `api_*` client calls. The fixture's members play the surroundings: a test sets
 * `drivers`, `clock`, `casting_active` or `apple_service_ok` before a request, and reads `stops`,
 * `actions` or `driver_queries` after it. Table tests that need several starting points call
 * `reset_backend_state`, write a settings file and then send a request, in that order, because the
 * first request loads the state.
 */
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include <pavoret-core/log.h>
#include <spdlog/sinks/ostream_sink.h>

#include "apple_fixture.h"

namespace fs = std::filesystem;
using namespace quillet;
using Api = quillet::testing::BackendTest;

namespace {

// The body of a refusal carries the same text under `error` and `message`. Tests compare the whole
// object, so an extra or missing key in an answer fails them too.
json error_body(const std::string& message) { return {{"ok", false}, {"error", message}, {"message", message}}; }

// One entry of the driver status's `devices` list. The serial is passed without a hyphen, as the
// driver side reports it; the hyphen in the ids that the tests expect is put in by the back end.
json driver_item(const std::string& serial, const std::string& mode, bool unsafe = false,
                 const std::string& family = "iPhone") {
    return {{"serial", serial},
            {"family", family},
            {"mode", mode},
            {"unsafeFilter", unsafe},
            {"instance", "USB\\VID_05AC&PID_12A8\\" + serial}};
}

}  // namespace

// Runs without the fixture, because it needs the state before any handler is installed.
TEST(ApiSlot, EmptySlotGivesNoAnswer) {
    // A fresh process, so that no earlier test has filled the slot.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process can hand back just its exit code, so both findings are folded into it: 0
    // means that all four client calls came back empty before `install_api_handler` and that a
    // request was answered after it.
    EXPECT_EXIT(
        {
            const bool empty = !api_get("/api/state") && !api_post("/api/cast/start", json::object()) &&
                               !call_api("GET", "/api/state", std::nullopt) && !api_cast_start();
            install_api_handler();
            const bool filled = api_get("/api/connection").has_value();
            std::exit(empty && filled ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Api, UnknownRoutes) {
    // Most entries miss a real route by one detail: a method in lower case, a trailing slash, the
    // wrong method, a query string or a path in capitals. Method and path must therefore match
    // exactly, and a known path with the wrong method is 404, not 405.
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/api/nothing"},    {"get", "/api/state"},       {"GET", "/api/state/"},
        {"GET", "/api/cast/start"}, {"POST", "/api/state"},      {"PUT", "/api/connection"},
        {"GET", "/api/state?x=1"},  {"POST", "/API/connection"}, {"DELETE", "/api/app/restart"},
    };
    for (const auto& [method, path] : routes) {
        auto r = handle_api_request(method, path, json::object());
        EXPECT_EQ(r.status, 404) << method << " " << path;
        EXPECT_EQ(r.body, error_body("Not found.")) << method << " " << path;
    }
}

TEST_F(Api, InitialStateAndConnection) {
    auto r = get("/api/state");
    ASSERT_EQ(r.status, 200);
    const json& s = r.body;
    EXPECT_EQ(s["phase"], "idle");
    EXPECT_EQ(s["detail"], "");
    // These keys must be there with a null value.
    for (const char* key : {"device", "error", "rotation", "backend", "control", "selected", "capture"})
        EXPECT_TRUE(s[key].is_null()) << key;
    EXPECT_EQ(s["devices"], json::array());
    EXPECT_EQ(s["known"], json::array());
    EXPECT_EQ(s["service"], true);
    EXPECT_EQ(s["takenOver"], false);
    EXPECT_EQ(s["nativeAudio"], true);
    EXPECT_EQ(s["drivers"], drivers);
    EXPECT_EQ(s["connection"], (json{{"active", nullptr},
                                     {"pending", nullptr},
                                     {"saved", nullptr},
                                     {"remember", false},
                                     {"link", "wired"},
                                     {"needsChoice", true},
                                     {"restartRequired", false}}));
    // The connection route and the `connection` part of the state must give the same object, so a
    // new field has to show up in both.
    EXPECT_EQ(get("/api/connection").body, s["connection"]);
}

// A stored mode takes effect only if it is a known one and the remember flag is true. Otherwise
// `active` and `saved` are null and `remember` reads false, even where the file says true, as in
// the "android" case. An unknown link falls back to "wired" without affecting the mode. The last
// case starts with a UTF-8 byte order mark, which must not stop the file from being parsed.
TEST_F(Api, LoadRules) {
    struct Case {
        const char* file;
        json active;
        bool remember;
        const char* link;
    } cases[] = {
        {R"({"connectionMode": "usbdirect", "rememberConnectionMode": true, "appleLink": "wireless"})", "usbdirect",
         true, "wireless"},
        {R"({"connectionMode": "apple"})", nullptr, false, "wired"},
        {R"({"connectionMode": "android", "rememberConnectionMode": true})", nullptr, false, "wired"},
        {R"({"rememberConnectionMode": true, "appleLink": "bluetooth"})", nullptr, false, "wired"},
        {"\xEF\xBB\xBF{\"connectionMode\": \"apple\", \"rememberConnectionMode\": true}", "apple", true, "wired"},
    };
    for (const auto& c : cases) {
        // Drops what the previous case loaded, so that the request below reads the file written
        // for this one.
        reset_backend_state();
        write_settings(c.file);
        const json conn = get("/api/connection").body;
        EXPECT_EQ(conn["active"], c.active) << c.file;
        EXPECT_EQ(conn["saved"], c.active) << c.file;
        EXPECT_EQ(conn["remember"], c.remember) << c.file;
        EXPECT_EQ(conn["link"], c.link) << c.file;
        // The user is asked exactly when no stored mode was accepted.
        EXPECT_EQ(conn["needsChoice"], c.active.is_null()) << c.file;
    }
}

// The first choice takes effect at once. A different choice after that waits in `pending` until
// the restart route makes it active.
TEST_F(Api, ModeChoiceAndRestart) {
    std::ostringstream captured;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    // `%n` is the logger's name and `%v` the message, so the search further down checks which
    // logger wrote the line as well as its text.
    sink->set_pattern("%n %v");
    pavoret::core::log_sinks()->add_sink(sink);

    auto r = post("/api/connection", {{"mode", "apple"}, {"remember", true}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["active"], "apple");
    EXPECT_EQ(r.body["needsChoice"], false);
    EXPECT_EQ(r.body["restartRequired"], false);
    EXPECT_EQ(r.body["saved"], "apple");
    EXPECT_FALSE(r.body.contains("saveFailed"));
    // Compares the whole file: saving a mode must not write a link that nobody chose.
    EXPECT_EQ(settings_file(), (json{{"connectionMode", "apple"}, {"rememberConnectionMode", true}}));

    // "true" is text here, not a JSON boolean. The mode is accepted all the same, but it counts as
    // not remembered, so `saved` goes back to null.
    r = post("/api/connection", {{"mode", "usbdirect"}, {"remember", "true"}});
    EXPECT_EQ(r.body["active"], "apple");
    EXPECT_EQ(r.body["pending"], "usbdirect");
    EXPECT_EQ(r.body["restartRequired"], true);
    EXPECT_EQ(r.body["remember"], false) << "only JSON true counts";
    EXPECT_EQ(r.body["saved"], nullptr);

    EXPECT_EQ(post("/api/connection", {{"mode", "apple"}}).body["pending"], nullptr)
        << "choosing the mode in force clears the pending one";
    // Sets a pending mode again, since the check above has just cleared it and the restart needs
    // one to apply.
    post("/api/connection", {{"mode", "usbdirect"}});

    // Counted from here, so that the check covers the restart alone and not the mode changes
    // before it.
    const int stops_before = stops;
    r = post("/api/app/restart", "ignored");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, (json{{"ok", true}}));
    EXPECT_EQ(stops, stops_before + 1);
    const json conn = get("/api/connection").body;
    EXPECT_EQ(conn["active"], "usbdirect");
    EXPECT_EQ(conn["pending"], nullptr);

    // The sink writes to the local `captured` by reference, so it is taken off the shared list
    // before that stream goes away.
    pavoret::core::log_sinks()->remove_sink(sink);
    EXPECT_NE(
        captured.str().find("Quillet::backend connection mode: active=Some(\"apple\") pending=None remember=true"),
        std::string::npos)
        << captured.str();
    EXPECT_NE(captured.str().find("active=Some(\"apple\") pending=Some(\"usbdirect\") remember=false"),
              std::string::npos);
}

// A value of the wrong kind is treated as if it were absent. That is why `{"link": true}` is
// answered with the mode message: with no usable link the request is taken as a mode choice, and
// there is no mode in it.
TEST_F(Api, ConnectionBodies) {
    struct Case {
        const char* what;
        json body;
        int status;
        json message;  // null: success
    } cases[] = {
        {"unknown mode", {{"mode", "android"}}, 400, "Unknown connection mode: android"},
        {"mode of another kind", {{"mode", 1}}, 400, "Unknown connection mode: "},
        {"no body keys", json::object(), 400, "Unknown connection mode: "},
        {"body not an object", json::array({"mode", "apple"}), 400, "Unknown connection mode: "},
        {"unknown link", {{"link", "bluetooth"}}, 400, "Unknown link: bluetooth"},
        {"link of another kind", {{"link", true}}, 400, "Unknown connection mode: "},
        {"case matters", {{"mode", "Apple"}}, 400, "Unknown connection mode: Apple"},
    };
    for (const auto& c : cases) {
        auto r = post("/api/connection", c.body);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, error_body(c.message.get<std::string>())) << c.what;
    }
    EXPECT_EQ(handle_api_request("POST", "/api/connection", std::nullopt).status, 400) << "missing body";
    // Refusal comes before any effect: no session is stopped and no settings file appears.
    EXPECT_EQ(stops, 0);
    EXPECT_FALSE(fs::exists(data() / "settings.json")) << "nothing saved for refused bodies";
}

// A body with just a link is answered with the whole state, while one with a mode is answered with
// the connection object alone. Hence `connection.link` in the first half and plain `link` in the
// second.
TEST_F(Api, LinkChange) {
    auto r = post("/api/connection", {{"link", "wireless"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.contains("phase")) << "the state object";
    EXPECT_EQ(r.body["connection"]["link"], "wireless");
    EXPECT_EQ(stops, 1) << "a link change stops every Apple-side session";
    EXPECT_EQ(settings_file()["appleLink"], "wireless");

    r = post("/api/connection", {{"link", "wired"}, {"mode", "usbdirect"}});
    EXPECT_EQ(r.body["active"], "usbdirect") << "with a mode the link is ignored";
    EXPECT_EQ(r.body["link"], "wireless");
    // Still 1: the ignored link and the first choice of a mode stop nothing.
    EXPECT_EQ(stops, 1);
}

TEST_F(Api, FailedSaveIsReported) {
    // A directory in the file's place makes both reading and replacing it fail on any platform,
    // without touching permissions.
    fs::create_directories(data() / "settings.json");  // unreadable: it must not be replaced
    auto r = post("/api/connection", {{"mode", "usbdirect"}, {"remember", true}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["active"], "usbdirect");
    // The choice holds in memory although it did not reach the disk, and `saved` shows it as well.
    // `saveFailed` is what tells the caller; after a successful save the key is left out.
    EXPECT_EQ(r.body["saved"], "usbdirect");
    EXPECT_EQ(r.body["saveFailed"], true);
}

// A cast that cannot start is not a refused request: the answer is 200 and the failure sits in
// `phase` and `error`. It stays there across reads and a stop, until a mode is chosen.
TEST_F(Api, CastStartNeedsAMode) {
    auto r = post("/api/cast/start", json::object());
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["phase"], "error");
    EXPECT_EQ(r.body["error"], "Choose a connection mode first.");
    EXPECT_EQ(get("/api/state").body["phase"], "error") << "the error stays";
    EXPECT_EQ(post("/api/cast/stop", nullptr).body["phase"], "error") << "stop changes nothing";
    post("/api/connection", {{"mode", "apple"}});
    r = get("/api/state");
    EXPECT_EQ(r.body["phase"], "idle");
    EXPECT_EQ(r.body["error"], nullptr);
    EXPECT_EQ(post("/api/cast/start", json::object()).body["phase"], "idle");
}

TEST_F(Api, CastStartInVeskStudioModeSaysItIsNotBuiltIn) {
    post("/api/connection", {{"mode", "usbdirect"}});
    auto r = post("/api/cast/start", json::object());
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["phase"], "error");
    EXPECT_EQ(r.body["error"], "Vesk Studio is not part of this build: switch to Apple Driver mode to mirror.");
}

// Pins the accepted form of an id: 64 hex digits pass and 65 do not, 3 are too few and 8 are
// enough, both letter cases and hyphens are allowed, and "zz" is refused for not being hex.
TEST_F(Api, DeviceSelection) {
    const std::string hex64(64, 'a'), hex65(65, 'a');
    struct Case {
        json id;
        int status;
    } cases[] = {{"abc", 400},           {"0000-8030", 200}, {hex64, 200},          {hex65, 400},
                 {"00008030-00zz", 400}, {"", 200},          {json(12345678), 200}, {"AAAAaaaa", 200}};
    for (const auto& c : cases) {
        auto r = post("/api/device/select", {{"id", c.id}});
        EXPECT_EQ(r.status, c.status) << c.id;
        if (c.status == 400) {
            EXPECT_EQ(r.body, error_body("bad id"));
        }
    }
    post("/api/device/select", {{"id", "00008030-001A2D3E0C38802E"}});
    auto r = get("/api/state");
    EXPECT_EQ(r.body["selected"], "00008030-001A2D3E0C38802E");
    // With `forget` the same route clears the selection instead of setting it.
    r = post("/api/device/select", {{"id", "00008030-001A2D3E0C38802E"}, {"forget", true}});
    EXPECT_EQ(r.body["selected"], nullptr);
}

// Checks which devices are listed and what each still `need`s, for combinations of mode, link,
// libusb0 and device service. A null `need` goes with `ready`.
TEST_F(Api, DeviceRowsByMode) {
    // One item for each path: Apple's driver, a replaced driver, an unsafe filter, and an item
    // with no serial or family. Serials of 24 characters gain a hyphen after the eighth, so
    // 00008030001A2D3E0C38802E becomes 00008030-001A2D3E0C38802E; the one of 40 stays as it is.
    drivers["devices"] = json::array(
        {driver_item("00008030001A2D3E0C38802E", "apple"), driver_item(std::string(40, 'f'), "replaced", false, "iPad"),
         driver_item("00008101000A0A0A0A0A0A0A", "coexist", true), json{{"mode", "unknown"}}});
    struct Expect {
        const char* id;
        json need;
        bool ready;
    };
    // Once a mode is set, the unsafe filter asks for "removefilter" in every case. Apple mode
    // lists just the devices that need something, so two of the four drop out while the service
    // runs and return with "service" when it does not. Direct capture takes the replaced driver as
    // ready and asks for "bind" on the others, or for "package" when libusb0 is missing.
    struct Case {
        const char* what;
        const char* mode;  // nullptr: none
        const char* link;
        bool libusb;
        bool service;
        std::vector<Expect> rows;
    } cases[] = {
        {"no mode",
         nullptr,
         "wired",
         true,
         true,
         {{"00008030-001A2D3E0C38802E", "mode", false},
          {"ffffffffffffffffffffffffffffffffffffffff", "mode", false},
          {"00008101-000A0A0A0A0A0A0A", "mode", false},
          {"", "mode", false}}},
        {"apple",
         "apple",
         "wired",
         true,
         true,
         {{"ffffffffffffffffffffffffffffffffffffffff", "restore", false},
          {"00008101-000A0A0A0A0A0A0A", "removefilter", false}}},
        {"apple without the device service",
         "apple",
         "wireless",
         true,
         false,
         {{"00008030-001A2D3E0C38802E", "service", false},
          {"ffffffffffffffffffffffffffffffffffffffff", "restore", false},
          {"00008101-000A0A0A0A0A0A0A", "removefilter", false},
          {"", "service", false}}},
        {"direct capture",
         "usbdirect",
         "wired",
         true,
         true,
         {{"00008030-001A2D3E0C38802E", "bind", false},
          {"ffffffffffffffffffffffffffffffffffffffff", nullptr, true},
          {"00008101-000A0A0A0A0A0A0A", "removefilter", false},
          {"", "bind", false}}},
        {"direct capture without libusb0",
         "usbdirect",
         "wired",
         false,
         true,
         {{"00008030-001A2D3E0C38802E", "package", false},
          {"ffffffffffffffffffffffffffffffffffffffff", nullptr, true},
          {"00008101-000A0A0A0A0A0A0A", "removefilter", false},
          {"", "package", false}}},
    };
    for (const auto& c : cases) {
        reset_backend_state();
        drivers["libusb0"]["available"] = c.libusb;
        apple_service_ok = c.service;
        json file = {{"appleLink", c.link}};
        // The remember flag has to go in with the mode, or the back end would drop the mode on
        // loading.
        if (c.mode) file.update({{"connectionMode", c.mode}, {"rememberConnectionMode", true}});
        write_settings(file.dump());
        const json rows = get("/api/state").body["devices"];
        // Must stop the test on a mismatch, because the loop indexes `c.rows` by the size of
        // `rows`.
        ASSERT_EQ(rows.size(), c.rows.size()) << c.what << rows.dump();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i]["id"], c.rows[i].id) << c.what;
            EXPECT_EQ(rows[i]["need"], c.rows[i].need) << c.what << " " << c.rows[i].id;
            EXPECT_EQ(rows[i]["ready"], c.rows[i].ready) << c.what << " " << c.rows[i].id;
            EXPECT_EQ(rows[i]["deviceName"], nullptr);
            EXPECT_EQ(rows[i]["os"], nullptr);
        }
    }
    apple_service_ok = true;
    // Names: the family of the item, "iPhone" without one, the chip generation of newer ids.
    reset_backend_state();
    write_settings("{}");
    const json rows = get("/api/state").body["devices"];
    // The name comes from the id's first part, 00008030. The 40-digit id of the next row has no
    // such part, so its name is just the family.
    EXPECT_EQ(rows[0]["name"], "iPhone 11 series");
    EXPECT_EQ(rows[1]["family"], "iPad");
    EXPECT_EQ(rows[1]["name"], "iPad");
    EXPECT_EQ(rows[3]["family"], "iPhone");

    reset_backend_state();
    write_settings(R"({"connectionMode": "usbdirect", "rememberConnectionMode": true, "appleLink": "wireless"})");
    // Direct capture over the wireless link lists one fixed AirPlay row. The four USB devices are
    // still in `drivers` but do not appear.
    EXPECT_EQ(get("/api/state").body["devices"], json::array({{{"id", "airplay"},
                                                               {"family", "iOS device"},
                                                               {"name", "AirPlay (Wi-Fi)"},
                                                               {"deviceName", nullptr},
                                                               {"os", nullptr},
                                                               {"ready", true},
                                                               {"wifi", true},
                                                               {"airplay", true},
                                                               {"receiver", "VeskStudio"}}}));
}

// Known devices come from the settings file, and `present` is worked out by looking for the id
// among the connected ones. Stored fields are laid over that, so a stored `present` replaces the
// computed value.
TEST_F(Api, KnownDevices) {
    drivers["devices"] = json::array({driver_item("00008030001A2D3E0C38802E", "apple")});
    write_settings(R"({"appleDevice": "FFFF0000", "appleDevices": {
        "00008030-001A2D3E0C38802E": {"name": "iPhone 13 mini", "deviceName": "Ann"},
        "FFFF0000": {"name": "iPad", "present": "stored wins"},
        "BAD": 7}})");
    const json s = get("/api/state").body;
    EXPECT_EQ(s["selected"], "FFFF0000");
    ASSERT_EQ(s["known"].size(), 3u);
    EXPECT_EQ(s["known"][0], (json{{"id", "00008030-001A2D3E0C38802E"},
                                   {"present", true},
                                   {"name", "iPhone 13 mini"},
                                   {"deviceName", "Ann"}}));
    // An entry that is not an object keeps its id and adds no fields. It is last in the file but
    // second here, as the list is sorted by id.
    EXPECT_EQ(s["known"][1], (json{{"id", "BAD"}, {"present", false}}));
    EXPECT_EQ(s["known"][2]["present"], "stored wins");

    // Values of the wrong kind read as no selection and no devices. There is no reset before this,
    // so the next request has to pick up the changed file by itself.
    write_settings(R"({"appleDevice": 5, "appleDevices": []})");
    const json t = get("/api/state").body;
    EXPECT_EQ(t["known"], json::array());
    EXPECT_EQ(t["selected"], nullptr);
}

// Time comes from the fixture's `clock`, so the limit is tested to the millisecond without
// waiting: at 4.000 s the cached status is used, at 4.001 s it is queried again.
TEST_F(Api, DriverStatusCache) {
    get("/api/state");
    EXPECT_EQ(driver_queries, 1) << "the first state loads and refreshes";
    clock += std::chrono::seconds(4);
    get("/api/state");
    EXPECT_EQ(driver_queries, 1) << "at most 4 s old: cached";
    clock += std::chrono::milliseconds(1);
    get("/api/state");
    EXPECT_EQ(driver_queries, 2);

    // Well past the 4 s limit, so that casting is the one thing that can hold the refresh back.
    // The same jump is made below for a running driver change.
    clock += std::chrono::seconds(10);
    casting_active = true;
    get("/api/state");
    EXPECT_EQ(driver_queries, 2) << "no refresh while casting";
    EXPECT_EQ(get("/api/drivers").body, drivers);
    EXPECT_EQ(driver_queries, 3) << "GET /api/drivers refreshes even while casting";
    casting_active = false;
    clock += std::chrono::seconds(10);
    driver_change_running = true;
    get("/api/state");
    EXPECT_EQ(driver_queries, 3) << "no refresh while a driver change runs";
    driver_change_running = false;

    // A fresh back end while casting answers the empty status.
    reset_backend_state();
    // Nothing is cached after the reset and casting forbids a query, so the answer is an empty
    // status that still has its three keys.
    casting_active = true;
    EXPECT_EQ(get("/api/state").body["drivers"],
              (json{{"apple", json::object()}, {"libusb0", json::object()}, {"devices", json::array()}}));
    casting_active = false;
}

// Casting is checked before confirmation: the second case fails both checks and gets 409, not 400.
// Confirmation must be the JSON value true.
TEST_F(Api, DriverActionChecks) {
    struct Case {
        const char* what;
        json body;
        bool casting;
        int status;
        const char* message;
    } cases[] = {
        {"while casting",
         {{"action", "bind"}, {"instance", "X"}, {"confirmed", true}},
         true,
         409,
         "Stop casting before changing drivers."},
        {"casting wins over confirmation", {{"action", "bind"}}, true, 409, "Stop casting before changing drivers."},
        {"not confirmed", {{"action", "bind"}, {"instance", "X"}}, false, 400, "The change was not confirmed."},
        {"confirmed as text",
         {{"action", "bind"}, {"instance", "X"}, {"confirmed", "true"}},
         false,
         400,
         "The change was not confirmed."},
    };
    for (const auto& c : cases) {
        casting_active = c.casting;
        auto r = post("/api/drivers/action", c.body);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, error_body(c.message)) << c.what;
    }
    casting_active = false;
    // No refused request may reach the driver action itself.
    EXPECT_TRUE(actions.empty());

    auto r = post("/api/drivers/action", {{"action", "restore"}, {"instance", 5}, {"confirmed", true}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, action_result.value());
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0], "restore ") << "a non-text instance counts as empty";
    EXPECT_EQ(driver_queries, 1) << "the status is refreshed after the action";
    EXPECT_FALSE(driver_change_running);

    // An action that ran and failed is answered with 200 and `ok` false, and without the `error`
    // key that refusals carry. The route does not check action names itself; the message about the
    // unknown one is passed on from the action.
    action_result = std::unexpected(std::string("Unknown action: Bind"));
    r = post("/api/drivers/action", {{"action", "Bind"}, {"instance", "X"}, {"confirmed", true}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, (json{{"ok", false}, {"message", "Unknown action: Bind"}}));
}

// Holds one driver change open on another thread while a second is posted. `entered` reports that
// the first is inside the action, and `release` lets it finish.
TEST_F(Api, OneDriverChangeAtATime) {
    std::promise<void> entered, release;
    auto release_future = release.get_future().share();
    BackendServices s = default_backend_services();
    s.query_driver_status = [] { return json{{"devices", json::array()}}; };
    s.run_driver_action = [&](const std::string&, const std::string&) -> pavoret::Result<json> {
        // A promise can be set once, so a second change that got this far would throw here.
        entered.set_value();
        release_future.wait();
        return json{{"ok", true}, {"message", "first"}};
    };
    set_backend_services(s);

    const json body = {{"action", "bind"}, {"instance", "X"}, {"confirmed", true}};
    auto first = std::async(std::launch::async, [&] { return post("/api/drivers/action", body); });
    // Without this wait the second post could arrive first and become the change that runs.
    entered.get_future().wait();
    // Has to be refused at once. If it queued behind the first one the test would hang, as
    // `release` is set further down.
    auto second = post("/api/drivers/action", body);
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body, error_body("Another driver change is running."));
    // The state stays readable while the change runs, and is not refreshed meanwhile.
    EXPECT_EQ(get("/api/state").status, 200);
    release.set_value();
    auto done = first.get();
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body["message"], "first");
    EXPECT_FALSE(driver_change_running);
    // Works again with the new services, which shows that the finished change no longer blocks a
    // refresh.
    EXPECT_EQ(get("/api/drivers").body, (json{{"devices", json::array()}}));
}

TEST_F(Api, Clients) {
    EXPECT_TRUE(api_get("/api/state"));
    EXPECT_FALSE(api_get("/api/nothing")) << "404";
    EXPECT_FALSE(api_post("/api/connection", {{"mode", "x"}})) << "400";
    EXPECT_TRUE(api_post("/api/connection", {{"mode", "apple"}}));
    EXPECT_TRUE(api_cast_start());
    EXPECT_TRUE(api_cast_stop());
    // `call_api` hands back the answer whatever its status, where `api_post` turns a 400 into a
    // failure.
    EXPECT_EQ(call_api("POST", "/api/drivers/action", json::object())->status, 400);
}

// A POST outside 200 to 299 comes back with the answer's status and body,
// so that a caller can tell the user why.
TEST_F(Api, RefusedPostsKeepTheirAnswer) {
    const struct {
        const char* path;
        json body;
        std::uint16_t status;
        json answer;
    } cases[] = {
        {"/api/connection", {{"mode", "x"}}, 400, error_body("Unknown connection mode: x")},
        {"/api/nothing", json::object(), 404, error_body("Not found.")},
    };
    for (const auto& c : cases) {
        auto r = api_post(c.path, c.body);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().status, c.status) << c.path;
        EXPECT_EQ(r.error().body, c.answer) << c.path;
    }
    // On success the result holds the body alone, without a status.
    auto ok = api_post("/api/app/restart", json::object());
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (json{{"ok", true}}));
}

// Two threads choose modes and two read the state, 50 rounds each, and all four restart the app
// after every step, for 200 restarts in total.
TEST_F(Api, ConcurrentRequests) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i) {
                if (t % 2) post("/api/connection", {{"mode", i % 2 ? "apple" : "usbdirect"}});
                else EXPECT_EQ(get("/api/state").status, 200);
                post("/api/app/restart", json::object());
            }
        });
    }
    for (auto& t : threads) t.join();
    const json conn = get("/api/connection").body;
    EXPECT_FALSE(conn["active"].is_null());
    // Holds for any interleaving: each mode choice is followed by a restart from the same thread,
    // so the last choice of all still has a restart after it to clear `pending`.
    EXPECT_TRUE(conn["pending"].is_null());
}
