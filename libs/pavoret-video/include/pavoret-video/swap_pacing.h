#pragma once
// Whether the presenter keeps its own refresh ticks or lets the swap set the
// pace. A swap paced by the display blocks and comes back a refresh after the
// last one. Software GL on a busy machine can be slow with no display behind
// it, so one slow swap proves nothing: only a run of paced swaps hands the
// pace to the display, and any other swap hands it back to the ticks.
#include <chrono>
#include <optional>

namespace pavoret::video {

class SwapPacing {
public:
    // Swaps in a row that must wait for the display before the ticks stop.
    static constexpr int kDisplayPacedRun = 8;

    // Tells one swap; answers whether the next pass waits for a tick.
    bool after_swap(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end,
                    std::chrono::duration<double> period) {
        const bool blocked = end - start >= period / 4;
        const bool a_refresh_later = !last_end_ || end - *last_end_ >= period * 0.9;
        paced_run_ = blocked && a_refresh_later ? paced_run_ + 1 : 0;
        last_end_ = end;
        return pace_by_ticks();
    }
    bool pace_by_ticks() const { return paced_run_ < kDisplayPacedRun; }

private:
    std::optional<std::chrono::steady_clock::time_point> last_end_;
    int paced_run_ = 0;
};

}  // namespace pavoret::video
