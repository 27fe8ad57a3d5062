#pragma once
// Text recognition of the mirrored picture with Tesseract. The lines read
// are stitched to the end of a copy history that grows while the user
// scrolls a long page on the phone; the whole history goes to the PC
// clipboard. One recognition runs at a time (`ocr_busy`).
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <pavoret-core/bytes.h>
#include <pavoret-video/view.h>

#include "shell/window.h"

namespace quillet {

// Text recognition runs one at a time.
extern std::atomic<bool> ocr_busy;

// A line as compared: split at white space, joined with single spaces, lower-cased.
std::string line_key(std::string_view line);

struct OcrReading {
    std::string text;  // the history's lines joined with "\n"
    std::size_t added = 0;
    std::size_t total = 0;
    bool operator==(const OcrReading&) const = default;
};
// Appends the lines of a new screen after the longest run that ends the
// history and starts the screen; nothing when no run joins them and every
// line is known already. `lines` are trimmed and not blank.
OcrReading stitch_lines(std::vector<std::string>& history, const std::vector<std::string>& lines);

// The process-wide copy history (for the reset action and tests).
void clear_copy_history();
std::vector<std::string> copy_history();

// Where the language data lies: TESSDATA_PREFIX, else the system's folder.
std::filesystem::path tessdata_dir();
// Tesseract languages for the UI language (zh_CN → chi_sim, ja → jpn,
// id → ind) and English, each only when its data is in `tessdata`.
std::vector<std::string> ocr_languages(std::string_view ui_code, const std::filesystem::path& tessdata);
// The text lines Tesseract reads in the picture, trimmed, blank ones left out.
pavoret::Result<std::vector<std::string>> read_text_lines(const pavoret::video::ViewFrame& frame,
                                                          const std::vector<std::string>& languages,
                                                          const std::filesystem::path& tessdata);
// Reads the picture and stitches its lines into the copy history.
pavoret::Result<OcrReading> ocr_frame(const pavoret::video::ViewFrame& frame, std::string_view ui_code);

// The worker's result: {"ok": false} or {"ok": true, "text", "added", "total"}.
nlohmann::json ocr_result(const pavoret::Result<OcrReading>& reading);
// Shows the result: the clipboard and one toast. Clears ocr_busy first
// (also when the window is gone: `w` null).
void apply_ocr_result(MainWindow* w, const nlohmann::json& result);

// Starts the worker on a picture already taken; ocr_busy is set.
void start_text_recognition(MainWindow& w, pavoret::video::ViewFrame frame);

}  // namespace quillet
