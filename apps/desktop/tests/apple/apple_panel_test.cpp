/*
 * Checks the Apple panel's logic and the sidebar's rows without a window or a phone: JSON state
 * documents go in, and the properties, the remembered memory and the effects that come out are
 * compared with expected values. doc_with and device build the documents, and Panel carries what
 * has to survive from one document to the next, so the order of the apply calls within a test
 * matters. Time limits are tested by moving the time in the panel's inputs, not by waiting. The
 * text catalogue is shared by the whole process, so a test that selects another language selects
 * English again before it ends.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>
#include <pavoret-testing/env.h>

#include "apple/apple_panel.h"
#include "main_window/apple_window.h"
#include "apple/texts.h"
#include "shell/translations.h"

using namespace quillet;
using namespace std::chrono_literals;

namespace {

// Builds an idle document with the wired Apple mode active and lays extra over it as a JSON merge
// patch. Objects merge key by key, so a patch of connection.pending keeps active "apple"; arrays
// are replaced whole; a null removes its key, so {"active", nullptr} gives a document without an
// active mode. Calling it with {} passes a null value, not an empty object, and returns the base
// unchanged.
json doc_with(json extra) {
    json doc = {{"phase", "idle"},
                {"devices", json::array()},
                {"known", json::array()},
                {"connection", {{"active", "apple"}, {"link", "wired"}, {"needsChoice", false}, {"remember", true}}},
                {"service", true},
                {"nativeAudio", true},
                {"drivers", {{"apple", json::object()}, {"libusb0", json::object()}, {"devices", json::array()}}}};
    if (extra.is_object()) doc.merge_patch(extra);  // a null patch would replace the whole document
    return doc;
}

// One panel with everything apply_state_document reads and writes. memory and props carry over
// from one apply to the next, so a test that needs a clean start makes a new Panel instead of
// reusing one.
struct Panel {
    ApplePanelMemory memory;
    ApplePanelProps props;
    ApplePanelInputs inputs;
    Clock::time_point t0 = Clock::now();
    // Counts the calls of the fake firewall check, which lets a test tell a fresh check from a
    // remembered answer.
    int firewall_checks = 0;
    // The fake decoder check's answer. It is read when the check is called, so a test can change
    // it after construction.
    bool hevc = true;

    Panel() {
        inputs.now = t0;
        // Both lambdas hold this. A copied Panel therefore still asks the original's hevc and
        // counts its firewall checks on the original, and it must not outlive the original.
        inputs.hevc_supported = [this] { return hevc; };
        inputs.firewall_blocked = [this] {
            ++firewall_checks;
            return true;
        };
    }
    ApplePanelEffects apply(const json& doc) { return apply_state_document(doc, memory, props, inputs); }
    // Moves only the input time. No limit is looked at again until the next apply.
    void advance(Clock::duration d) { inputs.now += d; }
};

// A ready device entry with extra merged over it. A null in extra removes the key: {"name",
// nullptr} gives a device without a name. The default is an empty object because a null patch
// would turn the whole entry into null.
json device(const std::string& id, json extra = json::object()) {
    json d = {{"id", id}, {"name", "iPhone 15"}, {"ready", true}};
    d.merge_patch(extra);
    return d;
}

}  // namespace

// Placeholders are filled in one pass over the message, never inside the
// values put in.
TEST(AppleRows, NamesWithPlaceholdersStayAsTheyAre) {
    struct Case {
        std::string_view text;
        std::string want;
    };
    // The value for {name} itself contains {device}. Filling one placeholder after the other over
    // the growing result would turn "x{device}y" into "xPixely". Unknown placeholders and an
    // unclosed brace come out as they went in.
    const Case cases[] = {
        {"{name} is installed on {device}.", "x{device}y is installed on Pixel."},
        {"{device}: {name}, {name}", "Pixel: x{device}y, x{device}y"},
        {"{unknown} {name", "{unknown} {name"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fill(c.text, {{"{name}", "x{device}y"}, {"{device}", "Pixel"}}), c.want) << c.text;

    // The same rule through a whole row: the device's name contains {where_}, which is also a
    // placeholder of the row's own message, and has to come out literally.
    const json saved =
        doc_with({{"known", json::array({{{"id", "A"}, {"name", "x{where_}y"}, {"deviceName", "Ann"}}})}});
    EXPECT_EQ(build_apple_rows(saved, "wired")[0].detail, "x{where_}y · saved · not connected");
}

TEST(AppleRows, SavedAndLiveDevices) {
    // A device known only from earlier: its own name becomes the row's name and the model moves
    // into the detail.
    const json saved_only = doc_with(
        {{"known",
          json::array({{{"id", "A"}, {"name", "iPhone 13 mini"}, {"deviceName", "Ann"}, {"present", false}}})}});
    auto rows = build_apple_rows(saved_only, "wired");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "A");
    EXPECT_EQ(rows[0].state, "offline");
    EXPECT_EQ(rows[0].name, "Ann");
    EXPECT_EQ(rows[0].detail, "iPhone 13 mini · saved · not connected");
    EXPECT_FALSE(rows[0].selected);
    EXPECT_FALSE(rows[0].wifi);
    // The link chooses the words for an absent device: "not connected" when wired, "not seen on
    // Wi-Fi" when wireless.
    EXPECT_EQ(build_apple_rows(saved_only, "wireless")[0].detail, "iPhone 13 mini · saved · not seen on Wi-Fi");

    // Six live entries and two saved ones make five rows: A, B, C and D in document order, then E
    // from the saved list. The AirPlay entry, the second A and the saved B are dropped, so B keeps
    // its live data and not the saved name "x".
    const json doc =
        doc_with({{"selected", "B"},
                  {"devices", json::array({device("A", {{"deviceName", "Ann"}, {"os", "17.4"}, {"wifi", true}}),
                                           device("B", {{"need", "restore"}}),
                                           {{"id", "C"}, {"ready", false}},
                                           device("D", {{"live", true}, {"name", nullptr}}),
                                           {{"id", "airplay"}, {"airplay", true}, {"ready", true}},
                                           device("A")})},
                  {"known", json::array({{{"id", "B"}, {"name", "x"}}, {{"id", "E"}, {"name", "iPad"}}})}});
    rows = build_apple_rows(doc, "wired");
    ASSERT_EQ(rows.size(), 5u) << "the AirPlay row and ids met again are skipped";
    EXPECT_EQ(rows[0].detail, "iPhone 15 · Wi-Fi · iOS 17.4 · ready");
    EXPECT_EQ(rows[0].state, "ready");
    EXPECT_TRUE(rows[0].wifi);
    // B is marked ready but also has a need. The need wins, both in the state and in the words.
    EXPECT_EQ(rows[1].detail, "USB · Vesk Studio driver");
    EXPECT_EQ(rows[1].state, "need");
    EXPECT_TRUE(rows[1].selected);
    // C has no name, no need and is not ready: the name falls back to a general one, and not being
    // ready without a stated need is shown as the missing unlock and trust.
    EXPECT_EQ(rows[2].name, "iPhone/iPad");
    EXPECT_EQ(rows[2].detail, "USB · unlock + Trust");
    // live outranks ready, which D has as well.
    EXPECT_EQ(rows[3].state, "live");
    EXPECT_EQ(rows[3].name, "iPhone/iPad");
    EXPECT_EQ(rows[4].id, "E");
    // E has no name of its own, so the model is the row's name and is not repeated in the detail,
    // which starts with "Saved" instead.
    EXPECT_EQ(rows[4].detail, "Saved · not connected");
    EXPECT_FALSE(rows[4].selected);

    // Need codes and the words shown after "USB · ". device() marks each of these entries ready,
    // so the table also checks that none of the needs is hidden by it. "bind" and "package" share
    // one text.
    const std::pair<const char*, const char*> needs[] = {
        {"wifi", "Wi-Fi not set up"},
        {"mode", "choose a mode"},
        {"service", "needs usbmuxd"},
        {"trust", "unlock + Trust"},
        {"bind", "needs a driver"},
        {"package", "needs a driver"},
        {"airplay", "needs the AirPlay receiver, not in this build"},
        {"secure", "could not be reached securely: unplug it, unlock it, plug it in again and tap Trust"}};
    for (const auto& [need, status] : needs)
        EXPECT_EQ(
            build_apple_rows(doc_with({{"devices", json::array({device("A", {{"need", need}})})}}), "wired")[0].detail,
            std::string("USB · ") + status);
}

TEST(ApplePanel, DirectCaptureDocument) {
    Panel p;
    json doc = doc_with({{"connection", {{"active", "usbdirect"}}}, {"devices", json::array({device("A")})}});
    p.apply(doc);
    EXPECT_EQ(p.props.connection_mode, "usbdirect");
    EXPECT_EQ(p.props.driver_mode_label, "Vesk Studio");
    EXPECT_EQ(p.props.apple_backend_label, "Vesk Studio");
    EXPECT_EQ(p.props.backend_connection, "usbdirect");
    EXPECT_EQ(p.props.apple_device_name, "iPhone 15");
    EXPECT_TRUE(p.props.apple_has_device);
    // The active mode is still usbdirect here. The label changes because the backend of a running
    // capture is preferred to the mode in the connection.
    doc["capture"] = {{"backend", "apple"}};
    p.apply(doc);
    EXPECT_EQ(p.props.apple_backend_label, "Apple · USB") << "the capture path wins";

    // The label joins the mode and the link of the device. Without an active mode only the link is
    // left, and without a device the label is empty, even though the connection object may still
    // say something.
    struct Case {
        json connection;
        json device;
        const char* label;
    } cases[] = {
        {{{"active", "apple"}}, device("A", {{"wifi", true}}), "Apple · Wi-Fi"},
        {{{"active", "hybrid"}}, device("A"), "Apple · USB"},
        {json::object(), device("A", {{"wifi", true}}), "Wi-Fi"},
        {json::object(), device("A"), "USB"},
        {json::object(), nullptr, ""},
    };
    for (const auto& c : cases) {
        Panel q;
        json d = doc_with({});
        // Assigned, not patched: merging an empty object would leave the base's active "apple" in
        // place, and the cases without a mode would test the wrong thing.
        d["connection"] = c.connection;
        d["devices"] = c.device.is_null() ? json::array() : json::array({c.device});
        q.apply(d);
        EXPECT_EQ(q.props.apple_backend_label, c.label) << d.dump();
        // connection_mode knows two values here: "hybrid" and a missing mode both come out as
        // "apple". Whether a mode was chosen at all shows in driver_mode_label.
        EXPECT_EQ(q.props.connection_mode, c.connection.value("active", "") == "usbdirect" ? "usbdirect" : "apple");
    }
}

TEST(ApplePanel, PropertiesFromTheDocument) {
    Panel p;
    // The device list is empty, so name and Wi-Fi can only come from the separate "device" object.
    // The null for active removes the key, which is why the mode reads as not chosen.
    auto fx = p.apply(doc_with({{"phase", "error"},
                                {"error", "Wi-Fi setup failed: no network"},
                                {"service", false},
                                {"nativeAudio", false},
                                {"connection", {{"active", nullptr}, {"remember", false}, {"link", "wireless"}}},
                                {"device", {{"name", "Office iPad"}, {"wifi", true}}}}));
    EXPECT_TRUE(fx.ask_passcode) << "the first document asks whether a passcode is saved";
    EXPECT_EQ(p.props.cast_phase, "error");
    EXPECT_EQ(p.props.apple_error, "Wi-Fi setup failed: no network");
    EXPECT_EQ(p.props.apple_device_name, "Office iPad");
    EXPECT_TRUE(p.props.apple_wifi) << "without a live device: device.wifi";
    EXPECT_EQ(p.props.driver_mode_label, "Not chosen yet");
    EXPECT_EQ(p.props.connection_link, "wireless");
    EXPECT_FALSE(p.props.remember_mode) << "remember false";
    EXPECT_EQ(p.props.apple_service_status, "usbmuxd: not running\nNative audio: not available");
    EXPECT_EQ(p.props.driver_action, "");

    // The summary of a driver check lives in the memory, not in the document, and is added as the
    // last line of the service status each time that text is built below.
    p.memory.driver_check_summary = "iPhone: Apple Driver";
    // The same Panel gets a document without an error, so the old error text has to go. A rotation
    // of 45 is stored as 0, while the 270 in the next document is kept. A device that is not ready
    // and states no need asks for "trust".
    fx = p.apply(doc_with({{"devices", json::array({device("A", {{"ready", false}})})}, {"rotation", 45}}));
    EXPECT_FALSE(fx.ask_passcode) << "asked once";
    EXPECT_EQ(p.props.apple_error, "") << "no error outside the error phase";
    EXPECT_EQ(p.props.apple_service_status, "usbmuxd: running\nNative audio: available\niPhone: Apple Driver");
    EXPECT_EQ(p.props.driver_action, "trust");
    EXPECT_EQ(p.memory.apple_rotation, 0u);
    EXPECT_TRUE(p.props.remember_mode);
    p.apply(doc_with({{"devices", json::array({device("A", {{"need", "restore"}})})}, {"rotation", 270}}));
    EXPECT_EQ(p.props.driver_action, "restore");
    EXPECT_EQ(p.memory.apple_rotation, 270u);
    // A service listing more devices than are taken is told in the status line, not only in the log.
    p.apply(doc_with({{"ignoredDevices", 9968}}));
    // The note about ignored devices goes between the audio line and the driver summary, so the
    // summary stays last.
    EXPECT_EQ(p.props.apple_service_status,
              "usbmuxd: running\nNative audio: available\nThe device service lists more devices than Quillet can show "
              "(32 taken).\niPhone: Apple Driver");
    // A missing remember counts as true. It was the explicit false in the first document that
    // turned it off.
    json no_remember = doc_with({});
    no_remember["connection"].erase("remember");
    p.apply(no_remember);
    EXPECT_TRUE(p.props.remember_mode) << "remember absent";
}

TEST(ApplePanel, DriverPanel) {
    // A driver entry, whether libusb0 is available, and the three flags expected from them.
    // Binding is offered for the "apple" mode if libusb0 is available, restoring for "replaced"
    // and "unknown", and the entry with an unsafe filter raises its warning and offers neither.
    struct Case {
        json entry;
        bool libusb;
        bool unsafe, restore, bind;
    } cases[] = {
        {{{"mode", "apple"}, {"instance", "I"}}, true, false, false, true},
        {{{"mode", "apple"}, {"instance", "I"}}, false, false, false, false},
        {{{"mode", "replaced"}, {"instance", "I"}}, true, false, true, false},
        {{{"mode", "unknown"}, {"instance", "I"}}, true, false, true, false},
        {{{"mode", "coexist"}, {"unsafeFilter", true}, {"instance", "I"}}, true, true, false, false},
    };
    for (const auto& c : cases) {
        Panel p;
        p.apply(doc_with({{"drivers", {{"devices", json::array({c.entry})}, {"libusb0", {{"available", c.libusb}}}}}}));
        EXPECT_EQ(p.props.driver_unsafe_filter, c.unsafe) << c.entry;
        EXPECT_EQ(p.props.driver_can_restore, c.restore) << c.entry;
        EXPECT_EQ(p.props.driver_can_bind, c.bind) << c.entry;
        EXPECT_EQ(p.memory.driver_instance, "I");
        // The base document lists no driver devices. The flags and the remembered instance have to
        // go with the entry, or a later action would be aimed at a device that is no longer
        // listed.
        p.apply(doc_with({}));
        EXPECT_FALSE(p.props.driver_can_restore || p.props.driver_can_bind || p.props.driver_unsafe_filter);
        EXPECT_FALSE(p.memory.driver_instance);
    }
}

// A pending mode is announced once, and memory.connection_notice holds the mode already announced.
// The label is independent of that and names the pending mode for as long as the document does.
TEST(ApplePanel, RestartDialogOncePerPendingMode) {
    Panel p;
    json doc = doc_with({{"connection", {{"active", "apple"}, {"pending", "usbdirect"}}}});
    auto fx = p.apply(doc);
    ASSERT_EQ(fx.dialogs.size(), 1u);
    EXPECT_EQ(fx.dialogs[0].id, "restart");
    EXPECT_EQ(fx.dialogs[0].title, "Restart to switch the mode");
    EXPECT_EQ(fx.dialogs[0].text,
              "Vesk Studio is used after the Quillet service restarts. Mirroring that is running stops.");
    EXPECT_EQ(fx.dialogs[0].primary, "Restart now");
    EXPECT_EQ(fx.dialogs[0].secondary, "Later");
    EXPECT_EQ(p.props.driver_mode_label, "Apple Driver (Standard) · Vesk Studio after an app restart");
    EXPECT_TRUE(p.apply(doc).dialogs.empty()) << "the same pending mode again";
    EXPECT_EQ(p.props.driver_mode_label, "Apple Driver (Standard) · Vesk Studio after an app restart");

    // Another dialog on screen or the chooser open: not now, but later.
    doc["connection"]["pending"] = "apple";
    // While another dialog is shown the announcement must not be recorded as made, otherwise the
    // next apply, with the screen free again, would stay silent.
    p.inputs.dialog_shown = true;
    EXPECT_TRUE(p.apply(doc).dialogs.empty());
    p.inputs.dialog_shown = false;
    fx = p.apply(doc);
    ASSERT_EQ(fx.dialogs.size(), 1u);
    EXPECT_EQ(fx.dialogs[0].text,
              "Apple Driver is used after the Quillet service restarts. Mirroring that is running stops.");

    // A document without a pending mode forgets the notice, so the same mode becoming pending
    // later counts as new and is announced again.
    p.apply(doc_with({}));
    EXPECT_FALSE(p.memory.connection_notice) << "cleared without a pending mode";
    EXPECT_EQ(p.apply(doc).dialogs.size(), 1u);

    Panel announced;
    announced.memory.connection_notice = "usbdirect";  // a driver change already announced it
    EXPECT_TRUE(announced.apply(doc_with({{"connection", {{"pending", "usbdirect"}}}})).dialogs.empty());
}

TEST(ApplePanel, ModeChooser) {
    Panel p;
    // No active mode, and the back end asks for a choice. The need is remembered from the first
    // document on, although the chooser cannot open yet.
    const json needs = doc_with({{"connection", {{"active", nullptr}, {"needsChoice", true}}}});
    auto fx = p.apply(needs);
    EXPECT_FALSE(p.props.mode_chooser_open) << "no Apple start page shown yet";
    EXPECT_EQ(p.memory.needs_mode_choice, true);

    // The chooser opens when the start page has been shown and its platform is Apple. The start
    // page's own flag is false beforehand, so the true checked below can only come from apply.
    p.memory.start_page_shown = true;
    p.memory.start_page_needs_mode_choice = false;
    p.memory.start_page_platform = PlatformCode::apple;
    fx = p.apply(needs);
    EXPECT_TRUE(p.props.mode_chooser_open);
    EXPECT_FALSE(p.props.mode_chooser_from_settings);
    EXPECT_TRUE(fx.apply_window_layout);
    EXPECT_EQ(p.memory.start_page_needs_mode_choice, true);
    EXPECT_FALSE(p.apply(needs).apply_window_layout) << "already open";

    // A mode was chosen: the chooser stays while the change is recent, then closes.
    const json chosen = doc_with({});
    // The document no longer asks for a choice, yet the chooser stays open while mode_change_at is
    // recent: it is still open at 0 s and closed at 3 s.
    p.memory.mode_change_at = p.inputs.now;
    p.apply(chosen);
    EXPECT_TRUE(p.props.mode_chooser_open);
    p.advance(3s);
    p.apply(chosen);
    EXPECT_FALSE(p.props.mode_chooser_open);

    // Opened from the settings: it stays.
    p.props.mode_chooser_open = p.props.mode_chooser_from_settings = true;
    // The same document that closed the chooser just above leaves it open, because from_settings
    // is now set.
    p.apply(chosen);
    EXPECT_TRUE(p.props.mode_chooser_open);
    // While a change is on its way nothing is touched.
    p.props.mode_chooser_from_settings = false;
    // The change is more than recent by now and from_settings is off again, so the pending flag
    // alone keeps the chooser open.
    p.memory.mode_change_pending = true;
    p.apply(chosen);
    EXPECT_TRUE(p.props.mode_chooser_open);
}

TEST(ApplePanel, StartProgress) {
    Panel p;
    // Applies one phase to the shared Panel and returns the step shown and whether the card of a
    // failed step is open. Each result depends on the calls before it, so the checks cannot be
    // reordered. A null device stands for an empty device list.
    auto phase = [&](const char* ph, json live = device("A")) {
        p.apply(doc_with({{"phase", ph}, {"devices", live.is_null() ? json::array() : json::array({live})}}));
        return std::pair(p.props.apple_picker_index, p.props.apple_picker_open);
    };
    // Opened by hand, so that the next check shows that a running start closes the card.
    p.props.apple_picker_open = true;
    EXPECT_EQ(phase("connecting"), std::pair(1, false));
    EXPECT_EQ(phase("activating"), std::pair(2, false));
    EXPECT_EQ(phase("connecting"), std::pair(2, false)) << "the step never goes back";
    // An error keeps the step that was reached, here 2, and opens the card on it.
    EXPECT_EQ(phase("error"), std::pair(2, true));
    // An AirPlay or hybrid device removes the step (-1) but does not touch the open flag, which is
    // still true from the error before.
    EXPECT_EQ(phase("connecting", device("A", {{"airplay", true}})), std::pair(-1, true)) << "AirPlay has no steps";
    EXPECT_EQ(phase("activating", device("A", {{"hybrid", true}})), std::pair(-1, true));
    // With a start just made, "connecting" shows step 1 even without a device in the list. An idle
    // document does not take the step away until 3 s have passed since apple_start_at.
    p.memory.apple_start_at = p.inputs.now;
    EXPECT_EQ(phase("connecting", nullptr), std::pair(1, false));
    EXPECT_EQ(phase("idle"), std::pair(1, false)) << "a recent start keeps the step";
    p.advance(3s);
    EXPECT_EQ(phase("idle"), std::pair(-1, false));
    // Reaching "streaming" ends the attempt at once: no time has passed since this start, yet both
    // the step and the start time are cleared.
    p.memory.apple_start_at = p.inputs.now;
    phase("connecting");
    EXPECT_EQ(phase("streaming"), std::pair(-1, false));
    EXPECT_FALSE(p.memory.apple_start_at);

    // A start that failed before the poll saw its steps: the step the back
    // end names is the failed one, never one before the step reached.
    struct Failure {
        int at;       // the step shown before the failure
        json failed;  // the back end's "failedStep"
        int shown;
    };
    // The step shown is the larger of the step reached and failedStep, which is capped at 3: {2,
    // 1} shows 2 and {0, 9} shows 3. A null is removed by the merge patch and the string "1" is
    // not taken for a number, so both leave step 0.
    for (const Failure& f :
         {Failure{0, 1, 1}, {0, 2, 2}, {0, json(), 0}, {0, 0, 0}, {2, 1, 2}, {0, 9, 3}, {0, "1", 0}}) {
        SCOPED_TRACE(f.failed.dump());
        // Reset in each round, because the Panel still holds the step and the open card of the
        // previous failure.
        p.props.apple_picker_index = f.at;
        p.props.apple_picker_open = false;
        p.apply(doc_with({{"phase", "error"}, {"failedStep", f.failed}, {"devices", json::array({device("A")})}}));
        EXPECT_EQ(std::pair(p.props.apple_picker_index, p.props.apple_picker_open), std::pair(f.shown, true));
    }
    // Refused before any step (a device this build cannot mirror): the card
    // closes for the page's own, and no step is marked failed.
    p.props.apple_picker_index = 0;
    p.props.apple_picker_open = false;
    p.memory.apple_start_at = p.inputs.now;
    // -1 is not the same as a missing failedStep: a missing one leaves the reached step open as
    // failed, while -1 clears the step, the card and the start time together.
    p.apply(doc_with({{"phase", "error"}, {"failedStep", -1}, {"devices", json::array({device("A")})}}));
    EXPECT_EQ(std::pair(p.props.apple_picker_index, p.props.apple_picker_open), std::pair(-1, false));
    EXPECT_FALSE(p.memory.apple_start_at);
    // No attempt on screen: a failure opens nothing.
    p.props.apple_picker_index = -1;
    p.props.apple_picker_open = false;
    p.apply(doc_with({{"phase", "error"}, {"failedStep", 2}, {"devices", json::array({device("A")})}}));
    EXPECT_EQ(std::pair(p.props.apple_picker_index, p.props.apple_picker_open), std::pair(-1, false));
}

TEST(ApplePanel, StreamAttachAndHevcDialog) {
    Panel p;
    json streaming = doc_with({{"phase", "streaming"},
                               {"capture", {{"backend", "apple"}, {"codec", "HEVC"}}},
                               {"devices", json::array({device("A")})}});
    // Attaching belongs to the change to streaming, not to the phase itself: the first streaming
    // document attaches and resets the fit, the same one again leaves the stream alone, and the
    // first idle one detaches.
    auto fx = p.apply(streaming);
    EXPECT_TRUE(fx.dialogs.empty()) << "this PC decodes HEVC";
    EXPECT_EQ(fx.stream, ApplePanelEffects::Stream::Attach);
    EXPECT_TRUE(fx.apply_audio_prefs);
    EXPECT_TRUE(fx.reset_fit);
    EXPECT_TRUE(p.memory.apple_streaming);
    // The start is stamped with the input time, so it can be compared exactly.
    EXPECT_EQ(p.memory.apple_stream_started_at, p.inputs.now);
    fx = p.apply(streaming);
    EXPECT_EQ(fx.stream, ApplePanelEffects::Stream::Unchanged);
    EXPECT_FALSE(fx.reset_fit);
    fx = p.apply(doc_with({}));
    EXPECT_EQ(fx.stream, ApplePanelEffects::Stream::Detach);
    EXPECT_FALSE(p.memory.apple_stream_started_at);

    // A new Panel, because the dialog also belongs to the change to streaming and p has already
    // passed it. The missing decoder adds a dialog but does not keep the stream from being
    // attached.
    Panel q;
    q.hevc = false;
    fx = q.apply(streaming);
    ASSERT_EQ(fx.dialogs.size(), 1u);
    EXPECT_EQ(fx.dialogs[0].id, "hevc");
    EXPECT_EQ(fx.dialogs[0].title, "H.265 (HEVC) decoder missing");
    EXPECT_EQ(fx.dialogs[0].primary, "OK");
    EXPECT_EQ(fx.stream, ApplePanelEffects::Stream::Attach);
    EXPECT_TRUE(q.apply(streaming).dialogs.empty()) << "once per start of an HEVC stream";
    // The document is shared with the checks above, so the codec may change only after them.
    // Without HEVC in the capture, the missing decoder is of no interest.
    streaming["capture"]["codec"] = "H.264";
    Panel r;
    r.hevc = false;
    EXPECT_TRUE(r.apply(streaming).dialogs.empty());
}

TEST(ApplePanel, AutoUnlockArmsOnTheStartOfAStream) {
    Panel p;
    // Three things arm the unlock: the preference, a saved passcode and the Apple mode, which the
    // base document supplies. It falls due 1.5 s after the input time at which streaming began.
    p.inputs.auto_unlock = [] { return true; };
    p.inputs.passcode_saved = true;
    const json streaming = doc_with({{"phase", "streaming"}});
    p.apply(streaming);
    ASSERT_TRUE(p.memory.auto_unlock_due);
    EXPECT_EQ(*p.memory.auto_unlock_due, p.inputs.now + 1500ms);
    // Cleared by hand while the phase stays the same, so a second arming could not be mistaken for
    // the first one.
    p.memory.auto_unlock_due.reset();
    p.apply(streaming);
    EXPECT_FALSE(p.memory.auto_unlock_due) << "only on the change to streaming";

    // Each row takes away exactly one of the three conditions and keeps the other two.
    struct Case {
        const char* active;
        bool pref, saved;
    } off[] = {{"usbdirect", true, true}, {"apple", false, true}, {"apple", true, false}};
    for (const auto& c : off) {
        Panel q;
        q.inputs.auto_unlock = [pref = c.pref] { return pref; };
        q.inputs.passcode_saved = c.saved;
        json d = streaming;
        d["connection"]["active"] = c.active;
        q.apply(d);
        EXPECT_FALSE(q.memory.auto_unlock_due) << c.active << c.pref << c.saved;
    }
}

TEST(ApplePanel, AirPlayWaitChecksTheFirewallAtMostEvery3s) {
    Panel p;
    const json waiting =
        doc_with({{"phase", "connecting"}, {"devices", json::array({device("airplay", {{"airplay", true}})})}});
    // The first document of the wait checks at once. The times that follow are measured from this
    // check: 2.9 s later the remembered answer is used, and the 100 ms added after that make
    // exactly 3 s, which is enough for the second check.
    p.apply(waiting);
    EXPECT_TRUE(p.props.airplay_waiting);
    EXPECT_TRUE(p.props.firewall_blocked);
    p.advance(2900ms);
    p.apply(waiting);
    EXPECT_EQ(p.firewall_checks, 1);
    p.advance(100ms);
    p.apply(waiting);
    EXPECT_EQ(p.firewall_checks, 2);
    // The fake firewall would still answer "blocked", but the warning belongs to the wait and goes
    // when the wait ends.
    p.apply(doc_with({{"phase", "streaming"}, {"devices", json::array({device("airplay", {{"airplay", true}})})}}));
    EXPECT_FALSE(p.props.airplay_waiting);
    EXPECT_FALSE(p.props.firewall_blocked);
    // Connecting alone is not an AirPlay wait. It also takes a device marked airplay.
    p.apply(doc_with({{"phase", "connecting"}, {"devices", json::array({device("A")})}}));
    EXPECT_FALSE(p.props.airplay_waiting);
    EXPECT_EQ(p.firewall_checks, 2);
}

// The window is given a document only when it changed, unless the panel
// says a time limit runs: without one, the same document later must leave
// the panel as it is.
TEST(ApplePanel, TheSameDocumentAgainChangesNothingUnlessATimeLimitRuns) {
    const json airplay = device("airplay", {{"airplay", true}});
    // limit says whether the first apply has to ask for another one with the same document, and
    // lasting whether it still asks 3.1 s later.
    struct Case {
        const char* name;
        json doc;
        std::function<void(Panel&)> set_up;
        bool limit, lasting = false;
    } cases[] = {
        {"idle", doc_with({}), nullptr, false},
        {"streaming", doc_with({{"phase", "streaming"}, {"devices", json::array({device("A")})}}), nullptr, false},
        {"an error", doc_with({{"phase", "error"}, {"error", "No iPhone or iPad found."}}), nullptr, false},
        {"a mode to choose on the Apple start page",
         doc_with({{"connection", {{"active", nullptr}, {"needsChoice", true}}}}),
         [](Panel& p) {
             p.memory.start_page_shown = true;
             p.memory.start_page_platform = PlatformCode::apple;
         },
         false},
        {"a restart pending", doc_with({{"connection", {{"pending", "usbdirect"}}}}), nullptr, false},
        {"a mode chosen a moment ago", doc_with({}), [](Panel& p) { p.memory.mode_change_at = p.inputs.now; }, true},
        {"a start a moment ago", doc_with({}),
         [](Panel& p) {
             p.memory.apple_start_at = p.inputs.now;
             p.props.apple_picker_index = 0;
         },
         true},
        {"waiting for AirPlay", doc_with({{"phase", "connecting"}, {"devices", json::array({airplay})}}), nullptr, true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        // nullptr in the table makes an empty std::function, and calling that would throw.
        if (c.set_up) c.set_up(p);
        const auto first = p.apply(c.doc);
        EXPECT_EQ(first.apply_again, c.limit);
        for (auto later : {100ms, 3100ms}) {
            // Both delays start from the same state after the first apply. 100 ms and 3100 ms lie
            // on either side of the panel's 3 s limits, so a limit that runs without being
            // reported would show up in the second round.
            Panel q = p;
            q.advance(later);
            const auto again = q.apply(c.doc);
            // With a limit running, the later document is allowed to change the panel, so there is
            // nothing to compare.
            if (first.apply_again) continue;
            EXPECT_EQ(q.memory, p.memory);
            EXPECT_EQ(q.props, p.props);
            EXPECT_TRUE(again.dialogs.empty());
            EXPECT_FALSE(again.apply_window_layout || again.reset_fit || again.ask_passcode || again.apply_audio_prefs);
            EXPECT_EQ(again.stream, ApplePanelEffects::Stream::Unchanged);
        }
        // The limits of a mode change and a start end; the AirPlay wait's
        // re-check lasts as long as the wait.
        Panel r = p;
        r.advance(3100ms);
        EXPECT_EQ(r.apply(c.doc).apply_again, c.lasting);
    }
}

TEST(ApplePanel, BadDocumentsUseDefaults) {
    // Three documents that are no object at all, and one whose fields have the wrong types. They
    // go straight to apply, because doc_with would put the base's valid fields around them.
    for (const json& bad : {json(nullptr), json::array(), json("x"),
                            json{{"phase", 5}, {"devices", "no"}, {"connection", 7}, {"drivers", {{"devices", 1}}}}}) {
        Panel p;
        p.apply(bad);
        EXPECT_EQ(p.props.cast_phase, "idle") << bad;
        EXPECT_TRUE(p.props.apple_devices.empty());
        EXPECT_EQ(p.props.connection_link, "wired");
        EXPECT_EQ(p.props.driver_mode_label, "Not chosen yet");
    }
}

TEST(Sidebar, SelectionAndStates) {
    SidebarInputs in;
    // The first field is the device's id without a prefix. The sidebar puts "a:" before Android
    // ids and "i:" before Apple ones, and windowed_devices and selected_device_id already use the
    // prefixed form.
    in.android_devices = {
        {"pixel", "Pixel 7", 0, "USB", {}}, {"moto", "Moto G", 1, "Wi-Fi", {}}, {"tab", "Tab", 0, "USB", {}}};
    in.windowed_devices = {"a:tab"};
    in.apple_devices = {{"A", "ready", "USB · ready", "iPhone 15", true, false},
                        {"B", "offline", "Saved · not connected", "iPad", false, false}};
    in.page = "android";
    in.android_phase = "streaming";
    in.android_device_name = "Pixel 7";
    in.selected_device_id = "i:A";
    auto s = build_sidebar(in);
    ASSERT_EQ(s.rows.size(), 5u);
    // The Android rows come first, then the Apple rows, each group in its input order. The checks
    // below use these positions.
    EXPECT_EQ(s.ids, (std::vector<std::string>{"a:pixel", "a:moto", "a:tab", "i:A", "i:B"}));
    EXPECT_EQ(s.rows[0].state, "live");
    EXPECT_EQ(s.rows[0].detail, "USB · Live");
    EXPECT_EQ(s.rows[1].state, "need");
    EXPECT_EQ(s.rows[1].detail, "Wi-Fi · Needs attention");
    EXPECT_EQ(s.rows[2].state, "window");
    EXPECT_EQ(s.rows[2].detail, "USB · Needs attention");
    EXPECT_FALSE(s.rows[2].files_ready);
    EXPECT_EQ(s.rows[3].state, "ready");
    EXPECT_EQ(s.rows[4].state, "off");
    EXPECT_EQ(s.selected_id, "a:pixel") << "page android with an Apple selection moves to the first Android row";
    EXPECT_TRUE(s.rows[0].selected);

    // The platform page keeps a listed selection as the chosen id but draws no row as selected.
    in.page = "platform";
    in.selected_device_id = "i:B";
    s = build_sidebar(in);
    EXPECT_EQ(s.selected_id, "i:B") << "a listed selection stays on the platform page";
    for (const auto& r : s.rows) EXPECT_FALSE(r.selected);

    // The selection now names an Android device while the page is Apple's, so the id chosen below
    // has to come from the Apple rows.
    in.page = "apple";
    in.cast_phase = "streaming";
    in.selected_device_id = "a:moto";
    // Streaming, but no picture on screen yet: not "Live".
    s = build_sidebar(in);
    EXPECT_EQ(s.rows[3].state, "ready") << "Live before a picture is shown";
    EXPECT_EQ(s.rows[3].detail, "USB · ready");
    // Even a row the panel itself calls live is shown as ready until apple_picture_shown is set.
    in.apple_devices[0].state = "live";
    EXPECT_EQ(build_sidebar(in).rows[3].state, "ready") << "a connecting session is Live";
    in.apple_devices[0].state = "ready";
    in.apple_picture_shown = true;
    s = build_sidebar(in);
    EXPECT_EQ(s.rows[3].state, "live") << "the selected ready Apple row while streaming";
    EXPECT_EQ(s.rows[3].detail, "Live");
    // Both rows' word in the user's language.
    for (const char* lang : {"ja", "zh_CN", "id"}) {
        // English is selected again before the checks, so the rows must already hold the
        // translated words when they are built; text looked up later would read "Live" again.
        select_catalogue(lang);
        SidebarInputs live = in;
        live.android_phase = "streaming";
        const auto shown = build_sidebar(live);
        select_catalogue("en");
        SCOPED_TRACE(lang);
        EXPECT_NE(shown.rows[3].detail, "Live");
        EXPECT_NE(shown.rows[0].detail, "USB · Live");
    }
    EXPECT_EQ(s.selected_id, "i:A") << "the live Apple device";
    in.cast_phase = "idle";
    // With no live and no selected Apple device left, the first Apple row is taken. With no rows
    // at all, as checked last, there is no selection.
    in.apple_devices[0].selected = false;
    s = build_sidebar(in);
    EXPECT_EQ(s.selected_id, "i:A") << "the first Apple row without a back-end selection";
    in.apple_devices.clear();
    in.android_devices.clear();
    EXPECT_FALSE(build_sidebar(in).selected_id);
}

// The panel's tick, the header and the sidebar name one device: the one
// the back end selected, else the first ready one; a pick in a list is that
// device at once and stays so until the back end names it, for at most 3 s.
TEST(ApplePanel, OneSelectionForTickHeaderAndSidebar) {
    // A is listed first but needs trust, so the first ready device is B. The document names no
    // selected device, which leaves the choice to the panel.
    Panel panel;
    const json doc = doc_with(
        {{"devices",
          json::array(
              {device("A",
                      {{"name", "iPhone 14 Pro"}, {"deviceName", "Anna iPhone"}, {"ready", false}, {"need", "trust"}}),
               device("B", {{"name", "iPad (10th gen)"}, {"deviceName", "Bert iPad"}})})}});
    panel.apply(doc);
    ASSERT_EQ(panel.props.apple_devices.size(), 2u);
    EXPECT_FALSE(panel.props.apple_devices[0].selected);
    EXPECT_TRUE(panel.props.apple_devices[1].selected) << "the first ready device is ticked";
    EXPECT_EQ(panel.props.apple_device_name, "iPad (10th gen)") << "the header names the ticked device";

    SidebarInputs in;
    in.page = "apple";
    // The sidebar gets the panel's own rows, ticks included. A tick there outranks the older
    // selected_device_id.
    in.apple_devices = panel.props.apple_devices;
    in.selected_device_id = "i:A";  // highlighted before a mode was chosen
    EXPECT_EQ(build_sidebar(in).selected_id, "i:B") << "the sidebar highlights another device than the tick";

    // A pick of A: ticked at once, while documents asked before it still name nobody.
    panel.memory.picked_device = "A";
    panel.memory.picked_at = panel.inputs.now;
    // 1 s is within the 3 s a pick lasts. The pick holds although A is not ready and the document
    // still names nobody.
    panel.advance(1s);
    panel.apply(doc);
    EXPECT_TRUE(panel.props.apple_devices[0].selected);
    EXPECT_FALSE(panel.props.apple_devices[1].selected);
    EXPECT_EQ(panel.props.apple_device_name, "iPhone 14 Pro");
    // in holds a copy of the rows made before the pick, so they have to be handed over again.
    in.apple_devices = panel.props.apple_devices;
    EXPECT_EQ(build_sidebar(in).selected_id, "i:A");
    // The back end names it: the pick is done.
    json named = doc;
    // Once the document names the picked device, the pick is forgotten and the tick rests on the
    // document.
    named["selected"] = "A";
    panel.apply(named);
    EXPECT_FALSE(panel.memory.picked_device);
    EXPECT_TRUE(panel.props.apple_devices[0].selected);
    // A pick the back end never answers ends after 3 s.
    panel.memory.picked_device = "A";
    panel.memory.picked_at = panel.inputs.now;
    // Exactly 3 s ends the pick. The document names nobody, so the tick falls back to the first
    // ready device, B.
    panel.advance(3s);
    panel.apply(doc);
    EXPECT_FALSE(panel.memory.picked_device);
    EXPECT_TRUE(panel.props.apple_devices[1].selected);
}

// An Android phone whose identity changes (offline, its properties unread)
// is found again by its adb serial, and the selection keeps its serials.
TEST(Sidebar, AnAndroidSelectionFollowsItsSerial) {
    SidebarInputs in;
    in.page = "android";
    in.android_devices = {{"android/M1", "Moto", 0, "USB", {"M1"}},
                          {"android-weak//wifi", "Galaxy", 2, "Wi-Fi", {"10.0.0.5:5555"}}};
    // This id is no longer listed. The serial is the one link to the Galaxy row, and it has to be
    // tried before the fallback to the first Android row, which would select the Moto.
    in.selected_device_id = "a:android/G7";
    in.selected_serials = {"10.0.0.5:5555"};
    auto s = build_sidebar(in);
    EXPECT_EQ(s.selected_id, "a:android-weak//wifi");
    EXPECT_TRUE(s.rows[1].selected);
    EXPECT_EQ(s.selected_serials, (std::vector<std::string>{"10.0.0.5:5555"}));
    // Not listed and no serial in common: the first Android row.
    in.selected_serials = {"other"};
    EXPECT_EQ(build_sidebar(in).selected_id, "a:android/M1");
    // No Android row at all (the server restarts): the choice waits.
    in.android_devices.clear();
    EXPECT_EQ(build_sidebar(in).selected_id, "a:android/G7");
}

TEST(ApplePanel, TextsPassThroughTheCatalogue) {
    pavoret::testing::TempDir data;
    // select_catalogue finds xx.po below this directory, so the variable and the file must both be
    // in place before "xx" is selected.
    pavoret::testing::ScopedEnv env("XDG_DATA_HOME", data.path().c_str());
    std::filesystem::create_directories(data.path() / "Quillet" / "lang");
    // The translations move the placeholders: {where_} comes before {model}, and {reason} stands
    // in the middle. That works only if the message is translated first and filled afterwards.
    // "not connected" is a message of its own and is translated before it goes into the row.
    pavoret::testing::write_file(
        data.path() / "Quillet" / "lang" / "xx.po",
        "msgid \"Wi-Fi setup failed: {reason}\"\nmsgstr \"WLAN: {reason} (fehlgeschlagen)\"\n\n"
        "msgid \"{model} · saved · {where_}\"\nmsgstr \"{where_} — {model}\"\n\n"
        "msgid \"not connected\"\nmsgstr \"getrennt\"\n\n"
        "msgid \"Restart to switch the mode\"\nmsgstr \"Neu starten\"\n");
    select_catalogue("xx");
    Panel p;
    p.apply(doc_with({{"phase", "error"},
                      {"error", "Wi-Fi setup failed: no network"},
                      {"connection", {{"pending", "apple"}}},
                      {"known", json::array({{{"id", "A"}, {"name", "iPhone 13 mini"}, {"deviceName", "Ann"}}})}}));
    select_catalogue("en");
    EXPECT_EQ(p.props.apple_error, "WLAN: no network (fehlgeschlagen)") << "the reason is filled in after translation";
    ASSERT_EQ(p.props.apple_devices.size(), 1u);
    EXPECT_EQ(p.props.apple_devices[0].detail, "getrennt — iPhone 13 mini");
    EXPECT_EQ(tr_backend_message("Stop casting first."), "Stop casting first.");
    // A device protocol's own text stays as it is, after a sentence in the
    // user's language; a sentence the catalogues know is translated whole.
    select_catalogue("ja");
    // The sentence follows the failure's kind: only a device that did not
    // answer is said not to have answered.
    struct CauseCase {
        const char* cause;
        const char* begins;
    } causes[] = {{"noAnswer", "デバイスがミラーリングの接続に応答しませんでした。"},
                  {"refused", "デバイスがミラーリングの接続を拒否しました。"},
                  {"badReply", "デバイスから Quillet が使えない応答が届きました。"},
                  {"insecure", "デバイスに安全に接続できませんでした。"},
                  {"", "デバイスでミラーリングが始まりませんでした。"}};
    for (const auto& c : causes) {
        // The technical text is the same for each cause, so only the cause can choose the
        // sentence. An empty cause gets a general one that claims no reason. The technical text
        // follows unchanged in parentheses.
        const std::string ja_error = tr_session_error("RSD connect: channel recv timeout", c.cause);
        EXPECT_TRUE(ja_error.starts_with(c.begins)) << c.cause << ": " << ja_error;
        EXPECT_TRUE(ja_error.ends_with("(RSD connect: channel recv timeout)")) << ja_error;
    }
    // From the state document, as the panel reads it.
    Panel refused;
    refused.apply(doc_with({{"phase", "error"}, {"error", "lockdown: ServiceNotFound"}, {"errorCause", "refused"}}));
    EXPECT_TRUE(refused.props.apple_error.starts_with("デバイスがミラーリングの接続を拒否しました。"))
        << refused.props.apple_error;
    // A sentence the catalogue knows is translated whole, with nothing in parentheses. The next
    // check makes sure that a translation exists, since the two sides would also be equal if both
    // stayed English.
    EXPECT_EQ(tr_session_error("Choose a connection mode first."), tr("Choose a connection mode first."));
    EXPECT_NE(tr("Choose a connection mode first."), "Choose a connection mode first.");
    EXPECT_EQ(tr_session_error(""), "");
    select_catalogue("en");
}

// A device on Wi-Fi whose record holds no device key says in its row that it
// is not verified and what fixes it; a device that fails its proof ends the
// session with the words that say what to do. Both in the user's language.
TEST(ApplePanel, AWiFiDeviceThatCannotProveItselfSaysSoAndWhatFixesIt) {
    // The back end sends the full English sentence, which is also the key to its translation: a
    // change of wording here needs the same change in the catalogues.
    const std::string not_proven =
        "This iPhone/iPad could not prove it is the one paired with this PC. Pair it again over the cable.";
    const json doc =
        doc_with({{"phase", "error"},
                  {"error", not_proven},
                  {"devices", json::array({device("A", {{"wifi", true}, {"unverified", true}}),
                                           device("B", {{"unverified", true}}), device("C", {{"wifi", true}})})}});
    Panel p;
    p.apply(doc);
    ASSERT_EQ(p.props.apple_devices.size(), 3u);
    EXPECT_EQ(p.props.apple_devices[0].detail,
              "Wi-Fi · ready · not verified: pair it again over the cable to fix this");
    EXPECT_EQ(p.props.apple_devices[1].detail, "USB · ready") << "only a Wi-Fi row can be unverified";
    EXPECT_EQ(p.props.apple_devices[2].detail, "Wi-Fi · ready");
    EXPECT_EQ(p.props.apple_error, not_proven);

    select_catalogue("ja");
    // A new Panel on the same document. The language matters only during apply, so English can
    // return before the checks.
    Panel ja;
    ja.apply(doc);
    select_catalogue("en");
    EXPECT_EQ(ja.props.apple_devices[0].detail,
              "Wi-Fi · 準備完了 · 未確認: ケーブルでもう一度ペアリングすると解決します");
    EXPECT_EQ(ja.props.apple_error,
              "この iPhone/iPad は、この PC とペアリングした本人であることを証明できませんでした。"
              "ケーブルでもう一度ペアリングしてください。");
}

// Every value the panel keeps goes back to the state, but a pending mode
// change and the start page's remembered platform stay one-way: the chooser's
// outcome and the start page own them, a stored panel must not undo theirs.
TEST(ApplePanelMemory, GoesBackToTheStateExceptWhatOthersOwn) {
    // The state is given values that differ from the ones stored later, above all in the two
    // fields that store must leave alone.
    AppState s;
    s.mode_change_pending = true;
    s.start_page.remembered = PlatformCode::apple;
    s.last_apple_phase = "idle";
    ApplePanelMemory m = apple_panel_memory(s);
    EXPECT_TRUE(m.mode_change_pending);
    EXPECT_EQ(m.start_page_platform, PlatformCode::apple);
    EXPECT_TRUE(m.start_page_shown);
    EXPECT_EQ(m.last_apple_phase, "idle");

    const auto at = Clock::now();
    m.last_apple_phase = "streaming";
    m.connection_notice = "apple";
    m.driver_check_summary = "ok";
    m.driver_instance = "usb-1";
    // Each time gets its own offset from at, so two time fields swapped on the way to the state or
    // back would make the comparison below fail.
    m.apple_start_at = at;
    m.apple_stream_started_at = at + 1s;
    m.mode_change_at = at + 2s;
    m.auto_unlock_due = at + 3s;
    m.apple_rotation = 90;
    m.apple_streaming = true;
    m.passcode_asked = true;
    m.needs_mode_choice = false;
    m.start_page_needs_mode_choice = true;
    m.firewall_checked_at = at + 4s;
    m.firewall_answer = true;
    m.picked_device = "udid";
    m.picked_at = at + 5s;
    // These two now contradict the state on purpose. Everything else in m is expected back, while
    // for these the state's own values have to survive.
    m.mode_change_pending = false;
    m.start_page_platform = PlatformCode::android;
    store_apple_panel_memory(s, m);

    // What should come back: the stored memory with the state's values in the two one-way fields.
    ApplePanelMemory expected = m;
    expected.mode_change_pending = true;
    expected.start_page_platform = PlatformCode::apple;
    EXPECT_EQ(apple_panel_memory(s), expected);
    EXPECT_TRUE(s.mode_change_pending);
    EXPECT_EQ(s.start_page.remembered, PlatformCode::apple);
    // Storing an empty memory leaves no firewall answer behind for tests that run later on the
    // same thread.
    store_apple_panel_memory(s, ApplePanelMemory{});  // the firewall's answer is the thread's
}
