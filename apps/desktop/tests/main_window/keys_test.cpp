// Device buttons, the window's keys, the shortcut and key-usage tables, and
// the settings and dialog answers, on a real main window (offscreen). What
// would go to an iPhone/iPad is read off the input channel.
#include <gtest/gtest.h>
#include <pavoret-testing/env.h>

#include <sys/socket.h>

#include <thread>

#include <QClipboard>
#include <QGuiApplication>
#include <QQuickWindow>
#include <pavoret-android/session.h>
#include <quillet-ui/main_window.h>

#include "shell/app_state.h"
#include "android/mirroring.h"
#include "android/device_rows.h"
#include "../app_window_fixture.h"
#include "../scoped_switch.h"
#include "main_window/device_keys.h"
#include "apple/apple_input.h"
#include "main_window/settings_callbacks.h"
#include "main_window/window_actions.h"
#include "features/applist.h"
#include "features/ocr.h"
#include "shell/window_prefs.h"
#include "shell/notices.h"
#include "shell/switches.h"

using namespace quillet;
using namespace std::chrono_literals;
using pavoret::testing::TempDir;
namespace pa = pavoret::android;

namespace {

// In C++20 a u8 literal has the type const char8_t*, which std::string does not take; the cast
// keeps the same UTF-8 bytes and only changes how they are typed. The text ends at its first zero
// byte.
std::string u8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

// An Android session whose control socket is one end of a socket pair.
struct FakeSession {
    std::shared_ptr<pa::AndroidShared> shared = std::make_shared<pa::AndroidShared>();
    // The far end of the pair. A test reads here what the program writes to the control socket;
    // nothing ever answers.
    pa::TcpSocket phone;
    // Both ends and the screen size are filled in before the session is made the active one, so
    // code that looks it up never meets a half-built session.
    FakeSession() {
        int fds[2];
        // Thrown rather than asserted: gtest's ASSERT macros return from the function, which a
        // constructor does not allow.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        shared->control = pa::TcpSocket(fds[0]);
        phone = pa::TcpSocket(fds[1]);
        (void)phone.set_read_timeout(20ms);
        shared->screen_width = 1080;
        shared->screen_height = 2400;
        pa::set_active_android_session(shared);
    }
    // The active session is global to the process. Clearing it here lets a test limit the session
    // to a block, and keeps it from reaching the next test.
    ~FakeSession() { pa::set_active_android_session(nullptr); }
    // Collects everything that has arrived so far. The program keeps its end open, so it is the 20
    // ms read timeout that ends the loop; an empty result means nothing came within that time. The
    // bytes are consumed, so a second call returns only what was written after the first.
    std::string received() {
        std::string out;
        std::uint8_t buf[4096];
        for (;;) {
            auto n = phone.read_some(buf);
            if (!n || *n == 0) break;
            out.append(reinterpret_cast<const char*>(buf), *n);
        }
        return out;
    }
};

// A real main window wired to an input channel that the test itself drains. Tests press keys and
// buttons through the window's callbacks, then compare sent() for iPhone/iPad input, the toast
// text, the shared app state and the preferences file. The window starts on the "apple" page;
// Android tests switch it.
class DeviceKeys : public quillet::testing::AppWindowTest {
protected:
    void SetUp() override {
        // A window process that cannot start: this test binary is none.
        ::setenv("TQ_APP_WINDOW_EXE", "/nonexistent/quillet", 1);
        // Has to follow the setenv above, so that the new path is the one the program uses, and
        // comes before the window is made.
        reread_env_switches_for_test();
        make_window();
        // A channel of the test's own: the input thread would take the events.
        input = InputHandle{std::make_shared<InputChannel>(), std::make_shared<std::atomic<std::uint32_t>>(0)};
        // A channel without a receiver refuses what is sent to it, so without this line sent()
        // would stay empty whatever the window did.
        input.channel->attach_receiver();
        install_window_callbacks(*window, true);
        install_device_key_callbacks(*window, input);
        // The callbacks share the two flags with the fixture, which is how SettingsChanged sees an
        // edit arrive in them.
        install_settings_callbacks(*window, {touch, gestures, true});
        // Brings the shared copy of the preferences in line with this window's, so a test does not
        // start from what an earlier one left there.
        set_current_prefs(window_prefs(*window));
        window->set_page("apple");
    }
    void TearDown() override {
        // Drops events the test did not look at before the base class takes the window down.
        input.channel->detach_receiver();
        quillet::testing::AppWindowTest::TearDown();
    }
    // Drains the queue without waiting. Each call returns only the events since the last one, so a
    // check also shows that nothing extra was sent in between.
    std::vector<InputEvent> sent() {
        std::vector<InputEvent> out;
        while (auto e = input.channel->try_receive()) out.push_back(std::move(*e));
        return out;
    }
    // Presses a key given as UTF-8 text and returns whether the window took it. The flags run
    // control, shift, alt, so Alt alone is key("m", false, false, true).
    bool key(const char* text, bool control = false, bool shift = false, bool alt = false) {
        return window->invoke_quick_action(ui::KeyEvent{QString::fromUtf8(text), control, shift, alt});
    }
    // Puts a phone and its app list into the state in one update. The list is cleared first, so an
    // app's index is its place in `apps`.
    void set_apps(std::initializer_list<std::pair<const char*, const char*>> apps) {
        update_app_state([&](AppState& s) {
            auto device = std::make_shared<AndroidPhone>();
            device->info.name.text = "Pixel";
            device->info.device.serial = "SER1";
            s.android_device = device;
            s.android_apps.clear();
            for (auto [label, package] : apps)
                s.android_apps.push_back(std::make_shared<AndroidAppRecord>(AndroidAppRecord{{label, package, false}}));
        });
    }
    TempDir dir;
    // Members are built in the order they are declared, so this has to stay below `dir`, whose
    // path it uses. They are destroyed in reverse, so the switch goes before the directory does.
    quillet::testing::ScopedSwitch prefs_file{"TQ_PREFS", (dir.path() / "vell-prefs.json").c_str()};
    // Time moves when a test advances it, so the 20 s panel rule is checked without waiting 20 s.
    quillet::testing::SteppedClock clock;
    InputHandle input;
    std::shared_ptr<std::atomic<bool>> touch = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> gestures = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace

TEST(InputChannel, DropsWithoutAReceiverAndKeepsOrder) {
    InputChannel channel;
    // With no receiver attached the event is refused, not kept: the first event received below is
    // the one sent after attaching.
    EXPECT_FALSE(channel.send(input::PressHome{1}));
    channel.attach_receiver();
    EXPECT_TRUE(channel.send(input::PressHome{1}));
    EXPECT_TRUE(channel.send(input::PasteText{"hi"}));
    EXPECT_EQ(channel.receive(), InputEvent(input::PressHome{1}));
    EXPECT_EQ(channel.try_receive(), InputEvent(input::PasteText{"hi"}));
    EXPECT_FALSE(channel.try_receive());
    channel.send(input::Action{"lock"});
    channel.detach_receiver();  // what is queued goes with the receiver
    EXPECT_FALSE(channel.try_receive());
    // Attached again, the queue is empty, so the receive below can only come back because the
    // channel was closed.
    channel.attach_receiver();
    // The close may come before or after receive() starts to wait; both orders must end it with no
    // event. The jthread joins at the end of the test, before the channel it refers to is
    // destroyed.
    std::jthread closer([&] { channel.close(); });
    EXPECT_FALSE(channel.receive()) << "close ends a waiting receive";
}

// The same letter can mean different things on the two pages: Alt+Q is quick-settings on Android
// and control-center otherwise. An empty `want` means the combination is no shortcut.
TEST(KeyTables, Shortcuts) {
    using K = ShortcutAction::Kind;
    // Arrow keys reach the window as single private-use characters. CharacterUsages below maps the
    // same code points to key usages.
    const std::string up = u8(u8"\uF700"), down = u8(u8"\uF701"), left = u8(u8"\uF702");
    struct Case {
        // In the order parse_action_name takes them, so a row reads as the call it makes.
        std::string text;
        bool android, control, shift, alt;
        std::optional<ShortcutAction> want;
    } cases[] = {
        {"m", false, false, false, true, ShortcutAction{K::Mute, {}}},
        {"M", true, false, true, true, ShortcutAction{K::Mute, {}}},  // Alt+Shift+M
        {"m", false, true, false, true, std::nullopt},                // Alt+Ctrl+M
        {"m", false, false, false, false, std::nullopt},
        {"h", true, false, false, true, ShortcutAction{K::Rotate, {}}},
        {"c", false, false, false, true, ShortcutAction{K::CopyScreenText, {}}},
        {"r", false, false, false, true, ShortcutAction{K::ClearCopyHistory, {}}},
        {"l", false, false, false, true, ShortcutAction{K::Lock, {}}},
        {"p", false, false, false, true, ShortcutAction{K::Snapshot, "", false}},
        {"P", false, false, true, true, ShortcutAction{K::Snapshot, "", true}},
        {left, false, false, false, true, ShortcutAction{K::Back, {}}},
        {"n", true, false, false, true, ShortcutAction{K::DeviceButton, "notifications"}},
        {"q", true, false, false, true, ShortcutAction{K::DeviceButton, "quick-settings"}},
        {"q", false, false, false, true, ShortcutAction{K::DeviceButton, "control-center"}},
        {"s", true, false, false, true, ShortcutAction{K::DeviceButton, "switcher"}},
        {"s", false, false, false, true, std::nullopt},
        {up, true, false, false, true, ShortcutAction{K::DeviceButton, "vol-up"}},
        {down, true, false, false, true, ShortcutAction{K::DeviceButton, "vol-down"}},
        {up, false, false, false, true, std::nullopt},
        {"u", false, false, false, true, ShortcutAction{K::DeviceAction, "wake"}},
        {"u", true, false, false, true, std::nullopt},
        {"d", false, false, false, true, ShortcutAction{K::DeviceAction, "stealth"}},
        {"v", false, false, false, true, ShortcutAction{K::DeviceAction, "paste-pc"}},
        {",", true, true, false, false, ShortcutAction{K::Settings, {}}},
        {",", false, true, false, false, ShortcutAction{K::Settings, {}}},
        {"V", false, true, true, false, ShortcutAction{K::DeviceAction, "paste"}},
        {"V", true, true, true, false, std::nullopt},
        {"a", false, true, false, false, ShortcutAction{K::DeviceAction, "select-all"}},
        {"A", false, true, true, false, std::nullopt},  // Ctrl+Shift+A
        {"c", false, true, false, false, ShortcutAction{K::DeviceAction, "copy"}},
        {"k", false, true, false, false, ShortcutAction{K::DeviceAction, "toggle-keyboard"}},
        {"v", false, true, false, false, ShortcutAction{K::DeviceAction, "paste-pc"}},
        {"x", false, true, false, false, ShortcutAction{K::DeviceAction, "cut"}},
        {"z", false, true, false, false, ShortcutAction{K::DeviceAction, "undo"}},
        {"c", true, true, false, false, std::nullopt},  // the Android page copies through its own keys
        {"ab", false, false, false, true, std::nullopt},
        {"", false, false, false, true, std::nullopt},
    };
    // The message repeats the inputs of the row, as the failing line number is the same for the
    // whole table.
    for (const auto& c : cases)
        EXPECT_EQ(parse_action_name(c.text, c.android, c.control, c.shift, c.alt), c.want)
            << c.text << " android=" << c.android << " ctrl=" << c.control << " shift=" << c.shift << " alt=" << c.alt;
}

// A usage is the USB HID key code, and the flag says whether Shift is held with it. Letters count
// up from 0x04, so z is 0x04 + 25 = 0x1D. Digits start with 1 at 0x1E, and 0 follows 9 at 0x27. A
// character with no entry gives no usage.
TEST(KeyTables, CharacterUsages) {
    struct Case {
        char32_t c;
        std::optional<KeyUsage> want;
    } cases[] = {
        {U'a', KeyUsage{0x04, false}},
        {U'z', KeyUsage{0x1D, false}},
        {U'A', KeyUsage{0x04, true}},
        {U'Z', KeyUsage{0x1D, true}},
        {U'1', KeyUsage{0x1E, false}},
        {U'9', KeyUsage{0x26, false}},
        {U'0', KeyUsage{0x27, false}},
        {U'!', KeyUsage{0x1E, true}},
        {U')', KeyUsage{0x27, true}},
        {U'\n', KeyUsage{0x28, false}},
        {U'\r', KeyUsage{0x28, false}},
        {0x1B, KeyUsage{0x29, false}},
        {0x08, KeyUsage{0x2A, false}},
        {U'\t', KeyUsage{0x2B, false}},
        {U' ', KeyUsage{0x2C, false}},
        {U'-', KeyUsage{0x2D, false}},
        {U'_', KeyUsage{0x2D, true}},
        {U'\\', KeyUsage{0x31, false}},
        {U'|', KeyUsage{0x31, true}},
        {U';', KeyUsage{0x33, false}},
        {U'"', KeyUsage{0x34, true}},
        {U'`', KeyUsage{0x35, false}},
        {U'~', KeyUsage{0x35, true}},
        {U'/', KeyUsage{0x38, false}},
        {U'?', KeyUsage{0x38, true}},
        {0x7F, KeyUsage{0x4C, false}},
        {0xF729, KeyUsage{0x4A, false}},
        {0xF72C, KeyUsage{0x4B, false}},
        {0xF72B, KeyUsage{0x4D, false}},
        {0xF72D, KeyUsage{0x4E, false}},
        {0xF703, KeyUsage{0x4F, false}},
        {0xF702, KeyUsage{0x50, false}},
        {0xF701, KeyUsage{0x51, false}},
        {0xF700, KeyUsage{0x52, false}},
        {U'é', std::nullopt},
        {0xF704, std::nullopt},
        {U'\0', std::nullopt},
    };
    // The cast is needed for the message: C++20 streams refuse a char32_t. With std::hex the
    // failing character shows as its code point.
    for (const auto& c : cases)
        EXPECT_EQ(shifted_digit_key(c.c), c.want) << std::hex << static_cast<std::uint32_t>(c.c);
    // One whole character is wanted, counted in code points and not bytes: é is two bytes and the
    // emoji below four, and both are accepted. Two characters, a sequence cut short and a lone
    // continuation byte are refused.
    EXPECT_EQ(single_code_point("é"), U'é');
    EXPECT_EQ(single_code_point("\xF0\x9F\x98\x80"), U'\U0001F600');
    EXPECT_FALSE(single_code_point("ab"));
    EXPECT_FALSE(single_code_point("\xC3"));  // cut short
    EXPECT_FALSE(single_code_point("\x80"));
}

TEST(KeyTables, RotationCycleAndGhostKey) {
    // Five presses lead from auto back to auto. A value outside the cycle, such as 45, starts
    // again at auto.
    const std::pair<const char*, const char*> cycle[] = {{"auto", "90"}, {"90", "180"}, {"180", "270"},
                                                         {"270", "0"},   {"0", "auto"}, {"45", "auto"}};
    for (auto [from, to] : cycle) EXPECT_EQ(next_rotation(from), to) << from;
    EXPECT_EQ(rotation_label("auto"), "Auto");
    EXPECT_EQ(rotation_label("90"), "90°");
    // The function keys count up from F1 at 0xF704: F4 is 0xF704 + 3 = 0xF707, and F9 is 0xF704 +
    // 8 = 0xF70C.
    EXPECT_EQ(parse_ghost_key("F4"), QString(QChar(0xF707)));
    EXPECT_EQ(parse_ghost_key("F9"), QString(QChar(0xF70C)));
    // A name without a number, or with another letter, gives an empty string instead of some key.
    EXPECT_TRUE(parse_ghost_key("F").isEmpty());
    EXPECT_TRUE(parse_ghost_key("G4").isEmpty());
}

// iPhone/iPad buttons become input events in order.
TEST_F(DeviceKeys, ButtonsBecomeInputEvents) {
    // Eight presses give five events. Back and vol-up send nothing on the iPhone/iPad page, and an
    // unknown name is ignored.
    for (const char* b : {"home", "switcher", "lock", "swipe-left", "swipe-right", "back", "vol-up", "nonsense"})
        window->invoke_device_button(b);
    // The switcher is the Home button pressed twice, so it differs from home only in the count.
    EXPECT_EQ(sent(), (std::vector<InputEvent>{input::PressHome{1}, input::PressHome{2}, input::Action{"lock"},
                                               swipes::left, swipes::right}));
}

// Notifications twice within 20 s opens and closes; Notifications then
// Control Center closes the first and opens the second 550 ms later; after
// 20 s a press always opens.
TEST_F(DeviceKeys, SystemPanels) {
    // 19.9 s lies just inside the 20 s in which a second press closes the panel.
    window->invoke_device_button("notifications");
    clock.advance(19'900ms);
    window->invoke_device_button("notifications");
    EXPECT_EQ(sent(), (std::vector<InputEvent>{swipes::notifications, swipes::close_panel}));

    // The panel was closed above, so this press opens it again; the different panel asked for 5 s
    // later then has to close it first.
    window->invoke_device_button("notifications");
    clock.advance(5s);
    window->invoke_device_button("control-center");
    // Only the closing swipe goes out at once. The opening one is sent later, and the loop below
    // waits for it.
    EXPECT_EQ(sent(), (std::vector<InputEvent>{swipes::notifications, swipes::close_panel}));
    std::vector<InputEvent> later;
    // sent() empties the queue on each look, so what it returns is gathered in `later` and is
    // still there for the comparison after the wait.
    EXPECT_TRUE(run_until([&] {
        for (auto& e : sent()) later.push_back(e);
        return !later.empty();
    }));
    EXPECT_EQ(later, (std::vector<InputEvent>{swipes::control_center}));

    // Exactly 20 s already counts as over: the open Control Center is forgotten and the press
    // opens instead of closing.
    clock.advance(20s);
    window->invoke_device_button("control-center");
    EXPECT_EQ(sent(), (std::vector<InputEvent>{swipes::control_center})) << "after 20 s it opens again";
    // Home forgets the open panel: the next press opens.
    window->invoke_device_button("home");
    // The clock has not moved since Control Center was opened, so without the Home press this one
    // would have closed it.
    window->invoke_device_button("control-center");
    EXPECT_EQ(sent(), (std::vector<InputEvent>{input::PressHome{1}, swipes::control_center}));
}

// On the Android page with a session, Home goes to the phone as a control
// message and nothing reaches the input channel.
TEST_F(DeviceKeys, AndroidHomeGoesToThePhone) {
    // The session has to be active before the button is pressed; that, with the Android page, is
    // what sends Home to the phone.
    FakeSession session;
    window->set_page("android");
    window->invoke_device_button("home");
    EXPECT_FALSE(session.received().empty());
    EXPECT_TRUE(sent().empty());
    // Alt+Up is the phone's volume key.
    EXPECT_TRUE(key("\xEF\x9C\x80", false, false, true));
    // The read above emptied the socket, so these bytes come from the volume key. The three bytes
    // passed to key() are U+F700, the up arrow, in UTF-8.
    EXPECT_FALSE(session.received().empty());
    EXPECT_TRUE(sent().empty());
}

TEST_F(DeviceKeys, MuteAndRotate) {
    EXPECT_TRUE(key("m", false, false, true));
    EXPECT_TRUE(window->audio_muted());
    EXPECT_EQ(window->toast_text(), "Sound on the PC: off (Alt+M)");
    EXPECT_TRUE(key("m", false, false, true));
    EXPECT_FALSE(window->audio_muted());
    EXPECT_EQ(window->toast_text(), "Sound on the PC: on (Alt+M)");

    // Set only so that the rotation can be seen to clear it, as checked below.
    update_app_state([](AppState& s) { s.fit_settings_open = true; });
    EXPECT_TRUE(key("h", false, false, true));
    EXPECT_EQ(window_prefs(*window).rotation, "90");
    EXPECT_EQ(window->toast_text(), "Rotation: 90°");
    EXPECT_FALSE(read_app_state([](const AppState& s) { return s.fit_settings_open.has_value(); }));
    // The button continues the cycle the shortcut began: 90, 180, 270, 0. The press after the loop
    // leads back to auto.
    for (int i = 0; i < 3; ++i) window->invoke_device_button("rotate");
    EXPECT_EQ(window_prefs(*window).rotation, "0");
    window->invoke_device_button("rotate");
    EXPECT_EQ(current_prefs().rotation, "auto");
    // Has to come before the file is read: it writes out preferences that are still waiting to be
    // saved.
    flush_prefs();
    EXPECT_NE(pavoret::testing::read_file(dir.path() / "vell-prefs.json").find("\"rotation\": \"auto\""),
              std::string::npos);

    EXPECT_TRUE(key(",", true));
    EXPECT_TRUE(window->settings_open());
    // The panel counts as open as soon as the key is pressed, while its slide is still running.
    EXPECT_TRUE(read_app_state([](const AppState& s) { return s.settings_slide.running(); }));
}

// Shortcuts that need an iPhone/iPad stream say so; with one, text is typed
// on the device and the toast counts characters, not bytes.
TEST_F(DeviceKeys, DeviceActionsAndTyping) {
    // A shortcut is taken even when it can do nothing, and a toast says why. A plain key without a
    // stream is left alone.
    EXPECT_TRUE(key("v", false, false, true));
    EXPECT_EQ(window->toast_text(), "This shortcut needs Apple Driver mode while mirroring.");
    EXPECT_FALSE(key("a")) << "no stream: the key is not taken";
    update_app_state([](AppState& s) { s.apple_streaming = true; });

    // Emptied explicitly, so that text left on the clipboard cannot change the result. Nothing is
    // sent for it: the list below begins with the pasted text.
    QGuiApplication::clipboard()->setText(QString());
    EXPECT_TRUE(key("v", true));
    EXPECT_EQ(window->toast_text(), "The PC clipboard has no text.");
    // Three characters but nine bytes in UTF-8, so a count of bytes would show in the toast.
    QGuiApplication::clipboard()->setText(QString::fromUtf8(u8(u8"中文字").c_str()));
    EXPECT_TRUE(key("v", false, false, true));
    EXPECT_EQ(window->toast_text(), "Typing 3 characters on the device.");
    EXPECT_TRUE(key("u", false, false, true));
    // A capital goes out as two keys held together, left Shift (0xE1) and the letter (0x04). The 7
    // is 0x1E + 6 = 0x24 and needs no Shift.
    EXPECT_TRUE(key("A"));
    EXPECT_TRUE(key("7"));
    // é has no key usage, so it is neither taken nor sent.
    EXPECT_FALSE(key("é"));
    EXPECT_TRUE(key("a", true));
    EXPECT_EQ(sent(),
              (std::vector<InputEvent>{input::PasteText{u8(u8"中文字")}, input::Action{"wake"},
                                       input::Keys{{0xE1, 0x04}}, input::Keys{{0x24}}, input::Action{"select-all"}}));
    // The keyboard preference off: plain keys are not taken, shortcuts still are.
    Prefs p = window_prefs(*window);
    p.keyboard = false;
    store_prefs(*window, p);
    EXPECT_FALSE(key("a"));
    EXPECT_TRUE(key("l", false, false, true));
    // The lock action alone: the refused "a" left no event behind.
    EXPECT_EQ(sent(), (std::vector<InputEvent>{input::Action{"lock"}}));
}

TEST_F(DeviceKeys, CopyScreenTextAndSnapshotNeedAStream) {
    EXPECT_TRUE(key("c", false, false, true));
    EXPECT_EQ(window->toast_text(), "Start mirroring first.");
    EXPECT_TRUE(key("p", false, false, true));
    EXPECT_EQ(window->toast_text(), "Start mirroring first.");
    // A stream is marked as running but no frame has come, so the request passes the first check
    // and stops at the next one, with another message.
    update_app_state([](AppState& s) { s.android_streaming = true; });
    EXPECT_TRUE(key("c", false, false, true));
    EXPECT_EQ(window->toast_text(), "No picture to read yet.");
    EXPECT_FALSE(ocr_busy.load()) << "a failed read leaves the next one free";
}

// The Apps button without a session, open-phone-app's index rules.
TEST_F(DeviceKeys, AppListAndOpeningApps) {
    window->set_page("android");
    window->invoke_device_button("apps");
    EXPECT_EQ(window->toast_text(), "Start mirroring an Android phone first.");
    EXPECT_FALSE(window->app_list_open());
    // Opened directly, because without a session the button does not open the list. Closing it
    // needs no session.
    window->set_app_list_open(true);
    window->invoke_device_button("apps");
    EXPECT_FALSE(window->app_list_open()) << "the button toggles the open list";

    set_apps({{"Maps", "com.maps"}, {"Chat", "com.chat"}});
    window->set_app_list_open(true);
    // Two apps, so index 5 is past the end: the call returns before it closes the list.
    window->invoke_open_phone_app(5, "phone");
    EXPECT_TRUE(window->app_list_open()) << "past the end: nothing";
    // A negative index means the first app, so this gets as far as needing a session; the list is
    // closed even though the app cannot be opened.
    window->invoke_open_phone_app(-1, "phone");
    EXPECT_FALSE(window->app_list_open());
    EXPECT_EQ(window->toast_text(), "Phone control is not ready.");
    {
        // Active only inside this block, so the same request that failed above now reaches the
        // phone.
        FakeSession session;
        window->invoke_open_phone_app(-3, "phone");
        EXPECT_NE(session.received().find("com.maps"), std::string::npos) << "a negative index opens the first app";
        EXPECT_EQ(window->toast_text(), "Opening Maps…");
    }
    // Index 1 in a window of its own starts another process. SetUp pointed that at a path that
    // does not exist, and the toast carries the system's reason.
    window->invoke_open_phone_app(1, "window");
    EXPECT_EQ(window->toast_text(), "The app window did not open: No such file or directory");
    window->set_app_list_open(true);
    window->invoke_close_app_list();
    EXPECT_FALSE(window->app_list_open());
}

// The message dialog's answer: the driver-change notice stays; the others close.
TEST_F(DeviceKeys, DialogChoice) {
    // Both button texts are empty, as this notice offers no answer; neither true nor false may
    // close it.
    show_message_dialog(*window, "busy", "Changing", "Wait", "", "");
    window->invoke_dialog_choice(true);
    EXPECT_TRUE(window->dialog_open());
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.dialog_id; }), "busy");
    window->invoke_dialog_choice(false);
    EXPECT_TRUE(window->dialog_open());

