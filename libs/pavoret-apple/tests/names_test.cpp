/*
 * Checks how a device is named and described to the user interface, from the lookup tables up to
 * the finished JSON. The plain tests call the tables directly; the fixture tests put saved
 * identities, a names file and sessions into an AppleState and compare what apple_device_json
 * makes of them. The fixture points the host's data folder at a temporary directory, which must be
 * in place before a row is built and is reset afterwards.
 */
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <pavoret-testing/env.h>

#include "pavoret-apple/device_address.h"
#include "pavoret-apple/device_json.h"
#include "pavoret-apple/host.h"
#include "pavoret-apple/names.h"

using namespace pavoret::apple;
namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(AppleNames, ModelTable) {
    // The sizes are pinned, so adding or dropping a table row means changing these counts too.
    EXPECT_EQ(apple_model_table().size(), 42u);
    EXPECT_EQ(iphone_chip_table().size(), 8u);
    EXPECT_EQ(ipad_chip_table().size(), 10u);
    struct Row {
        const char* type;
        const char* name;
    } rows[] = {{"iPhone14,4", "iPhone 13 mini"},       {"iPhone14,6", "iPhone SE (3rd gen)"},
                {"iPhone16,1", "iPhone 15 Pro"},        {"iPhone17,5", "iPhone 16e"},
                {"iPhone18,4", "iPhone Air"},           {"iPhone18,2", "iPhone 17 Pro Max"},
                {"iPad13,19", "iPad (10th gen)"},       {"iPad16,2", "iPad mini (A17 Pro)"},
                {"iPad14,11", "iPad Air 13-inch (M2)"}, {"iPad16,5", "iPad Pro 13-inch (M4)"}};
    for (const auto& r : rows) EXPECT_EQ(lookup_name_table(apple_model_table(), r.type), r.name) << r.type;
    EXPECT_FALSE(lookup_name_table(apple_model_table(), "iphone14,4")) << "exact bytes";
    EXPECT_FALSE(lookup_name_table(apple_model_table(), ""));
}

// The first eight characters left after removing hyphens select the chip, and the kind selects the
// table. "0000-8030-001A" becomes "00008030001A" and so matches 00008030. An unknown chip, a short
// id or a kind without a table gives back the kind unchanged.
TEST(AppleNames, ChipFamily) {
    struct Case {
        const char* udid;
        const char* kind;
        const char* name;
    } cases[] = {
        {"00008030-001A2D3E0C38802E", "iPhone", "iPhone 11 series"},
        {"00008130-001A2D3E0C38802E", "iPhone", "iPhone 15 Pro"},
        {"00008132-001A2D3E0C38802E", "iPad", "iPad Pro (M4)"},
        {"0000-8030-001A", "iPhone", "iPhone 11 series"},  // hyphens removed first
        {"00008030-001A2D3E0C38802E", "iOS device", "iOS device"},
        {"00008030-001A2D3E0C38802E", "iphone", "iphone"},  // no table: the kind itself
        {"00009999-001A2D3E0C38802E", "iPad", "iPad"},
        {"0123456789abcdef0123456789abcdef01234567", "iPhone", "iPhone"},
        {"0000803", "iPhone", "iPhone"},  // shorter than 8
    };
    for (const auto& c : cases) EXPECT_EQ(chip_family_name(c.udid, c.kind), c.name) << c.udid << " " << c.kind;
}

namespace {

class DeviceJson : public ::testing::Test {
protected:
    // data_ is built from tmp_'s path, so tmp_ has to stay declared before it.
    DeviceJson() : data_("XDG_DATA_HOME", (tmp_.path() / "local").c_str()) {
        AppleHost host;
        // Captures this, so the host must not keep the callback beyond the fixture; the destructor
        // installs an empty host for that reason.
        host.backend_data_dir = [this] { return std::optional<fs::path>(tmp_.path() / "backend"); };
        set_apple_host(host);
        fs::create_directories(tmp_.path() / "backend");
    }
    ~DeviceJson() override { set_apple_host({}); }
    // Replaces the whole names file; the tests call it several times and expect the next JSON to
    // follow the new contents.
    void custom_names(const std::string& text) {
        pavoret::testing::write_file(tmp_.path() / "backend" / "devices.json", text);
    }
    // Builds a listed device seen just now. Setting wifi gives it an address, which is what turns
    // the "wifi" field true.
    AppleDevice row(const std::string& udid, bool paired, bool wifi = false) {
        AppleDevice r{udid, Clock::now(), std::nullopt, paired};
        if (wifi) r.address = to_device_address({asio::ip::make_address("192.168.1.5"), 49152});
        return r;
    }
    pavoret::testing::TempDir tmp_;
    pavoret::testing::ScopedEnv data_;
};

}  // namespace

