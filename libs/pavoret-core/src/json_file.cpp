/*
 * Turns JSON text and size-capped files into parsed values, reporting bad input as a status or
 * text rather than an exception. Both readers strip a UTF-8 byte-order mark and measure the
 * nesting before the parser runs. read_json_file accepts only an object and separates unreadable
 * files from damaged ones, while read_json_value accepts any JSON value.
 */
#include "pavoret-core/json_file.h"

#include <fmt/format.h>

#include "pavoret-core/log.h"

namespace pavoret::core {
namespace fs = std::filesystem;
using nlohmann::json;

// Counts brackets without checking that they pair up, and returns as soon as the limit is passed:
// "[[[1]]]" with limit 1 gives 2, not 3.
int json_nesting_depth(std::string_view text, int limit) {
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // Brackets inside strings do not nest and an escaped quote does not end a string, so
            // {"a":"\"["} has depth 1.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

Result<json> parse_own_json_object(std::string_view text, int max_depth) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // The parser keeps a value per level: refuse deep nesting before it starts.
    if (json_nesting_depth(text, max_depth) > max_depth)
        return std::unexpected(fmt::format("nested deeper than {} levels", max_depth));
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        // The position only: the parser's own text quotes the file's bytes.
        if (text.empty()) return std::unexpected(std::string("empty"));
        return std::unexpected(fmt::format("not JSON (byte {})", e.byte));
    } catch (const json::exception&) {
        return std::unexpected(std::string("not JSON"));
    }
    if (!doc.is_object()) return std::unexpected(fmt::format("a JSON {}, not an object", doc.type_name()));
    return doc;
}

JsonFile read_json_file(const fs::path& path, std::size_t max_bytes) {
    JsonFile out;
    FileRead read = read_file_capped(path, max_bytes);
    switch (read.status) {
    case FileReadStatus::missing: return out;
    case FileReadStatus::unreadable:
        out.status = JsonFileStatus::unreadable;
        out.problem = std::move(read.problem);
        return out;
    // An oversized file gets the same status as one that does not parse.
    case FileReadStatus::too_large:
        out.status = JsonFileStatus::damaged;
        out.problem = std::move(read.problem);
        return out;
    case FileReadStatus::read: break;
    }
    auto parsed = parse_own_json_object(read.bytes);
    if (!parsed) {
        out.status = JsonFileStatus::damaged;
        out.problem = std::move(parsed.error());
        return out;
    }
    out.status = JsonFileStatus::loaded;
    out.value = std::move(*parsed);
    return out;
}

// Returns true only if the file was set aside; the problem is logged either way.
bool keep_damaged_json_file(const fs::path& path, const std::string& problem, const std::string& target) {
    auto kept = keep_damaged_file(path);
    if (!kept) {
        logger(target)->warn("{} cannot be used ({}) and could not be kept aside ({}); it is left as it is",
                             path.string(), problem, kept.error());
        return false;
    }
    logger(target)->warn("{} cannot be used ({}); kept it as {}", path.string(), problem, kept->string());
    return true;
}

// A missing file gives an empty optional and an unreadable one gives an error. Oversized, too
// deeply nested and malformed text all give a discarded value, so callers must test is_discarded()
// before using the result.
std::expected<std::optional<nlohmann::json>, std::string> read_json_value(const std::filesystem::path& path) {
    using nlohmann::json;
    auto read = read_file_capped(path);
    switch (read.status) {
    case FileReadStatus::missing: return std::optional<json>();
    case FileReadStatus::unreadable: return std::unexpected(std::move(read.problem));
    case FileReadStatus::too_large: return std::optional<json>(json(json::value_t::discarded));
    case FileReadStatus::read: break;
    }
    std::string_view body(read.bytes);
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    if (json_nesting_depth(body, json_max_depth) > json_max_depth)
        return std::optional<json>(json(json::value_t::discarded));
    // The false argument makes a syntax error yield a discarded value instead of throwing.
    return std::optional<json>(json::parse(body, nullptr, false));
}

}  // namespace pavoret::core
