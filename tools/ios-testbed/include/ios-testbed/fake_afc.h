#pragma once
// A fake AFC service on loopback: reads the client's packets, records them
// and answers each through a script that returns raw reply bytes (so that a
// test can send malformed headers). The default script keeps files in
// memory: GetFileInfo, FileOpen, Write, FileClose, RenamePath, MakeLink (hard
// links, made only where no file is) and RemovePath; a script may pass a
// request on to it (files_answer).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ostrel/afc.h>

namespace pavoret::testing {
class LoopbackServer;
}

namespace pavoret::testbed {

struct AfcReceived {
    ostrel::AfcPacketHeader header;
    std::vector<std::uint8_t> header_payload;
    std::vector<std::uint8_t> payload;
};

// One reply packet as the device writes it.
std::vector<std::uint8_t> afc_reply(ostrel::AfcOpcode operation, std::vector<std::uint8_t> header_payload,
                                    std::vector<std::uint8_t> payload = {}, std::uint64_t packet_num = 0);
std::vector<std::uint8_t> afc_status(std::uint64_t code);

class FakeAfc {
public:
    using Script = std::function<std::vector<std::uint8_t>(const AfcReceived&)>;
    FakeAfc();
    ~FakeAfc();
    FakeAfc(const FakeAfc&) = delete;
    FakeAfc& operator=(const FakeAfc&) = delete;

    std::uint16_t port() const;
    void set_script(Script script);
    // Bytes sent as soon as the next connection is accepted.
    void greet(std::vector<std::uint8_t> bytes);
    std::vector<AfcReceived> received() const;
    std::map<std::string, std::vector<std::uint8_t>> files() const;
    void add_file(std::string path, std::vector<std::uint8_t> bytes);
    bool wait_for(const std::function<bool()>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Serves AFC on a stream that another service handed over (house arrest
    // after its vend), until the peer closes.
    using ReadExact = std::function<bool(void* buffer, std::size_t size)>;
    using WriteAll = std::function<bool(const void* data, std::size_t size)>;
    void serve_stream(const ReadExact& read, const WriteAll& write);

    // What the default script answers, on the files kept here.
    std::vector<std::uint8_t> files_answer(const AfcReceived& packet);

private:
    void serve(int fd);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Script script_;
    std::vector<std::uint8_t> greeting_;
    std::vector<AfcReceived> received_;
    std::map<std::string, std::vector<std::uint8_t>> files_;
    std::map<std::uint64_t, std::string> open_;
    std::uint64_t next_fd_ = 4;
    std::unique_ptr<pavoret::testing::LoopbackServer> server_;
};

}  // namespace pavoret::testbed
