// Control messages on the wire, pointer and key mapping, button actions,
// the device-message reader and the session's small operations, over a
// socket pair standing in for the control socket.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <QtCore/qnamespace.h>

#include <pavoret-android/control.h>
#include <pavoret-android/mirror.h>
#include <pavoret-android/session.h>
#include <pavoret-testing/log_capture.h>

namespace pavoret::android {
namespace {

// Checks what a mirroring session writes to the phone and how it treats what the phone sends back.
// In most tests the code under test writes to one end of a ControlPair and the test reads the raw
// bytes from the other, comparing them as hex. The wire forms are first tied to literal bytes, so
// later tests can build their expected bytes with the serializer itself. For the other direction,
// ReaderPair runs the device-message reader on a thread while the test plays the phone. The pinch
// queue, clipboard sink and active session are shared by the process, so a test that sets one
// clears it before it ends.
std::string hex(const Bytes& b) {
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) out += fmt::format("{}{:02X}", i ? " " : "", b[i]);
    return out;
}

// A session whose control socket is one end of a socket pair.
struct ControlPair {
    std::shared_ptr<AndroidShared> shared = std::make_shared<AndroidShared>();
    TcpSocket phone;
    // The size can be overridden so that a test can leave one side at 0, which stands for a video
    // size not yet known.
    ControlPair(std::uint32_t w = 1080, std::uint32_t h = 2400) {
        int fds[2];
        // Throws because the fatal gtest assertions return from the function, which a constructor
        // does not allow.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        shared->control = TcpSocket(fds[0]);
        phone = TcpSocket(fds[1]);
        (void)phone.set_read_timeout(std::chrono::milliseconds(20));
        shared->screen_width = w;
        shared->screen_height = h;
    }
    // Everything the phone received so far.
    Bytes received() {
        // Drains the socket, so a second call returns only what was written after the first. The
        // code under test must have written before this is called.
        Bytes out;
        std::uint8_t buf[4096];
        for (;;) {
            auto n = phone.read_some(buf);
            // An error, normally the 20 ms time-out set in the constructor, or an end of stream
            // means that nothing more is coming. Every call on an open connection therefore costs
            // at least that time-out.
            if (!n || *n == 0) break;
            out.insert(out.end(), buf, buf + *n);
        }
        return out;
    }
};

// One event can produce several messages back to back, so the expected bytes are appended to a
// single buffer in the order given.
Bytes concat(std::initializer_list<ControlMsg> msgs) {
    Bytes out;
    for (const auto& m : msgs) append_control_msg(out, m);
    return out;
}

TEST(ControlMessages, WireForms) {
    // In hex these are 021C, 04B0, 0438 and 0960. The point takes four bytes per coordinate on the
    // wire and the screen size two.
    const Position pos{540, 1200, 1080, 2400};
    // Each message starts with its type byte, and numbers are big-endian. A text is preceded by
    // its length in bytes, not characters: "\xC3\xA9" is one character but counts as 2. That
    // length takes four bytes for InjectText and SetClipboard and a single byte for StartApp.
    struct Case {
        ControlMsg msg;
        std::string bytes;
    } cases[] = {
        {InjectKeycode{key_action::down, 31, 0, 0x1001}, "00 00 00 00 00 1F 00 00 00 00 00 00 10 01"},
        {InjectText{"\xC3\xA9"}, "01 00 00 00 02 C3 A9"},
        {InjectTouch{key_action::down, mouse_pointer_id, pos, 1.0f, 0, 0},
         "02 00 FF FF FF FF FF FF FF FE 00 00 02 1C 00 00 04 B0 04 38 09 60 FF FF 00 00 00 00 00 00 00 00"},
        {InjectScroll{pos, 0.0f, 1.0f, 0}, "03 00 00 02 1C 00 00 04 B0 04 38 09 60 00 00 08 00 00 00 00 00"},
        {BackOrScreenOn{key_action::up}, "04 01"},
        {ExpandNotificationPanel{}, "05"},
        {ExpandSettingsPanel{}, "06"},
        {CollapsePanels{}, "07"},
        {GetClipboard{2}, "08 02"},
        {SetClipboard{0, true, "hi"}, "09 00 00 00 00 00 00 00 00 01 00 00 00 02 68 69"},
        {SetDisplayPower{true}, "0A 01"},
        {RotateDevice{}, "0B"},
        {StartApp{"com.a"}, "10 05 63 6F 6D 2E 61"},
        {ResetVideo{}, "11"},
        {ResizeDisplay{1280, 720}, "15 05 00 02 D0"},
    };
    // The type number is printed on failure, cast to int so that it cannot appear as a raw
    // character.
    for (const auto& c : cases) EXPECT_EQ(hex(serialize_control_msg(c.msg)), c.bytes) << int(control_msg_type(c.msg));
    // A touch is type 1, action 1, pointer 8, point 8, screen size 4, pressure 2 and two button
    // fields of 4, which makes 32. The phone has no other way to find where the next message
    // starts, so a wrong size would garble all that follows.
    EXPECT_EQ(serialize_control_msg(cases[2].msg).size(), 32u);
    EXPECT_EQ(serialize_control_msg(cases[3].msg).size(), 21u);
    EXPECT_EQ(serialize_control_msg(cases[0].msg).size(), 14u);
}

TEST(ControlMessages, FieldRules) {
    // Pressure is scaled by 65536, so 0.5 gives 0x8000. At 1.0 the product no longer fits 16 bits
    // and is held at 0xFFFF; values outside 0 to 1 are clamped first.
    EXPECT_EQ(touch_pressure(1.0f), 0xFFFF);
    EXPECT_EQ(touch_pressure(0.5f), 0x8000);
    EXPECT_EQ(touch_pressure(0.0f), 0);
    EXPECT_EQ(touch_pressure(7.0f), 0xFFFF);
    EXPECT_EQ(touch_pressure(-1.0f), 0);
    // This is the largest float below 1. Its product is about 65535.996, which must not end up as
    // 65536 and wrap to 0.
    EXPECT_EQ(touch_pressure(0.99999994f), 65535);
    // The range from -16 to 16 is spread over a signed 16-bit number: 1 / 16 * 32768 is 2048, or
    // 0x0800. The positive end would be 32768 and is held at 32767, while -32768 fits. NaN becomes
    // 0.
    EXPECT_EQ(static_cast<std::uint16_t>(scroll_amount(16)), 0x7FFF);
    EXPECT_EQ(static_cast<std::uint16_t>(scroll_amount(-16)), 0x8000);
    EXPECT_EQ(static_cast<std::uint16_t>(scroll_amount(1)), 0x0800);
    EXPECT_EQ(scroll_amount(100), 32767);
    EXPECT_EQ(scroll_amount(std::nanf("")), 0);

    // Cuts never split a character.
    const std::string ascii(301, 'a');
    // Five bytes of header, then the text cut from 301 to its limit of 300 bytes.
    EXPECT_EQ(serialize_control_msg(InjectText{ascii}).size(), 5u + 300);
    const std::string split = std::string(299, 'a') + "\xC3\xA9";  // bytes 300 and 301 are one character
    const Bytes cut = serialize_control_msg(InjectText{split});
    EXPECT_EQ(cut.size(), 5u + 299);
    // The length field must state the size after the cut: 0x12B is 299. Announcing 300 would make
    // the phone take the next message's first byte as text.
    EXPECT_EQ(hex(Bytes(cut.begin() + 1, cut.begin() + 5)), "00 00 01 2B");
    // The length is one byte, so a name is cut at 255.
    EXPECT_EQ(serialize_control_msg(StartApp{std::string(300, 'p')}).size(), 2u + 255);
    // The header takes 14 bytes and the text at most 262130, so the whole message ends at exactly
    // 262144 bytes, or 256 KiB.
    EXPECT_EQ(serialize_control_msg(SetClipboard{0, false, std::string(300000, 'c')}).size(), 14u + 262130);
}

// An event holds a kind, a point as fractions of the view and a wheel amount. The fractions are
// scaled to the video size: 0.5 of 1080 by 2400 is the pixel 540, 1200.
TEST(ControlMessages, PointerEventsMapToTouchesScrollsAndKeys) {
    ControlPair pair;
    send_pointer_event(pair.shared, {0, 0.5f, 0.5f, 0}, 0);
    EXPECT_EQ(hex(pair.received()),
              "02 00 FF FF FF FF FF FF FF FE 00 00 02 1C 00 00 04 B0 04 38 09 60 FF FF 00 00 00 00 00 00 00 00");

    // Scaling 1.0 would give 1080 and 2400, one past the edge, so the result is held at the last
    // pixel.
    const Position corner{1079, 2399, 1080, 2400};
    // In the rotated row the input (0, 1) turns into (1, 1 - 0), which is (1, 1) and so again the
    // corner. The rows for the other mouse buttons expect a press and a release from one event.
    struct Case {
        const char* name;
        AndroidPointerEvent event;
        std::int32_t rotation;
        Bytes expected;
    } cases[] = {
        {"a point at 1.0 is the last pixel",
         {1, 1.0f, 1.0f, 0},
         0,
         concat({InjectTouch{key_action::move, mouse_pointer_id, corner, 1.0f, 0, 0}})},
        {"release has no pressure",
         {2, 1.0f, 1.0f, 0},
         0,
         concat({InjectTouch{key_action::up, mouse_pointer_id, corner, 0.0f, 0, 0}})},
        {"rotated 90: (y, 1 - x)",
         {1, 0.0f, 1.0f, 0},
         90,
         concat({InjectTouch{key_action::move, mouse_pointer_id, corner, 1.0f, 0, 0}})},
        {"middle button is Home",
         {5, 0.2f, 0.2f, 0},
         0,
         concat({InjectKeycode{key_action::down, keycode::home, 0, 0},
                 InjectKeycode{key_action::up, keycode::home, 0, 0}})},
        {"wheel scrolls at the point", {6, 1.0f, 1.0f, -2.0f}, 0, concat({InjectScroll{corner, 0.0f, -2.0f, 0}})},
        {"back button",
         {3, 0.1f, 0.1f, 0},
         0,
         concat({BackOrScreenOn{key_action::down}, BackOrScreenOn{key_action::up}})},
        {"right button is back too",
         {4, 0.1f, 0.1f, 0},
         0,
         concat({BackOrScreenOn{key_action::down}, BackOrScreenOn{key_action::up}})},
    };
    // All rows share one session. Reading the socket empty after each row keeps its bytes out of
    // the next comparison.
    for (const auto& c : cases) {
        send_pointer_event(pair.shared, c.event, c.rotation);
        EXPECT_EQ(hex(pair.received()), hex(c.expected)) << c.name;
    }

    // A single unknown side is enough to drop the event, since no pixel position can be worked
    // out.
    ControlPair unknown(0, 2400);
    send_pointer_event(unknown.shared, {0, 0.5f, 0.5f, 0}, 0);
    EXPECT_TRUE(unknown.received().empty()) << "nothing while the video size is unknown";
}

// The wheel event only hands an amount and a target to the queue. The test keeps the target and
// calls it later, as a worker would, to see which touches it writes.
TEST(ControlMessages, CtrlWheelGoesThroughThePinchQueue) {
    ControlPair pair;
    PinchTarget target;
    float seen_amount = 0;
    install_pinch_queue([&](float, float, float amount, PinchTarget t) {
        seen_amount = amount;
        target = std::move(t);
    });
    send_pointer_event(pair.shared, {7, 0.5f, 0.5f, 2.0f}, 0);
    ASSERT_TRUE(target);
    EXPECT_EQ(seen_amount, 2.0f);
    EXPECT_TRUE(pair.received().empty()) << "the pinch worker sends, not the wheel event";
    // The targets below are at x 0.0 and 1.0 and y 0.5, which scale to the pixels 0, 1079 (held at
    // the last one) and 1200.
    const Position a{0, 1200, 1080, 2400}, b{1079, 1200, 1080, 2400};
    // Kind 0 presses the first finger and then the second; kind 2 lifts them in the opposite
    // order, with no pressure. The two pointers need different ids, or the phone would see one
    // finger jumping.
    target(0, 0.0f, 0.5f, 1.0f, 0.5f);
    target(2, 0.0f, 0.5f, 1.0f, 0.5f);
    EXPECT_EQ(hex(pair.received()), hex(concat({InjectTouch{key_action::down, pinch_pointer_a, a, 1.0f, 0, 0},
                                                InjectTouch{key_action::down, pinch_pointer_b, b, 1.0f, 0, 0},
                                                InjectTouch{key_action::up, pinch_pointer_b, b, 0.0f, 0, 0},
                                                InjectTouch{key_action::up, pinch_pointer_a, a, 0.0f, 0, 0}})));
    // The queued lambda refers to locals of this test, so it must be gone before they are.
    install_pinch_queue(nullptr);
}

// The session remembers which panel it opened last, and the same action on an open panel closes
// it.
TEST(ControlMessages, ActionsAndPanelToggle) {
    ControlPair pair;
    const auto key = [](std::uint32_t code) {
        return concat({InjectKeycode{key_action::down, code, 0, 0}, InjectKeycode{key_action::up, code, 0, 0}});
    };
    // The rows run in order on one session and depend on each other. The first "quick-settings"
    // comes while notifications are open and still expands, because another panel was open. "home"
    // then clears the memory, so the second one expands again instead of collapsing. An unknown
    // action returns false and writes nothing.
    struct Step {
        const char* action;
        bool handled;
        Bytes expected;
    } steps[] = {
        {"notifications", true, concat({ExpandNotificationPanel{}})},
        {"notifications", true, concat({CollapsePanels{}})},
        {"notifications", true, concat({ExpandNotificationPanel{}})},
        {"quick-settings", true, concat({ExpandSettingsPanel{}})},
        {"home", true, key(keycode::home)},  // forgets the open panel
        {"quick-settings", true, concat({ExpandSettingsPanel{}})},
        {"lock", true, key(keycode::power)},
        {"vol-up", true, key(keycode::volume_up)},
        {"vol-down", true, key(keycode::volume_down)},
        {"switcher", true, key(keycode::app_switch)},
        {"rotate-device", true, concat({RotateDevice{}})},
        {"back", true, concat({BackOrScreenOn{key_action::down}, BackOrScreenOn{key_action::up}})},
        {"mute", false, {}},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(send_android_action(*pair.shared, s.action), s.handled) << s.action;
        EXPECT_EQ(hex(pair.received()), hex(s.expected)) << s.action;
    }
    // A touch in between makes the following "notifications" expand again.
    send_android_action(*pair.shared, "notifications");
    send_pointer_event(pair.shared, {0, 0.5f, 0.5f, 0}, 0);
    // Throws away the expand message and the touch, so that the last check sees only the final
    // action.
    pair.received();
    send_android_action(*pair.shared, "notifications");
    // 05 is the expand message; 07, collapse, would mean that the touch had not reset the
    // remembered panel.
    EXPECT_EQ(hex(pair.received()), "05");
}

// One key press arrives as a text plus modifier flags and turns into one of three results:
// messages to send, a request to paste, or nothing handled.
TEST(ControlMessages, KeyTexts) {
    using Msgs = std::vector<ControlMsg>;
    // A key is sent as a press and a release, both with the same modifiers, so no key is left held
    // down on the phone.
    const auto pair = [](std::uint32_t code, std::uint32_t meta_state) {
        return concat(
            {InjectKeycode{key_action::down, code, 0, meta_state}, InjectKeycode{key_action::up, code, 0, meta_state}});
    };
    // Ctrl with a letter becomes a key code counted from "a" at 29, so "c" is 31 and "z" is 54,
    // with 0x1000 for Ctrl plus 1 for Shift or 2 for Alt. Plain Ctrl+C and Ctrl+X instead ask for
    // the clipboard, with 1 for copy and 2 for cut, and a capital letter counts the same.
    // Unhandled are Ctrl with a digit, other control characters, a character with Alt, and texts
    // of more than one character or none.
    struct Case {
        const char* text;
        bool ctrl, shift, alt;
        std::optional<Bytes> messages;  // none: not handled
        bool paste = false;
    } cases[] = {
        {"\x08", false, false, false, pair(keycode::del, 0)},
        {"\t", false, true, false, pair(keycode::tab, meta::shift)},
        {"\n", false, false, false, pair(keycode::enter, 0)},
        {"\r", false, false, false, pair(keycode::enter, 0)},
        {"\x1b", false, false, false, pair(keycode::escape, 0)},
        {"\x7f", true, false, false, pair(keycode::forward_del, meta::ctrl)},
        {"\xEF\x9C\x80", false, false, false, pair(keycode::dpad_up, 0)},
        {"\xEF\x9C\x83", false, false, true, pair(keycode::dpad_right, meta::alt)},
        {"\xEF\x9C\xA9", false, false, false, pair(keycode::move_home, 0)},
        {"\xEF\x9C\xAB", false, false, false, pair(keycode::move_end, 0)},
        {"\xEF\x9C\xAC", false, false, false, pair(keycode::page_up, 0)},
        {"\xEF\x9C\xAD", false, false, false, pair(keycode::page_down, 0)},
        {"\xEF\x9C\xA0", false, false, false, std::nullopt},  // another private-use key
        {"\x03", false, false, false, std::nullopt},
        {"\xC2\x85", false, false, false, std::nullopt},
        {"c", true, true, false, pair(31, 0x1001)},
        {"c", true, false, false, concat({GetClipboard{1}})},
        {"X", true, false, false, concat({GetClipboard{2}})},
        {"v", true, true, true, std::nullopt, true},
        {"a", true, false, true, pair(29, 0x1002)},
        {"z", true, false, false, pair(54, 0x1000)},
        {"1", true, false, false, std::nullopt},
        {"\xC3\xA9", false, false, false, concat({InjectText{"\xC3\xA9"}})},
        {"\xC3\xA9", false, true, false, concat({InjectText{"\xC3\xA9"}})},
        {"\xC3\xA9", false, false, true, std::nullopt},
        {"ab", false, false, false, std::nullopt},
        {"", false, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        const KeyMessages got = key_to_android_messages(c.text, c.ctrl, c.shift, c.alt);
        // Many of these texts are control or private-use characters, so a failure names them by
        // their bytes.
        const std::string name = hex(Bytes(c.text, c.text + std::strlen(c.text)));
        // The paste row has no messages either, so it must be tested before the branch for
        // unhandled keys.
        if (c.paste) {
            EXPECT_TRUE(std::holds_alternative<PasteRequest>(got)) << name;
        } else if (!c.messages) {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(got)) << name;
        } else {
            // Stops the test here on a mismatch, because std::get would throw on any other
            // alternative.
            ASSERT_TRUE(std::holds_alternative<Msgs>(got)) << name;
            Bytes bytes;
            for (const auto& m : std::get<Msgs>(got)) append_control_msg(bytes, m);
            EXPECT_EQ(hex(bytes), hex(*c.messages)) << name;
        }
    }
}

TEST(ControlMessages, PasteAndFailedWrites) {
    pavoret::testing::LogCapture log;
    ControlPair pair;
    paste_text_to_phone(*pair.shared, "hello");
    // After the type come eight bytes of sequence number, all 0, then the paste flag 1 and the
    // length 5.
    EXPECT_EQ(hex(pair.received()), "09 00 00 00 00 00 00 00 00 01 00 00 00 05 68 65 6C 6C 6F");
    set_active_android_session(pair.shared);
    EXPECT_EQ(active_android_session(), pair.shared);
    // Hiding does not unregister the session: once it is shown again, the lookup finds it without
    // another set_active_android_session.
    set_android_hidden(*pair.shared, true);
    EXPECT_EQ(active_android_session(), nullptr) << "no input while the view is hidden";
    set_android_hidden(*pair.shared, false);
    // Showing the view again also raises this flag on the shared state.
    EXPECT_TRUE(pair.shared->back_on_screen);
    EXPECT_EQ(active_android_session(), pair.shared);

    // With the other end closed, the next write by the session fails.
    pair.phone.close();
    send_android_action(*pair.shared, "home");
    EXPECT_TRUE(log.wait_for("android: control socket closed: "));
    EXPECT_FALSE(pair.shared->control) << "a failed write closes the control socket";
    EXPECT_EQ(active_android_session(), nullptr);
    send_android_action(*pair.shared, "home");  // nothing to write to: silently dropped
    // The first failure has already closed the socket, so the second action finds nothing to write
    // to and adds no second log line.
    EXPECT_EQ(log.count("control socket closed"), 1u);
    // Drops the shared reference, so this session cannot turn up as the active one in a later
    // test.
    set_active_android_session(nullptr);
}

// Runs the reader on one end of a pair; the test writes the phone's side.
struct ReaderPair {
    TcpSocket phone;
    std::thread reader;
    ReaderPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        phone = TcpSocket(fds[1]);
        // The thread takes over its end of the pair. The lambda is mutable because a captured
        // socket can only be moved from when it is not const.
        reader = std::thread([s = TcpSocket(fds[0])]() mutable { read_device_messages(std::move(s)); });
    }
    // The shutdown ends the reader's blocking read; without it the join would wait for ever. The
    // join is needed because destroying a running std::thread ends the program.
    ~ReaderPair() {
        phone.shutdown_both();
        reader.join();
    }
    // A fatal assertion in a helper returns only from the helper, so the calling test goes on
    // after a failed write.
    void send(const Bytes& b) { ASSERT_TRUE(phone.write_all(b)); }
};

