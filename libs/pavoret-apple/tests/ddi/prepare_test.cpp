// The device's preparation against the fake device: usbmux and TLS lockdown
// with the amfi service and the image mounter on the cable, the service
// directory and the cryptex service behind a tunnel mapped to loopback,
// and a plain-HTTP signing service. The fake lists the display service in
// a renewed directory only once an image is mounted or a cryptex installed.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <https-test-server/https_server.h>
#include <ios-testbed/fake_coredevice.h>
#include <ios-testbed/fake_cryptexd.h>
#include <ios-testbed/fake_image_mounter.h>
#include <ios-testbed/fake_tunnel.h>
#include <pavoret-core/download.h>
#include <pavoret-testing/log_capture.h>

#include "../fake_iphone.h"
#include "pavoret-apple/ddi.h"
#include "pavoret-apple/prepare.h"
#include "pavoret-apple/session.h"

using namespace pavoret::apple;
using namespace pavoret::apple::testing;
namespace fs = std::filesystem;
namespace plist = ostrel::plist;
using pavoret::testbed::FakeCryptexd;
using pavoret::testbed::FakeImageMounter;
using pavoret::testbed::FakeXpcService;
using pavoret::testbed::HttpsReply;
using pavoret::testbed::HttpsRequest;
using pavoret::testing::ScopedEnv;
using pavoret::testing::TempDir;
using pavoret::testing::write_file;
using plist::Dictionary;
using plist::Value;

namespace {

// The one UDID in these tests: the usbmux device, its pair record, its lockdown and the link's
// provider are all set up with it, so they have to agree.
constexpr const char* phone = "00008130-001A2D3E0C38802E";
// Lockdown names these two ports for its services and the fake usbmux serves the same two on
// device 1, so each constant is used on both sides.
constexpr std::uint16_t amfi_port = 49200, mounter_port = 49201;
// These ports exist only inside the tunnel: `link()` maps each to the loopback port its fake
// really listens on.
constexpr std::uint16_t rsd_port = 58783, cryptexd_port = 51300;
constexpr std::uint64_t chip_id = 0x1122334455667788ull;
constexpr const char* display = "com.apple.coredevice.displayservice";
const plist::Data ticket = {0x30, 0x82, 0x01, 0x02, 0xAA, 0xBB};

// The device gives its ids as integers while the build manifest has hex text. 12 here has to equal
// "0x0C" there, and 0x8101 the text "0x8101", or no identity fits the device and the personalised
// tests fail.
Dictionary personalisation_ids() {
    return Dictionary{{"BoardId", Value(12)}, {"ChipID", Value(0x8101)}, {"Ap,OSLongVersion", Value("17.4.1")}};
}

// One identity for the personalised image (board 0x0C, chip 0x8101) and the
// disk-image cryptex's.
std::string build_manifest() {
    Dictionary personal{
        {"ApBoardID", Value("0x0C")},
        {"ApChipID", Value("0x8101")},
        {"Info", Dictionary{}},
        {"Manifest",
         Dictionary{{"PersonalizedDMG",
                     Dictionary{{"Digest", plist::Data{1}}, {"Info", Dictionary{}}, {"Trusted", Value(true)}}}}}};
    // Both identities sit in one manifest, so `place()` can write the same file for either kind
    // and the code under test has to pick the right one.
    const Dictionary cryptex = pavoret::testbed::ddi_cryptex_identity();
    return *plist::to_xml(Value(Dictionary{{"BuildIdentities", plist::Array{personal, cryptex}}}));
}

std::string image_bytes() {
    std::string out(150000, '\0');
    // The second term breaks the 256-byte period of the first: byte 0 is 0, while byte 256 is 1792
    // + 1, which leaves 1. A piece uploaded at the wrong offset therefore shows up when the bytes
    // are compared.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 7 + i / 251);
    return out;
}

std::vector<std::uint8_t> image_vector() {
    const std::string s = image_bytes();
    return {s.begin(), s.end()};
}

Dictionary directory_answer(bool with_display) {
    // Only the cryptex port leads anywhere. The ports 50100 and 51234 are mapped to nothing, as
    // the tests look at the names listed and never connect to those two services.
    std::vector<std::pair<std::string, std::uint16_t>> services = {
        {"com.apple.security.cryptexd.remote", cryptexd_port}, {"com.apple.coredevice.appservice", 50100}};
    if (with_display) services.emplace_back(display, 51234);
    return pavoret::testbed::rsd_answer(services);
}

// `serve` runs for the fake usbmux's connections while the test thread changes and reads the
// fields, hence the atomic flag and the mutex around `actions`. `status_reply` and `reveal_fails`
// have no such guard: set them only between preparations.
struct Amfi {
    std::atomic<bool> on{true};
    std::optional<Dictionary> status_reply;  // instead of {"success": true, "status": on}
    bool reveal_fails = false;
    std::mutex mutex;
    std::vector<std::int64_t> actions;

