#pragma once
// A fake CoreDevice service on loopback: one libnghttp2 server session per
// connection (HTTP messaging checks off, as the device's peers need), which
// records every frame both ways and every RemoteXPC message the client
// sends, answers through a script, can hold its WINDOW_UPDATE frames back
// and writes raw frames nghttp2 never would. Blocking sockets, one thread
// per connection; test commands run on that thread in the order given.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ostrel/plist.h>
#include <ostrel/tunnel_net.h>
#include <ostrel/xpc.h>

namespace pavoret::testing {
class LoopbackServer;
}

namespace pavoret::testbed {

struct H2Event {
    bool from_client = false;
    std::uint8_t type = 0, flags = 0;
    std::uint32_t stream = 0;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> payload;  // client frames on streams 0, 1 and 3 only
};

struct XpcReceived {
    std::uint32_t stream = 0;
    std::uint32_t flags = 0;
    std::uint64_t msg_id = 0;
    std::optional<ostrel::XPCObject> body;
    std::chrono::steady_clock::time_point arrived;  // set when recorded
};

// "key:Type" of a dictionary's entries in order, joined with ",".
std::string xpc_shape(const ostrel::XPCObject& dictionary);
// A message as the device would send it (msg_id 0 unless given).
ostrel::XpcBytes xpc_message_bytes(std::uint32_t flags, std::optional<ostrel::XPCObject> body,
                                   std::uint64_t msg_id = 0);
// One raw HTTP/2 frame.
std::vector<std::uint8_t> raw_h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                                       std::span<const std::uint8_t> payload);

struct FakeXpcOptions {
    std::uint32_t initial_window = 65535;  // announced in the fake's SETTINGS
    bool hold_window_updates = false;
    bool hash_file_bytes = true;  // off: file bytes are only counted (benchmarks)
};

class FakeXpcService {
public:
    using Options = FakeXpcOptions;
    struct Reply {
        std::uint32_t stream = 3;
        ostrel::XpcBytes bytes;
    };
    // Called for every message the client sends; what it returns goes out
    // as DATA (never ending the stream).
    using Script = std::function<std::vector<Reply>(const XpcReceived&)>;
    // Called when a file-transfer stream ends (END_STREAM) with the bytes it
    // carried; `reset` answers it with RST_STREAM first.
    struct FileEndAnswer {
        bool reset = false;
        std::vector<Reply> replies;
    };
    using FileEndScript = std::function<FileEndAnswer(std::uint32_t stream, std::uint64_t bytes)>;
    struct Session;

    explicit FakeXpcService(Options options = Options());
    ~FakeXpcService();
    FakeXpcService(const FakeXpcService&) = delete;
    FakeXpcService& operator=(const FakeXpcService&) = delete;

    std::uint16_t port() const;
    void set_script(Script script);
    void set_file_end_script(FileEndScript script);

    // Commands for the newest connection (or the next one when none is up).
    void send(std::uint32_t stream, ostrel::XpcBytes bytes);
    void inject(std::vector<std::uint8_t> raw);
    void submit_settings(std::vector<std::pair<std::int32_t, std::uint32_t>> entries);
    void hold_window_updates();
    void release_window_updates();
    void close_connection();

    std::vector<H2Event> events() const;
    std::vector<H2Event> client_frames() const;
    std::vector<XpcReceived> messages() const;
    std::size_t connections() const;
    // File-transfer bytes the client sent after a stream's first message.
    std::uint64_t file_bytes(std::uint32_t stream) const;
    std::uint64_t file_hash(std::uint32_t stream) const;  // FNV-1a 64
    // Waits until `ready` holds (checked on every recorded change).
    bool wait_for(const std::function<bool()>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Used by the connection threads.
    void record(H2Event event);
    void record(XpcReceived message);
    void add_file_bytes(std::uint32_t stream, std::span<const std::uint8_t> bytes);
    std::vector<Reply> answer(const XpcReceived& message);
    FileEndAnswer file_ended(std::uint32_t stream);

private:
    void serve(int fd);
    void post(std::function<void(Session&)> command);

    Options options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Script script_;
    FileEndScript file_end_script_;
    std::vector<H2Event> events_;
    std::vector<XpcReceived> messages_;
    std::vector<std::pair<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>>> files_;
    std::vector<std::function<void(Session&)>> waiting_;
    std::shared_ptr<Session> current_;
    std::size_t connections_ = 0;
    std::unique_ptr<pavoret::testing::LoopbackServer> server_;
};

// Scripts of the device's services. The RSD service answers a "Handshake"
// on the root stream with `answer`; the display service answers each
// request that wants a reply on the reply stream with what `reply` gives
// (nothing: stays silent).
FakeXpcService::Script rsd_script(ostrel::plist::Dictionary answer);
FakeXpcService::Script reply_script(std::function<std::optional<ostrel::plist::Value>(const XpcReceived&)> reply);
// The universal HID service: createService answers `create_reply` (nothing:
// silent) and keeps the description the client sent; connectedServices
// answers what `listed` makes of that description. Reports and service
// commands want no answer and are only recorded.
FakeXpcService::Script uhid_script(std::optional<ostrel::plist::Value> create_reply,
                                   std::function<ostrel::plist::Value(const ostrel::plist::Value& created)> listed);
// The name of a universal HID request's payload ("send", "removeService" ...).
std::string uhid_payload_name(const XpcReceived& message);
// A directory answer listing services by name and port, each with
// UsesRemoteXPC true.
ostrel::plist::Dictionary rsd_answer(const std::vector<std::pair<std::string, std::uint16_t>>& services);

// Device ports mapped to loopback ports; unmapped ports are refused, and a
// closed tunnel answers "adapter closed".
class LoopbackTunnelNet final : public ostrel::TunnelNet {
public:
    void map(std::uint16_t device_port, std::uint16_t local_port);
    void close() { closed_ = true; }
    std::vector<std::uint16_t> connected_ports() const;
    ostrel::Task<ostrel::IoResult<std::unique_ptr<ostrel::DeviceStream>>> connect_tunnel_port(
        std::uint16_t port) override;
    asio::ip::address host_address() const override;
    asio::ip::address peer_address() const override;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ports_;
    std::vector<std::uint16_t> connected_;
    bool closed_ = false;
};

}  // namespace pavoret::testbed
