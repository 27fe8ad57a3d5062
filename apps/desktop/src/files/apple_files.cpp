#include "files/apple_files.h"

#include <mutex>

#include "backend/apple_state.h"
#include "shell/translations.h"

namespace quillet {

namespace {
std::mutex files_mutex;
std::shared_ptr<AppleFiles>& files_slot() {
    static std::shared_ptr<AppleFiles> slot = std::make_shared<AppleFiles>();
    return slot;
}
std::string not_built() { return tr("Sending files to an iPhone/iPad is not in this build yet."); }
}  // namespace

std::optional<std::string> AppleFiles::current_device() { return current_apple_device_id(); }

std::expected<std::vector<AppleFileApp>, std::string> AppleFiles::list_apps(const std::string&) {
    return std::unexpected(not_built());
}

std::expected<std::string, std::string> AppleFiles::push_file(const std::string&, const std::string&,
                                                              const std::filesystem::path&, const Progress&) {
    return std::unexpected(not_built());
}

std::shared_ptr<AppleFiles> apple_files() {
    std::lock_guard lock(files_mutex);
    return files_slot();
}

void set_apple_files(std::shared_ptr<AppleFiles> files) {
    std::lock_guard lock(files_mutex);
    files_slot() = std::move(files);
}

}  // namespace quillet
