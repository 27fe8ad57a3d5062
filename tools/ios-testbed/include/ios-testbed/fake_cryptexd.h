#pragma once
// A fake cryptex service on the fake RemoteXPC server: each routine answers
// what the test scripts (the whole reply dictionary: "argv", "cferr" or
// "error"). "install" answers only once every file stream it announced has
// ended, after checking each stream's byte count against its "s"; a size
// that differs gives a cferr reply. Finished file streams can be reset, as
// the device does.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ios-testbed/fake_coredevice.h>

namespace pavoret::testbed {

class FakeCryptexd {
public:
    using Routine = std::function<ostrel::plist::Value(const ostrel::plist::Value& argv)>;
    struct File {
        std::string key;
        std::uint64_t transfer_id = 0;
        std::uint32_t stream = 0;
        std::uint64_t announced = 0;
        std::uint64_t received = 0;
    };

    explicit FakeCryptexd(FakeXpcService::Options options = FakeXpcService::Options());
    std::uint16_t port() const { return service_.port(); }
    FakeXpcService& service() { return service_; }

    // Unscripted routines answer {"argv": {}}.
    void on(std::string routine, Routine reply);
    void reset_finished_files(bool on);
    std::vector<std::string> routines() const;
    // The files of the last install, in the order they ended.
    std::vector<File> files() const;

private:
    std::vector<FakeXpcService::Reply> message(const XpcReceived& m);
    FakeXpcService::FileEndAnswer file_end(std::uint32_t stream, std::uint64_t bytes);

    FakeXpcService service_;
    mutable std::mutex mutex_;
    std::map<std::string, Routine> routines_;
    std::vector<std::string> called_;
    bool reset_ = false;
    // The install waiting for its files: transfer id -> (key, announced).
    std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> pending_;
    std::map<std::uint32_t, std::uint64_t> stream_ids_;
    std::vector<File> files_;
    std::optional<ostrel::plist::Value> install_reply_;
};

// The disk-image cryptex's build identity (chip 0x8120), as the signing
// request reads it from a build manifest.
ostrel::plist::Dictionary ddi_cryptex_identity();

// A device that takes the disk-image cryptex: its chip (0x8120, ECID 7) and
// nonce, the cryptexes it has (`others`, then the disk image's once
// `installed()` says so), and an install that runs `install` and answers.
void script_ddi_cryptex_device(FakeCryptexd& cryptexd, std::function<bool()> installed, std::function<void()> install,
                               ostrel::plist::Array others = {});

}  // namespace pavoret::testbed