    void serve(int fd) {
        pavoret::testbed::PeerChannel channel(fd);
        // One connection may carry several requests. The loop ends when no further request can be
        // read or a reply can't be sent.
        while (auto request = channel.read_plist()) {
            const Value* a = request->find("action");
            // A missing or non-integer action is noted as -1, so a malformed request shows up in
            // `seen()` instead of vanishing.
            const std::int64_t action = a && a->as_integer() ? a->as_integer()->as_signed().value_or(-1) : -1;
            {
                std::lock_guard lock(mutex);
                actions.push_back(action);
            }
            Dictionary reply;
            // Action 3 asks for the status; all others are handled as the reveal. With
            // `reveal_fails` the reply stays an empty dictionary, which the preparation reports as
            // a missing success key.
            if (action == 3)
                reply =
                    status_reply ? *status_reply : Dictionary{{"success", Value(true)}, {"status", Value(on.load())}};
            else if (!reveal_fails) reply = Dictionary{{"success", Value(true)}};
            if (!channel.send_plist(reply)) return;
        }
    }
    std::vector<std::int64_t> seen() {
        // A copy leaves under the lock, so the caller can compare it while a connection is still
        // adding actions.
        std::lock_guard lock(mutex);
        return actions;
    }
};

// The whole device; the image files lie in the data folder unless a test
// removes them.
struct Phone {
    // Members are built in this order and destroyed in reverse, and several depend on it: the
    // folder comes before the variables that name it, and the signing server before the URL that
    // needs its port, which comes before the variable holding that URL.
    TempDir tmp;
    ScopedEnv data{"XDG_DATA_HOME", (tmp.path() / "data").c_str()};
    ScopedEnv home{"HOME", (tmp.path() / "home").c_str()};
    Amfi amfi;
    FakeImageMounter mounter{
        FakeImageMounter::Config{std::nullopt, personalisation_ids(), plist::Data(32, 0x5A), std::nullopt}};
    FakeCryptexd cryptexd;
    FakeXpcService rsd;
    // What the device has now. The scripts below set these when a mount or an install takes
    // effect, and tests set them directly to start from, or go back to, a given state.
    std::atomic<bool> mounted{false}, cryptex_installed{false};
    // Switches for devices that answer one way and behave another: a mount or install that changes
    // nothing, and a directory that leaves out the display service although an image is active.
    std::atomic<bool> mount_takes{true}, install_takes{true}, display_when_active{true};
    // When set, this is the answer to MountImage, whether or not the mount took effect. When
    // empty, the fake mounter answers by itself.
    std::optional<Dictionary> mount_reply;
    // The answer holds a ticket under the personalised image's key and under the cryptex's, so the
    // same server serves both kinds of preparation.
    pavoret::testbed::HttpsTestServer tss{[](const HttpsRequest&) {
        HttpsReply r;
        r.body = "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" +
                 *plist::to_xml(Value(Dictionary{{"ApImg4Ticket", Value(ticket)}, {"Cryptex1,Ticket", Value(ticket)}}));
        return r;
    }};
    std::string tss_url = "http://127.0.0.1:" + std::to_string(tss.port()) + "/TSS/controller?action=2";
    // Sends the preparation's signing requests to the server above for as long as this Phone
    // lives.
    ScopedEnv tss_env{"TQ_TSS_URL", tss_url.c_str()};
    std::unique_ptr<FakeLockdown> lockdown;
    FakeIphones fake;  // last: its connection threads use the others

    Phone() {
        auto config = lockdown_config(phone, pki().root.cert_pem);
        // Stored as an unsigned integer, the form the preparation accepts; negative and text
        // values are refused in MounterAndChipErrors.
        config.values.set("UniqueChipID", Value(plist::Integer::from_unsigned(chip_id)));
        config.services["com.apple.amfi.lockdown"] = {amfi_port, false};
        config.services["com.apple.mobile.mobile_image_mounter"] = {mounter_port, false};
        // The lockdown has to exist before it is served: `serve_lockdown_of` keeps a reference to
        // it. `fake` is declared later and so goes first on destruction, before the object it
        // refers to.
        lockdown = std::make_unique<FakeLockdown>(config);
        // Device number 1 ties this entry to the served ports below and to the provider made in
        // `link()`.
        fake.mux().add_device({1, phone, "USB", std::nullopt});
        fake.mux().set_pair_record(phone, FakeIphones::record());
        fake.serve_lockdown_of(1, *lockdown);
        fake.mux().serve_port(1, amfi_port, [this](int fd) { amfi.serve(fd); });
        fake.mux().serve_port(1, mounter_port, [this](int fd) { mounter.serve(fd); });

        mounter.set_script([this](const Dictionary& request) -> std::optional<Dictionary> {
            const std::string name = *request.find("Command")->as_string();
            if (name == "CopyDevices") {
                // The list holds an entry of another type and one that is no dictionary. The
                // preparation has to pass over both: the log then names only "Developer".
                plist::Array list{Value(Dictionary{{"DiskImageType", Value("Developer")}}), Value("not a dictionary")};
                if (mounted) list.push_back(Value(Dictionary{{"DiskImageType", Value("Personalized")}}));
                return Dictionary{{"EntryList", list}, {"Status", Value("Complete")}};
            }
            if (name == "MountImage") {
                // The state and the reply are set apart from each other, so a test can have a
                // mount that reports an error and still took effect, or one that fails outright.
                if (mount_takes) mounted = true;
                return mount_reply;
            }
            return std::nullopt;
        });
        // The callbacks tie the cryptex fake to the flags of this struct: the first tells whether
        // the cryptex is installed, the second is the effect of an install. With `install_takes`
        // off the routine changes nothing.
        pavoret::testbed::script_ddi_cryptex_device(
            cryptexd, [this] { return cryptex_installed.load(); },
            [this] {
                if (install_takes) cryptex_installed = true;
            },
            plist::Array{Value(Dictionary{{"remote-cryptex-identifier", Value("com.apple.other")},
                                          {"remote-cryptex-version", Value("1")}})});
        // The flags are read anew for each message, so the directory shows the state at the time
        // of asking: an answer from before the mount lacks the display service and one from after
        // it has it.
        rsd.set_script([this](const pavoret::testbed::XpcReceived& m) {
            const bool active = mounted || cryptex_installed;
            return pavoret::testbed::rsd_script(directory_answer(active && display_when_active))(m);
        });
    }