// Type 0, a four-byte big-endian length, then the text. The announced length is separate from the
// real one, so a test can claim a size without sending that much.
Bytes clipboard_msg(const std::string& text, std::uint32_t announced) {
    Bytes b = {0, static_cast<std::uint8_t>(announced >> 24), static_cast<std::uint8_t>(announced >> 16),
               static_cast<std::uint8_t>(announced >> 8), static_cast<std::uint8_t>(announced)};
    b.resize(5 + text.size());
    std::copy(text.begin(), text.end(), b.begin() + 5);
    return b;
}

// The messages are sent back to back on one stream, so the clipboard texts arrive whole only if
// the reader skips exactly the right number of bytes for the others.
TEST(DeviceMessages, ClipboardReachesTheSinkOthersAreSkipped) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> texts;
    // The sink runs on the reader thread, so the list is guarded by a mutex and the test is woken
    // through the condition variable.
    install_clipboard_sink([&](std::string t) {
        std::lock_guard lock(m);
        texts.push_back(std::move(t));
        cv.notify_all();
    });
    {
        ReaderPair pair;
        pair.send(clipboard_msg("first", 5));
        // Type 1 is followed by eight bytes.
        pair.send({1, 0, 0, 0, 0, 0, 0, 0, 7});        // acknowledgement
        // Type 2 has two bytes, then a two-byte length, here 3, and that many bytes of data.
        pair.send({2, 0, 1, 0, 3, 0xAA, 0xBB, 0xCC});  // HID output
        // The literal is split because "c" is a hex digit and would become part of the escape. The
        // 6 bytes include one that is not UTF-8, which reaches the sink as U+FFFD.
        pair.send(
            clipboard_msg("s\xff"
                          "cond",
                          6));
        const std::string big(clipboard_message_max, 'b');
        pair.send(clipboard_msg(big, clipboard_message_max));
        // The lock is declared after the pair, so it is released before the pair's destructor
        // joins the reader, which may still need the mutex.
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return texts.size() == 3; }));
        EXPECT_EQ(texts[0], "first");
        EXPECT_EQ(texts[1],
                  "s\xEF\xBF\xBD"
                  "cond");
        EXPECT_EQ(texts[2].size(), clipboard_message_max) << "256 KiB is still accepted";
    }
    // The reader has been joined by now, so the sink can be removed before the locals it refers to
    // are gone.
    install_clipboard_sink(nullptr);
}

