/*
 * Feeds a viewer with HEVC video taken from the channel of the current Apple device. The source
 * takes the receiver out of a slot in the shared state, asks for a keyframe and waits for a unit
 * that yields a decoder configuration; the stream then owns the receiver and turns further units
 * into length-prefixed frames. When a stream is destroyed it offers the receiver back to the slot,
 * so a later open can go on with the same channel.
 */
#include "pavoret-apple/video_source.h"

#include <pavoret-core/nal.h>

#include "pavoret-apple/screen.h"
#include "pavoret-apple/session.h"

namespace pavoret::apple {

namespace {

using namespace std::chrono_literals;

void request_keyframe_of_current(const AppleState& state) {
    if (auto s = current_apple_session(state)) s->keyframe_request = true;
}

// The receiver goes back to the slot while it still belongs there.
void give_back(AppleState& state, std::string id, VideoReceiver receiver) {
    // A receiver already in the slot takes precedence. One that is not put back is destroyed on
    // return, which closes the channel for its senders.
    state.video_slot.with([&](auto& slot) {
        if (!slot && is_current_apple_device(state, id)) slot.emplace(std::move(id), std::move(receiver));
    });
}

std::optional<Bytes> hvcc_of(const AccessUnit& unit) { return core::build_hvcc(ByteView(unit.data(), unit.size())); }

// Owns the receiver while a viewer watches. record_ holds the configuration last handed out, and
// pending_ a frame that has to follow it.
class CoreDeviceStream final : public core::VideoStream {
public:
    CoreDeviceStream(std::shared_ptr<AppleState> state, std::string id, VideoReceiver receiver, Bytes record,
                     std::optional<core::VideoUnit> pending,
                     std::optional<std::pair<std::uint32_t, std::uint32_t>> size)
        : state_(std::move(state)),
          id_(std::move(id)),
          receiver_(std::move(receiver)),
          record_(std::move(record)),
          pending_(std::move(pending)),
          size_(size) {}
    ~CoreDeviceStream() override { give_back(*state_, id_, std::move(receiver_)); }

    std::optional<core::VideoUnit> next_unit() override {
        // The frame held back for a configuration goes out before anything new is received.
        if (pending_) return std::exchange(pending_, std::nullopt);
        for (;;) {
            AccessUnit unit;
            const ReceiveStatus got = receiver_.receive(unit, 1s);
            if (got == ReceiveStatus::Closed) return std::nullopt;
            // The one-second limit does not end the stream: the call goes on until a unit yields
            // something or the channel closes.
            if (got == ReceiveStatus::TimedOut) continue;
            // A changed configuration goes out ahead of the frame it belongs to, so the unit is
            // split over two calls. A repeated identical record is ignored and the unit is treated
            // as a plain frame.
            if (auto record = hvcc_of(unit); record && *record != record_) {
                record_ = std::move(*record);
                if (auto frame = hevc_unit_to_length_prefixed(unit)) pending_ = std::move(*frame);
                return core::VideoConfig{record_, size_, core::VideoCodec::Hevc, false};
            }
            if (auto frame = hevc_unit_to_length_prefixed(unit)) return std::move(*frame);
        }
    }

private:
    std::shared_ptr<AppleState> state_;
    std::string id_;
    VideoReceiver receiver_;
    Bytes record_;
    std::optional<core::VideoUnit> pending_;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size_;
};

class CoreDeviceSource final : public core::VideoSource {
public:
    CoreDeviceSource(std::shared_ptr<AppleState> state, std::chrono::milliseconds wait)
        : state_(std::move(state)), wait_(wait) {}

    std::optional<core::OpenedStream> open_stream() override {
        // Taking the receiver empties the slot, so a second open in the meantime finds nothing and
        // returns at once.
        auto pair = state_->video_slot.with([](auto& slot) { return std::exchange(slot, std::nullopt); });
        if (!pair) return std::nullopt;
        auto& [id, receiver] = *pair;
        const auto size =
            state_->sessions.with([&](const auto& m) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
                auto it = m.find(id);
                return it == m.end() ? std::nullopt : it->second->screen_size.get();
            });
        // Only a unit that yields a configuration can open the stream, and a keyframe request is
        // made so that one comes soon.
        request_keyframe();
        const auto deadline = Clock::now() + wait_;
        for (;;) {
            // The remaining time is worked out anew for each unit. With a wait of 1000 ms and an
            // unusable unit after 300 ms, the next receive gets about 700 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            AccessUnit unit;
            const ReceiveStatus got = left.count() > 0 ? receiver.receive(unit, left) : ReceiveStatus::TimedOut;
            // A closed channel brings no more units, so its receiver is dropped; after a timeout
            // it is given back for the next attempt.
            if (got == ReceiveStatus::Closed) return std::nullopt;
            if (got == ReceiveStatus::TimedOut) {
                give_back(*state_, std::move(id), std::move(receiver));
                return std::nullopt;
            }
            auto record = hvcc_of(unit);
            // Units before the first configuration are discarded, as a decoder could not start
            // with them.
            if (!record) continue;
            std::optional<core::VideoUnit> pending;
            if (auto frame = hevc_unit_to_length_prefixed(unit)) pending = std::move(*frame);
            // The configuration copies the record here because the record itself is moved into the
            // stream next.
            core::VideoConfig config{*record, size, core::VideoCodec::Hevc, false};
            auto stream = std::make_unique<CoreDeviceStream>(state_, std::move(id), std::move(receiver),
                                                             std::move(*record), std::move(pending), size);
            return core::OpenedStream{std::move(config), std::move(stream)};
        }
    }

    void request_keyframe() override { request_keyframe_of_current(*state_); }

    bool is_ended() override {
        auto s = current_apple_session(*state_);
        return !s || !session_is_active(*s);
    }

private:
    std::shared_ptr<AppleState> state_;
    std::chrono::milliseconds wait_;
};

}  // namespace

// Rewrites an Annex B unit with a four-byte big-endian length before each NAL unit in place of its
// start code. A NAL unit of 300 bytes gets 00 00 01 2C.
std::optional<core::VideoFrame> hevc_unit_to_length_prefixed(const AccessUnit& unit) {
    core::VideoFrame frame;
    frame.data.reserve(unit.size());
    for (ByteView nal : core::split_annexb(ByteView(unit.data(), unit.size()))) {
        // An HEVC NAL header takes two bytes, so anything shorter than three has no payload.
        if (nal.size() < 3) continue;
        // The type is in bits 1 to 6 of the first byte: 0x26 gives 19, a keyframe slice, and 0x40
        // gives 32, a parameter set.
        const unsigned type = (nal[0] >> 1) & 0x3F;
        // Parameter sets (VPS, SPS, PPS) travel in the configuration record instead.
        if (type >= 32 && type <= 34) continue;
        const auto n = std::uint32_t(nal.size());
        frame.data.insert(frame.data.end(),
                          {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
        frame.data.insert(frame.data.end(), nal.begin(), nal.end());
        // Types 16 to 21 are the random access pictures, where decoding can start. One such NAL
        // unit marks the whole frame.
        if (type >= 16 && type <= 21) frame.key = true;
    }
    // A unit made up of parameter sets alone leaves no frame.
    if (frame.data.empty()) return std::nullopt;
    return frame;
}

// The wait applies to each open_stream call separately.
std::unique_ptr<core::VideoSource> core_device_video_source(std::shared_ptr<AppleState> state,
                                                            std::chrono::milliseconds open_wait) {
    return std::make_unique<CoreDeviceSource>(std::move(state), open_wait);
}

}  // namespace pavoret::apple
