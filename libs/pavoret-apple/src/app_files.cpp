#include "pavoret-apple/app_files.h"

#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <type_traits>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <ostrel/app_services.h>
#include <pavoret-core/files.h>
#include <pavoret-core/log.h>
#include <pavoret-core/utf8.h>

#include "pavoret-apple/typing.h"

namespace pavoret::apple {

using ostrel::OstrelError;
using ostrel::Task;
namespace fs = std::filesystem;

namespace {

using namespace asio::experimental::awaitable_operators;

auto log() { return core::logger("Quillet::apple::files"); }

// A device that stops answering must not hold the worker for good.
template <class T>
Task<Result<T>> bounded(Task<ostrel::Result<T>> task, std::string_view step) {
    asio::steady_timer timer(co_await asio::this_coro::executor, app_files_step_limit);
    auto first = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1)
        co_return std::unexpected(
            fmt::format("{}: the device did not answer in {} s", step, app_files_step_limit.count()));
    auto& r = std::get<0>(first);
    if (!r) co_return std::unexpected(labelled(step, r.error()));
    if constexpr (std::is_void_v<T>) co_return Result<void>();
    else co_return std::move(*r);
}

Task<Result<ostrel::DeviceConnection>> open_service(const std::string& udid, std::string_view service) {
    auto provider = co_await open_usbmuxd_provider(udid);
    if (!provider)
        co_return std::unexpected("the iPhone/iPad is not reached over the cable (" + provider.error() + ")");
    co_return co_await bounded(ostrel::start_service_connection(*provider, std::string(service)), service);
}

bool not_found(const ostrel::Result<ostrel::AfcFileInfo>& r) {
    return !r && r.error().kind() == OstrelError::Kind::Afc && r.error().nested<ostrel::AfcError>() &&
           *r.error().nested<ostrel::AfcError>() == ostrel::AfcError::ObjectNotFound;
}

// The names sends of this program are writing into an app's folder: two
// sends at once of same-named files each take their own. A name on the
// device is checked as well, but the device has no "create only if free".
class NameClaim {
public:
    NameClaim() = default;
    static std::optional<NameClaim> take(std::string key) {
        std::lock_guard lock(mutex());
        if (!held().insert(key).second) return std::nullopt;
        return NameClaim(std::move(key));
    }
    NameClaim(NameClaim&& o) noexcept : key_(std::exchange(o.key_, {})) {}
    NameClaim& operator=(NameClaim&& o) noexcept {
        release();
        key_ = std::exchange(o.key_, {});
        return *this;
    }
    ~NameClaim() { release(); }

private:
    explicit NameClaim(std::string key) : key_(std::move(key)) {}
    void release() {
        if (key_.empty()) return;
        std::lock_guard lock(mutex());
        held().erase(std::exchange(key_, {}));
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::set<std::string>& held() {
        static std::set<std::string> s;
        return s;
    }
    std::string key_;
};

Task<Result<bool>> exists_on_device(ostrel::AfcClient& afc, const std::string& path) {
    asio::steady_timer timer(co_await asio::this_coro::executor, app_files_step_limit);
    auto first = co_await (ostrel::afc_get_file_info(afc, path) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_return std::unexpected(std::string("file info: the device did not answer"));
    const auto& info = std::get<0>(first);
    if (not_found(info)) co_return false;
    if (!info) co_return std::unexpected(labelled("file info", info.error()));
    co_return true;
}

// A hard link to the whole file under its name, which the device makes only
// where no file is.
enum class Linked { Made, NameTaken, NotOffered };
Task<Result<Linked>> link_into_place(ostrel::AfcClient& afc, const std::string& part, const std::string& path) {
    asio::steady_timer timer(co_await asio::this_coro::executor, app_files_step_limit);
    auto first = co_await (ostrel::afc_make_link(afc, ostrel::AfcLinkType::Hard, part, path) ||
                           timer.async_wait(asio::use_awaitable));
    if (first.index() == 1)
        co_return std::unexpected(
            fmt::format("link on the device: the device did not answer in {} s", app_files_step_limit.count()));
    const auto& r = std::get<0>(first);
    if (r) co_return Linked::Made;
    const auto* afc_error = r.error().kind() == OstrelError::Kind::Afc ? r.error().nested<ostrel::AfcError>() : nullptr;
    if (afc_error && *afc_error == ostrel::AfcError::ObjectExists) co_return Linked::NameTaken;
    // Refused as such (not a lost connection): a device without links.
    if (afc_error) {
        log()->warn("files: the device makes no links ({}); the file is renamed into place", r.error().debug());
        co_return Linked::NotOffered;
    }
    co_return std::unexpected(labelled("link on the device", r.error()));
}

struct FreeName {
    unsigned n = 0;
    std::string name;
    NameClaim claim;
};

// The first numbered name from `n` on that neither the folder nor another
// send of this program holds.
Task<Result<FreeName>> free_name(ostrel::AfcClient& afc, const std::string& owner, const std::string& name,
                                 unsigned n) {
    for (; n <= max_name_tries; ++n) {
        std::string candidate = numbered_name(name, n);
        auto claim = NameClaim::take(owner + candidate);
        if (!claim) continue;
        auto taken = co_await exists_on_device(afc, "/Documents/" + candidate);
        if (!taken) co_return std::unexpected(std::move(taken.error()));
        if (!*taken) co_return FreeName{n, std::move(candidate), std::move(*claim)};
    }
    co_return std::unexpected(
        fmt::format("{} and {} numbered names are taken in the app's folder", name, max_name_tries - 1));
}

}  // namespace

std::string partial_name(std::string_view name, std::uint32_t tag) {
    // ".", "." + 8 hex digits and ".part" around the stem: 15 bytes.
    constexpr std::size_t max_stem = max_file_name_bytes - 15;
    std::size_t keep = std::min(name.size(), max_stem);
    // Cut between characters, never inside one.
    while (keep > 0 && keep < name.size() && (std::uint8_t(name[keep]) & 0xC0) == 0x80) --keep;
    return fmt::format(".{}.{:08x}.part", name.substr(0, keep), tag);
}

std::string numbered_name(std::string_view name, unsigned n) {
    if (n <= 1) return std::string(name);
    const auto dot = name.rfind('.');
    const bool has_ext = dot != std::string_view::npos && dot > 0;
    std::string_view stem = has_ext ? name.substr(0, dot) : name;
    std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
    const std::string mark = fmt::format(" ({})", n);
    // The device refuses names past its limit: the stem gives way, cut between
    // characters; an extension too long to keep a stem beside it counts as stem.
    if (ext.size() + mark.size() >= max_file_name_bytes) {
        stem = name;
        ext = {};
    }
    if (stem.size() + mark.size() + ext.size() > max_file_name_bytes) {
        std::size_t keep = max_file_name_bytes - mark.size() - ext.size();
        while (keep > 0 && (std::uint8_t(stem[keep]) & 0xC0) == 0x80) --keep;
        stem = stem.substr(0, keep);
    }
    return fmt::format("{}{}{}", stem, mark, ext);
}

Task<Result<std::vector<std::pair<std::string, std::string>>>> list_file_sharing_apps(std::string udid) {
    auto c = co_await open_service(udid, ostrel::installation_proxy_service);
    if (!c) co_return std::unexpected(std::move(c.error()));
    const std::vector<std::string> attributes{"CFBundleIdentifier", "CFBundleDisplayName", "CFBundleName",
                                              "UIFileSharingEnabled"};
    auto apps = co_await bounded(ostrel::browse_user_apps(*c, attributes), "app list");
    if (!apps) co_return std::unexpected(std::move(apps.error()));
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& info : *apps)
        if (auto entry = file_sharing_app_entry("", info); entry && !entry->first.empty())
            out.push_back(std::move(*entry));
    log()->info("files: {} of {} apps accept files", out.size(), apps->size());
    co_return out;
}

Task<Result<std::string>> push_file_to_app(std::string udid, std::string bundle_id, fs::path path,
                                           FileProgress progress) {
    const std::string name = core::utf8_lossy(path.filename().string());
    if (name.empty()) co_return std::unexpected(std::string("the file has no name"));
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!in || ec)
        co_return std::unexpected("the file cannot be read: " + (ec ? ec.message() : std::string("not found")));

