#pragma once
// The decoder thread: pulls units from a video source, decodes H.264 or HEVC
// with libavcodec and hands every picture to the presenter through the frame
// slots. Log target "pavoret_video::decoder".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pavoret-core/bytes.h>
#include <pavoret-core/nal.h>
#include <pavoret-core/video.h>

#include "pavoret-video/picture_pool.h"
#include "pavoret-video/slots.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace pavoret::video {

// Sample-time step and duration of one frame, in 100-ns units (1/60 s).
inline constexpr std::int64_t kFrameDuration = 166'667;
inline constexpr int kInputAttempts = 4;
inline constexpr std::size_t kPendingInputCapacity = 64;

// Whether this FFmpeg build can decode the codec (asked at start-up).
bool decoder_supports(core::VideoCodec codec);

// Slice threads for an H.264 decoder: the cores allowed, at most four.
// Slices decode side by side with one wait per slice; a single-slice stream
// gains nothing from more, and every extra thread competes with the
// software rasteriser's.
inline constexpr int kMostDecoderThreads = 4;
int decoder_thread_count();
int decoder_thread_count_for(int cores);
// The cores this process may run on (its affinity), at least 1.
int allowed_cores();

// How libavcodec spreads one stream over threads. Slice threads add no delay
// but help only streams cut into slices (or HEVC wavefronts); each frame
// thread past the first holds one more picture back.
struct DecoderThreads {
    enum class Kind : std::uint8_t { Slice, Frame } kind = Kind::Slice;
    int count = 1;
    bool operator==(const DecoderThreads&) const = default;
};

// What a mirror view's decoder uses for the codec. HEVC decodes on one
// thread: libavcodec spreads only wavefront rows over slice threads, and
// each waits for the row above at every coding block, so the threads scale
// only while cores wake at once. On a VM with idle cores, 1080p60 decoded
// at 170 fps on one thread and 80 on four (pavoret-decoder-threads-bench);
// with other processes keeping the cores busy, 180 against 285. One thread
// holds 60 fps with room either way.
DecoderThreads decoder_threads(core::VideoCodec codec);

// One libavcodec decoder and what is known about its output.
class VideoDecoder {
public:
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    CropRect shown;                       // visible rectangle of the output pictures
    std::uint32_t width = 0, height = 0;  // output (coded) size; 0 until the first picture
    std::optional<core::ConformanceWindow> sps_window;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> config_size;
    std::optional<CropRect> aperture;  // the crop the decoder reported with the pictures
    bool hardware = false;             // always false: software decoding
    bool provides_samples = true;      // libavcodec allocates its own pictures
    core::VideoCodec codec = core::VideoCodec::H264;

    AVCodecContext* context = nullptr;
    SwsContext* converter = nullptr;  // to 8-bit 4:2:0 for other picture formats
    PicturePoolRef pictures;          // outlives `context` (members go after the destructor's body)

private:
    VideoDecoder() = default;
    friend Result<std::unique_ptr<VideoDecoder>> create_decoder(core::VideoCodec codec,
                                                                std::optional<DecoderThreads> threads);
};

// With no threads given, `decoder_threads` of the codec.
Result<std::unique_ptr<VideoDecoder>> create_decoder(core::VideoCodec codec,
                                                     std::optional<DecoderThreads> threads = std::nullopt);
// A picture of a new size or crop arrived: take its size, work out `shown`
// and log it.
void set_decoder_output_type(VideoDecoder& decoder, std::uint32_t width, std::uint32_t height,
                             std::optional<CropRect> aperture);
// Crops a padded coded size back to the picture when nothing better is known.
void choose_shown_rect(VideoDecoder& decoder);
void flush_decoder(VideoDecoder& decoder);

// Pauses of the loop; tests shorten them.
struct DecoderTimings {
    std::chrono::milliseconds reopen_after_nothing{400};
    std::chrono::milliseconds pause_after_stream{300};
};

// The decoding of one stream: frame gating, time stamps, submission with
// retries, and the hand-off of every picture into the frame slots.
class StreamDecoder {
public:
    // `threads`: none takes `decoder_threads` of each configuration's codec.
    StreamDecoder(FrameSlots& pool, VideoStats& stats, std::uint64_t generation, core::VideoSource& source,
                  std::optional<DecoderThreads> threads = std::nullopt);
    ~StreamDecoder();
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;

    // Makes the first decoder for the stream's configuration.
    Result<void> start(core::VideoConfig config);
    // An error ends the stream (a configuration no decoder can be made for);
    // failed frames are handled here and do not end it.
    Result<void> handle_unit(core::VideoUnit unit);

    std::uint64_t flushes() const { return flushes_; }
    std::uint64_t failed_frames() const { return failed_frames_; }
    bool seen_key() const { return seen_key_; }

private:
    struct PendingInput {
        std::int64_t pts;
        Clock::time_point at;
    };

    Result<std::unique_ptr<VideoDecoder>> make_decoder(const core::VideoConfig& config);
    void take_config(core::VideoConfig config);
    void handle_frame(core::VideoFrame frame);
    Result<void> submit(const Bytes& annexb);
    Result<void> drain_decoder_output();
    Result<void> take_picture(AVFrame* picture);
    Result<void> publish(AVFrame* picture, std::optional<Clock::time_point> input_at);
    void flush();

    FrameSlots& slots_;
    VideoStats& stats_;
    std::uint64_t generation_;
    core::VideoSource& source_;
    std::optional<DecoderThreads> threads_;

    core::VideoConfig config_;
    core::CodecParams params_;
    std::unique_ptr<VideoDecoder> decoder_;
    std::deque<PendingInput> pending_inputs_;
    std::int64_t pts_ = 0;
    bool seen_key_ = false;
    std::uint64_t flushes_ = 0;
    std::uint64_t failed_frames_ = 0;
    AVPacket* packet_ = nullptr;
    AVFrame* picture_ = nullptr;
    AVFrame* converted_ = nullptr;
};

// The body of a decoder thread: streams from `source` until it has ended or
// `stop` is set. Publishes with `generation`; pictures of a source stopped
// since (the slots were reset) are dropped.
void decoder_loop(std::shared_ptr<FrameSlots> pool, std::shared_ptr<VideoStats> stats,
                  std::shared_ptr<std::atomic<bool>> stop, std::unique_ptr<core::VideoSource> source,
                  std::uint64_t generation, DecoderTimings timings = {});

}  // namespace pavoret::video
