/*
 * Reads the text of one picture with Tesseract, joins it to the lines of earlier readings and
 * copies the whole history to the clipboard. start_text_recognition moves the picture into a
 * worker, where ocr_frame picks the languages, reads the lines and stitches them in under the
 * history lock. The outcome goes back to the UI thread as a small JSON object, and
 * apply_ocr_result turns it into a clipboard write and one toast. ocr_busy is set before the
 * start, and it is cleared when the worker is refused, when posting fails or when the result is
 * applied.
 */
#include "features/ocr.h"

#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pavoret-platform/threads.h>
#include <quillet-ui/main_window.h>

#include "shell/app_state.h"
#include "shell/clipboard.h"
#include "shell/logging.h"
#include "shell/prefs.h"
#include "shell/translations.h"
#include "shell/ui_thread.h"
#include "shell/notices.h"

namespace quillet {

// The code here only clears it; whoever starts a recognition sets it first.
std::atomic<bool> ocr_busy{false};
namespace fs = std::filesystem;

namespace {

std::mutex g_history_mutex;
// The lines as they were read, with their case and inner spacing; keys are made only for
// comparing. Guarded by g_history_mutex, since the worker appends to it.
std::vector<std::string> g_history;

std::string trimmed(std::string_view line) {
    return QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())).trimmed().toStdString();
}

}  // namespace

std::string line_key(std::string_view line) {
    // simplified(): Unicode white space runs become one space, ends trimmed.
    return QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())).simplified().toLower().toStdString();
}

OcrReading stitch_lines(std::vector<std::string>& history, const std::vector<std::string>& lines) {
    std::vector<std::string> hk, nk;
    hk.reserve(history.size());
    nk.reserve(lines.size());
    for (const auto& l : history) hk.push_back(line_key(l));
    for (const auto& l : lines) nk.push_back(line_key(l));
    // Tried from the longest overlap down. With history A B C D and screen C D E, k = 3 fails, k =
    // 2 matches C D, and only E is added. Starting from the short end would go wrong on repeats:
    // for history A A and screen A A B, k = 1 would add a third A.
    std::size_t k = std::min(hk.size(), nk.size());
    for (; k > 0; --k)
        if (std::equal(hk.end() - static_cast<std::ptrdiff_t>(k), hk.end(), nk.begin())) break;
    std::size_t added = 0;
    const std::set<std::string> known(hk.begin(), hk.end());
    const bool all_known =
        std::all_of(nk.begin(), nk.end(), [&](const std::string& key) { return known.contains(key); });
    // Covers scrolling back: after A B C D, a screen of A B joins nowhere but is all known, so
    // nothing is added. An empty history takes every line. One unknown line on a screen that
    // doesn't join is enough to append the whole screen, known lines included.
    if (!(k == 0 && !hk.empty() && !nk.empty() && all_known)) {
        history.insert(history.end(), lines.begin() + static_cast<std::ptrdiff_t>(k), lines.end());
        added = lines.size() - k;
    }
    std::string text;
    for (std::size_t i = 0; i < history.size(); ++i) {
        if (i) text += '\n';
        text += history[i];
    }
    return {std::move(text), added, history.size()};
}

void clear_copy_history() {
    std::lock_guard lock(g_history_mutex);
    // With an empty history the next reading is taken in whole.
    g_history.clear();
}

std::vector<std::string> copy_history() {
    // The copy is made under the lock, so the caller can use it without one.
    std::lock_guard lock(g_history_mutex);
    return g_history;
}

fs::path tessdata_dir() {
    // A variable that is set but empty counts as not set.
    if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) return prefix;
    return "/usr/share/tesseract-ocr/5/tessdata";
}

std::vector<std::string> ocr_languages(std::string_view ui_code, const fs::path& tessdata) {
    std::vector<std::string> wanted;
    if (ui_code == "zh_CN") wanted.push_back("chi_sim");
    else if (ui_code == "ja") wanted.push_back("jpn");
    else if (ui_code == "id") wanted.push_back("ind");
    // English comes last because Tesseract treats the first language as the main one: "ja" gives
    // jpn, then eng. Other UI languages get English alone.
    wanted.push_back("eng");
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code overload an unreadable folder counts as missing data instead of
    // throwing. The list can end up empty, which read_text_lines reports as an error.
    for (auto& lang : wanted)
        if (fs::is_regular_file(tessdata / (lang + ".traineddata"), ec)) out.push_back(std::move(lang));
    return out;
}

