// Commands carried out over universal HID and the indigo buttons, against
// the fake services: what reaches the touchscreen, the keyboard made for
// typing, the buttons, and the waits between.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fake_screen_device.h"
#include "pavoret-apple/hid_input.h"
#include "pavoret-apple/screen_tasks.h"

namespace pavoret::apple {
namespace {

using namespace std::chrono_literals;
using testing::FakeScreenDevice;
using Lines = std::vector<std::string>;
using Waits = std::vector<std::chrono::milliseconds>;

// One device and one HID context, driven on one io_context (the
// connections belong to it).
struct HidBench {
    // Declared before hid, which keeps raw pointers to this device's directory and tunnel net.
    FakeScreenDevice device;
    // Also declared before hid, so on destruction hid lets go of its connections while the
    // io_context still exists.
    asio::io_context io;
    HidContext hid{&device.directory, &device.net, std::make_shared<HidConnections>()};
    Waits waits;

    HidBench() {
        // Notes the requested wait and returns at once, so the tests check durations without
        // spending them. The lambda captures this, so a bench must stay where it was built.
        hid.connections->sleep = [this](std::chrono::milliseconds d) -> ostrel::Task<void> {
            waits.push_back(d);
            co_return;
        };
    }
    Result<std::string> send(const AppleCommand& command) {
        auto f = asio::co_spawn(io, send_hid_command(hid, command), asio::use_future);
        // run() leaves the context stopped once its work is done; without restart() a second send
        // on the same bench would return from run() without doing anything, and get() would block.
        io.restart();
        io.run();
        return f.get();
    }
    // Waits for at least n lines but returns everything recorded, so a surplus report makes the
    // caller's comparison fail. With n = 0 the condition holds straight away.
    Lines reports(std::size_t n) {
        EXPECT_TRUE(device.uhid.wait_for([&] { return device.reports().size() >= n; })) << n << " reports";
        return device.reports();
    }
    // The button service sends no replies, so send() may finish before the fake has read the
    // edges; the wait bridges that gap.
    Lines buttons(std::size_t n) {
        EXPECT_TRUE(device.indigo.wait_for([&] { return device.buttons().size() >= n; })) << n << " button edges";
        return device.buttons();
    }
};

// Each row gives a command and the exact traffic it must cause. In the text row "a" is usage 4,
// "B" is 5 with left shift 225, the two bytes of the accented letter produce no report, and "!" is
// 30 with shift. Typing releases after each character, while a keys command sets the pressed state
// and leaves it. The passcode "12" becomes 30 and 31, followed by return (40), and adds a 600ms
// wait to the 50ms of the button press. Shortcuts hold 227, the left command key.
TEST(HidInput, EachCommandReachesItsService) {
    const struct {
        const char* name;
        AppleCommand command;
        Lines reports;
        Lines buttons;
        Waits waits;
        std::string error;  // empty: success with an empty message
    } cases[] = {
        {"touch", TouchCommand{0x1234, 0xABCD, true}, {"touch 2:4660,43981+"}, {}, {}, ""},
        {"release", TouchCommand{7, 9, false}, {"touch 2:7,9-"}, {}, {}, ""},
        {"two fingers", TwoFingerTouchCommand{1, 2, 3, 4, true}, {"touch 2:1,2+ 3:3,4+"}, {}, {}, ""},
        {"home", ButtonCommand{"home"}, {}, {"home+", "home-"}, {50ms}, ""},
        {"volume", ButtonCommand{"volume-down"}, {}, {"volume-down+", "volume-down-"}, {50ms}, ""},
        {"text",
         TextCommand{"aB\xC3\xA9!"},
         {"keys 4", "keys", "keys 5 225", "keys", "keys 30 225", "keys"},
         {},
         {},
         ""},
        {"empty text", TextCommand{""}, {}, {}, {}, ""},
        {"keys", KeysCommand{{0xE1, 0x52}}, {"keys 82 225"}, {}, {}, ""},
        {"keys up", KeysCommand{{}}, {"keys"}, {}, {}, ""},
        {"usage out of range",
         KeysCommand{{0xE8}},
         {},
         {},
         {},
         "mainKeyboard usage is outside the supported report range"},
        {"usage twice", KeysCommand{{4, 4}}, {}, {}, {}, "mainKeyboard key is already pressed"},
        {"wake", ActionCommand{"wake", ""}, {}, {"home+", "home-"}, {50ms}, ""},
        {"wake with passcode",
         ActionCommand{"wake", "12"},
         {"keys 30", "keys", "keys 31", "keys", "keys 40", "keys"},
         {"home+", "home-"},
         {50ms, 600ms},
         ""},
        {"lock", ActionCommand{"lock", ""}, {}, {"lock+", "lock-"}, {500ms}, ""},
        {"keyboard", ActionCommand{"toggle-keyboard", ""}, {}, {"eject+", "eject-"}, {50ms}, ""},
        {"paste-pc", ActionCommand{"paste-pc", "hi"}, {"keys 11", "keys", "keys 12", "keys"}, {}, {}, ""},
        {"select-all", ActionCommand{"select-all", ""}, {"keys 4 227", "keys"}, {}, {}, ""},
        {"copy", ActionCommand{"copy", ""}, {"keys 6 227", "keys"}, {}, {}, ""},
        {"cut", ActionCommand{"cut", ""}, {"keys 27 227", "keys"}, {}, {}, ""},
        {"undo", ActionCommand{"undo", ""}, {"keys 29 227", "keys"}, {}, {}, ""},
        {"paste", ActionCommand{"paste", ""}, {"keys 25 227", "keys"}, {}, {}, ""},
        {"unknown action", ActionCommand{"stealth", ""}, {}, {}, {}, "unknown action stealth"},
        {"unknown button", ButtonCommand{"power"}, {}, {}, {}, "unknown button power"},
        {"not input", ApplyAudioRouteCommand{}, {}, {}, {}, "not an input command"},
    };
    for (const auto& c : cases) {
        // A fresh bench per row keeps connections, recorded lines and waits of one command out of
        // the next comparison.
        HidBench b;
        const auto r = b.send(c.command);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(*r, "") << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
        // Rows that expect an error list no reports or buttons, so these calls return without
        // waiting and check that nothing has been recorded.
        EXPECT_EQ(b.reports(c.reports.size()), c.reports) << c.name;
        EXPECT_EQ(b.buttons(c.buttons.size()), c.buttons) << c.name;
        EXPECT_EQ(b.waits, c.waits) << c.name;
    }
}

TEST(HidInput, ConnectionsAndKeyboardLastTheSession) {
    HidBench b;
    // Mixes typing, touching, a shortcut and buttons on one bench, so both services and the
    // keyboard are used more than once.
    for (const AppleCommand& c : {AppleCommand(TextCommand{"a"}), AppleCommand(TouchCommand{1, 1, true}),
                                  AppleCommand(ActionCommand{"copy", ""}), AppleCommand(ButtonCommand{"home"}),
                                  AppleCommand(ButtonCommand{"lock"})})
        ASSERT_TRUE(b.send(c));
    // Text "a" gives two reports (down, up), the touch one and copy two, five together. Home and
    // lock add two edges each, which makes four.
    EXPECT_EQ(b.reports(5).size(), 5u);
    EXPECT_EQ(b.buttons(4).size(), 4u);
    EXPECT_EQ(b.device.uhid.connections(), 1u);
    EXPECT_EQ(b.device.indigo.connections(), 1u);
    std::size_t created = 0;
    // The comparison yields a bool that adds 0 or 1, so this counts the creation requests.
    for (const auto& m : b.device.uhid.messages()) created += pavoret::testbed::uhid_payload_name(m) == "createService";
    EXPECT_EQ(created, 1u) << "one keyboard for the session";
}

TEST(HidInput, MissingServicesAndNoLink) {
    HidBench b;
    // The name is gone from the directory although the fake still listens, so the failure comes
    // from the lookup and carries the service's label.
    b.device.directory.services.erase(std::string(ostrel::uhid_service_name));
    const auto touch = b.send(TouchCommand{1, 1, true});
    ASSERT_FALSE(touch);
    EXPECT_EQ(touch.error().rfind("universal HID: ", 0), 0u) << touch.error();
    EXPECT_TRUE(b.send(ButtonCommand{"home"})) << "the buttons do not need universal HID";

    // A default context has neither directory nor net, and the command must be refused with a text
    // instead of following a null pointer.
    HidContext none;
    asio::io_context io;
    auto f = asio::co_spawn(io, send_hid_command(none, TouchCommand{}), asio::use_future);
    io.run();
    const auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no device link");
}

TEST(HidInput, AKeyboardTheDeviceDoesNotListFailsTyping) {
    HidBench b;
    // Creation still answers with the usual keyboard id, but the listing that follows is empty.
    // That separates "created" from "visible", and typing must fail on the second.
    b.device.uhid.set_script(pavoret::testbed::uhid_script(
        ostrel::plist::Value(ostrel::plist::Dictionary{
            {"serviceID",
             ostrel::plist::Value(ostrel::plist::Integer::from_unsigned(ostrel::main_keyboard_service_id))}}),
        [](const ostrel::plist::Value&) {
            return ostrel::plist::Value(
                ostrel::plist::Dictionary{{"connectedServices", ostrel::plist::Value(ostrel::plist::Array{})}});
        }));
    const auto r = b.send(TextCommand{"a"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "mainKeyboard service was not visible after creation");
    // Same bench, after the failed typing: a touch needs no created keyboard, so the earlier error
    // must not stick to the session.
    EXPECT_TRUE(b.send(TouchCommand{1, 1, true})) << "touches still go through";
}

}  // namespace
}  // namespace pavoret::apple
