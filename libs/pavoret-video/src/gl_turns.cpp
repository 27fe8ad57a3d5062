#include "pavoret-video/gl_turns.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace pavoret::video {

namespace {

enum class Renderer { Unknown, Software, Hardware };
std::atomic<Renderer> g_renderer{Renderer::Unknown};

// One drawer at a time; a flag under a mutex rather than a timed mutex, so
// that the thread sanitizer follows it.
class Turns {
public:
    bool take(std::optional<std::chrono::milliseconds> patience) {
        std::unique_lock lock(mutex_);
        const auto free = [&] { return !taken_; };
        if (patience) {
            if (!given_.wait_for(lock, *patience, free)) return false;
        } else {
            given_.wait(lock, free);
        }
        taken_ = true;
        return true;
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

GlTurn::GlTurn(std::chrono::milliseconds patience) {
    if (gl_turns_needed()) held_ = turns().take(patience);
}

GlTurn::~GlTurn() {
    if (held_) turns().give();
}

void begin_quick_frame_turn() {
    if (t_quick_holds || !gl_turns_needed()) return;
    t_quick_holds = turns().take(std::nullopt);
}

void end_quick_frame_turn() {
    if (!t_quick_holds) return;
    t_quick_holds = false;
    turns().give();
}

}  // namespace pavoret::video
