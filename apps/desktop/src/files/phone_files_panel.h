#pragma once
// The application side of the phone file panel: the FileBrowser global's
// data and actions, the copy worker, the rows, the PC folder for received
// files and how a received file is opened. UI thread unless said otherwise.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pavoret-android/sync.h>

#include "quillet-ui/rows.h"

namespace quillet::ui {
class MainWindow;
}

namespace quillet {

using MainWindow = ui::MainWindow;

// Places, the copy worker and the FileBrowser handlers; once per window.
void init_file_browser(MainWindow& w);
// The panel opens for a ready phone (serial of its primary transport, display name).
void show_phone_in_file_window(MainWindow& w, const std::string& serial, const std::string& name);
void start_file_listing(MainWindow& w, const std::string& path);
// The panel closed: a listing under way ends (its reader stops within
// 250 ms of waiting) and its answer is dropped.
void stop_file_listing();
std::string current_phone_folder();
void show_file_message(MainWindow& w, const std::string& text);
// A path dropped while the panel is open: queued for the shown folder, or
// refused with a panel message. False when the panel does not take drops.
bool file_window_drop(MainWindow& w, const std::filesystem::path& path);
// The folder a drop would go to now; empty when the panel does not take drops.
std::string file_window_drop_folder(MainWindow& w);

// The places column's rows.
std::vector<ui::FolderShortcut> file_places();
QString file_type_icon(const pavoret::android::RemoteEntry& entry);
std::string format_date(std::uint32_t secs);
std::string format_size(std::uint64_t bytes);
std::string adb_error_message(std::string_view error);
// A copy's error in words the user can act on: the phone or file that does
// not stop, the PC's disk reserve; otherwise the adb text.
std::string transfer_error_text(const pavoret::android::Error& error);

// <downloads>/Pavoret/<the phone's safe name>.
std::filesystem::path received_files_dir(const std::string& phone_name);
// How a received file is shown: opened with its program only for viewer
// types (images, sound, video, plain text, PDF, office files without
// macros); anything else is shown in its folder; a folder is opened.
enum class ReceivedOpen { Open, Reveal, Folder };
ReceivedOpen received_open_way(const std::filesystem::path& path);
void open_received_file(const std::filesystem::path& path);

}  // namespace quillet