pavoret::Result<std::vector<std::string>> read_text_lines(const pavoret::video::ViewFrame& frame,
                                                          const std::vector<std::string>& languages,
                                                          const fs::path& tessdata) {
    if (languages.empty())
        return std::unexpected(fmt::format("no recognition language installed in {}", tessdata.string()));
    // The loop below reads four bytes for each pixel without further checks, so the buffer must
    // have exactly that size, with no row padding. The cast makes the product in size_t.
    if (frame.width == 0 || frame.height == 0 ||
        frame.pixels.size() != static_cast<std::size_t>(frame.width) * frame.height * 4)
        return std::unexpected("invalid picture dimensions");
    // Grey from B, G, R with the usual luma weights.
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(frame.width) * frame.height);
    for (std::size_t i = 0; i < grey.size(); ++i) {
        const std::uint8_t* p = frame.pixels.data() + i * 4;
        // The weights add up to 1000 and the 500 rounds to nearest: white stays 255 and pure red
        // becomes 76.
        grey[i] = static_cast<std::uint8_t>((p[2] * 299 + p[1] * 587 + p[0] * 114 + 500) / 1000);
    }
    std::string joined;
    // Tesseract expects the names joined with a plus sign, as in "jpn+eng".
    for (const auto& l : languages) joined += (joined.empty() ? "" : "+") + l;
    // Tesseract's OpenMP teams spin while they wait; on a busy machine (a
    // decoding mirror) fixed teams take many seconds. Dynamic teams size
    // themselves to the idle cores of this thread's work.
    omp_set_dynamic(1);
    // Local to the call, so its destructor releases the engine on the early returns too.
    tesseract::TessBaseAPI api;
    if (api.Init(tessdata.c_str(), joined.c_str()) != 0)
        return std::unexpected(fmt::format("Tesseract did not start with {} from {}", joined, tessdata.string()));
    api.SetPageSegMode(tesseract::PSM_AUTO);
    // One byte per pixel, so a row is as many bytes long as the picture is wide.
    api.SetImage(grey.data(), static_cast<int>(frame.width), static_cast<int>(frame.height), 1,
                 static_cast<int>(frame.width));
    if (api.Recognize(nullptr) != 0) return std::unexpected("Tesseract could not read the picture");
    std::vector<std::string> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
        do {
            // Tesseract allocates the text with new[] and leaves it to the caller, hence the array
            // form.
            std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            // In a do-while loop, continue jumps to the condition, so the iterator still moves on.
            if (!text) continue;
            std::string line = trimmed(text.get());
            if (!line.empty()) lines.push_back(std::move(line));
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    api.End();
    return lines;
}

pavoret::Result<OcrReading> ocr_frame(const pavoret::video::ViewFrame& frame, std::string_view ui_code) {
    const fs::path tessdata = tessdata_dir();
    auto lines = read_text_lines(frame, ocr_languages(ui_code, tessdata), tessdata);
    if (!lines) return std::unexpected(lines.error());
    OcrReading reading;
    {
        // Taken only after the recognition, so clearing or copying the history never waits for
        // Tesseract. A failed reading has returned by now and leaves the history as it was.
        std::lock_guard lock(g_history_mutex);
        reading = stitch_lines(g_history, *lines);
    }
    log("Quillet::ocr")->info("ocr: {} lines read, {} new, {} stitched", lines->size(), reading.added, reading.total);
    return reading;
}

nlohmann::json ocr_result(const pavoret::Result<OcrReading>& reading) {
    // The error text is not passed on; the worker logs it.
    if (!reading) return {{"ok", false}};
    return {{"ok", true}, {"text", reading->text}, {"added", reading->added}, {"total", reading->total}};
}

void apply_ocr_result(MainWindow* w, const nlohmann::json& result) {
    // Done before any return below, so each outcome allows the next recognition.
    ocr_busy.store(false, std::memory_order_release);
    if (!w) return;
    const std::string failed = tr("Text recognition failed (Tesseract OCR).");
    if (!result.is_object()) {
        show_toast(*w, failed);
        return;
    }
    // The type is checked before get, which would throw on a mismatch.
    const bool ok = result.contains("ok") && result["ok"].is_boolean() && result["ok"].get<bool>();
    const auto text = result.find("text");
    // The text is the whole history, so it is empty only when nothing has ever been read since the
    // last reset. A blank screen after earlier readings gets the "Nothing new" toast instead.
    if (text == result.end() || !text->is_string() || text->get<std::string>().empty()) {
        show_toast(*w, ok ? tr("No text found on the screen.") : failed);
        return;
    }
    if (!ok) {
        show_toast(*w, failed);
        return;
    }
    // Copied even when no line was added, so the clipboard holds the history again if something
    // else replaced it.
    if (!set_clipboard_text(text->get<std::string>())) {
        show_toast(*w, tr("Text read, but the desktop didn't allow copying it to the clipboard."));
        return;
    }
    // A count that is missing, negative or not an integer becomes 0, so −3 is never turned into a
    // huge unsigned number.
    const auto count = [&](const char* name) -> std::uint64_t {
        const auto v = result.find(name);
        if (v == result.end() || !v->is_number_integer()) return 0;
        return v->is_number_unsigned() || v->get<std::int64_t>() >= 0 ? v->get<std::uint64_t>() : 0;
    };
    if (const std::uint64_t added = count("added")) {
        show_toast(*w, fill(tr("Copied to the PC: {n} new line(s) ({total} in total). Alt+R starts over."),
                            {{"{n}", std::to_string(added)}, {"{total}", std::to_string(count("total"))}}));
        return;
    }
    show_toast(*w, tr("Nothing new on this screen; the copied text is unchanged."));
}

void start_text_recognition(MainWindow&, pavoret::video::ViewFrame frame) {
    // Read before the worker starts; the worker gets its own copy of the code.
    const std::string ui_code = current_prefs().lang;
    const bool started = start_ui_worker("ocr", [frame = std::move(frame), ui_code, weak = main_window_weak()] {
        const auto reading = ocr_frame(frame, ui_code);
        if (!reading) log("Quillet")->warn("ocr: {}", reading.error());
        // The flag is cleared even when the window is gone.
        const bool posted = post_to_ui([weak, result = ocr_result(reading)] {
            auto win = weak.lock();
            apply_ocr_result(win.get(), result);
        });
        // A function that could not be posted will not run, so apply_ocr_result can't clear the
        // flag.
        if (!posted) ocr_busy.store(false, std::memory_order_release);
    });
    if (!started) {
        // The worker's body never ran, so neither of its own ways to clear the flag applies.
        ocr_busy.store(false, std::memory_order_release);
        if (auto win = main_window_weak().lock()) show_toast(*win, worker_refused_text());
    }
}

}  // namespace quillet
