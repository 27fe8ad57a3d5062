#pragma once
// Every text the program shows is an English message id; `tr` returns its
// translation in the current catalogue, or the id itself. Catalogues come
// from gettext .po text: three built in (Indonesian, Simplified Chinese,
// Japanese), and "{code}.po" files in the "lang" folders add languages or
// override entries. One catalogue is current for the whole process.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillet {

using Catalogue = std::unordered_map<std::string, std::string>;

struct Language {
    std::string code;
    std::string name;
    bool operator==(const Language&) const = default;
};

struct ParsedPo {
    Catalogue entries;
    std::optional<std::string> display_name;  // the header's "Language-Name:"
};

// Safe from any thread.
std::string tr(std::string_view msgid);
// Puts `arg` in place of the first "{...}" of `text`. An empty argument, no
// braces, or a first "}" before the first "{" leave the text as it is.
std::string fill_placeholder(std::string text, std::string_view arg);
// Makes a language's catalogue current ("en": none); selecting the current
// code again does nothing.
void select_catalogue(std::string_view code);
// (code, display name): "id", "en", then by display name.
std::vector<Language> list_languages();
// list_languages computed once per process.
const std::vector<Language>& available_languages();
// "lang" beside the executable, then "lang" in the local data folder.
std::vector<std::filesystem::path> lang_dir();
ParsedPo parse_po(std::string_view text);
// A quoted .po string's value.
std::string po_unescape(std::string_view quoted);

// The built-in catalogues' codes and .po texts, in order "id", "zh_CN", "ja".
struct BuiltinCatalogue {
    std::string_view code;
    std::string_view text;
};
std::vector<BuiltinCatalogue> builtin_catalogues();

// `text` with the first `placeholder` replaced by `value`.
std::string fill(std::string text, std::string_view placeholder, std::string_view value);
// Every placeholder of `text` ("{name}", as given) replaced by its value in
// one pass: a placeholder inside an inserted value (a file or app named
// "x{device}y") stays as it is.
std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values);
}  // namespace quillet
