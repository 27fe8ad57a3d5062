/*
 * Plays the device inside the test process: a connected Unix socket pair gives the host's client
 * one end and the test the other. Outgoing items are TLV8-encoded, turned into base64, wrapped in
 * the JSON event envelope and framed; what the host sends is unwrapped by the same steps in
 * reverse. Reads and writes on the device's end block, so a test either queues its replies before
 * it runs ctx or plays the device on a second thread.
 */
#pragma once
// The device's end of a remote-pairing socket pair, for tests that play the
// device: the host's client on one end, framed JSON messages on the other.
#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel/rp_client.h"
#include "ostrel/rp_pair_verify.h"

namespace ostrel::testing {

inline std::string b64(const std::vector<std::uint8_t>& bytes) {
    return plist::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

inline std::vector<std::uint8_t> unb64(const std::string& text) {
    auto s = plist::base64_decode(text);
    return s ? std::vector<std::uint8_t>(s->begin(), s->end()) : std::vector<std::uint8_t>{};
}

// A host identity with a fixed identifier.
inline RpPairingFile test_host_identity() {
    auto id = generate_rp_pairing_file("quillet-host");
    id.identifier = "0CF5A7F4-6C0B-3E4A-9E2B-3C5E8A1D2F40";
    return id;
}

struct RpDeviceEnd {
    using J = nlohmann::json;
    asio::io_context ctx;
    asio::local::stream_protocol::socket end{ctx};
    // Members are initialised in declaration order, so ctx and end must stand above client: this
    // initialiser connects end to the host's socket, then moves that socket into the client.
    RemotePairingClient client = [this] {
        asio::local::stream_protocol::socket host(ctx);
        asio::local::connect_pair(host, end);
        return init_remote_pairing_client(RpPairingSocket(make_unix_stream(std::move(host))), "quillet-host");
    }();

    void send(const J& plain) {
        std::string text =
            J{{"message", {{"plain", {{"_0", plain}}}}}, {"originatedBy", "device"}, {"sequenceNumber", 0}}.dump();
        // Nine bytes of magic come first, then the body length in two bytes, high byte first: a
        // 300-byte body gives 0x01 0x2C. Two bytes cap a body at 65535.
        std::string out = "RPPairing";
        out += char(text.size() >> 8);
        out += char(text.size() & 0xFF);
        asio::write(end, asio::buffer(out + text));
    }
    void pairing_data(const std::vector<TLV8Entry>& items) {
        send({{"event", {{"_0", {{"pairingData", {{"_0", {{"data", b64(encode_tlv8(items).value())}}}}}}}}}});
    }
    J next() {
        std::string head(11, '\0');
        asio::read(end, asio::buffer(head));
        std::string body((std::uint8_t(head[9]) << 8) | std::uint8_t(head[10]), '\0');
        asio::read(end, asio::buffer(body));
        return J::parse(body);
    }
    static std::vector<TLV8Entry> items_of(const J& frame) {
        auto data = frame["message"]["plain"]["_0"]["event"]["_0"]["pairingData"]["_0"]["data"].get<std::string>();
        return *decode_tlv8(unb64(data));
    }
};

}  // namespace ostrel::testing