TEST_F(DeviceJson, NamesAndFields) {
    AppleState state;
    const std::string known = "00008030-001A2D3E0C38802E";
    // The first entry has a model the table knows, and that must beat its chip, which alone would
    // say "iPhone 11 series". The others carry an unknown model, so their names come from chip and
    // kind: "00008030-AA" is found by chip, the 40-digit id has no chip entry and falls back to
    // "iPhone".
    state.saved_devices.set({{known, {"Anna's iPhone", "iPhone16,1", "17.4", "iPhone"}},
                             {"00008030-AA", {"", "iPhone99,9", "", "iPhone"}},
                             {"0123456789abcdef0123456789abcdef01234567", {"", "iPhone99,9", "", "iPhone"}},
                             {"00008030-BB", {"x", "iPhone99,9", "", "IPHONE"}}});
    struct Case {
        std::string udid;
        std::string name;
    } cases[] = {
        {known, "iPhone 15 Pro"},
        {"00008030-AA", "iPhone 11 series"},
        {"0123456789abcdef0123456789abcdef01234567", "iPhone"},
        {"00008030-BB", "iOS device"},  // other letter case: no chip table
        {"00008030-CC", "iOS device"},  // nothing saved
    };
    for (const auto& c : cases) EXPECT_EQ(apple_device_json(state, row(c.udid, true))["name"], c.name) << c.udid;

    const json j = apple_device_json(state, row(known, true, true));
    // Compares the whole object, so an added or renamed field fails here as well as a wrong value.
    EXPECT_EQ(j, (json{{"id", known},
                       {"name", "iPhone 15 Pro"},
                       {"deviceName", "Anna's iPhone"},
                       {"os", "17.4"},
                       {"ready", true},
                       {"wifi", true},
                       {"need", "airplay"},
                       {"live", false}}));
    const json untrusted = apple_device_json(state, row("00008030-CC", false));
    EXPECT_EQ(untrusted["ready"], false);
    EXPECT_EQ(untrusted["need"], "trust");
    // Nothing is saved for this id, so name and version are JSON null, not empty strings.
    EXPECT_EQ(untrusted["deviceName"], nullptr);
    EXPECT_EQ(untrusted["os"], nullptr);
    EXPECT_EQ(untrusted["wifi"], false);

    // The custom name wins; its key is the id without hyphens.
    custom_names(R"({"00008030001A2D3E0C38802E": "Work phone", "00008030-AA": "not found"})");
    EXPECT_EQ(apple_device_json(state, row(known, true))["name"], "Work phone");
    // The file does have "00008030-AA", but the lookup uses "00008030AA", so the entry is missed
    // and the chip name stays.
    EXPECT_EQ(apple_device_json(state, row("00008030-AA", true))["name"], "iPhone 11 series");
    custom_names(R"({"00008030001A2D3E0C38802E": ""})");
    EXPECT_EQ(apple_device_json(state, row(known, true))["name"], "iPhone 15 Pro") << "an empty name does not count";
    custom_names("not json");
    // An unparsable file counts as having no custom names; the device is still listed under its
    // model name.
    EXPECT_EQ(apple_device_json(state, row(known, true))["name"], "iPhone 15 Pro");
}

TEST_F(DeviceJson, ADeviceBelowIos27NeedsTheReceiverThisBuildLacks) {
    AppleState state;
    struct Case {
        const char* version;
        const char* model;
        bool paired;
        // Typed as json so that a row can hold either a text or null.
        json need;
        bool ready;
    } cases[] = {{"17.4", "iPhone15,2", true, "airplay", true},
                 {"26.1", "iPhone15,2", true, "airplay", true},
                 {"27.0", "iPhone15,2", true, nullptr, true},
                 {"28", "iPhone15,2", true, nullptr, true},
                 {"17.4", "iPhone15,2", false, "trust", false},
                 // Its version or model never came back: it did not answer, and is not ready.
                 {"", "iPhone15,2", true, "unanswered", false},
                 {"16.5", "", true, "unanswered", false},
                 {"", "", false, "trust", false}};
    for (const auto& c : cases) {
        state.saved_devices.set({{"A", {"Anna", c.model, c.version, "iPhone"}}});
        const json j = apple_device_json(state, row("A", c.paired));
        EXPECT_EQ(j["need"], c.need) << c.version << " " << c.model << " " << c.paired;
        EXPECT_EQ(j["ready"], c.ready) << c.version << " " << c.model << " " << c.paired;
    }
}

TEST_F(DeviceJson, LiveFollowsTheSession) {
    AppleState state;
    const std::string id = "00008030-001A2D3E0C38802E";
    auto session = std::make_shared<AppleSession>();
    state.sessions.with([&](auto& m) { m[id] = session; });
    for (std::string_view phase : {"", "connecting", "activating", "streaming", "idle", "error"}) {
        // The state's map holds the same shared session, so each phase set here is seen by the
        // next call without storing it again.
        session->status.with([&](SessionStatus& s) { s.phase = phase; });
        const bool active = phase == "connecting" || phase == "activating" || phase == "streaming";
        EXPECT_EQ(apple_device_json(state, row(id, true))["live"], active) << phase;
        // A device without a session is not live, whatever phase another device's session is in.
        EXPECT_EQ(apple_device_json(state, row("other", true))["live"], false);
    }
}
