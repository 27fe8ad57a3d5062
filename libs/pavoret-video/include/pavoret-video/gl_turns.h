#pragma once
// Taking turns in drawing among the process's OpenGL contexts, while the
// renderer is a software one. Mesa's llvmpipe (the OpenGL of Xvfb, of virtual
// machines and of PCs without a GPU driver) looks into every other context of
// the process whenever a texture is written or a frame is flushed, reading
// state that the other contexts' threads change at the same time: the mirror
// view's presenter uploading a picture while Qt Quick's render thread ends a
// frame of the window crashed the program (SIGSEGV on Qt's render thread).
// So, while the renderer is a software one (or not known yet), the presenter
// and every Qt Quick window take turns: one draws while the other waits. A
// hardware driver draws without turns.
#include <chrono>
#include <string_view>

namespace pavoret::video {

// The presenter tells what GL_RENDERER says once its context is current.
void note_gl_renderer(std::string_view renderer);
// True for llvmpipe, softpipe and the like.
bool is_software_renderer(std::string_view renderer);
// Whether drawing threads take turns now (software or not known yet).
bool gl_turns_needed();

// The presenter's turn in drawing on a software renderer, for its lifetime.
// A window's frame that waits goes first. Waits at most `patience` for the
// turn (a Qt Quick frame that never ended must not stop the picture for
// good; a frame of a large page on a loaded machine takes far less); held()
// tells whether it came (never with a hardware renderer, which needs none),
// may_draw() whether drawing is allowed now.
class SoftwareDrawingTurn {
public:
    explicit SoftwareDrawingTurn(std::chrono::milliseconds patience = std::chrono::seconds(2));
    ~SoftwareDrawingTurn();
    SoftwareDrawingTurn(const SoftwareDrawingTurn&) = delete;
    SoftwareDrawingTurn& operator=(const SoftwareDrawingTurn&) = delete;
    bool held() const { return held_; }
    bool may_draw() const { return held_ || !gl_turns_needed(); }

private:
    bool held_ = false;
};

// For a Qt Quick window's render thread: begin before the frame begins, end
// after it ended (both on that thread; a begin without its end, as after a
// frame that failed to start, is ended by the next end).
void begin_quick_frame_turn();
void end_quick_frame_turn();
// Windows' frames waiting for the turn now.
int gl_frames_waiting();

}  // namespace pavoret::video
