#include "pavoret-video/gl_turns.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace pavoret::video {

namespace {

enum class Renderer { Unknown, Software, Hardware };
std::atomic<Renderer> g_renderer{Renderer::Unknown};

// One drawer at a time: a flag under a mutex (which the thread sanitizer
// follows, unlike a timed mutex's timed lock).
class Turns {
public:
    // While both wait, the turn goes to whoever did not have it last: the
    // presenter, which draws at the stream's pace, never takes turn after
    // turn while a frame waits, and windows that keep drawing on a busy
    // machine never starve the picture.
    bool take_for_presenter(std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex_);
        ++presenter_waiting_;
        const bool given =
            given_.wait_for(lock, patience, [&] { return !taken_ && (frames_waiting_ == 0 || last_was_frame_); });
        --presenter_waiting_;
        if (!given) {
            lock.unlock();
            given_.notify_all();  // a frame that let it go first may go now
            return false;
        }
        taken_ = true;
        last_was_frame_ = false;
        return true;
    }
    void take_for_frame() {
        std::unique_lock lock(mutex_);
        ++frames_waiting_;
        given_.wait(lock, [&] { return !taken_ && (presenter_waiting_ == 0 || !last_was_frame_); });
        --frames_waiting_;
        taken_ = true;
        last_was_frame_ = true;
    }
    int frames_waiting() {
        std::lock_guard lock(mutex_);
        return frames_waiting_;
    }
    void give() {
        {
            std::lock_guard lock(mutex_);
            taken_ = false;
        }
        given_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable given_;
    bool taken_ = false;
    bool last_was_frame_ = false;
    int frames_waiting_ = 0;
    int presenter_waiting_ = 0;
};

Turns& turns() {
    static Turns t;
    return t;
}

// Whether this (Qt Quick render) thread holds the turn since its frame began.
thread_local bool t_quick_holds = false;

}  // namespace

bool is_software_renderer(std::string_view renderer) {
    for (std::string_view name : {"llvmpipe", "softpipe", "Software Rasterizer"})
        if (renderer.find(name) != std::string_view::npos) return true;
    return false;
}

void note_gl_renderer(std::string_view renderer) {
    g_renderer = is_software_renderer(renderer) ? Renderer::Software : Renderer::Hardware;
}

bool gl_turns_needed() { return g_renderer.load() != Renderer::Hardware; }

SoftwareDrawingTurn::SoftwareDrawingTurn(std::chrono::milliseconds patience) {
    if (gl_turns_needed()) held_ = turns().take_for_presenter(patience);
}

SoftwareDrawingTurn::~SoftwareDrawingTurn() {
    if (held_) turns().give();
}

void begin_quick_frame_turn() {
    if (t_quick_holds || !gl_turns_needed()) return;
    turns().take_for_frame();
    t_quick_holds = true;
}

void end_quick_frame_turn() {
    if (!t_quick_holds) return;
    t_quick_holds = false;
    turns().give();
}

int gl_frames_waiting() { return turns().frames_waiting(); }

}  // namespace pavoret::video
