// RemoteXPC from a device: one message as bytes (decoded, converted to a
// property list, written again and read back to the same value), and the
// same bytes as a device's HTTP/2 stream read by a connection until it fails.
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <ostrel/xpc_connection.h>

#include "fuzz.h"

namespace {

void decode_one(std::span<const std::uint8_t> in) {
    auto m = ostrel::decode_xpc_message(in);
    if (!m || !m->message) return;
    (void)ostrel::xpc_object_to_plist(*m->message);
    auto again = ostrel::encode_xpc_message(*m, *m->message_id);
    if (!again) std::abort();
    auto back = ostrel::decode_xpc_message(*again);
    if (!back || !back->message || !(*back->message == *m->message)) std::abort();
}

ostrel::Task<void> read_stream(std::unique_ptr<ostrel::DeviceStream> stream) {
    auto c = co_await ostrel::h2_connect(std::move(stream));
    if (!c || !co_await ostrel::xpc_handshake(*c)) co_return;
    for (int i = 0; i < 64; ++i) {
        if (i % 2) {
            if (!co_await ostrel::xpc_recv_root(*c)) co_return;
        } else {
            if (!co_await ostrel::xpc_recv(*c)) co_return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    decode_one(fuzz::bytes(data, size));
    std::size_t pos = 0;
    (void)ostrel::decode_xpc_object(fuzz::bytes(data, size), pos);
    if (size > fuzz::socket_input_max) return 0;
    fuzz::Peer peer(data, size);
    if (peer.near < 0) return 0;
    asio::io_context ctx;
    asio::local::stream_protocol::socket socket(ctx, asio::local::stream_protocol(), peer.take());
    asio::co_spawn(ctx, read_stream(ostrel::make_unix_stream(std::move(socket))), asio::detached);
    ctx.run();
    return 0;
}