    fs::path local_folder(DdiKind kind) {
        return tmp.path() / "data/Quillet/ddi" / std::string(*ddi_kind_folder(kind));
    }
    // Writes a complete set for the kind. Image.dmg has to have content here, as an empty one
    // counts as missing and would start a download.
    void place(DdiKind kind) {
        const fs::path f = local_folder(kind);
        fs::create_directories(f);
        write_file(f / "BuildManifest.plist", build_manifest());
        write_file(f / "Image.dmg", image_bytes());
        write_file(f / "Image.dmg.trustcache", "trust cache");
        if (kind == DdiKind::Cryptex) {
            write_file(f / "Image.dmg.cryptex_info", "info");
            write_file(f / "Image.dmg.root_hash", std::string(48, 'h'));
        }
    }

    // A link as the session holds it: the provider over the cable (none for
    // Wi-Fi), the tunnel, and a directory read without the display service.
    DeviceLink link(bool usb = true, bool listed_display = false) {
        // Each call builds an independent link to the same device. A test takes a new one when an
        // earlier preparation may have renewed the directory, since a listed display service ends
        // the next preparation at once.
        DeviceLink l;
        if (usb)
            l.provider =
                ostrel::new_usbmuxd_provider(ostrel::UsbmuxdDevice{{}, phone, 1}, fake.mux().address(), "pavoret");
        auto net = std::make_unique<pavoret::testbed::LoopbackTunnelNet>();
        net->map(rsd_port, rsd.port());
        net->map(cryptexd_port, cryptexd.port());
        // The link owns the net and this is only a view of it. It points into the link made last,
        // is replaced by the next call, and must not be used once that link is gone.
        tunnel = net.get();
        l.net = std::move(net);
        l.rsd_port = rsd_port;
        l.over_wifi = !usb;
        l.directory = *ostrel::parse_rsd_answer(Value(directory_answer(listed_display)));
        return l;
    }
    pavoret::testbed::LoopbackTunnelNet* tunnel = nullptr;

    std::vector<std::string> mounter_commands() const {
        std::vector<std::string> out;
        for (const auto& c : mounter.commands()) out.push_back(*c.request.find("Command")->as_string());
        return out;
    }
};

// Runs one preparation to its end on a loop of its own. `run()` returns when no work is left, so
// `get()` finds the result ready. The link is changed in place, which is how tests see the renewed
// directory.
pavoret::Result<void> prepare(DeviceLink& link, std::string version) {
    asio::io_context io;
    auto f = asio::co_spawn(io, prepare_core_device(link, std::move(version)), asio::use_future);
    io.run();
    return f.get();
}

bool lists(const DeviceLink& link, const char* name) { return ostrel::has_rsd_service(link.directory, name); }

}  // namespace

TEST(Prepare, ADirectoryWithTheDisplayServiceNeedsNothing) {
    Phone p;
    auto link = p.link(true, true);
    ASSERT_TRUE(prepare(link, "17.4"));
    ASSERT_TRUE(prepare(link, "12.0")) << "not even the version is looked at";
    // Neither the cable nor the tunnel was touched: the listed service is found before anything is
    // asked of the device.
    EXPECT_EQ(p.fake.mux().connections(), 0u);
    EXPECT_TRUE(p.tunnel->connected_ports().empty());
}

TEST(Prepare, VersionsAndTheCable) {
    Phone p;
    p.place(DdiKind::Personalized);
    // A version below 17, an empty one and one whose first part is no number all end in the same
    // error.
    for (const char* v : {"16.7.2", "", "x.1"}) {
        auto link = p.link();
        EXPECT_EQ(prepare(link, v).error(), "iOS 17 or later is needed") << v;
    }
    // The image set is in place here, so what stops this preparation is the missing provider.
    auto wifi = p.link(false);
    EXPECT_EQ(prepare(wifi, "17.0").error(), "Developer Disk Image missing: connect the cable once");
    EXPECT_EQ(p.fake.mux().connections(), 0u);
    EXPECT_TRUE(p.tunnel->connected_ports().empty());
}

