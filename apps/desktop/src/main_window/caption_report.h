#pragma once
// A test-only account of the window's visible captions (QUILLET_QA_CAPTIONS):
// each text the user can see that is cut (elided, past the window or a
// clipping parent's edge), partly covered by a side panel drawn over it, or
// drawn over another caption.
#include <filesystem>
#include <string>

#include "shell/window.h"

class QQuickItem;

namespace quillet {

// "window WxH panels <names> captions N[ button strip-apps x y w h]" and
// then one line a fault: "<kind>\t<owner>\tx y w h\t<text>", kind being
// elided, squeezed, window, clipped, past-<card>, under-<panel> or overlap
// (its box where the two meet, its text both texts); owner the root's child
// the text lies in. The control strip adds strip-button-cut (a button not
// whole in the strip, its name as the text) and strip-cut-without-hint; a
// second Android video card on view is shown-twice.
std::string caption_report(QQuickItem* content);
// Writes the report of `w` to `path` (atomically) when it changed.
void write_caption_report(MainWindow& w, const std::filesystem::path& path);

}  // namespace quillet
