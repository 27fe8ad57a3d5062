#pragma once
// Mouse, wheel and keys on the mirror view: for an Android phone pointer
// events go straight to the session's control path, for an iPhone/iPad
// through the input thread; Ctrl+wheel becomes a two-finger pinch on the
// "pavoret-pinch" worker.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <pavoret-video/view.h>

#include "apple/apple_input.h"
#include "shell/window.h"

namespace quillet {

// The rotation the mirror layout applies, as input maps points back.
void set_input_rotation(std::uint32_t degrees);
std::uint32_t input_rotation();
// The touch and gestures preferences' shared cells (start-up installs them).
void install_touch_flag(std::shared_ptr<std::atomic<bool>> touch_enabled);
void install_gestures_flag(std::shared_ptr<std::atomic<bool>> gestures_enabled);
// The main window's view handler.
void handle_view_pointer_event(const pavoret::video::ViewPointerEvent& event);

// Pinch worker: phase 0 down, 1 move, 2 up with two points 0..1.
using PinchTarget = std::function<void(std::uint8_t, float, float, float, float)>;
// The iPhone/iPad pinch target: a Pinch event for the input thread.
void send_pinch_to_input(const InputHandle& input, std::uint8_t phase, float x1, float y1, float x2, float y2);
void queue_pinch_gesture(float x, float y, float amount, PinchTarget target);
// The pinch sequence for one amount starting from half-spread `from`; returns
// the half-spread reached (the worker's step 2, without sleeps when `pause` is empty).
float pinch_steps(float x, float y, float from, float amount, const PinchTarget& target,
                  const std::function<void()>& pause);

// The Android key path of the window's key handler: true when consumed.
bool android_key_action(MainWindow& w, const std::string& text, bool control, bool shift, bool alt);
// Start-up: the pinch queue and the clipboard sink of the Android control path.
void install_android_input(MainWindow& w);

}  // namespace quillet
