// What an iPhone sends over a RemotePairing connection: RPPairing frames
// read by the client as an encrypted exchange's reply and as pairing
// events, their base64 data taken apart as TLV8 and pair-record replies.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <ostrel/rp_client.h>

#include "fuzz.h"

namespace {

// A coroutine of its own: g++ 12 names a coroutine lambda inside an
// extern "C" function twice.
asio::awaitable<void> converse(ostrel::RemotePairingClient& client) {
    const std::vector<std::uint8_t> request(2, '!');
    // A stream read again after its end would wait for ever.
    auto reply = co_await ostrel::encrypted_exchange(client, request);
    if (!reply && reply.error().kind() == ostrel::OstrelError::Kind::Socket) co_return;
    for (int i = 0; i < 64; ++i) {
        auto value = co_await ostrel::receive_pairing_data(client);
        if (!value) {
            if (value.error().kind() == ostrel::OstrelError::Kind::Socket) break;
            continue;
        }
        if (auto bytes = ostrel::decode_base64_json_string(*value))
            if (auto entries = ostrel::decode_tlv8(*bytes)) (void)ostrel::parse_pair_record_save_reply(*entries);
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
    auto client = ostrel::init_remote_pairing_client(
        ostrel::RpPairingSocket(ostrel::make_unix_stream(std::move(socket))), "fuzz");
    asio::co_spawn(ctx, converse(client), asio::detached);
    ctx.run();
    return 0;
}
