// Text recognition: the copy history's stitching, the languages picked from
// the installed data, the real Tesseract reading a picture drawn with
// QPainter, and the result's toasts and clipboard on a real main window.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pavoret-testing/env.h>
#include <quillet-ui/main_window.h>

#include "../app_window_fixture.h"
#include "main_window/device_keys.h"
#include "features/ocr.h"
#include "shell/ui_thread.h"

using namespace quillet;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Checks text recognition from the inside out: joining a screen's lines to the copy history,
// choosing languages, reading a drawn frame, and reporting the result. A frame goes through
// ocr_frame, which reads its lines and stitches them to a history that outlives the call, so a
// test clears that history before counting. Results reach the window as JSON through
// apply_ocr_result, which sets the toast and clipboard and releases ocr_busy. That flag must be
// cleared on failure too, or the key would stay locked.
TEST(CopyHistory, Stitching) {
    struct Case {
        const char* name;
        Lines history, screen, after;
        // Counts the lines appended, not the lines on the screen: B, C, D after A, B, C shares two
        // lines and adds 1.
        std::size_t added;
    } cases[] = {
        {"overlap of two", {"A", "B", "C"}, {"b", "C", "D"}, {"A", "B", "C", "D"}, 1},
        {"nothing new", {"A", "B", "C"}, {"a", "B"}, {"A", "B", "C"}, 0},
        // The last line joins the screen's first: the rest counts as new.
        {"a joined end", {"A", "B"}, {"B", "A"}, {"A", "B", "A"}, 1},
        {"no overlap, one new line", {"A", "B"}, {"X", "A"}, {"A", "B", "X", "A"}, 2},
        {"empty history", {}, {"one", "two"}, {"one", "two"}, 2},
        {"empty screen", {"A"}, {}, {"A"}, 0},
        {"case and spaces, first spelling kept",
         {"Hello   World"},
         {"hello world", "Next"},
         {"Hello   World", "Next"},
         1},
        {"the whole history repeated", {"A", "B"}, {"A", "B"}, {"A", "B"}, 0},
        {"longest overlap wins", {"A", "A", "A"}, {"A", "A", "B"}, {"A", "A", "A", "B"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // stitch_lines changes the history it is given, so it works on a copy and the table keeps
        // its input.
        Lines history = c.history;
        // The longest run that ends the history and begins the screen is shared, and the rest is
        // appended. For A, A, A and then A, A, B that run is two lines, so just B is added; a run
        // of one would add A and B. A screen already inside the history adds nothing, while a lone
        // repeated line, as in X, A after A, B, is added again.
        const OcrReading r = stitch_lines(history, c.screen);
        EXPECT_EQ(history, c.after);
        EXPECT_EQ(r.added, c.added);
        EXPECT_EQ(r.total, c.after.size());
        std::string text;
        // The text is the whole history joined by line breaks, not just the new lines.
        for (std::size_t i = 0; i < c.after.size(); ++i) text += (i ? "\n" : "") + c.after[i];
        EXPECT_EQ(r.text, text);
    }
    // Lines are compared by this key: trimmed, in lower case, with each run of white space made
    // one space. The no-break space and the blank after it therefore count as one.
    EXPECT_EQ(line_key("  Two\u00A0 Words\tHERE "), "two words here") << "Unicode white space";
}

TEST(OcrLanguages, UiLanguageAndEnglishWhenInstalled) {
    const fs::path system = tessdata_dir();
    // These expectations need the Japanese, Simplified Chinese, Indonesian and English data
    // installed on the machine.
    EXPECT_EQ(ocr_languages("ja", system), (Lines{"jpn", "eng"}));
    EXPECT_EQ(ocr_languages("zh_CN", system), (Lines{"chi_sim", "eng"}));
    EXPECT_EQ(ocr_languages("id", system), (Lines{"ind", "eng"}));
    // English is listed once, not as both the UI language and the fallback.
    EXPECT_EQ(ocr_languages("en", system), (Lines{"eng"}));
    EXPECT_EQ(ocr_languages("fr", system), (Lines{"eng"}));

    // The file holds a single "x", so the choice goes by the file's presence and does not load the
    // data.
    pavoret::testing::TempDir only_eng;
    { std::ofstream(only_eng.path() / "eng.traineddata") << "x"; }
    EXPECT_EQ(ocr_languages("ja", only_eng.path()), (Lines{"eng"}));
    pavoret::testing::TempDir none;
    EXPECT_TRUE(ocr_languages("ja", none.path()).empty());
    // A well-formed frame, four bytes to a pixel, so that the error can come from the empty
    // language list alone.
    pavoret::video::ViewFrame f{pavoret::Bytes(16 * 16 * 4, 0xFF), 16, 16};
    const auto refused = read_text_lines(f, {}, none.path());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("no recognition language"), std::string::npos);
}

namespace {

// Three lines of dark text on a light screen, as a phone app shows them.
pavoret::video::ViewFrame drawn_lines(const Lines& lines) {
    // Leaves 80 pixels down to the first baseline and 70 for each line: three lines make a height
    // of 290 with baselines at 80, 150 and 220. No lines give a blank picture 80 high.
    QImage img(720, 80 + 70 * static_cast<int>(lines.size()), QImage::Format_ARGB32);
    img.fill(QColor(250, 250, 250));
    QPainter p(&img);
    QFont font("DejaVu Sans");
    // A size in pixels keeps the letters equally large whatever the screen's resolution setting.
    font.setPixelSize(30);
    p.setFont(font);
    p.setPen(QColor(20, 20, 20));
    for (std::size_t i = 0; i < lines.size(); ++i)
        p.drawText(40, 80 + 70 * static_cast<int>(i), QString::fromStdString(lines[i]));
    p.end();
    pavoret::video::ViewFrame f;
    f.width = static_cast<std::uint32_t>(img.width());
    f.height = static_cast<std::uint32_t>(img.height());
    // ARGB32 in memory on this machine: B, G, R, A, as the view gives it.
    f.pixels.assign(img.constBits(), img.constBits() + img.sizeInBytes());
    return f;
}

// The fonts need the application object: a main window (offscreen).
class OcrOnWindow : public quillet::testing::AppWindowTest {
protected:
    void SetUp() override { make_window(); }
};

}  // namespace

TEST_F(OcrOnWindow, ReadsDrawnLinesWithTesseractAndStitches) {
    // The history is shared by the process; lines left by an earlier test would change the counts
    // below.
    clear_copy_history();
    const auto first = drawn_lines({"Quarterly report", "Revenue grew by 12 percent", "Contact the sales team"});
    const auto read = ocr_frame(first, "en");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->text, "Quarterly report\nRevenue grew by 12 percent\nContact the sales team");
    EXPECT_EQ(read->added, 3u);
    EXPECT_EQ(read->total, 3u);

    // Scrolled by one line: only the new one is added.
    const auto second =
        ocr_frame(drawn_lines({"Revenue grew by 12 percent", "Contact the sales team", "Meeting on Friday"}), "en");
    ASSERT_TRUE(second) << second.error();
    // Two of the three lines match the end of the history, so 3 + 1 = 4 in total.
    EXPECT_EQ(second->added, 1u);
    EXPECT_EQ(second->total, 4u);
    EXPECT_EQ(copy_history().back(), "Meeting on Friday");

    // The same screen again: nothing new.
    const auto again = ocr_frame(first, "en");
    ASSERT_TRUE(again);
    // The first screen now sits at the start of the four-line history, not at its end, and still
    // counts as known.
    EXPECT_EQ(again->added, 0u);
    clear_copy_history();
    EXPECT_TRUE(copy_history().empty());

    // A blank screen reads no line.
    const auto blank = ocr_frame(drawn_lines({}), "en");
    ASSERT_TRUE(blank);
    // The total is the length of the history, so it is 0 here just because the history was cleared
    // above.
    EXPECT_EQ(blank->total, 0u);
    EXPECT_EQ(blank->text, "");
}