    auto c = co_await open_service(udid, ostrel::house_arrest_service);
    if (!c) co_return std::unexpected(std::move(c.error()));
    auto afc = co_await bounded(ostrel::vend_app_documents(std::move(*c), bundle_id), "the app's folder");
    if (!afc) co_return std::unexpected(std::move(afc.error()));

    // A free name: the file's own first, then numbered ones.
    const std::string owner = udid + '\0' + bundle_id + '\0';
    auto chosen = co_await free_name(*afc, owner, name, 1);
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));

    // Written under a hidden name of this copy's own next to it and renamed
    // when whole: the app never sees a partial file, a failed copy leaves
    // none, and neither touches a file someone else keeps there.
    std::string part;
    std::optional<NameClaim> part_claim;
    std::random_device random;
    for (int tries = 0; part.empty(); ++tries) {
        if (tries == 8) co_return std::unexpected(std::string("no free temporary name in the app's folder"));
        std::string candidate = "/Documents/" + partial_name(chosen->name, random());
        part_claim = NameClaim::take(owner + candidate);
        if (!part_claim) continue;
        auto taken = co_await exists_on_device(*afc, candidate);
        if (!taken) co_return std::unexpected(std::move(taken.error()));
        if (!*taken) part = std::move(candidate);
    }
    auto file = co_await bounded(ostrel::afc_file_open(*afc, part), "open on the device");
    if (!file) co_return std::unexpected(std::move(file.error()));
    std::vector<std::uint8_t> chunk(ostrel::afc_write_chunk);
    std::uint64_t done = 0;
    // A file that keeps growing (a pipe, a file still written) stops here.
    const std::uint64_t budget = core::copy_size_budget(size);
    Result<void> sent;
    while (sent) {
        in.read(reinterpret_cast<char*>(chunk.data()), std::streamsize(chunk.size()));
        const auto got = std::size_t(in.gcount());
        if (got == 0) {
            if (in.bad()) sent = std::unexpected(std::string("the file could not be read to its end"));
            break;
        }
        if (got > budget - done) {
            sent = std::unexpected(fmt::format(
                "the file grew past {} bytes while it was sent (it had {} when the copy started)", budget, size));
            break;
        }
        sent = co_await bounded(file->write(std::span(chunk.data(), got)), "write");
        if (!sent) break;
        done += got;
        if (progress) progress(done, size);
    }
    // Closed whatever happened: an open descriptor would stay on the device.
    auto closed = co_await bounded(file->close(), "close");
    if (sent && closed) {
        // A hard link under the free name, then the partial name removed:
        // the device makes a link only where no file is, so a file that came
        // to the name meanwhile (however late) is kept, and this one takes
        // the next free name.
        for (;;) {
            auto linked = co_await link_into_place(*afc, part, "/Documents/" + chosen->name);
            if (!linked) {
                sent = std::unexpected(std::move(linked.error()));
                break;
            }
            if (*linked == Linked::Made) {
                if (auto removed = co_await bounded(ostrel::afc_remove_path(*afc, part), "remove the partial name");
                    !removed)
                    log()->warn("files: {}: {}", part, removed.error());
                co_return chosen->name;
            }
            if (*linked == Linked::NameTaken) {
                const unsigned next = chosen->n + 1;
                chosen->claim = {};
                auto again = co_await free_name(*afc, owner, name, next);
                if (!again) {
                    sent = std::unexpected(std::move(again.error()));
                    break;
                }
                chosen = std::move(again);
                continue;
            }
            // A device that makes no links: the name is checked just before
            // a rename, which replaces what is there.
            auto taken = co_await exists_on_device(*afc, "/Documents/" + chosen->name);
            if (taken && *taken) {
                const unsigned next = chosen->n + 1;
                chosen->claim = {};
                if (auto again = co_await free_name(*afc, owner, name, next)) chosen = std::move(again);
                else taken = std::unexpected(std::move(again.error()));
            }
            if (!taken) {
                sent = std::unexpected(std::move(taken.error()));
                break;
            }
            auto renamed = co_await bounded(ostrel::afc_rename_path(*afc, part, "/Documents/" + chosen->name),
                                            "rename on the device");
            if (renamed) co_return chosen->name;
            sent = std::unexpected(std::move(renamed.error()));
            break;
        }
    }
    if (auto removed = co_await bounded(ostrel::afc_remove_path(*afc, part), "remove the partial file"); !removed)
        log()->warn("files: {}: {}", part, removed.error());
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return std::unexpected(std::move(closed.error()));
}

}  // namespace pavoret::apple
