#pragma once
// Our own JSON files (preferences, settings): read with a size cap and a
// nesting cap, and the one rule for a file that is there but cannot be
// used: it is kept aside under a new name and named in the log before
// anything writes a new one, so the user's bytes are never lost.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pavoret-core/files.h"

namespace pavoret::core {

// Deeper than this is not a file the program wrote.
inline constexpr int json_max_depth = 32;

enum class JsonFileStatus { missing, loaded, damaged, unreadable };
struct JsonFile {
    JsonFileStatus status = JsonFileStatus::missing;
    nlohmann::json value;  // loaded: an object
    std::string problem;   // damaged, unreadable: why
};

// Parses our own JSON text (a leading byte-order mark is skipped): an object
// within the nesting cap, or why not.
Result<nlohmann::json> parse_own_json_object(std::string_view text, int max_depth = json_max_depth);

// How deep arrays and objects nest in the text (strings skipped); stops
// counting past `limit`.
int json_nesting_depth(std::string_view text, int limit);

// Reads and checks a file; moves nothing. A file over the size cap, one
// that does not parse (also empty or invalid UTF-8), is nested too deep or
// is not an object is damaged; one that cannot be opened or read (a folder
// in its place, no permission) is unreadable.
JsonFile read_json_file(const std::filesystem::path& path, std::size_t max_bytes = own_file_max_bytes);

// Reads a JSON file of the back end (BOM skipped). Absent file: nullopt;
// unreadable file: an error text; text that is not JSON (or too large or
// too deep): a discarded value.
std::expected<std::optional<nlohmann::json>, std::string> read_json_value(const std::filesystem::path& path);

// The rule for a file that cannot be used: keep it aside and warn with the
// log target `target`, naming the kept copy. False when it could not be
// moved (also warned): then nothing may write over it.
bool keep_damaged_json_file(const std::filesystem::path& path, const std::string& problem, const std::string& target);

}  // namespace pavoret::core
