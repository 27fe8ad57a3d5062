/*
 * Carries out file operations on an Apple device by blocking the calling thread until the Apple
 * runtime is done, and hands out the object that performs them from one slot guarded by a mutex.
 */
#include "files/apple_files.h"

#include <mutex>

#include <pavoret-apple/app_files.h>

#include "apple/apple_state.h"
#include "pavoret-apple/runtime.h"

namespace quillet {

namespace {
std::mutex files_mutex;
// Built on first use; callers hold files_mutex while they use the reference.
std::shared_ptr<AppleFiles>& files_slot() {
    static std::shared_ptr<AppleFiles> slot = std::make_shared<AppleFiles>();
    return slot;
}
}  // namespace

std::optional<std::string> AppleFiles::current_device() { return current_apple_device_id(); }

std::expected<std::vector<AppleFileApp>, std::string> AppleFiles::list_apps(const std::string& device) {
    auto listed = pavoret::apple::block_on_apple_runtime(pavoret::apple::list_file_sharing_apps(device));
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::vector<AppleFileApp> apps;
    for (auto& [id, name] : *listed) apps.push_back({std::move(id), std::move(name)});
    return apps;
}

std::expected<std::string, std::string> AppleFiles::push_file(const std::string& device, const std::string& bundle_id,
                                                              const std::filesystem::path& path,
                                                              const Progress& progress) {
    // The progress runs on the Apple runtime; the caller's sink only posts.
    return pavoret::apple::block_on_apple_runtime(pavoret::apple::push_file_to_app(device, bundle_id, path, progress));
}

std::shared_ptr<AppleFiles> apple_files() {
    // The caller gets its own shared_ptr, so a worker keeps its object when set_apple_files swaps
    // the slot.
    std::lock_guard lock(files_mutex);
    return files_slot();
}

void set_apple_files(std::shared_ptr<AppleFiles> files) {
    std::lock_guard lock(files_mutex);
    // Must not be null: the file drop workers call through it unchecked.
    files_slot() = std::move(files);
}

}  // namespace quillet
