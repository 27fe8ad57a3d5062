#pragma once
// A fake scrcpy server 5.0.1 inside the fake adbd: started when the adbd
// is asked to run the server's command line. In reverse mode it opens the
// host-side target registered with "reverse:forward" (through the real adb
// server); in forward mode it serves "localabstract:scrcpy_<scid>". It sends
// the device name and codec ids, a session packet, the configuration and
// FFmpeg-made frames (one access unit per packet, paced at the stream's
// rate, looping), raw 48 kHz stereo PCM every 10 ms, records every control
// byte and can send device messages. It can fail chosen starts.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adb-testbed/scrcpy_packets.h"

namespace pavoret::testbed {

class Pipe;
class DeviceLink;

struct FakeScrcpyOptions {
    std::string device_name = "Fake Phone";
    // Picked by the command line's video_codec.
    std::vector<FakeVideoStream> videos;
    // Sent as the audio socket's codec id (0: audio disabled by the device).
    std::uint32_t audio_codec = codec_raw;
    // The audio socket closes before its codec id (audio capture failed).
    bool audio_fails = false;
    // One 10 ms packet of PCM (1,920 bytes); silence when not set.
    std::function<Bytes()> next_pcm;
    // Answer "reverse:forward" with a failure (the client falls back to forward).
    bool refuse_reverse = false;
    // Forward mode: connections are refused for this long after the start.
    std::chrono::milliseconds forward_serve_delay{0};
    // The first N starts fail, as do starts that ask for one of these encoders.
    int fail_starts = 0;
    std::vector<std::string> failing_encoders;
    // A failing start exits before connecting, or after sending the headers,
    // or runs on without ever connecting (until it is stopped), or sends the
    // headers and then nothing, keeping its sockets open (until stopped).
    enum class FailMode {
        BeforeConnect,
        AfterHeaders,
        NeverConnects,
        StallsAfterHeaders
    } fail_mode = FailMode::BeforeConnect;
    // Output of the listing modes.
    std::string encoder_list;
    std::string app_list;
    // The device refuses the shell service of a listing run.
    bool refuse_listing = false;
    // Called right after each frame packet was written (index from 0 per
    // start), with the time its write began: a write that waits for adb
    // counts towards the frame's latency.
    std::function<void(std::size_t index, std::chrono::steady_clock::time_point write_began)> on_frame_written;
};

class FakeScrcpy {
public:
    explicit FakeScrcpy(FakeScrcpyOptions options = {});
    ~FakeScrcpy();  // stops every server
    FakeScrcpy(const FakeScrcpy&) = delete;
    FakeScrcpy& operator=(const FakeScrcpy&) = delete;

    // --- what tests read and change ---
    // Command lines of server starts (listing runs excluded), in order.
    std::vector<std::string> server_commands() const;
    bool wait_starts(std::size_t n, std::chrono::milliseconds timeout) const;
    // Servers whose threads are still running.
    int running() const;
    bool wait_running(int n, std::chrono::milliseconds timeout) const;
    Bytes control_bytes() const;
    bool wait_control_bytes(std::size_t n, std::chrono::milliseconds timeout) const;
    void clear_control_bytes();
    // Writes on the newest server's control socket; false without one.
    bool send_device_message(const Bytes& message);
    std::size_t frames_written() const;
    bool wait_frames_written(std::size_t n, std::chrono::milliseconds timeout) const;
    void set_fail_starts(int n);
    void set_refuse_reverse(bool refuse);
    // Ends every running server as if it crashed (its sockets close).
    void end_servers();

    // --- used by the fake adbd ---
    static bool is_server_command(const std::string& command);
    // The output of a listing run; none when the command starts a server.
    std::optional<std::string> listing_output(const std::string& command) const;
    bool refuses_listing() const;
    bool refuse_reverse() const;
    void start(const std::string& command, DeviceLink& link, std::shared_ptr<Pipe> shell);
    // A connection to "localabstract:<name>"; null while nobody serves it.
    std::shared_ptr<Pipe> accept_forward(const std::string& name);
    // Stops and joins the servers running on `link` (its connection ended).
    void link_ended(DeviceLink& link);

private:
    struct Server;
    bool take_failure(const std::map<std::string, std::string>& args);
    void record_control(const Bytes& bytes);
    void frame_written(std::size_t index, std::chrono::steady_clock::time_point write_began);
    void server_ended();

    FakeScrcpyOptions options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::unique_ptr<Server>> servers_;
    std::vector<std::string> commands_;
    Bytes control_;
    std::size_t frames_ = 0;
    int running_ = 0;
};

}  // namespace pavoret::testbed
