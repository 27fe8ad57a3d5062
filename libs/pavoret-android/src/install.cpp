/*
 * Puts local files on the phone over adb, either as an app to install or as a file in the
 * downloads folder. Both ways open the local file, send it through a sync connection and go on
 * with shell commands. Installing goes through a fixed temporary path, while the other way makes
 * the file name phone-safe and then numbers it until it is free. Paths pass through shell_quote
 * before they enter a command.
 */
#include "pavoret-android/install.h"

#include <sys/stat.h>

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "pavoret-android/naming.h"
#include "file_push_steps.h"
#include "text.h"

namespace pavoret::android {

namespace detail {

// Output is thrown away in the shell and the result is dropped here, so a failed broadcast cannot
// turn a finished push into an error.
void announce_media_file(const AdbServerAddr& addr, const DeviceSelector& selector, std::string_view remote_path) {
    const std::string cmd =
        fmt::format("am broadcast -a android.intent.action.MEDIA_SCANNER_SCAN_FILE -d {} >/dev/null 2>&1",
                    shell_quote("file://" + std::string(remote_path)));
    (void)adb_shell_output(addr, selector, cmd, 4096);
}

Result<std::string> phone_name_of(const std::filesystem::path& local_path) {
    const std::string raw = local_path.filename().string();
    if (text::is_valid_utf8(raw))
        if (auto name = safe_phone_file_name(raw)) return *name;
    return std::unexpected(Error::adb_protocol("unusable file name"));
}

std::uint32_t now_secs() {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return static_cast<std::uint32_t>(now.count());
}

}  // namespace detail

bool is_apk_path(const std::filesystem::path& path) { return text::ascii_lower(path.extension().string()) == ".apk"; }

// Within single quotes the shell takes characters literally up to the next quote. A quote in the
// text therefore closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. Empty input gives '', which is still one argument.
std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

std::optional<std::string> safe_phone_file_name(std::string_view name) {
    const std::string replaced = windows_safe_chars(name);
    std::string_view v = text::trim(replaced);
    while (!v.empty() && v.front() == '.') v.remove_prefix(1);
    while (!v.empty() && v.back() == '.') v.remove_suffix(1);
    // Refuses names made of nothing but underscores and dots. The empty name is caught too, since
    // the search gives npos for it as well.
    if (v.find_first_not_of("_.") == std::string_view::npos) return std::nullopt;
    if (v.size() <= 200) return std::string(v);
    // The limit is 200 bytes, so whole code points are taken off the stem until the name fits, and
    // none is cut in half. The extension stays: 250 ASCII letters plus ".jpg" end up as 196
    // letters plus ".jpg".
    auto [stem, ext] = split_extension(v);
    std::u32string cps = text::decode(stem);
    std::string out;
    while (true) {
        out = text::encode(cps);
        if (out.size() + ext.size() <= 200 || cps.empty()) break;
        cps.pop_back();
    }
    return out + ext;
}

// Windows reserves its device names in either case and with an extension too, so the part before
// the first dot is compared in lower case. "CON.tar.gz" becomes "_CON.tar.gz" and "com1" becomes
// "_com1", while "com0" and "console" stay as they are.
std::string safe_windows_file_name(std::string_view name) {
    const std::string stem = text::ascii_lower(name.substr(0, name.find('.')));
    static constexpr std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
    bool reserved = false;
    for (auto r : plain) reserved = reserved || stem == r;
    if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9')
        reserved = true;
    return reserved ? "_" + std::string(name) : std::string(name);
}

// The extension keeps its dot and has at most 10 bytes with it. "a.tar.gz" gives "a.tar" and
// ".gz"; ".profile" stays whole because its dot comes first. Joining the two parts gives the input
// back.
std::pair<std::string, std::string> split_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && name.size() - dot <= 10)
        return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
    return {std::string(name), {}};
}

// For a taken "a.jpg" the next tries are "a (1).jpg", "a (2).jpg" and so on up to 999. An error
// from the test ends the search, since a name that could not be tested must not pass as free.
Result<std::string> free_file_name(std::string_view name, const ExistsTest& exists) {
    auto taken = exists(name);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return std::string(name);
    const auto [stem, ext] = split_extension(name);
    for (int n = 1; n <= 999; ++n) {
        const std::string candidate = fmt::format("{} ({}){}", stem, n, ext);
        auto t = exists(candidate);
        if (!t) return std::unexpected(t.error());
        if (!*t) return candidate;
    }
    return std::unexpected(Error::adb_protocol("no free file name"));
}

// Gives 0 for a failed stat or a time before 1970. Times too large for 32 bits are capped, not
// wrapped.
std::uint32_t file_mtime_secs(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtime < 0) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_mtime), UINT32_MAX));
}

