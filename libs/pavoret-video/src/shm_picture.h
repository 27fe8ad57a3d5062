#pragma once
// The scaled picture put straight into the view's X window through the X
// shared-memory extension: the scaler writes into a segment the X server
// reads, so a software OpenGL neither uploads nor draws it (no texture copy,
// no copy shader, no swap copy). The window's shape (rounded corners, the
// overlays' cut-outs) clips these requests as it clips GL's.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <pavoret-core/bytes.h>

#include "pavoret-video/geometry.h"
#include "pavoret-video/view.h"

namespace pavoret::video {

class ShmWindowPicture {
public:
    // A connection of its own to the application's display for `window`;
    // an error where the extension is missing or the server cannot attach
    // our memory (a remote display).
    static Result<std::unique_ptr<ShmWindowPicture>> open(unsigned long window);
    ~ShmWindowPicture();
    ShmWindowPicture(const ShmWindowPicture&) = delete;
    ShmWindowPicture& operator=(const ShmWindowPicture&) = delete;

    // Rows of a w pixels wide picture are this far apart: a multiple of 16
    // bytes, which libswscale writes fastest.
    static std::int32_t row_bytes(std::int32_t w) { return (w + 3) / 4 * 16; }

    // Memory for a w x h B G R A picture (rows row_bytes(w) apart) that put()
    // shows; null when none can be had. Any thread, but not during put().
    std::uint8_t* buffer(std::int32_t w, std::int32_t h);

    // Shows the picture last written into buffer() (`turn` quarter turns
    // clockwise; sized before the turn) at `visible` of a w x h window and
    // fills the rest with `background` (0xRRGGBB) where it is not filled so
    // already (`repaint`: the window lost what it showed); returns once the
    // server has read it (the buffer may be written again). False on an X
    // error.
    bool put(std::int32_t scaled_w, std::int32_t scaled_h, int turn, const DestRect& visible, std::int32_t w,
             std::int32_t h, std::uint32_t background, bool repaint);
    // Fills the whole window (no picture).
    bool clear(std::int32_t w, std::int32_t h, std::uint32_t background);

    // The picture of the last put() as shown, top row first.
    std::optional<ViewFrame> shown() const;

    struct Impl;

private:
    explicit ShmWindowPicture(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace pavoret::video