TEST(Prepare, PersonalisedImageMountedThroughTheSigningService) {
    Phone p;
    p.place(DdiKind::Personalized);
    pavoret::testing::LogCapture log;
    for (const char* version : {"17.0", "26.1"}) {
        // Back to a device without the image; otherwise the second version would find it mounted
        // and skip the upload and the signing request counted below.
        p.mounted = false;
        auto link = p.link();
        auto r = prepare(link, version);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(lists(link, display)) << "the renewed directory is the link's";
        EXPECT_TRUE(lists(link, "com.apple.coredevice.appservice"));
    }
    EXPECT_EQ(p.tss.requests().size(), 2u);
    EXPECT_EQ(p.mounter.uploaded(), image_vector());
    EXPECT_TRUE(p.mounter.upload_matches_digest());
    const auto names = p.mounter_commands();
    EXPECT_EQ(std::count(names.begin(), names.end(), "MountImage"), 2);
    EXPECT_EQ(names.front(), "CopyDevices") << "the mounted list is read before a mount";
    // The chip id was read over a lockdown connection without a session.
    const auto requests = p.lockdown->requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const Dictionary& r) {
        const Value* key = r.find("Key");
        return key && key->as_string() && *key->as_string() == "UniqueChipID";
    }));
    // One status query per preparation and no reveal, since the mode is on.
    EXPECT_EQ(p.amfi.seen(), (std::vector<std::int64_t>{3, 3}));
    EXPECT_TRUE(log.contains("[info] pavoret_apple::link: ddi: mounted images [\"Developer\"]"));
    EXPECT_EQ(p.rsd.connections(), 2u);
}

TEST(Prepare, AnImageAlreadyMountedIsNotUploaded) {
    Phone p;
    p.place(DdiKind::Personalized);
    // Mounted before the preparation starts, so it has to stop after the list: one CopyDevices, no
    // signing request and no upload.
    p.mounted = true;
    pavoret::testing::LogCapture log;
    auto link = p.link();
    auto r = prepare(link, "18.2");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(p.mounter_commands(), std::vector<std::string>{"CopyDevices"});
    EXPECT_TRUE(p.tss.requests().empty());
    EXPECT_TRUE(lists(link, display));
    EXPECT_EQ(p.rsd.connections(), 1u) << "the directory is still renewed";
    EXPECT_TRUE(log.contains("[info] pavoret_apple::link: ddi: mounted images [\"Developer\", \"Personalized\"]"));
    EXPECT_TRUE(log.contains("[info] pavoret_apple::link: ddi: a Personalized image is already mounted"));
}

TEST(Prepare, AMountErrorWithTheImageMountedAnyway) {
    Phone p;
    p.place(DdiKind::Personalized);
    // "Busy" is not the "Complete" the mount waits for, so the call fails, yet `mount_takes` is
    // still on and the image ends up mounted. The preparation goes by the device's state and keeps
    // the error only as a log line.
    p.mount_reply = Dictionary{{"Status", Value("Busy")}};
    pavoret::testing::LogCapture log;
    auto link = p.link();
    auto r = prepare(link, "17.4");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(
        log.contains("[info] pavoret_apple::link: ddi: mount reported unexpected response from device: "
                     "expected Complete Status in MountImage response, but the image is mounted"));
    EXPECT_TRUE(lists(link, display));

    // Not mounted after all: the mount's own error.
    p.mounted = false;
    // Now the same reply comes with no effect. The image is not there afterwards, so the mount's
    // error is returned with its prefix and the directory is left as it was.
    p.mount_takes = false;
    auto again = p.link();
    EXPECT_EQ(prepare(again, "17.4").error(),
              "personalized mount: unexpected response from device: expected Complete Status in MountImage response");
    EXPECT_FALSE(lists(again, display));
}

TEST(Prepare, DeveloperMode) {
    Phone p;
    p.place(DdiKind::Personalized);
    p.amfi.on = false;
    pavoret::testing::LogCapture log;
    auto link = p.link();
    EXPECT_EQ(prepare(link, "17.4").error(), "Developer Mode is off");
    // Action 3 reads the status and action 0 then reveals the switch. The preparation ends there,
    // before the mounter is asked anything.
    EXPECT_EQ(p.amfi.seen(), (std::vector<std::int64_t>{3, 0})) << "the switch is revealed once";
    EXPECT_TRUE(p.mounter_commands().empty());

    // A failed reveal is logged as a warning and does not replace the error the user has to act
    // on.
    p.amfi.reveal_fails = true;
    EXPECT_EQ(prepare(link, "17.4").error(), "Developer Mode is off");
    EXPECT_EQ(log.count("[warning] pavoret_apple::link: amfi: reveal Developer Mode: unexpected response from device: "
                        "missing success key in reveal developer mode response"),
              1u);

    // An unreadable status is no "off".
    p.amfi.status_reply = Dictionary{{"status", Value(false)}};
    auto r = prepare(link, "17.4");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(lists(link, display));
}

TEST(Prepare, WithoutTheAmfiServiceThePreparationGoesOn) {
    Phone p;
    p.place(DdiKind::Personalized);
    // Only the start of the amfi service is refused; for other requests the empty optional leaves
    // the answer to the fake, so the mounter and the chip id still work.
    p.lockdown->set_script([](const Dictionary& request) -> std::optional<Dictionary> {
        const Value* service = request.find("Service");
        if (service && service->as_string() && *service->as_string() == "com.apple.amfi.lockdown")
            return Dictionary{{"Error", Value("InvalidService")}};
        return std::nullopt;
    });
    auto link = p.link();
    auto r = prepare(link, "17.4");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(p.amfi.seen().empty());
}