// After a message whose size is unknown or too large, the reader cannot tell where the next one
// starts. It gives up parsing but goes on reading.
TEST(DeviceMessages, BadMessagesTurnTheReaderIntoADrain) {
    // The first row announces one byte more than the limit and sends no text, so the length alone
    // must trigger the refusal. The second uses a type that the reader does not know.
    struct Case {
        Bytes message;
        const char* warning;
    } cases[] = {
        {clipboard_msg("", clipboard_message_max + 1),
         "[warning] pavoret_android::mirror: android: clipboard message too long; ignoring further device messages"},
        {{3, 1, 2, 3},
         "[warning] pavoret_android::mirror: android: device message type 3; ignoring further device messages"},
    };
    for (const auto& c : cases) {
        pavoret::testing::LogCapture log;
        // A plain int is enough: it is read only after the block has joined the reader thread.
        int delivered = 0;
        install_clipboard_sink([&](std::string) { ++delivered; });
        {
            ReaderPair pair;
            pair.send(c.message);
            // Waits for the warning first, so the messages that follow are known to meet a reader
            // that has already given up.
            ASSERT_TRUE(log.wait_for(c.warning));
            // Later messages are read and thrown away, so the phone never blocks.
            for (int i = 0; i < 64; ++i) pair.send(clipboard_msg(std::string(8192, 'x'), 8192));
        }
        EXPECT_EQ(delivered, 0);
        // One warning in all, although 64 more messages followed the bad one.
        EXPECT_EQ(log.count("ignoring further device messages"), 1u);
        install_clipboard_sink(nullptr);
    }
}