    // No device is set for a driver change yet, so "drv:bind" just closes like the others. An
    // unknown id closes too, and the stored id is cleared with the dialog.
    for (const char* id : {"mfp", "hevc", "mi-input", "drv:bind", "something"}) {
        show_message_dialog(*window, id, "Title", "Text", "OK", "Cancel");
        window->invoke_dialog_choice(true);
        EXPECT_FALSE(window->dialog_open()) << id;
        EXPECT_FALSE(read_app_state([](const AppState& s) { return s.dialog_id.has_value(); })) << id;
    }
    show_message_dialog(*window, "mfp", "Title", "Text", "OK", "");
    window->invoke_dialog_choice(false);
    EXPECT_FALSE(window->dialog_open());
    // A driver change with a device to change: the busy notice replaces the question.
    update_app_state([](AppState& s) { s.driver_instance = "USB\\VID_05AC"; });
    // The same id as in the loop above, but now with a device set: accepting it opens the busy
    // notice in the question's place.
    show_message_dialog(*window, "drv:bind", "Switch the driver?", "Text", "Switch", "Cancel");
    window->invoke_dialog_choice(true);
    EXPECT_TRUE(window->dialog_open());
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.dialog_id; }), "busy");
    EXPECT_EQ(window->dialog_title(), "Looking at the device…");
    EXPECT_TRUE(window->dialog_primary().isEmpty());
    // No id at all: only closes.
    update_app_state([](AppState& s) { s.dialog_id.reset(); });
    // The dialog is still open on the screen but the state no longer has an id, so the answer has
    // nothing to act on.
    window->invoke_dialog_choice(true);
    EXPECT_FALSE(window->dialog_open());
}