TEST(Prepare, MounterAndChipErrors) {
    Phone p;
    p.place(DdiKind::Personalized);
    const struct {
        const char* what;
        std::string key;  // "Service" or "Key" of the request answered by `reply`
        std::string value;
        Dictionary reply;
        std::string error;
    } cases[] = {
        {"no mounter", "Service", "com.apple.mobile.mobile_image_mounter",
         Dictionary{{"Error", Value("InvalidService")}}, "image mounter: "},
        {"no chip id", "Key", "UniqueChipID", Dictionary{{"Error", Value("MissingValue")}}, "UniqueChipID"},
        {"negative chip id", "Key", "UniqueChipID", Dictionary{{"Value", Value(-5)}}, "UniqueChipID"},
        {"text chip id", "Key", "UniqueChipID", Dictionary{{"Value", Value("1")}}, "UniqueChipID"},
    };
    // The chip id errors are compared whole, the mounter's only by its prefix, because the rest is
    // text from the layer below. The script is replaced in every round, so one fault does not
    // reach the next.
    for (const auto& c : cases) {
        p.lockdown->set_script([&](const Dictionary& request) -> std::optional<Dictionary> {
            const Value* v = request.find(c.key);
            if (v && v->as_string() && *v->as_string() == c.value) return c.reply;
            return std::nullopt;
        });
        auto link = p.link();
        auto r = prepare(link, "17.4");
        ASSERT_FALSE(r) << c.what;
        if (c.error == "UniqueChipID") EXPECT_EQ(r.error(), c.error) << c.what;
        else EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
    }
    EXPECT_TRUE(p.mounter.uploaded().empty());
}

// Faults between the image files and the mount, each ending with the text
// of its step and nothing uploaded.
TEST(Prepare, FilesTaskAndLockdownFaults) {
    // The port `serve_lockdown_of` serves; the refused-connection case below picks out lockdown
    // connections by it.
    constexpr std::uint16_t lockdown_port = 62078;
    const struct {
        const char* what;
        std::function<void(Phone&)> fault;
        std::string error;
    } cases[] = {
        {"the download thread fails",
         [](Phone& p) {
             // Without the image the set is incomplete and a fetch has to start. The replacement
             // fetch throws, and the preparation must turn that exception into an error text.
             fs::remove(p.local_folder(DdiKind::Personalized) / "Image.dmg");
             set_ddi_fetch_for_tests([](const fs::path&, DdiKind) -> pavoret::Result<fs::path> {
                 throw std::runtime_error("no room for the job");
             });
         },
         "DDI download task: no room for the job"},
        {"an image larger than the memory",
         [](Phone& p) {
             // Only the length changes: 2^42 bytes, which is 4 TiB. On a file system with sparse
             // files this takes hardly any disk space.
             fs::resize_file(p.local_folder(DdiKind::Personalized) / "Image.dmg", std::uintmax_t{1} << 42);
         },
         "read DDI: File too large (os error 27)"},
        {"the chip id's lockdown connection refused",
         [](Phone& p) {
             // The amfi check and the mounter each reach lockdown first; the
             // third connection is the one that reads the chip id.
             auto seen = std::make_shared<std::atomic<int>>(0);
             p.fake.mux().set_script([seen](const Dictionary& request) -> std::optional<std::string> {
                 const Value* port = request.find("PortNumber");
                 // A usbmux connect request carries the port in network byte order. 62078 is
                 // 0xF27E and swapped 0x7EF2, which is 32498; the cast drops the bits the left
                 // shift pushes above 16.
                 const auto swapped = std::uint16_t(lockdown_port << 8 | lockdown_port >> 8);
                 if (!port || !port->as_integer() || port->as_integer()->as_unsigned() != swapped) return std::nullopt;
                 // The counter rises only for lockdown connections, and the first two pass through
                 // to the fake. The script outlives the function that set it, so the counter is
                 // held by a shared pointer.
                 if (++*seen != 3) return std::nullopt;
                 // Result number 3 is the usbmux answer for a refused connection, as the expected
                 // error says.
                 return pavoret::testbed::FakeUsbmuxd::packet(
                     0, Dictionary{{"MessageType", Value("Result")}, {"Number", Value(3)}});
             });
         },
         "lockdown: device refused connection"},
    };
    for (const auto& c : cases) {
        // A new device for each case, since the faults change its files and its scripts for good.
        Phone p;
        p.place(DdiKind::Personalized);
        c.fault(p);
        auto link = p.link();
        auto r = prepare(link, "17.4");
        // Taken back before the assertions: the replacement is set outside the Phone, and an
        // ASSERT that leaves the test early would pass it on to later tests.
        set_ddi_fetch_for_tests(std::nullopt);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        EXPECT_TRUE(p.mounter.uploaded().empty()) << c.what;
        EXPECT_FALSE(lists(link, display)) << c.what;
    }
}