TEST(SessionHelpers, ServerLogLinesAreCutAndTheExitNoted) {
    pavoret::testing::LogCapture log;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    TcpSocket phone(fds[1]);
    auto exited = std::make_shared<std::atomic<bool>>(false);
    std::thread reader([s = TcpSocket(fds[0]), exited]() mutable { log_server_output(std::move(s), exited); });
    const std::string longest(5000, 'x');
    // Four lines with one special case each: an ordinary one, one above the length limit, one with
    // a byte that is not UTF-8, and one cut off by the end of the stream without a newline.
    const std::string text = "[server] INFO: first\n" + longest + "\nbad \xff byte\nunfinished";
    ASSERT_TRUE(phone.write_all(Bytes(text.begin(), text.end())));
    // Closing the phone's end is what lets the reader finish; the join would hang otherwise.
    phone.close();
    reader.join();
    // The flag is shared with the reader, which sets it once the stream has ended.
    EXPECT_TRUE(*exited);
    const auto lines = log.lines();
    std::vector<std::string> logged;
    // Keeps only the text after the marker, whose 8 characters are skipped, so log level and
    // target do not matter here.
    for (const auto& l : lines)
        if (auto at = l.find("scrcpy: "); at != std::string::npos) logged.push_back(l.substr(at + 8));
    // The count also shows that the 904 characters beyond the limit of 4096 are dropped and not
    // logged as a line of their own. It is fatal because the checks below index the list.
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[0], "[server] INFO: first");
    EXPECT_EQ(logged[1], std::string(4096, 'x'));
    EXPECT_EQ(logged[2], "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(logged[3], "unfinished");
}

