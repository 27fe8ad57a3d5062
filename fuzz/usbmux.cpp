// The usbmux service: its address text, and its reply to the device-list
// request (a 16-byte header and a property list) as it comes over the
// service's socket, read by the device-protocol layer's client.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <ostrel/usbmuxd.h>
#include <pavoret-platform/usbmux.h>

#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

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
// Afterwards the service stops waiting for a connection that never came.
asio::awaitable<void> list_devices(pavoret::platform::UsbmuxAddress address,
                                   asio::local::stream_protocol::acceptor& listener) {
    {
        auto connection = co_await ostrel::connect_usbmuxd(address, 1);
        if (connection) (void)co_await ostrel::list_usbmuxd_devices(*connection);
    }
    asio::error_code ignored;
    listener.cancel(ignored);
}

// The service's side of one connection: the input whatever was asked, then
// its end of the stream; it reads until the client hangs up.
asio::awaitable<void> answer(asio::local::stream_protocol::acceptor& listener, std::span<const std::uint8_t> reply) {
    asio::error_code e;
    auto conn = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, e));
    if (e) co_return;
    co_await asio::async_write(conn, asio::buffer(reply.data(), reply.size()),
                               asio::redirect_error(asio::use_awaitable, e));
    conn.shutdown(asio::socket_base::shutdown_send, e);
    char drain[512];
    do {
        co_await conn.async_read_some(asio::buffer(drain), asio::redirect_error(asio::use_awaitable, e));
    } while (!e);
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
    // One event loop and one listener for every input: a thread and a loop
    // per input made this target a hundred times slower than the others.
    static asio::io_context ctx;
    static asio::local::stream_protocol::acceptor listener(ctx, asio::local::stream_protocol(), service.listener);
    UsbmuxAddress address;
    address.path = service.path;
    ctx.restart();
    asio::co_spawn(ctx, answer(listener, fuzz::bytes(data, size)), asio::detached);
    asio::co_spawn(ctx, list_devices(address, listener), asio::detached);
    ctx.run();
    return 0;
}