// The preparation waits on the device's mount; a stop ends that wait, a
// released reply lets it finish.
TEST(Prepare, AMountHeldByTheDevice) {
    for (const bool stop_first : {true, false}) {
        Phone p;
        p.place(DdiKind::Personalized);
        // The fake takes the MountImage request but holds back its reply, so the preparation is
        // surely in the middle of the mount when the test acts.
        p.mounter.hold_mount(true);
        std::atomic<bool> stop{false};
        auto link = p.link();
        asio::io_context io;
        // The race reads `stop` while the loop runs on the other thread, and the coroutine refers
        // to `link`; both therefore have to live until the runner is joined.
        auto f = asio::co_spawn(io, race_link_with_stop(prepare_core_device(link, "17.4"), stop), asio::use_future);
        std::thread runner([&] { io.run(); });
        ASSERT_TRUE(p.mounter.wait_for_held_mount(std::chrono::seconds(20))) << stop_first;
        // A zero wait only asks for the state: the future must not be ready while the reply is
        // held, or the rounds would prove nothing about waiting.
        EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "still waiting on the device";
        if (stop_first) stop = true;
        else p.mounter.hold_mount(false);
        runner.join();
        // After a stop the fake still holds its reply, so it is released before the Phone goes. In
        // the other round this has been done already.
        p.mounter.hold_mount(false);
        auto r = f.get();
        if (stop_first) {
            EXPECT_EQ(r.error(), "stopped");
            EXPECT_EQ(p.rsd.connections(), 0u) << "no directory read after a stop";
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(lists(link, display));
        }
    }
}

TEST(Prepare, TheRenewedDirectory) {
    Phone p;
    p.place(DdiKind::Personalized);
    // The mount works and the directory is renewed, but the display service is not in it. A mount
    // alone is not enough for success.
    p.display_when_active = false;
    auto link = p.link();
    EXPECT_EQ(prepare(link, "17.4").error(), "the screen service is still missing after the Developer Disk Image");
    EXPECT_TRUE(lists(link, "com.apple.coredevice.appservice")) << "the new directory stays on the link";

    // The RSD port cannot be reached, or does not speak HTTP/2.
    auto unreachable = p.link();
    // Port 1 is not in the tunnel's map, so the connection itself fails.
    unreachable.rsd_port = 1;
    auto r = prepare(unreachable, "17.4");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("RSD reconnect: ")) << r.error();
    // This peer accepts and says nothing, so here the connection succeeds and the failure comes
    // one step later, in the handshake.
    pavoret::testbed::PeerServer mute([](int) {}, std::nullopt);
    auto silent = p.link();
    // `p.tunnel` points into `silent` by now, as that link was made last. The mapping has to come
    // after the `link()` call.
    p.tunnel->map(2, mute.port());
    silent.rsd_port = 2;
    r = prepare(silent, "17.4");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("RSD handshake: ")) << r.error();
}

