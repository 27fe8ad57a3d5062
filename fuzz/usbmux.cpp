// The usbmux service: its address text, and its reply to the device-list
// request (a 16-byte header and a property list) as it comes over the
// service's socket, read by the device-protocol layer's client.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <ostrel/usbmuxd.h>
#include <pavoret-platform/usbmux.h>

#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "fuzz.h"

namespace {

// A service socket of our own that the program connects to.
struct Service {
    std::string path;
    int listener = -1;
    Service() {
        char tmpl[] = "/tmp/quillet-fuzz-usbmux-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        path = std::string(tmpl) + "/usbmuxd";
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0 || ::listen(listener, 4) != 0) {
            ::close(listener);
            listener = -1;
        }
        static const std::string folder = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        });
    }
};

// A coroutine of its own: g++ 12 names a coroutine lambda inside an
// extern "C" function twice.
asio::awaitable<void> list_devices(pavoret::platform::UsbmuxAddress address) {
    auto connection = co_await ostrel::connect_usbmuxd(address, 1);
    if (connection) (void)co_await ostrel::list_usbmuxd_devices(*connection);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pavoret::platform;
    const std::string_view in = fuzz::text(data, size);
    if (auto address = parse_usbmux_address(in)) (void)address->text();
    if (auto value = ostrel::plist::from_bytes(in); value && value->as_dictionary())
        if (auto raw = ostrel::deserialize_device_list(*value->as_dictionary()))
            for (const auto& entry : *raw) (void)ostrel::decode_usbmuxd_device(entry);

    static Service service;
    if (service.listener < 0 || size > fuzz::socket_input_max) return 0;
    // The service answers with the input whatever was asked, then hangs up.
    std::thread answer([&] {
        const int conn = ::accept4(service.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        ::send(conn, data, size, MSG_NOSIGNAL);
        ::shutdown(conn, SHUT_WR);
        char drain[512];
        while (::recv(conn, drain, sizeof drain, 0) > 0) {
        }
        ::close(conn);
    });
    UsbmuxAddress address;
    address.path = service.path;
    asio::io_context ctx;
    asio::co_spawn(ctx, list_devices(address), asio::detached);
    ctx.run();
    answer.join();
    return 0;
}
