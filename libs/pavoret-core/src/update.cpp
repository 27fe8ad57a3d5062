/*
 * Checks a release feed for a version to offer. fetch_release_feed loads the JSON over HTTPS or
 * from a file, parse_release turns each entry into a ReleaseInfo, and releases_in_order keeps the
 * highest version. pick_update then compares that one with the running build and decides between
 * nothing, a newer release and the other edition. Entries that fail a check are skipped rather
 * than failing the feed. The feed and project page come from settings guarded by a mutex, which
 * can be overridden at run time.
 */
#include "pavoret-core/update.h"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pavoret-core/utf8.h"

namespace pavoret::core {

namespace {

using json = nlohmann::json;

constexpr std::size_t feed_limit = 8 * 1024 * 1024;

// Unicode white space off both ends.
std::string trim_unicode(std::string_view s) {
    std::u32string cps = decode_utf8(s);
    std::size_t begin = 0, end = cps.size();
    while (begin < end && is_unicode_space(cps[begin])) ++begin;
    while (end > begin && is_unicode_space(cps[end - 1])) --end;
    return encode_utf8(cps.substr(begin, end - begin));
}

// Accepts decimal digits only; an empty string or a value beyond 64 bits gives nullopt.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Guards settings_override, which is reached only through update_settings and set_update_settings.
std::mutex settings_mutex;
std::optional<UpdateSettings> settings_override;

// Keeps an unset variable (nullopt) apart from one that is set but empty.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace

// Reads one to three dotted numbers with an optional pre-release part. Missing numbers keep the
// initial values of Version, while an empty part, as in "1..2", or a fourth number rejects the
// text. "v1.2.3-RC.1+7" gives 1.2.3 with the identifiers "rc" and 1.
std::optional<Version> parse_version(std::string_view text) {
    const std::string trimmed = trim_unicode(text);
    std::string_view s = trimmed;
    while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    // Build metadata goes first, so a dash inside it is not taken for the start of a pre-release.
    s = s.substr(0, s.find('+'));
    std::string_view core = s, pre;
    bool has_pre = false;
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        core = s.substr(0, dash);
        pre = s.substr(dash + 1);
        has_pre = true;
        if (pre.empty()) return std::nullopt;
    }
    Version v;
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    std::size_t index = 0;
    for (std::size_t start = 0;;) {
        const auto dot = core.find('.', start);
        const std::string_view part =
            core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (index >= 3) return std::nullopt;
        auto n = parse_number(part);
        if (!n) return std::nullopt;
        *parts[index++] = *n;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (has_pre) {
        for (std::size_t start = 0;;) {
            const auto dot = pre.find('.', start);
            const std::string_view id =
                pre.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
            if (id.empty()) return std::nullopt;
            PrereleaseIdent ident;
            // A run of digits too large for 64 bits is not rejected here; it is kept as text.
            if (auto n = parse_number(id)) ident.value = *n;
            else ident.value = ascii_lower(id);
            v.pre.push_back(std::move(ident));
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
    }
    return v;
}

// Numbers compare by value, so 2 sorts before 10, and any number sorts below any text.
std::strong_ordering compare_prerelease(const PrereleaseIdent& a, const PrereleaseIdent& b) {
    if (a.numeric() && b.numeric()) return std::get<0>(a.value) <=> std::get<0>(b.value);
    if (a.numeric() != b.numeric()) return a.numeric() ? std::strong_ordering::less : std::strong_ordering::greater;
    const auto& x = std::get<1>(a.value);
    const auto& y = std::get<1>(b.value);
    const int c = x.compare(y);  // byte-wise, then the shorter one first
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A version without pre-release identifiers ranks above the same numbers with them: 1.0.0 is
    // newer than 1.0.0-beta.
    if (a.pre.empty() || b.pre.empty()) {
        if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
        if (auto c = compare_prerelease(a.pre[i], b.pre[i]); c != 0) return c;
    // When all shared identifiers are equal the longer list wins: 1.0.0-beta.1 is newer than
    // 1.0.0-beta.
    return a.pre.size() <=> b.pre.size();
}

// Gives the normalized form, not the original text: "v1.2.3-RC.1+7" comes back as "1.2.3-rc.1".
std::string fmt_version(const Version& v) {
    std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
    for (std::size_t i = 0; i < v.pre.size(); ++i) {
        out += i == 0 ? '-' : '.';
        if (v.pre[i].numeric()) out += std::to_string(std::get<0>(v.pre[i].value));
        else out += std::get<1>(v.pre[i].value);
    }
    return out;
}

Version current_version() {
    // PAVORET_VERSION must be text that parse_version accepts, because the result is dereferenced
    // without a test.
    static const Version v = *parse_version(PAVORET_VERSION);
    return v;
}

std::optional<UpdateChannel> parse_update_channel(std::string_view text) {
    if (text == "stable") return UpdateChannel::Stable;
    if (text == "beta") return UpdateChannel::Beta;
    return std::nullopt;
}

// The machine name comes from the running kernel, for example "-linux-x86_64"; if uname fails the
// suffix ends in "unknown".
std::string linux_asset_suffix() {
    struct utsname u {};
    const std::string arch = ::uname(&u) == 0 ? u.machine : "unknown";
    return "-linux-" + arch;
}

FeedRules linux_feed_rules(std::string project_page) {
    FeedRules r;
    r.project_page = std::move(project_page);
    r.installer_suffix = linux_asset_suffix();
    // An empty suffix matches no asset in parse_release, so direct_installer stays empty. The
    // installer and portable suffixes are equal and therefore select the same asset.
    r.direct_installer_suffix.clear();
    r.portable_suffix = r.installer_suffix;
    return r;
}

// Rejects empty names, leading dots, both kinds of slash, NUL and "..". The explicit length 3 is
// needed for the NUL to be part of the search set.
bool is_plain_file_name(std::string_view name) {
    return !name.empty() && !name.starts_with('.') &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

// Returns an asset only if all four fields are present and consistent; a missing or malformed
// digest drops the asset, so a ReleaseAsset always carries a SHA-256 in lower case.
std::optional<ReleaseAsset> parse_release_asset(const json& value, const FeedRules& rules) {
    if (!value.is_object()) return std::nullopt;
    auto name = value.find("name");
    auto url = value.find("browser_download_url");
    auto size = value.find("size");
    auto digest = value.find("digest");
    if (name == value.end() || url == value.end() || !name->is_string() || !url->is_string()) return std::nullopt;
    if (size == value.end() || !size->is_number_integer()) return std::nullopt;
    // A negative size must be caught before the unsigned read further down, where -1 would turn
    // into a huge number.
    if (size->is_number_integer() && !size->is_number_unsigned() && size->get<std::int64_t>() < 0) return std::nullopt;
    if (digest == value.end() || !digest->is_string()) return std::nullopt;
    const std::string& d = digest->get_ref<const std::string&>();
    if (d.size() < 7 || d.compare(0, 7, "sha256:") != 0) return std::nullopt;
    const std::string hex = ascii_lower(std::string_view(d).substr(7));
    const std::string& n = name->get_ref<const std::string&>();
    const std::string& u = url->get_ref<const std::string&>();
    const std::string prefix = rules.download_prefix();
    // The download must lie under the project's own prefix, and the checks below require its last
    // path segment to be the asset name and forbid ".." after the prefix, which could lead back
    // out of it.
    if (u.size() < prefix.size() || u.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    if (!u.ends_with("/" + n)) return std::nullopt;
    if (u.find("..", prefix.size()) != std::string::npos) return std::nullopt;
    // The name becomes a file name in a folder: plain names only.
    if (!is_plain_file_name(n)) return std::nullopt;
    const std::uint64_t bytes = size->get<std::uint64_t>();
    if (bytes == 0) return std::nullopt;
    // A SHA-256 digest is 32 bytes, hence 64 hex digits.
    if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    return ReleaseAsset{n, u, hex, bytes};
}

// Drafts and entries without a usable tag are dropped whole, while a bad asset only removes
// itself. A release can therefore come back with no installer at all.
std::optional<ReleaseInfo> parse_release(const json& value, const FeedRules& rules) {
    if (!value.is_object()) return std::nullopt;
    if (auto draft = value.find("draft"); draft != value.end() && draft->is_boolean() && draft->get<bool>())
        return std::nullopt;
    auto tag = value.find("tag_name");
    if (tag == value.end() || !tag->is_string()) return std::nullopt;
    auto version = parse_version(tag->get_ref<const std::string&>());
    if (!version) return std::nullopt;
    ReleaseInfo r;
    r.tag = tag->get<std::string>();
    r.version = std::move(*version);
    std::vector<ReleaseAsset> assets;
    if (auto list = value.find("assets"); list != value.end() && list->is_array())
        for (const auto& a : *list)
            if (auto asset = parse_release_asset(a, rules)) assets.push_back(std::move(*asset));
    auto pre = value.find("prerelease");
    // A version that is not stable counts as a pre-release even when the feed's flag is false or
    // absent.
    r.prerelease = (pre != value.end() && pre->is_boolean() && pre->get<bool>()) || !r.version.stable();
    if (auto body = value.find("body"); body != value.end() && body->is_string()) r.notes = body->get<std::string>();
    // The feed's page link is used only under the expected prefix; otherwise the general releases
    // page stands.
    r.page_url = rules.releases_page();
    if (auto page = value.find("html_url"); page != value.end() && page->is_string()) {
        const std::string& p = page->get_ref<const std::string&>();
        if (p.starts_with(rules.page_prefix())) r.page_url = p;
    }
    // Takes the first match in feed order, among assets that passed parse_release_asset.
    const auto first_ending = [&](const std::string& suffix) -> std::optional<ReleaseAsset> {
        if (suffix.empty()) return std::nullopt;
        for (const auto& a : assets)
            if (a.name.ends_with(suffix)) return a;
        return std::nullopt;
    };
    r.installer = first_ending(rules.installer_suffix);
    r.direct_installer = first_ending(rules.direct_installer_suffix);
    r.portable = first_ending(rules.portable_suffix);
    return r;
}

// Returns just the highest version, whatever order the feed uses. Whether it has an installer
// plays no part in the choice.
std::optional<ReleaseInfo> releases_in_order(const json& feed, bool include_prereleases, const FeedRules& rules) {
    if (!feed.is_array()) return std::nullopt;
    std::optional<ReleaseInfo> best;
    for (const auto& element : feed) {
        auto r = parse_release(element, rules);
        if (!r || (!include_prereleases && r->prerelease)) continue;
        // With <=, the later of two equal versions in the feed wins.
        if (!best || compare_versions(best->version, r->version) <= 0) best = std::move(r);
    }
    return best;
}

// Offers a higher version as Newer. When the chosen channel does not match the kind of the running
// build, a release of the other kind is offered as OtherEdition even if its version is lower:
// running 2.0.0-beta.1 with pre-releases off and 1.9.0 as the best release gives OtherEdition.
UpdatePick pick_update(const json& feed, const Version& running, bool include_prereleases, const FeedRules& rules) {
    auto best = releases_in_order(feed, include_prereleases, rules);
    if (!best) return {};
    const bool running_stable = running.stable();
    // True for a stable build that includes pre-releases, and for a pre-release build that does
    // not.
    const bool channel_differs = include_prereleases == running_stable;
    // Only a release of the other kind is the other edition; a release of
    // the running build's own kind is judged as on its own channel.
    if (channel_differs && best->prerelease == running_stable) {
        // The feed can flag the very version that is running as the other kind; there is nothing
        // to switch to then.
        if (best->version == running) return {};
        return {UpdatePick::OtherEdition, std::move(best)};
    }
    if (compare_versions(best->version, running) > 0) return {UpdatePick::Newer, std::move(best)};
    return {};
}

// Reduces Markdown notes to plain lines, dropping blank ones. "## **Fixed** `foo`" becomes "Fixed
// foo". The limit counts code points, line breaks included, not bytes.
std::string release_notes_to_text(std::string_view notes, std::size_t max_chars) {
    std::u32string out;
    for (std::size_t start = 0; start <= notes.size();) {
        auto nl = notes.find('\n', start);
        std::string_view raw = notes.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // Going one past the size ends the loop after the last line, since start == size still
        // counts as a line.
        start = nl == std::string_view::npos ? notes.size() + 1 : nl + 1;
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        std::string line = trim_unicode(raw);
        std::size_t marks = 0;
        while (marks < line.size() && std::string_view("#>*- ").find(line[marks]) != std::string_view::npos) ++marks;
        std::string cleaned;
        // Working on bytes is fine here: in UTF-8 the ASCII marks never occur inside a multi-byte
        // character.
        for (std::size_t i = marks; i < line.size(); ++i) {
            if (line[i] == '`') continue;
            if (line[i] == '*' && i + 1 < line.size() && line[i + 1] == '*') {
                ++i;
                continue;
            }
            cleaned += line[i];
        }
        // Trimmed again, because removing marks can leave spaces at the ends.
        const std::u32string kept = decode_utf8(trim_unicode(cleaned));
        if (kept.empty()) continue;
        if (!out.empty()) out += U'\n';
        out += kept;
        if (out.size() >= max_chars) break;
    }
    // The ellipsis takes one place of the limit: "abcdefg" cut to 5 becomes "abcd…". A limit of 0
    // still gives the ellipsis alone if there was any text.
    if (out.size() > max_chars) out = out.substr(0, max_chars == 0 ? 0 : max_chars - 1) + U'\u2026';
    return encode_utf8(out);
}

// Returns a copy, so the caller can use it after the lock is released.
UpdateSettings update_settings() {
    std::lock_guard lock(settings_mutex);
    if (settings_override) return *settings_override;
    return {PAVORET_UPDATE_FEED, PAVORET_PROJECT_PAGE};
}

// Passing nullopt removes the override and brings back the built-in values.
void set_update_settings(std::optional<UpdateSettings> settings) {
    std::lock_guard lock(settings_mutex);
    settings_override = std::move(settings);
}

// Blocks until the feed is read. Load and parse errors come back as Failed with a message; finding
// nothing to offer is the default result.
UpdateCheckResult fetch_release_feed(bool include_prereleases) {
    // Taken once, so the feed location and the project page below belong to the same settings even
    // if another thread changes them meanwhile.
    const UpdateSettings settings = update_settings();
    // The environment variable wins over the settings, for the feed location only; the project
    // page that download links are checked against still comes from the settings.
    const std::string location = env_value("TQ_UPDATE_FEED").value_or(settings.feed);
    if (location.empty() && !env_value("TQ_UPDATE_FEED"))
        return {UpdateCheckResult::Failed, std::nullopt, "no release feed is set in this build"};
    std::string bytes;
    if (location.starts_with("https://")) {
        auto body = https_fetch(location, "application/vnd.github+json", feed_limit, "feed too large");
        if (!body) return {UpdateCheckResult::Failed, std::nullopt, body.error()};
        bytes = std::move(*body);
    } else {
        // The same budget as the HTTPS feed: a file (or a device or pipe
        // named as one) is read up to one byte past it, never whole.
        std::ifstream in(location, std::ios::binary);
        char piece[65536];
        while (in && bytes.size() <= feed_limit) {
            in.read(piece, std::streamsize(std::min(sizeof piece, feed_limit + 1 - bytes.size())));
            // The last read usually comes up short and sets the fail bit, but gcount still holds
            // the bytes it delivered.
            bytes.append(piece, std::size_t(in.gcount()));
        }
        // Reaching the end of the file is not an error, so only a failed open or a bad stream
        // counts.
        if (!in.is_open() || in.bad()) {
            std::error_code ec(errno ? errno : ENOENT, std::generic_category());
            return {UpdateCheckResult::Failed, std::nullopt, fmt::format("{}: {}", location, ec.message())};
        }
        if (bytes.size() > feed_limit) return {UpdateCheckResult::Failed, std::nullopt, "feed too large"};
    }
    // Parsed as it is: a byte-order mark is not JSON (the parser would skip it).
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return {UpdateCheckResult::Failed, std::nullopt, "feed: syntax error at byte 1: a byte-order mark is not JSON"};
    json feed;
    try {
        feed = json::parse(bytes);
    } catch (const json::exception& e) {
        return {UpdateCheckResult::Failed, std::nullopt, fmt::format("feed: {}", e.what())};
    }
    auto pick = pick_update(feed, current_version(), include_prereleases, linux_feed_rules(settings.project_page));
    switch (pick.kind) {
    case UpdatePick::Newer: return {UpdateCheckResult::Newer, std::move(pick.release), {}};
    case UpdatePick::OtherEdition: return {UpdateCheckResult::OtherEdition, std::move(pick.release), {}};
    case UpdatePick::None: break;
    }
    return {};
}

}  // namespace pavoret::core