TEST(Prepare, ImageFilesFoundFetchedOrMissing) {
    Phone p;
    {
        // Nowhere to look and nowhere to download to.
        ScopedEnv data("XDG_DATA_HOME", nullptr);
        ScopedEnv home("HOME", nullptr);
        auto link = p.link();
        EXPECT_EQ(prepare(link, "17.4").error(), "Developer Disk Image files not found (no data folder)");
    }
    {
        // The user's own folder holds the set.
        const fs::path own = p.tmp.path() / "home/.pymobiledevice3/Xcode_iOS_DDI_Personalized";
        p.place(DdiKind::Personalized);
        fs::create_directories(own.parent_path());
        fs::rename(p.local_folder(DdiKind::Personalized), own);
        auto link = p.link();
        auto r = prepare(link, "17.4");
        ASSERT_TRUE(r) << r.error();
        fs::remove_all(own);
        // The device is without the image again and the files are gone, so the next preparation
        // depends on finding a set.
        p.mounted = false;
    }
    // No folder holds a set, and the build names no address.
    set_ddi_download_base_for_tests(std::string());
    auto link = p.link();
    EXPECT_EQ(prepare(link, "17.4").error(), "the Developer Disk Image files are not in " +
                                                 p.local_folder(DdiKind::Personalized).string() +
                                                 " and this build downloads none: put them there, or build with "
                                                 "PAVORET_DDI_DOWNLOAD_BASE");
    set_ddi_download_base_for_tests(std::nullopt);

    // An empty image counts as missing and is fetched over HTTPS.
    p.place(DdiKind::Personalized);
    write_file(p.local_folder(DdiKind::Personalized) / "Image.dmg", "");
    TempDir certs;
    const auto pki = pavoret::testbed::make_test_pki(certs.path(), {"ddi.test"});
    pavoret::testbed::HttpsTestServer server(pki, [](const HttpsRequest& r) {
        HttpsReply reply;
        // Only the image is offered. The other files of the set are still in place, so exactly one
        // request is expected; asking for any of them would get a 404 and raise the count.
        if (r.path == "/d/Xcode_iOS_DDI_Personalized/Image.dmg") reply.body = image_bytes();
        else reply.status = 404;
        return reply;
    });
    // Makes the test's own certificate authority accepted and sends connections for ddi.test port
    // 443 to the local server's port, so the real HTTPS path runs without a network.
    pavoret::core::set_download_test_overrides(pavoret::core::DownloadTestOverrides{
        pki.ca_file.string(), {"ddi.test:443:127.0.0.1:" + std::to_string(server.port())}, std::chrono::seconds(1)});
    set_ddi_download_base_for_tests("https://ddi.test/d");
    auto fetched = p.link();
    auto r = prepare(fetched, "17.4");
    // These settings are shared by the whole process, so they are undone before an assertion can
    // leave the test.
    pavoret::core::set_download_test_overrides(std::nullopt);
    set_ddi_download_base_for_tests(std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(p.mounter.uploaded(), image_vector());
}

TEST(Prepare, CryptexInstalled) {
    Phone p;
    p.place(DdiKind::Cryptex);
    auto link = p.link();
    auto r = prepare(link, "27.0");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(lists(link, display));
    // The order matters: the list first, to see whether an install is needed, then the ids and the
    // nonce for the signing request, the install, and the list once more to confirm it took
    // effect.
    EXPECT_EQ(p.cryptexd.routines(), (std::vector<std::string>{"copy-installed", "read-personalization-id", "get-nonce",
                                                               "install", "copy-installed"}));
    const auto files = p.cryptexd.files();
    ASSERT_EQ(files.size(), 5u);
    for (const auto& f : files) EXPECT_EQ(f.received, f.announced) << f.key;
    EXPECT_EQ(p.tss.requests().size(), 1u);
    auto sent = plist::from_xml(p.tss.requests()[0].body);
    ASSERT_TRUE(sent);
    // The nonce has to reach the signing request, so the body received by the server is parsed and
    // checked.
    EXPECT_EQ(*sent->as_dictionary()->find("Cryptex1,Nonce"), Value(plist::Data{0xA1, 0xA2}));
    EXPECT_TRUE(p.mounter_commands().empty()) << "no image mounter on this road";
    EXPECT_EQ(p.amfi.seen(), std::vector<std::int64_t>{3});
}

// An installed cryptex still needs Developer Mode (when the cable is there
// to ask) and a directory read anew, or the display service stays missing.
TEST(Prepare, CryptexAlreadyInstalled) {
    Phone p;
    // No image files are placed in this test: an installed cryptex has to be enough without them.
    p.cryptex_installed = true;
    // Over Wi-Fi there is no provider to ask about Developer Mode, yet the preparation succeeds,
    // as the cryptex service and the directory are both reached through the tunnel.
    auto wifi = p.link(false);
    auto r = prepare(wifi, "27.1");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(lists(wifi, display));
    EXPECT_EQ(p.cryptexd.routines(), std::vector<std::string>{"copy-installed"});
    EXPECT_EQ(p.fake.mux().connections(), 0u);

    // The same device by cable with the mode off is refused although the cryptex is installed, and
    // its directory is not renewed.
    p.amfi.on = false;
    auto usb = p.link();
    EXPECT_EQ(prepare(usb, "27.1").error(), "Developer Mode is off");
    EXPECT_FALSE(lists(usb, display));
}

TEST(Prepare, CryptexErrors) {
    Phone p;
    p.place(DdiKind::Cryptex);
    {
        p.cryptexd.on("copy-installed", [](const Value&) { return Value(Dictionary{{"error", Value(2)}}); });
        auto link = p.link();
        EXPECT_EQ(prepare(link, "27.0").error(), "cryptexd: cryptexd routine `copy-installed` failed: ENOENT (2)");
        // Takes the failing handler's place. From here on this fake lists no cryptex, so the cases
        // below go on to an install.
        p.cryptexd.on("copy-installed", [](const Value&) {
            return Value(Dictionary{{"argv", Dictionary{{"remote-cryptex-array", plist::Array{}}}}});
        });
    }
    {
        p.install_takes = false;
        auto link = p.link();
        // The install routine itself reports no error; the list read afterwards lacks the cryptex,
        // and that makes the preparation fail.
        EXPECT_EQ(prepare(link, "27.0").error(), "cryptex install: image not mounted");
    }
    {
        // The fake counts file bytes by stream number: one install per fake.
        Phone refusing;
        refusing.place(DdiKind::Cryptex);
        // The error's parts end up in one text: the description, then the domain and the code in
        // brackets, giving "No. (D: 5)".
        refusing.cryptexd.on("install", [](const Value&) {
            return Value(Dictionary{
                {"cferr", Dictionary{{"cferr_domain", Value("D")},
                                     {"cferr_code", Value(5)},
                                     {"cferr_userinfo", Dictionary{{"NSLocalizedDescription", Value("No.")}}}}}});
        });
        auto link = refusing.link();
        EXPECT_EQ(prepare(link, "27.0").error(), "cryptex install: cryptexd routine `install` failed: No. (D: 5)");
        EXPECT_FALSE(lists(link, display));
    }
    const fs::path manifest = p.local_folder(DdiKind::Cryptex) / "BuildManifest.plist";
    // Cut off in the middle of a key, so parsing fails. The second manifest further down parses
    // well but has no identities, which fails at the later step of choosing one.
    write_file(manifest, "<plist><dict><key>");
    auto link = p.link();
    auto r = prepare(link, "27.0");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("BuildManifest: ")) << r.error();
    write_file(manifest, *plist::to_xml(Value(Dictionary{{"BuildIdentities", plist::Array{}}})));
    EXPECT_EQ(prepare(link, "27.0").error(), "build identity: bad build manifest");
}

