#pragma once
// The release feed and the version model: parsing and ranking versions,
// reading the feed (a JSON list of releases as the code-hosting service's
// releases API returns it), choosing what to offer, and the release notes as
// short plain text. Fetching the feed is here too; downloading an asset is
// download_file (download.h).
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pavoret-core/download.h"

namespace pavoret::core {

// One pre-release identifier: a number, or a text kept in ASCII lower case.
struct PrereleaseIdent {
    std::variant<std::uint64_t, std::string> value;
    bool numeric() const { return value.index() == 0; }
    bool operator==(const PrereleaseIdent&) const = default;
};

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<PrereleaseIdent> pre;
    bool stable() const { return pre.empty(); }
    bool operator==(const Version&) const = default;  // same numbers and identifiers
};

std::optional<Version> parse_version(std::string_view text);
std::strong_ordering compare_prerelease(const PrereleaseIdent& a, const PrereleaseIdent& b);
std::strong_ordering compare_versions(const Version& a, const Version& b);
// "2.6.0-beta.2"
std::string fmt_version(const Version& v);
// The build version of this program.
Version current_version();

enum class UpdateChannel { Stable, Beta };
// "stable" or "beta" exactly; anything else gives nothing.
std::optional<UpdateChannel> parse_update_channel(std::string_view text);

using ReleaseAsset = DownloadAsset;

struct ReleaseInfo {
    std::string tag;
    Version version;
    bool prerelease = false;
    std::string notes;
    std::string page_url;
    std::optional<ReleaseAsset> installer, direct_installer, portable;
};

// Where releases live and which asset is which. An empty suffix picks no asset.
struct FeedRules {
    std::string project_page;  // no trailing "/"
    std::string installer_suffix = "-Setup.exe";
    std::string direct_installer_suffix = "-Setup-Direct.exe";
    std::string portable_suffix = "-Portable.exe";

    std::string page_prefix() const { return project_page + "/"; }
    std::string releases_page() const { return project_page + "/releases"; }
    std::string download_prefix() const { return project_page + "/releases/download/"; }
};
// This build's assets: one program file ending in "-linux-" and the build's
// architecture, which is both the installer and the portable copy.
FeedRules linux_feed_rules(std::string project_page);
std::string linux_asset_suffix();

// A file name to join to a folder: no "/", "\", NUL or "..", and no leading ".".
bool is_plain_file_name(std::string_view name);

std::optional<ReleaseAsset> parse_release_asset(const nlohmann::json& value, const FeedRules& rules);
std::optional<ReleaseInfo> parse_release(const nlohmann::json& value, const FeedRules& rules);
std::optional<ReleaseInfo> releases_in_order(const nlohmann::json& feed, bool include_prereleases,
                                             const FeedRules& rules);

struct UpdatePick {
    enum Kind { None, Newer, OtherEdition } kind = None;
    std::optional<ReleaseInfo> release;
};
UpdatePick pick_update(const nlohmann::json& feed, const Version& running, bool include_prereleases,
                       const FeedRules& rules);

// Plain text without Markdown heading, quote and list marks; at most
// `max_chars` characters, a longer text cut with "…".
std::string release_notes_to_text(std::string_view notes, std::size_t max_chars);

// The feed and the project page of this build (empty unless the build sets
// them); tests put their own in place.
struct UpdateSettings {
    std::string feed;          // default feed address; TQ_UPDATE_FEED overrides it
    std::string project_page;  // see FeedRules
};
UpdateSettings update_settings();
void set_update_settings(std::optional<UpdateSettings> settings);

struct UpdateCheckResult {
    enum Kind { None, Newer, OtherEdition, Failed } kind = None;
    std::optional<ReleaseInfo> release;
    std::string error;
};
// Reads the feed (TQ_UPDATE_FEED when set, else the build's feed; an
// "https://" address over HTTPS, anything else as a file) and picks the
// update for this build. Blocks.
UpdateCheckResult fetch_release_feed(bool include_prereleases);

}  // namespace pavoret::core