TEST_F(OcrOnWindow, ResultToastsAndClipboard) {
    const std::string failed = "Text recognition failed (Tesseract OCR).";
    struct Case {
        const char* name;
        // Missing members count as empty text or 0, and "ok" decides before the text is looked at.
        // The "new lines" toast needs a count above 0, so -1 reads as nothing new. The text is
        // still put on the clipboard then, as the "Z" case shows.
        nlohmann::json result;
        std::string toast;
        std::string clipboard;  // empty: unchanged
    } cases[] = {
        {"not an object", nlohmann::json::array(), failed, ""},
        {"failure", {{"ok", false}}, failed, ""},
        {"nothing read", {{"ok", true}, {"text", ""}, {"added", 0}, {"total", 0}}, "No text found on the screen.", ""},
        {"no text member", {{"ok", true}}, "No text found on the screen.", ""},
        {"text with ok false", {{"ok", false}, {"text", "x"}}, failed, ""},
        {"new lines",
         {{"ok", true}, {"text", "A\nB\nC\nD"}, {"added", 1}, {"total", 4}},
         "Copied to the PC: 1 new line(s) (4 in total). Alt+R starts over.",
         "A\nB\nC\nD"},
        {"total missing",
         {{"ok", true}, {"text", "A"}, {"added", 2}},
         "Copied to the PC: 2 new line(s) (0 in total). Alt+R starts over.",
         "A"},
        {"nothing new",
         {{"ok", true}, {"text", "A\nB"}, {"added", 0}, {"total", 2}},
         "Nothing new on this screen; the copied text is unchanged.",
         "A\nB"},
        {"negative count",
         {{"ok", true}, {"text", "Z"}, {"added", -1}, {"total", 2}},
         "Nothing new on this screen; the copied text is unchanged.",
         "Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A known text, to tell a clipboard left alone from one that was written.
        QGuiApplication::clipboard()->setText("before");
        // Set by hand, as if a recognition were running, so that the check after the call proves
        // it was cleared.
        ocr_busy.store(true);
        apply_ocr_result(window.get(), c.result);
        EXPECT_FALSE(ocr_busy.load());
        EXPECT_EQ(window->toast_text().toStdString(), c.toast);
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), c.clipboard.empty() ? "before" : c.clipboard);
    }
    // The window gone: the flag is still cleared.
    ocr_busy.store(true);
    apply_ocr_result(nullptr, {{"ok", true}, {"text", "A"}, {"added", 1}, {"total", 1}});
    EXPECT_FALSE(ocr_busy.load());
}

// A text-recognition worker the system refuses: the user is told, and the
// next Alt+C is not locked out.
TEST_F(OcrOnWindow, ARefusedWorkerIsToldAndFreesTheKey) {
    bool asked = false;
    set_ui_worker_starter([&](const std::string& name, std::function<void()>&) {
        asked = name == "ocr";
        return false;
    });
    // start_text_recognition is entered with the flag already set. When the worker is refused, no
    // result will arrive to clear it, so the refusal itself has to.
    ocr_busy.store(true);
    start_text_recognition(*window, drawn_lines({"x"}));
    // The starter refers to the local flag above, so it is removed before that goes out of scope.
    set_ui_worker_starter({});
    EXPECT_TRUE(asked) << "not started through the helper";
    EXPECT_FALSE(ocr_busy.load());
    EXPECT_EQ(window->toast_text().toStdString(), worker_refused_text());
}
