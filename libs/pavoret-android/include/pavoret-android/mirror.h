#pragma once
// Starting the scrcpy server 5.0.1 on a phone: its file, its command line,
// the tunnel, the video, audio and control sockets and their headers, its
// log, stopping it, and its app-listing mode. Everything blocks; run it on
// the session's decoder thread or a worker, never on the UI thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pavoret-core/bytes.h>

#include "pavoret-android/adb.h"
#include "pavoret-android/socket.h"

namespace pavoret::android {

inline constexpr std::size_t scrcpy_server_size = 733930;
inline constexpr std::string_view scrcpy_server_name = "scrcpy-server-v5.0.1";
inline constexpr std::string_view scrcpy_server_version = "5.0.1";
inline constexpr std::string_view scrcpy_server_phone_path = "/data/local/tmp/scrcpy-server.jar";
inline constexpr std::uint32_t scrcpy_server_mode = 33188;  // regular file, 0644
// The start of every command line that runs the server.
inline constexpr std::string_view scrcpy_server_command_head =
    "CLASSPATH=/data/local/tmp/scrcpy-server.jar app_process / com.genymobile.scrcpy.Server 5.0.1";

using ServerBytes = std::shared_ptr<const Bytes>;

// The server file carried by this build (the CMake option
// PAVORET_SCRCPY_SERVER embeds it); empty when none was given.
ByteView carried_scrcpy_server();
// TQ_SCRCPY_SERVER when set (exactly 733,930 bytes), else the carried copy.
// The application loads it once and shares the bytes with every session.
Result<ServerBytes> android_server_jar();
// The same rule over a given carried copy (for tests).
Result<ServerBytes> android_server_jar_from(ByteView carried);

// Codec ids on the sockets: the codec name's ASCII bytes, big-endian.
namespace codec_id {
inline constexpr std::uint32_t disabled = 0, error = 1, h264 = 0x68323634, h265 = 0x68323635, av1 = 0x00617631,
                               opus = 0x6f707573, aac = 0x00616163, flac = 0x666c6163, raw = 0x00726177;
}
// "h264", "h265", "av1", "opus", "aac", "flac", "raw", "disabled", "error" or "unknown".
std::string_view codec_name(std::uint32_t id);

struct MirrorOptions {
    std::optional<std::string> video_encoder;
    std::uint32_t new_display_width = 0, new_display_height = 0, new_display_dpi = 0;
    std::optional<bool> flex_display;  // some: a new virtual display (resizable when true)
    std::string video_codec = "h264";
    std::uint32_t max_size = 0;
    std::uint32_t video_bit_rate = 0;
    std::uint32_t max_fps = 0;
    bool audio = true;
    bool audio_dup = false;
    bool control = true;
};

// A uniform 31-bit number from the system's secure random source.
Result<std::uint32_t> new_scid();
// Eight lowercase hexadecimal digits.
std::string scid_text(std::uint32_t scid);
std::string format_new_display(std::uint32_t width, std::uint32_t height, std::uint32_t dpi);
// An encoder name that may reach the server's command line: 1 to 128 ASCII
// letters, digits, '.', '_' and '-' (whatever the locale). Every reader of a
// stored encoder name uses this rule.
bool is_safe_encoder_name(std::string_view name);
std::string scrcpy_server_args(std::uint32_t scid, bool forward, const MirrorOptions& options);

struct ScrcpySession {
    std::string device_name;
    TcpSocket shell;                // the server runs as long as this stream
    std::vector<TcpSocket> clones;  // one per connected socket, in connection order
    TcpSocket video;
    std::uint32_t video_codec = 0;
    std::optional<TcpSocket> audio;
    std::uint32_t audio_codec = 0;  // 0 when there is no audio socket
    std::optional<TcpSocket> control;
};

// What stops a server from any thread.
struct ServerHandle {
    std::vector<TcpSocket> sockets;
    TcpSocket shell;
};

// Pushes the server file to the phone with the current time.
Result<void> push_scrcpy_server(const AdbServerAddr& addr, const DeviceSelector& selector, const Bytes& server);

// Pushes, tunnels, starts and connects. `stop` (optional) ends the waits for
// the sockets early with "the session was stopped". Errors keep their kind:
// a refused adb request displays as "adb: ...", a socket's as its own words.
Result<ScrcpySession> start_scrcpy_session(const AdbServerAddr& addr, const DeviceSelector& selector,
                                           const Bytes& server, const MirrorOptions& options,
                                           const std::atomic<bool>* stop = nullptr);
Result<ServerHandle> split_session(const ScrcpySession& session);
// Shuts every socket and the shell stream down; errors are ignored.
void kill_scrcpy_server(ServerHandle& handle);

// The video socket's header: 64 bytes of name, then the codec id.
Result<std::string> read_device_name(TcpSocket& socket);
Result<std::uint32_t> read_codec_id(TcpSocket& socket);
// The device name as read from 64 bytes (up to the first zero, trimmed).
std::string device_name_from(ByteView bytes64);
// Thread body "scrcpy-server-log": logs the server's lines, then sets `exited`.
void log_server_output(TcpSocket shell, std::shared_ptr<std::atomic<bool>> exited);
// One line as the log shows it (cut to 4,096 bytes, invalid UTF-8 replaced).
inline constexpr std::size_t server_log_line_max = 4096;

// A phone that sends the header but no video configuration within the
// socket's 15 s read time-out fails the start with this text.
inline constexpr std::string_view video_config_timeout_text = "the phone sent no video configuration within 15 s";

// Thread names (Linux allows 15 bytes).
inline constexpr const char* server_log_thread_name = "scrcpy-srv-log";
inline constexpr const char* control_reader_thread_name = "android-ctrl-rx";

// Starts a detached thread with a name; false when the system refused it.
// The session's threads are not joined; they end when their sockets end.
bool spawn_named_thread(const char* name, std::move_only_function<void()> body);
// At shutdown, after stop_android_session: waits until every thread started
// by spawn_named_thread has finished, so none logs into a closing process.
// False when some were still running at the time limit.
bool wait_for_session_threads(std::chrono::milliseconds timeout);

struct PhoneApp {
    std::string label;
    std::string package;
    bool system = false;
    bool operator==(const PhoneApp&) const = default;
};

bool is_package_name(std::string_view text);
std::vector<PhoneApp> parse_app_list(std::string_view text);
Result<std::vector<PhoneApp>> list_apps(const AdbServerAddr& addr, const DeviceSelector& selector, const Bytes& server);
// The app-list worker: runs list_apps on its own detached thread with the
// address of adb_server_addr and hands the outcome to `post` (which posts it
// to the UI thread). When no thread can be started, `post` gets the error at
// once on the caller's thread.
using AppListSink = std::function<void(Result<std::vector<PhoneApp>>)>;
void start_app_list_thread(DeviceSelector selector, ServerBytes server, AppListSink post);

}  // namespace pavoret::android