// A settings edit applies what changed: the crop lays the view out again but
// leaves the Android session alone; the file and the shared flags follow.
TEST_F(DeviceKeys, SettingsChanged) {
    Prefs p = window_prefs(*window);
    p.lang = "en";
    window->invoke_settings_changed(prefs_to_qjson(p));  // the first call stores the keys
    const auto key_before = read_app_state([](const AppState& s) { return s.android_session_key; });
    EXPECT_EQ(key_before, android_session_key(p));
    // A marker: the crop edit below has to clear it, as a rotation does.
    update_app_state([](AppState& s) { s.fit_settings_open = true; });

    p.cropL = 12.5f;
    p.touch = false;
    p.gestures = false;
    // Three settings change in one call. The checks below follow each to its place: the layout
    // signature, the two shared flags, the window, the shared preferences and the file.
    window->invoke_settings_changed(prefs_to_qjson(p));
    EXPECT_FALSE(read_app_state([](const AppState& s) { return s.fit_settings_open.has_value(); }));
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.layout_signature; }), layout_settings_key(p));
    // Crop and the two input switches are not part of the session key, so a running Android
    // session would not be restarted for them.
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.android_session_key; }), key_before);
    EXPECT_NE(window->toast_text(), "Applying the Android settings…");
    EXPECT_FALSE(touch->load());
    EXPECT_FALSE(gestures->load());
    EXPECT_EQ(window_prefs(*window).cropL, 12.5f);
    EXPECT_EQ(current_prefs().cropL, 12.5f);
    flush_prefs();
    EXPECT_NE(pavoret::testing::read_file(dir.path() / "vell-prefs.json").find("\"cropL\": 12.5"), std::string::npos);

    // A new frame rate changes the session key; without a session nothing restarts.
    p.androidFps = "30";
    window->invoke_settings_changed(prefs_to_qjson(p));
    // The key is stored even with no session running, so it keeps matching the settings.
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.android_session_key; }), android_session_key(p));
    EXPECT_NE(window->toast_text(), "Applying the Android settings…");
    // Pins the exact text of the key, with the frame rate set above as its third field. A change
    // to how the key is built shows up here.
    EXPECT_EQ(android_session_key(p), "pc|1920|30|8|auto|");
}
