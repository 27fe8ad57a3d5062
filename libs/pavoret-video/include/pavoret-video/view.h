#pragma once
// The mirror view: a native child window laid over the application's window,
// into which a presenter thread draws the pictures of the current video
// source with its own OpenGL context.
//
// Every function here belongs to the Qt UI thread that owns the parent
// window. Positions and sizes are physical pixels of the parent's client
// area (Qt's logical pixels times the parent's device pixel ratio).
//
// Typical use by the application:
//   auto view = create_video_view(main_window);           // once per window
//   set_view_event_handler(*view, on_view_pointer_event); // the shell's hook
//   place_video_view(*view, x, y, w, h, true, radius);    // every layout pass
//   set_view_cutouts(*view, overlays);                    // overlays floating above
//   set_video_source(*view, std::move(source));           // a session starts
//   stop_video_source(*view);                             // it stops
// Destroy the view before its parent window.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <pavoret-core/bytes.h>
#include <pavoret-core/video.h>

#include "pavoret-video/geometry.h"
#include "pavoret-video/slots.h"

class QWindow;

namespace pavoret::video {

enum class PointerKind : std::uint32_t {
    Down = 0,          // left button pressed on the picture
    Move = 1,          // mouse moved while the press is held
    Up = 2,            // left button released after a Down
    SideButton = 3,    // first extra (back) button released
    RightButton = 4,   // right button released
    MiddleButton = 5,  // middle button released
    Wheel = 6,         // wheel turned
    CtrlWheel = 7,     // wheel turned with Ctrl held
};

// x, y: the point normalised to the whole picture as shown (0 and 1 are the
// picture's edges before the insets are cut away); Down lies within 0..1,
// Move and Up are clamped to it, wheel events are not. Kinds 3 to 5 carry no
// position. wheel: steps (positive away from the user), kinds 6 and 7 only.
struct ViewPointerEvent {
    PointerKind kind = PointerKind::Down;
    float x = 0, y = 0;
    float wheel = 0;
};

// The application's input hook; runs on the UI thread and must not call
// set_view_event_handler.
using ViewEventHandler = std::function<void(const ViewPointerEvent&)>;

struct ViewStats {
    std::uint64_t superseded_frames = 0;  // pictures dropped unseen since the view was made
    float decoded_fps = 0;                // since the previous snapshot
    float presented_fps = 0;              // new pictures presented per second
    std::int32_t width = 0, height = 0;   // visible picture size; 0 without a source
    float decode_ms = 0;                  // unit in to picture out, last picture
    float present_ms = 0;                 // decoded to presented, last new picture
    float bitrate_mbps = 0;               // compressed video received
    bool gpu_decode = false;              // always false here: FFmpeg decodes in software
};

// The picture as presented: 4 bytes per pixel in B, G, R, A order, top row
// first, rows exactly width * 4 bytes.
struct ViewFrame {
    Bytes pixels;
    std::uint32_t width = 0, height = 0;
};

// One new picture reaching the screen (diagnostics and benchmarks).
struct PresentRecord {
    std::uint64_t seq = 0;
    std::optional<Clock::time_point> input_at;      // its unit reached the decoder
    std::optional<Clock::time_point> published_at;  // it was decoded
    Clock::time_point presented_at;                 // the swap returned
    // Where the time after decoding went (for the benches): the presenter
    // took the picture, had it scaled (the same as taken when not scaled
    // on the CPU), and began to present it.
    Clock::time_point taken_at, scaled_at, present_begun_at;
};

class VideoView {
public:
    struct Impl;
    explicit VideoView(std::unique_ptr<Impl> impl);
    VideoView(VideoView&&) noexcept;
    VideoView& operator=(VideoView&&) noexcept;
    // Stops the source, ends the presenter thread and destroys the window.
    ~VideoView();

    Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Makes the view (hidden until the first visible placement) as a child of
// `parent`, with its OpenGL context and presenter thread.
Result<VideoView> create_video_view(QWindow* parent);

// Places, shows or hides the view with rounded corners of `corner_radius`.
// After a size change of a visible view it waits (at most 120 ms) until the
// presenter has drawn at the new size.
void place_video_view(VideoView& view, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                      bool visible, std::int32_t corner_radius);
// Rectangles of UI elements floating over the view, left out of its shape.
void set_view_cutouts(VideoView& view, std::span<const ViewRect> cutouts);

// Settings, read by the presenter on its next pass.
void set_view_insets(VideoView& view, ViewInsets insets);
void set_view_rotation(VideoView& view, std::int32_t degrees);  // 0, 90, 180 or 270, clockwise
void set_view_background(VideoView& view, std::uint32_t rgb);   // 0xRRGGBB of bars and the empty view
void set_view_fit(VideoView& view, ViewFit fit);
void set_view_latest_only(VideoView& view, bool latest_only);  // show only the newest picture

// Replaces and drops any previous handler.
void set_view_event_handler(VideoView& view, ViewEventHandler handler);

ContentInsets view_content_insets(const VideoView& view);
// The visible picture's size as shown (swapped when turned by 90 or 270).
std::pair<std::uint32_t, std::uint32_t> rotated_source_size(const VideoView& view);
// A point of the view (physical pixels) as a normalised point of the picture.
std::pair<float, float> client_to_content_point(const VideoView& view, float px, float py);

// Starts a decoder thread for the source (stopping the previous one first).
void set_video_source(VideoView& view, std::unique_ptr<core::VideoSource> source);
// Tells the decoder thread to stop without waiting for it; the view shows
// the background from its next pass. Safe without a source.
void stop_video_source(VideoView& view);

// Rates are measured since the previous call.
ViewStats view_stats(VideoView& view);
// A copy of the next picture drawn, or nothing when none is drawn within
// `timeout` or another read is running.
std::optional<ViewFrame> read_view_frame(VideoView& view, std::chrono::milliseconds timeout);

// The view's frame read on its own, for a worker: the handle outlives the
// view, and a read through it after the view is gone finds no picture.
struct ViewShared;
class ViewFrameSlot {
public:
    explicit ViewFrameSlot(std::shared_ptr<ViewShared> shared) : shared_(std::move(shared)) {}
    ViewShared& shared() const { return *shared_; }

private:
    std::shared_ptr<ViewShared> shared_;
};
ViewFrameSlot view_frame_slot(const VideoView& view);
std::optional<ViewFrame> read_view_frame(const ViewFrameSlot& slot, std::chrono::milliseconds timeout);

// Passes the presenter has made; it makes none while nothing changes.
std::uint64_t view_presenter_passes(const VideoView& view);
// Passes the presenter held back to a refresh tick of its own (where its
// presents do not wait for the display).
std::uint64_t view_presenter_tick_waits(const VideoView& view);

// Called on the presenter thread for every new picture presented.
void set_view_present_observer(VideoView& view, std::function<void(const PresentRecord&)> observer);

// The child window (for the shell's stacking and for tests).
QWindow* view_window(const VideoView& view);

}  // namespace pavoret::video