// Stop during a download: the preparation ends at once; the download runs
// to its own end and leaves no partial file under a final name.
TEST(Prepare, StopDuringADownload) {
    Phone p;
    p.place(DdiKind::Personalized);
    const fs::path folder = p.local_folder(DdiKind::Personalized);
    // Empties the image, so the set counts as incomplete and the preparation starts a download.
    write_file(folder / "Image.dmg", "");
    std::atomic<bool> stop{false};
    TempDir certs;
    const auto pki = pavoret::testbed::make_test_pki(certs.path(), {"ddi.test"});
    // Held by pointer so that the test can take the server away while the download still hangs on
    // it.
    auto server = std::make_unique<pavoret::testbed::HttpsTestServer>(pki, [&](const HttpsRequest&) {
        HttpsReply reply;
        reply.body = image_bytes();
        // Sends 4096 of the 150000 bytes and then hangs. Setting `stop` from inside the handler
        // makes sure the stop arrives after the download has begun.
        reply.send_only = 4096;
        reply.stall = true;
        stop = true;
        return reply;
    });
    pavoret::core::set_download_test_overrides(pavoret::core::DownloadTestOverrides{
        pki.ca_file.string(), {"ddi.test:443:127.0.0.1:" + std::to_string(server->port())}, std::chrono::seconds(60)});
    set_ddi_download_base_for_tests("https://ddi.test/d");
    auto link = p.link();
    asio::io_context io;
    auto f = asio::co_spawn(io, race_link_with_stop(prepare_core_device(link, "17.4"), stop), asio::use_future);
    // Returns although the server is still stalling, which shows that the loop does not wait for
    // the download's thread.
    io.run();
    pavoret::core::set_download_test_overrides(std::nullopt);
    set_ddi_download_base_for_tests(std::nullopt);
    EXPECT_EQ(f.get().error(), "stopped") << "not held up by the download";
    EXPECT_TRUE(p.mounter_commands().empty());
    // The final name still has the empty file from the start: the bytes received so far are not
    // written there.
    EXPECT_EQ(fs::file_size(folder / "Image.dmg"), 0u);

    // The server goes: the download ends cut short and clears up after itself.
    server.reset();
    auto temp_left = [&] {
        std::error_code ec;
        // The error code keeps a folder that can't be opened from throwing; it then counts as
        // having no temporary file.
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.path().extension() == ".tmp") return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The download ends on a thread the test can't join, so its clean-up is polled for, every 20
    // ms for at most 20 seconds.
    while (temp_left() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(temp_left());
    EXPECT_EQ(fs::file_size(folder / "Image.dmg"), 0u);
}

// The whole road through a real tunnel: the link opened over the cable's
// CoreDeviceProxy, whose packets reach a TUN device whose kernel stack plays
// the device, the image mounted, and the directory read anew through the
// userspace TCP stack (root only; otherwise skipped).
TEST(Prepare, ThroughARealTunnel) {
    using pavoret::testbed::FakeTunnelDevice;
    if (auto why = FakeTunnelDevice::unavailable()) GTEST_SKIP() << "TUN harness unavailable: " << *why;
    constexpr std::uint16_t proxy_port = 50001;
    FakeTunnelDevice tunnel;
    Phone p;  // after the tunnel: its connection threads carry the tunnel's packets
    p.place(DdiKind::Personalized);
    // The port at which the tunnel offers the directory service. The proxy's reply below names it,
    // so the link learns it as it would from a device.
    const std::uint16_t rsd = tunnel.relay(p.rsd.port());
    p.lockdown->set_script([](const Dictionary& request) -> std::optional<Dictionary> {
        const Value* service = request.find("Service");
        // Only the start of the proxy service is answered here, with the port the fake usbmux
        // serves below; the image mounter and the others keep their usual answers.
        if (!service || !service->as_string() || *service->as_string() != core_device_proxy) return std::nullopt;
        return Dictionary{{"Request", Value("StartService")}, {"Service", *service}, {"Port", Value(proxy_port)}};
    });
    p.fake.mux().serve_port(1, proxy_port, [&](int fd) { tunnel.carry(fd, tunnel.reply_body(rsd)); });

    struct Outcome {
        // The starting values are the ones that fail the checks, so a coroutine that returns early
        // can't pass by accident.
        pavoret::Result<void> prepared = std::unexpected(std::string("not run"));
        bool listed_before = true, listed_after = false;
    };
    asio::io_context io;
    // Opening, preparing and checking happen in one coroutine, so the link is closed before `io`
    // goes. The lambda must capture nothing: its temporary object is gone before `io.run()` starts
    // the body, and a capture would dangle.
    auto f = asio::co_spawn(
        io,
        []() -> asio::awaitable<Outcome> {
            Outcome out;
            // No address is passed: the fake is found through the socket variable that FakeIphones
            // sets in the environment.
            auto link = co_await open_device_link(phone, std::nullopt);
            if (!link) {
                out.prepared = std::unexpected("link: " + link.error());
                co_return out;
            }
            out.listed_before = lists(*link, display);
            out.prepared = co_await prepare_core_device(*link, "17.4");
            out.listed_after = lists(*link, display);
            co_return out;
        }(),
        asio::use_future);
    io.run();
    const Outcome out = f.get();
    ASSERT_TRUE(out.prepared) << out.prepared.error();
    EXPECT_FALSE(out.listed_before);
    EXPECT_TRUE(out.listed_after);
    EXPECT_TRUE(p.mounted);
    EXPECT_EQ(p.rsd.connections(), 2u) << "the link's directory and the renewed one";
}
