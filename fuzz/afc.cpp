// What the AFC service sends: reply packets as the client reads them (the
// header checks, the lengths the device announces, status codes), with the
// Data payloads taken apart as key/value lists and file info.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <ostrel/afc.h>

#include "fuzz.h"

namespace {

// A coroutine of its own: g++ 12 names a coroutine lambda inside an
// extern "C" function twice.
asio::awaitable<void> read_replies(ostrel::DeviceConnection& connection) {
    for (int i = 0; i < 64; ++i) {
        auto packet = co_await ostrel::afc_read_packet(connection);
        if (!packet) {
            // A stream read again after its end would wait for ever.
            if (packet.error().kind() == ostrel::OstrelError::Kind::Socket) break;
            continue;
        }
        auto kvs = ostrel::parse_afc_key_values(packet->payload);
        (void)ostrel::read_afc_file_info(kvs);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::socket_input_max) return 0;
    fuzz::Peer peer(data, size);
    asio::io_context ctx;
    asio::local::stream_protocol::socket socket(ctx);
    std::error_code ec;
    socket.assign(asio::local::stream_protocol(), peer.take(), ec);
    if (ec) return 0;
    ostrel::DeviceConnection connection(ostrel::make_unix_stream(std::move(socket)), "afc");
    asio::co_spawn(ctx, read_replies(connection), asio::detached);
    ctx.run();
    return 0;
}
