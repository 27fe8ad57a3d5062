#pragma once

namespace quillet::ui {

// Whether the desktop composes translucent windows. Without a compositing
// manager on X11 (Xvfb has none) a transparent window background shows black,
// so the window is then opaque with square corners.
bool compositing_active();

}  // namespace quillet::ui
