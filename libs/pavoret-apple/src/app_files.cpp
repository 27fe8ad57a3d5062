#include "pavoret-apple/app_files.h"

#include <fstream>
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
Task<Text<T>> bounded(Task<ostrel::Result<T>> task, std::string_view step) {
    asio::steady_timer timer(co_await asio::this_coro::executor, app_files_step_limit);
    auto first = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1)
        co_return std::unexpected(fmt::format("{}: the device did not answer in {} s", step, app_files_step_limit.count()));
    auto& r = std::get<0>(first);
    if (!r) co_return std::unexpected(labelled(step, r.error()));
    if constexpr (std::is_void_v<T>) co_return Text<void>();
    else co_return std::move(*r);
}

Task<Text<ostrel::DeviceConnection>> open_service(const std::string& udid, std::string_view service) {
    auto provider = co_await open_usbmuxd_provider(udid);
    if (!provider)
        co_return std::unexpected("the iPhone/iPad is not reached over the cable (" + provider.error() + ")");
    co_return co_await bounded(ostrel::start_service_connection(*provider, std::string(service)), service);
}

bool not_found(const ostrel::Result<ostrel::AfcFileInfo>& r) {
    return !r && r.error().kind() == OstrelError::Kind::Afc && r.error().nested<ostrel::AfcError>() &&
           *r.error().nested<ostrel::AfcError>() == ostrel::AfcError::ObjectNotFound;
}

}  // namespace

std::string partial_name(std::string_view name) { return "." + std::string(name) + ".part"; }

std::string numbered_name(std::string_view name, unsigned n) {
    if (n <= 1) return std::string(name);
    const auto dot = name.rfind('.');
    const bool has_ext = dot != std::string_view::npos && dot > 0;
    const std::string_view stem = has_ext ? name.substr(0, dot) : name;
    const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
    return fmt::format("{} ({}){}", stem, n, ext);
}

Task<Text<std::vector<std::pair<std::string, std::string>>>> list_file_sharing_apps(std::string udid) {
    auto c = co_await open_service(udid, ostrel::installation_proxy_service);
    if (!c) co_return std::unexpected(std::move(c.error()));
    const std::vector<std::string> attributes{"CFBundleIdentifier", "CFBundleDisplayName", "CFBundleName",
                                              "UIFileSharingEnabled"};
    auto apps = co_await bounded(ostrel::browse_user_apps(*c, attributes), "app list");
    if (!apps) co_return std::unexpected(std::move(apps.error()));
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& info : *apps)
        if (auto entry = file_sharing_app_entry("", info); entry && !entry->first.empty()) out.push_back(std::move(*entry));
    log()->info("files: {} of {} apps accept files", out.size(), apps->size());
    co_return out;
}

Task<Text<std::string>> push_file_to_app(std::string udid, std::string bundle_id, fs::path path, FileProgress progress) {
    const std::string name = core::utf8_lossy(path.filename().string());
    if (name.empty()) co_return std::unexpected(std::string("the file has no name"));
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!in || ec) co_return std::unexpected("the file cannot be read: " + (ec ? ec.message() : std::string("not found")));

    auto c = co_await open_service(udid, ostrel::house_arrest_service);
    if (!c) co_return std::unexpected(std::move(c.error()));
    auto afc = co_await bounded(ostrel::vend_app_documents(std::move(*c), bundle_id), "the app's folder");
    if (!afc) co_return std::unexpected(std::move(afc.error()));

    // A free name: the file's own first, then numbered ones.
    std::string chosen;
    for (unsigned n = 1; n <= max_name_tries && chosen.empty(); ++n) {
        const std::string candidate = numbered_name(name, n);
        asio::steady_timer timer(co_await asio::this_coro::executor, app_files_step_limit);
        auto first = co_await (ostrel::afc_get_file_info(*afc, "/Documents/" + candidate) ||
                               timer.async_wait(asio::use_awaitable));
        if (first.index() == 1) co_return std::unexpected(std::string("file info: the device did not answer"));
        const auto& info = std::get<0>(first);
        if (not_found(info)) chosen = candidate;
        else if (!info) co_return std::unexpected(labelled("file info", info.error()));
    }
    if (chosen.empty())
        co_return std::unexpected(fmt::format("{} and {} numbered names are taken in the app's folder", name, max_name_tries - 1));

    // Written under a hidden name next to it and renamed when whole: the
    // app never sees a partial file, and a failed copy leaves none.
    const std::string target = "/Documents/" + chosen;
    const std::string part = "/Documents/" + partial_name(chosen);
    auto file = co_await bounded(ostrel::afc_file_open(*afc, part), "open on the device");
    if (!file) co_return std::unexpected(std::move(file.error()));
    std::vector<std::uint8_t> chunk(ostrel::afc_write_chunk);
    std::uint64_t done = 0;
    // A file that keeps growing (a pipe, a file still written) stops here.
    const std::uint64_t budget = core::copy_size_budget(size);
    Text<void> sent;
    while (sent) {
        in.read(reinterpret_cast<char*>(chunk.data()), std::streamsize(chunk.size()));
        const auto got = std::size_t(in.gcount());
        if (got == 0) {
            if (in.bad()) sent = std::unexpected(std::string("the file could not be read to its end"));
            break;
        }
        if (got > budget - done) {
            sent = std::unexpected(fmt::format("the file grew past {} bytes while it was sent (it had {} when the copy started)",
                                               budget, size));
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
        auto renamed = co_await bounded(ostrel::afc_rename_path(*afc, part, target), "rename on the device");
        if (renamed) co_return chosen;
        sent = std::unexpected(std::move(renamed.error()));
    }
    if (auto removed = co_await bounded(ostrel::afc_remove_path(*afc, part), "remove the partial file"); !removed)
        log()->warn("files: {}: {}", part, removed.error());
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return std::unexpected(std::move(closed.error()));
}

}  // namespace pavoret::apple
