#pragma once
// Files into the Documents folder of an iPhone/iPad app: the operations the
// file drop needs from the Apple side, each run on the Apple runtime from
// the calling worker thread (never the UI thread). Tests put a fake in the
// slot.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillet {

struct AppleFileApp {
    std::string bundle_id;
    std::string name;
};

class AppleFiles {
public:
    virtual ~AppleFiles() = default;
    // The current Apple device, or none.
    virtual std::optional<std::string> current_device();
    // Apps that accept files (file sharing), in the device's order.
    virtual std::expected<std::vector<AppleFileApp>, std::string> list_apps(const std::string& device);
    // The name the file got in the app's folder.
    using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;
    virtual std::expected<std::string, std::string> push_file(const std::string& device, const std::string& bundle_id,
                                                              const std::filesystem::path& path,
                                                              const Progress& progress);
};

// Any thread. Replacing it affects the workers started afterwards.
std::shared_ptr<AppleFiles> apple_files();
void set_apple_files(std::shared_ptr<AppleFiles> files);

}  // namespace quillet