// The output is read as three lines: two version values and a setting. Input counts as blocked
// when either version is present and the setting is not exactly "1". So "14" with no further lines
// is blocked, as is "1 " with a trailing space, while a carriage return is ignored. With both
// versions empty the setting does not matter.
TEST(SessionHelpers, MiuiInputCheck) {
    struct Case {
        const char* output;
        bool blocked;
    } cases[] = {
        {"14\n\n0\n", true},        {"14\n\n1\n", false}, {"\n\n\n", false}, {"\nOS1.0\n\n", true},
        {"14\r\n\r\n1\r\n", false}, {"14\n", true},       {"", false},       {"14\n\n1 \n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_input_blocked_by_miui(c.output), c.blocked) << c.output;
}

TEST(SessionHelpers, StopClosesControlAndServerAndGoesIdle) {
    ControlPair pair;
    // Starts from a busy phase, so that the idle phase checked at the end must come from the stop
    // itself.
    pair.shared->set_status([](AndroidStatus& s) { s.phase = phase::streaming; });
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    TcpSocket server_side(fds[1]);
    ServerHandle handle;
    // The handle takes over this end; the test keeps the other one to see the stream close.
    handle.shell = TcpSocket(fds[0]);
    pair.shared->server = std::move(handle);
    stop_android_session(*pair.shared);
    EXPECT_TRUE(pair.shared->stop_requested);
    EXPECT_FALSE(pair.shared->control);
    EXPECT_FALSE(pair.shared->server);
    EXPECT_EQ(android_status_snapshot(*pair.shared).phase, phase::idle);
    std::uint8_t b;
    // A read of 0 bytes is the end of the stream. value_or(99) keeps a failed read from passing as
    // one.
    EXPECT_EQ(server_side.read_some(std::span(&b, 1)).value_or(99), 0u) << "the shell stream was shut down";
    // Stopping writes no control message to the phone before the socket is closed.
    EXPECT_EQ(pair.received().size(), 0u);
}

}  // namespace
}  // namespace pavoret::android
