#pragma once
// Shared by the fuzz targets: each defines LLVMFuzzerTestOneInput and is
// built twice, with libFuzzer (scripts/fuzz) and with driver.cpp, which
// feeds the seed corpus and every found crash input to it in the tests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string_view>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

namespace fuzz {

// A developer tree of our own (removed at exit): its "data" folder
// holds the back end's files, so a target never touches the user's.
inline std::filesystem::path developer_tree(const char* name) {
    // In memory where the system has it: the program's writers sync every
    // save to disk, which on a disk costs milliseconds per input (most of a
    // target's time) and protects nothing here.
    std::error_code ec;
    const bool shm = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
    std::string tmpl = std::string(shm ? "/dev/shm" : "/tmp") + "/quillet-fuzz-" + name + "-XXXXXX";
    const std::filesystem::path tree = ::mkdtemp(tmpl.data());
    static std::filesystem::path made;
    made = tree;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    std::filesystem::create_directories(tree / "apps" / "desktop");
    std::ofstream(tree / "apps" / "desktop" / "CMakeLists.txt") << "";
    ::setenv("PAVORET_SOURCE", tree.c_str(), 1);
    ::unsetenv("PAVORET_DATA_DIR");
    return tree;
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}
inline std::span<const std::uint8_t> bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }

// A connected pair whose far end has sent `data` and closed its side, so a
// reader of the near end sees the bytes and then the end of the stream.
// The far end is kept open for reading so that the reader's writes never
// fail; `data` must fit the socket buffer (the targets cap their inputs).
struct Peer {
    int near = -1, far = -1;
    Peer(const std::uint8_t* data, std::size_t size) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        near = fds[0];
        far = fds[1];
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::send(far, data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::shutdown(far, SHUT_WR);
    }
    ~Peer() {
        if (far >= 0) ::close(far);
    }
    // Hands the near end to its owner.
    int take() { return std::exchange(near, -1); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
};

// Socket targets keep their inputs below the smallest socket buffer.
inline constexpr std::size_t socket_input_max = 48 * 1024;

}  // namespace fuzz
