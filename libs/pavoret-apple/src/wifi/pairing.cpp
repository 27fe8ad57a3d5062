// The program's Wi-Fi pairing: the records of the home folder, the set-up
// over the cable, the tunnel over the network and the mDNS browse.
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <pavoret-mdns/browser.h>
#include <pavoret-platform/threads.h>

#include "advert.h"
#include "pavoret-apple/wifi_pairing.h"
#include "records.h"
#include "setup.h"
#include "tunnel.h"

namespace pavoret::apple {

namespace {

using Services = Result<std::vector<ResolvedService>>;

// Blocks the calling thread while the browse runs, so it must not be called on an executor's
// thread. A failed browse is an error; a browse that finds nothing usable is an empty list.
Services browse_blocking(std::chrono::milliseconds window) {
    mdns::BrowseOptions options;
    options.pass = window;
    // A query due at or after the end of the window could get no answer inside it. The one at 0 ms
    // is kept even for a window of zero, so a schedule that starts at 0 still asks once.
    std::erase_if(options.sends, [&](std::chrono::milliseconds at) { return at >= window && at.count() != 0; });
    auto found = mdns::browse_once("_remotepairing._tcp.local.", options);
    if (!found) return std::unexpected("mDNS browse: " + found.error());
    std::vector<ResolvedService> out;
    for (const auto& s : *found) {
        // The port comes from the SRV record; without one there is nothing to connect to.
        if (!s.has_srv) continue;
        ResolvedService r;
        r.instance = s.name;
        r.port = s.port;
        for (const auto& [key, value] : s.txt) r.txt.emplace(key, value);  // the first value of a key counts
        for (const auto& a : s.ipv4) r.ipv4.emplace_back(asio::ip::address_v4::bytes_type{a[0], a[1], a[2], a[3]});
        out.push_back(std::move(r));
    }
    return out;
}

// Joins the public interface to the functions of the wifi namespace. It holds no state of its own;
// what it adds is the ownership of coroutine arguments and the thread for the browse.
class RealWifiPairing final : public WifiPairing {
public:
    std::optional<std::filesystem::path> pair_record_dir() override { return wifi::pair_record_dir(); }
    std::vector<RemotePairRecord> load_remote_pair_records(const std::filesystem::path& folder) override {
        return wifi::load_remote_pair_records(folder);
    }
    std::optional<RemotePairRecord> parse_remote_pair_record(const std::filesystem::directory_entry& entry) override {
        return wifi::parse_remote_pair_record(entry);
    }
    bool auth_tag_matches(const RemotePairRecord& record, std::string_view identifier,
                          std::string_view auth_tag) override {
        // A wiped record has an empty key and so matches no tag.
        if (record.peer_alt_irk.size() != 16) return false;
        return wifi::auth_tag_matches(
            record.peer_alt_irk, std::span(reinterpret_cast<const std::uint8_t*>(identifier.data()), identifier.size()),
            auth_tag);
    }
    // The record is taken by value on purpose: the inner coroutine gets only a reference, and this
    // frame keeps the object alive until the tunnel is open or has failed.
    ostrel::Task<Result<WifiTunnel>> open_wifi_tunnel(asio::ip::tcp::endpoint address,
                                                      RemotePairRecord record) override {
        co_return co_await wifi::open_wifi_tunnel(address, record);
    }
    ostrel::Task<Result<bool>> enable_wifi_pairing(std::string udid) override {
        co_return co_await wifi::enable_wifi_pairing(std::move(udid));
    }
    // The browse blocks for its window: it runs on a thread of its own, so
    // the runtime's workers stay free.
    ostrel::Task<Services> browse_remote_pairing(std::chrono::milliseconds window) override {
        // Turns a completion handler into something to co_await: the coroutine stays suspended
        // until the handler is called with the result.
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Services)>(
            [window](auto handler) {
                // Handed over through a cell: when the thread is refused, the
                // handler is still here to answer with the refusal.
                auto cell = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
                // Empties the cell, so it may run only once. That holds because a thread that did
                // not start never calls it, and one that did start leaves the refusal branch
                // untaken. Sharing the cell also makes this lambda copyable although the handler
                // may be move-only.
                auto answer = [cell](Services found) {
                    auto h = std::move(**cell);
                    // Read before the handler is moved into the posted lambda. Posting there
                    // resumes the coroutine on its own executor and not on the browse thread,
                    // which is about to end.
                    auto executor = asio::get_associated_executor(h);
                    asio::post(executor, [h = std::move(h), found = std::move(found)]() mutable {
                        std::move(h)(std::move(found));
                    });
                };
                // Captures copies only: the thread is detached and may outlive both this call and
                // the pairing object.
                auto started = platform::start_detached_thread("apple-pair-browse",
                                                               [window, answer] { answer(browse_blocking(window)); });
                if (!started) answer(std::unexpected("mDNS browse: " + started.error()));
            },
            asio::use_awaitable);
    }
};

}  // namespace

Result<std::filesystem::path> remote_pair_record_path(const std::filesystem::path& folder, std::string_view udid) {
    return wifi::record_path(folder, udid);
}

std::shared_ptr<WifiPairing> make_wifi_pairing() { return std::make_shared<RealWifiPairing>(); }

}  // namespace pavoret::apple
