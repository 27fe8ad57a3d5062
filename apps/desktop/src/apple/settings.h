#pragma once
// The back end's files: "settings.json" (connection mode, Apple link, the
// selected and the remembered Apple devices) and "devices.json" (model
// names), in the back-end data folder.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <pavoret-core/files.h>
#include <pavoret-core/json_file.h>

namespace quillet {

using json = nlohmann::json;

// The folder "data" of a developer tree (PAVORET_SOURCE, or the executable's
// folder, holding apps/desktop/CMakeLists.txt; PAVORET_DATA_DIR overrides it
// there) or of a portable copy (portable.txt beside it); else the local data
// folder. Absent only when there is no local data folder. Creates nothing.
std::optional<std::filesystem::path> backend_data_dir();
std::optional<std::filesystem::path> settings_path();

// The whole settings object; every problem (no folder, no file, unreadable,
// not JSON, not an object) gives an empty object. A leading byte-order mark
// is skipped.
json load_settings();

// One read-modify-write of "settings.json", serialised with every other one
// (threads and processes) and written through a temporary file of its own.
// When the existing file cannot be read it is left alone. False, with a
// warning in the log, when nothing was saved.
bool update_settings(const std::function<void(json&)>& change);

bool save_connection_mode(bool remember, const std::string& mode);
bool save_apple_link(const std::string& link);
bool select_apple_device(bool forget, const std::string& id);
// A remembered connection mode ("apple" or "usbdirect") is stored.
bool read_connection_mode();

// The custom name, else the model of the product type (when the device told
// it), else the chip's generation for the family.
std::string read_device_model(const std::string& id, const std::string& family, const std::string& product_type = {});
void save_device_model(const std::string& id, const std::string& product_type);

// Reads a JSON file of the back end (pavoret::core::read_json_value).
using pavoret::core::create_private_dirs;
inline std::expected<std::optional<json>, std::string> read_backend_json(const std::filesystem::path& path) {
    return pavoret::core::read_json_value(path);
}

}  // namespace quillet