// nullopt means success. A string is the reason for the failure, and it is empty if there was no
// output.
std::optional<std::string> parse_pm_install_output(std::string_view output) {
    std::vector<std::string_view> lines;
    for (std::size_t i = 0; i <= output.size();) {
        const std::size_t j = output.find('\n', i);
        std::string_view line = output.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(text::trim(line));
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    // Success is looked for in the whole output first, so an "Error: " line printed beside it does
    // not count.
    for (auto line : lines)
        if (line == "Success") return std::nullopt;
    // The outer brackets are stripped: "Failure [INSTALL_FAILED_OLDER_SDK]" gives
    // "INSTALL_FAILED_OLDER_SDK".
    for (auto line : lines) {
        for (std::string_view prefix : {"Failure ", "Error: "}) {
            if (!line.starts_with(prefix)) continue;
            std::string_view rest = line.substr(prefix.size());
            while (!rest.empty() && (rest.front() == '[' || rest.front() == ']')) rest.remove_prefix(1);
            while (!rest.empty() && (rest.back() == '[' || rest.back() == ']')) rest.remove_suffix(1);
            return std::string(rest);
        }
    }
    std::u32string whole = text::decode(text::trim(output));
    if (whole.size() > 200) whole.resize(200);
    return text::encode(whole);
}

// Has three outcomes: an Error if reading or adb failed, a text if the file or the phone's
// installer refused, and an empty optional if the app was installed.
InstallOutcome install_apk(const AdbServerAddr& addr, const DeviceSelector& selector,
                           const std::filesystem::path& local_path, const SyncProgress& progress) {
    {
        auto probe = FileSource::open(local_path);
        if (!probe) return std::unexpected(probe.error());
        std::uint8_t magic[2];
        std::size_t got = 0;
        // A read may give fewer bytes than asked for, so the loop goes on until both are there.
        // Zero bytes mean that the file is too short.
        while (got < 2) {
            auto n = probe->read(std::span(magic).subspan(got));
            if (!n) return std::unexpected(n.error());
            if (*n == 0) return std::unexpected(Error{Error::Kind::AdbIo, "unexpected end of file", 0});
            got += *n;
        }
        if (magic[0] != 'P' || magic[1] != 'K') return std::optional<std::string>("not an APK (zip) file");
    }
    // Opened anew because the probe has already consumed the first bytes, and the push must begin
    // at the start.
    auto source = FileSource::open(local_path);
    if (!source) return std::unexpected(source.error());
    {
        auto conn = open_sync_service(addr, selector);
        if (!conn) return std::unexpected(conn.error());
        if (auto r = sync_push_file(*conn, *source, install_temp_path, install_temp_mode, file_mtime_secs(local_path),
                                    progress);
            !r)
            return std::unexpected(r.error());
    }
    const std::string quoted = shell_quote(install_temp_path);
    // An install can take much longer than other commands, so the time-out is raised to at least
    // 180 seconds.
    auto output =
        adb_shell_output(addr.with_timeout_at_least(180s), selector, "pm install -r " + quoted + " 2>&1", 65536);
    (void)adb_shell_output(addr, selector, "rm -f " + quoted, 4096);
    // Looked at after the removal, so the temporary copy is removed even when the install command
    // failed.
    if (!output) return std::unexpected(output.error());
    return parse_pm_install_output(bytes_to_text(*output));
}

// Returns the name the file got on the phone, which may carry a number that the local name lacks.
Result<std::string> push_to_downloads(const AdbServerAddr& addr, const DeviceSelector& selector,
                                      const std::filesystem::path& local_path, const SyncProgress& progress) {
    auto safe = detail::phone_name_of(local_path);
    if (!safe) return safe;
    auto source = FileSource::open(local_path);
    if (!source) return std::unexpected(source.error());
    std::string remote_path;
    std::string name;
    {
        auto conn = open_sync_service(addr, selector);
        if (!conn) return std::unexpected(conn.error());
        // A stat result with a mode means that the candidate exists. The same sync connection then
        // serves the push.
        auto free = free_file_name(*safe, [&](std::string_view candidate) -> Result<bool> {
            auto mode = sync_stat(*conn, std::string(downloads_folder) + "/" + std::string(candidate));
            if (!mode) return std::unexpected(mode.error());
            return mode->has_value();
        });
        if (!free) return free;
        name = *free;
        remote_path = std::string(downloads_folder) + "/" + name;
        if (auto r =
                sync_push_file(*conn, *source, remote_path, phone_file_mode, file_mtime_secs(local_path), progress);
            !r) {
            conn->close();
            // The name was free: whatever is there now is this send's part.
            (void)adb_shell_output(addr, selector, "rm -f " + shell_quote(remote_path), 1024);
            return std::unexpected(r.error());
        }
    }
    detail::announce_media_file(addr, selector, remote_path);
    return name;
}

}  // namespace pavoret::android
