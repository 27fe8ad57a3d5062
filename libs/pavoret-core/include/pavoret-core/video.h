#pragma once
// The contract between a device session and the decoder thread: a source
// hands out streams, a stream hands out units (configurations and frames).
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "pavoret-core/bytes.h"

namespace pavoret::core {

enum class VideoCodec : std::uint8_t { H264 = 0, Hevc = 1 };

// "H264" / "Hevc": also the words the decoder writes into its log.
std::string_view codec_name(VideoCodec codec);

struct VideoConfig {
    Bytes record;  // avcC or hvcC; its length size fixes the frames' length fields
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  // width, height when the session knows it
    VideoCodec codec = VideoCodec::H264;
    bool request_keyframe_on_error = false;
};

struct VideoFrame {
    Bytes data;          // length-prefixed NAL units of one picture, no start codes
    bool key = false;    // random-access point
    bool flush = false;  // the decoder drops what it holds before this frame
};

// A unit is either a new configuration or one frame.
using VideoUnit = std::variant<VideoConfig, VideoFrame>;

class VideoStream {
public:
    virtual ~VideoStream() = default;
    // Blocks until the next unit; nothing once the stream has ended. Must give
    // up within a bounded time after its session stopped.
    virtual std::optional<VideoUnit> next_unit() = 0;
};

struct OpenedStream {
    VideoConfig config;
    std::unique_ptr<VideoStream> stream;
};

// Owned by exactly one decoder thread; every call happens on that thread.
class VideoSource {
public:
    virtual ~VideoSource() = default;
    // Nothing when no stream can be had now (not an error: the decoder asks again).
    virtual std::optional<OpenedStream> open_stream() = 0;
    virtual void request_keyframe() = 0;
    virtual bool is_ended() = 0;
};

}  // namespace pavoret::core
