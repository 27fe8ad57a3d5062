#pragma once
// The hidden tray window through which a second start finds the running
// program becomes a per-user local socket named after the window class, in
// $XDG_RUNTIME_DIR (or a private 0700 folder when that is unset). Each
// connection carries one message: three 32-bit little-endian numbers
// (message, wparam, lparam), the same numbers the window messages use.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace pavoret::platform {

struct TrayMessage {
    std::uint32_t message = 0;
    std::uint32_t wparam = 0;
    std::uint32_t lparam = 0;
    bool operator==(const TrayMessage&) const = default;
};

// The socket path for a window class; absent when no private folder can be had.
std::optional<std::filesystem::path> tray_socket_path(std::string_view class_name);
// Whether a running program listens under that class name.
bool find_tray_window(std::string_view class_name);
// Sends one message to the running program; false when none listens.
bool post_tray_message(std::string_view class_name, TrayMessage msg);

// The listening side, owned by the running program's UI thread.
class TrayListener {
public:
    // Listens under the class name. A leftover socket file is removed only
    // after a connect to it was refused; when another program answers there,
    // or listening fails, the result is absent (the caller runs unfindable).
    static std::optional<TrayListener> listen(std::string_view class_name);

    TrayListener(TrayListener&& other) noexcept;
    TrayListener& operator=(TrayListener&&) = delete;
    ~TrayListener();  // closes, and removes the socket file while it is still ours

    // The listening descriptor (non-blocking), to watch for readability.
    int fd() const { return fd_; }
    // Accepts every waiting connection and returns the messages they carried.
    std::vector<TrayMessage> take_messages();

private:
    TrayListener(int fd, std::filesystem::path path, std::uint64_t dev, std::uint64_t ino)
        : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}
    int fd_ = -1;
    std::filesystem::path path_;
    std::uint64_t dev_ = 0, ino_ = 0;
};

}  // namespace pavoret::platform
