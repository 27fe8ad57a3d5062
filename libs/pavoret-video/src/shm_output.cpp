// Pictures scaled on the CPU into X shared memory and put into the window
// from there (a software renderer where the X server can share our memory).
// No GL call and so no drawing turn: the turn keeps two llvmpipe contexts
// from drawing at once, and the X server takes these requests one by one
// from every client.
#include "picture_output.h"
#include "shm_picture.h"
#include "view_shared.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace pavoret::video {

namespace {

class ShmOutput final : public PictureOutput {
public:
    ShmOutput(ViewShared& s, std::unique_ptr<ShmWindowPicture> window) : s_(s), window_(std::move(window)) {}

    // An X error leaves the output failed (told): the run moves to GL copies.
    Result<std::optional<Presented>> present(const PresentJob& job) override {
        if (!window_) return std::nullopt;
        const DrawnState& state = job.state;
        Presented out;
        out.before_present = Clock::now();
        const bool put = job.picture && job.scaled;
        const bool ok = put ? window_->put(job.scaled->width, job.scaled->height, job.at.turn, job.at.visible,
                                           state.width, state.height, state.background, job.repaint)
                            : window_->clear(state.width, state.height, state.background);
        out.after_present = Clock::now();
        if (!ok) {
            view_log()->warn(
                "render: the X server refused a shared-memory picture; pictures go through OpenGL from now on");
            failed_ = true;
            return std::nullopt;
        }
        if (put) {
            out.drawn = true;
            if (s_.frame_read_requested.exchange(false)) answer_frame_read(s_, window_->shown());
            // The server has read it: the next picture may be scaled into it.
            job.scaled_taken();
        }
        return out;
    }

    bool wants_scaled() const override { return true; }
    PictureScaler::OutputMemory scaled_memory() override {
        return [window = window_.get()](std::int32_t w, std::int32_t h, int& row) {
            row = ShmWindowPicture::row_bytes(w);
            return window->buffer(w, h);
        };
    }
    bool needs_turn() const override { return false; }
    bool swaps() const override { return false; }
    bool failed() const override { return failed_; }

private:
    ViewShared& s_;
    std::unique_ptr<ShmWindowPicture> window_;
    bool failed_ = false;
};

}  // namespace

std::unique_ptr<PictureOutput> make_shm_output(ViewShared& s, std::unique_ptr<ShmWindowPicture> window) {
    return std::make_unique<ShmOutput>(s, std::move(window));
}

}  // namespace pavoret::video
