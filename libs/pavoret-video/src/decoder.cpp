/*
 * Runs one video source's decoding on its own thread: compressed units go in, and decoded pictures
 * come out in the shared frame slots for the presenter. decoder_loop opens the streams and hands
 * each unit to a StreamDecoder, which rewrites it as Annex B, submits it to libavcodec, drains the
 * finished pictures and publishes a reference to each. The slots are touched under their mutex,
 * except while one is marked as being filled; the counters are atomics. A frame that fails costs
 * only the pictures up to the next key frame, while a decoder that cannot be made ends the stream
 * and the loop opens another.
 */
#include "pavoret-video/decoder.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <pavoret-core/log.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace pavoret::video {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = core::logger("pavoret_video::decoder");
    return logger;
}

std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// Any codec other than HEVC is treated as H.264, here and in codec_title.
AVCodecID codec_id(core::VideoCodec codec) {
    return codec == core::VideoCodec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
}

const char* codec_title(core::VideoCodec codec) { return codec == core::VideoCodec::Hevc ? "HEVC" : "H.264"; }

std::string rect_text(const CropRect& r) { return fmt::format("({}, {}, {}, {})", r.left, r.top, r.right, r.bottom); }

std::string aperture_text(const std::optional<CropRect>& a) {
    if (!a) return "none";
    return fmt::format("{}x{}+{}+{}", a->width(), a->height(), a->left, a->top);
}

std::string window_text(const std::optional<core::ConformanceWindow>& w) {
    if (!w) return "None";
    return fmt::format("Some(({}, {}, {}, {}))", w->left, w->top, w->right, w->bottom);
}

// The crop the decoder reported with a picture, when it reported one.
std::optional<CropRect> picture_aperture(const AVFrame* f) {
    // All four zero is how AVFrame says "no crop", so it counts as no aperture rather than as the
    // full picture.
    if (f->crop_left == 0 && f->crop_top == 0 && f->crop_right == 0 && f->crop_bottom == 0) return std::nullopt;
    const auto w = static_cast<std::size_t>(f->width), h = static_cast<std::size_t>(f->height);
    // A crop that leaves no pixels is ignored. Comparing the sums first also keeps the unsigned
    // subtractions below from wrapping.
    if (f->crop_left + f->crop_right >= w || f->crop_top + f->crop_bottom >= h) return std::nullopt;
    // AVFrame gives distances from each edge, CropRect exclusive right and bottom edges: 1920x1088
    // with crop_bottom 8 becomes (0, 0, 1920, 1080).
    return CropRect{static_cast<std::int32_t>(f->crop_left), static_cast<std::int32_t>(f->crop_top),
                    static_cast<std::int32_t>(w - f->crop_right), static_cast<std::int32_t>(h - f->crop_bottom)};
}

// Both formats have the same 8-bit planar 4:2:0 layout, so publish can reference such pictures as
// they are; others are converted first.
bool presentable_format(int format) { return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P; }

}  // namespace

bool decoder_supports(core::VideoCodec codec) { return avcodec_find_decoder(codec_id(codec)) != nullptr; }

int decoder_thread_count() { return decoder_thread_count_for(allowed_cores()); }

int decoder_thread_count_for(int cores) { return std::clamp(cores, 1, kMostDecoderThreads); }

int allowed_cores() {
    // The cores this process may run on (taskset, a container's cpuset),
    // not the machine's: threads past them only queue behind each other.
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails when the kernel's mask does not fit cpu_set_t; the machine's core count then
    // stands in, and since that may be reported as 0, it is raised to 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u));
}

// The context is freed in the body, before the members go, because the picture pool's ref must
// outlive it. Both calls accept null, so a decoder that was only half made can be destroyed too.
VideoDecoder::~VideoDecoder() {
    avcodec_free_context(&context);
    sws_freeContext(converter);
}

DecoderThreads decoder_threads(core::VideoCodec codec) {
    if (codec == core::VideoCodec::Hevc) return {DecoderThreads::Kind::Slice, 1};
    return {DecoderThreads::Kind::Slice, decoder_thread_count()};
}

// `threads` replaces the codec's default from decoder_threads. Flags, thread settings and the
// picture pool must all be in place before avcodec_open2; an early return frees whatever was made
// through the unique_ptr.
Result<std::unique_ptr<VideoDecoder>> create_decoder(core::VideoCodec codec, std::optional<DecoderThreads> threads) {
    const AVCodec* found = avcodec_find_decoder(codec_id(codec));
    if (!found) return std::unexpected(fmt::format("This FFmpeg build has no {} decoder.", codec_title(codec)));
    std::unique_ptr<VideoDecoder> d(new VideoDecoder());
    d->codec = codec;
    d->context = avcodec_alloc_context3(found);
    if (!d->context)
        return std::unexpected(fmt::format("The {} decoder could not be created (out of memory).", codec_title(codec)));
    // Latency first: every picture out as soon as it is decoded (libavcodec
    // turns frame threads off under this flag, so it goes with slice
    // threads only), no hidden damage, and the coded size with its crop so
    // that the visible rectangle is worked out here.
    const DecoderThreads t = threads.value_or(decoder_threads(codec));
    if (t.kind == DecoderThreads::Kind::Slice) d->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    d->context->thread_type = t.kind == DecoderThreads::Kind::Slice ? FF_THREAD_SLICE : FF_THREAD_FRAME;
    // libavcodec takes 0 as "choose the count yourself", so the count is kept at 1 or more.
    d->context->thread_count = std::max(t.count, 1);
    // Makes the decoder report detected damage as an error, which handle_frame answers by
    // restarting at a key frame.
    d->context->err_recognition |= AV_EF_EXPLODE;
    d->context->apply_cropping = 0;
    d->pictures = use_picture_pool(d->context);
    if (int r = avcodec_open2(d->context, found, nullptr); r < 0)
        return std::unexpected(
            fmt::format("The {} decoder could not be opened: {}.", codec_title(codec), av_error_text(r)));
    log()->info(
        "decoder: output type after the first frame (the decoder reports the picture size with its first picture)");
    return d;
}

// Called by take_picture when the size or aperture differs from the last picture's. The shown
// rectangle starts as the whole coded picture, a non-empty aperture replaces it, and
// choose_shown_rect looks for a better one only if it is still whole.
void set_decoder_output_type(VideoDecoder& d, std::uint32_t width, std::uint32_t height,
                             std::optional<CropRect> aperture) {
    d.width = width;
    d.height = height;
    d.aperture = aperture;
    d.shown = {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
    if (aperture && aperture->width() > 0 && aperture->height() > 0) d.shown = *aperture;
    choose_shown_rect(d);
    log()->info("decoder output {}x{}, aperture {}, sps window {}, shown {}", d.width, d.height,
                aperture_text(aperture), window_text(d.sps_window), rect_text(d.shown));
}

void choose_shown_rect(VideoDecoder& d) {
    const std::int64_t w = d.width, h = d.height;
    // Anything but the whole picture came from the decoder's own crop, which takes precedence over
    // the stream's window and the configured size.
    if (d.shown != CropRect{0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)}) return;
    if (d.sps_window) {
        const auto& s = *d.sps_window;
        // A window reaching past the coded picture is not used. The whole picture then stays
        // shown; the configured size is not tried once a window exists.
        if (s.right <= w && s.bottom <= h)
            d.shown = {static_cast<std::int32_t>(s.left), static_cast<std::int32_t>(s.top),
                       static_cast<std::int32_t>(s.right), static_cast<std::int32_t>(s.bottom)};
        return;
    }
    if (!d.config_size) return;
    const std::int64_t cw = d.config_size->first, ch = d.config_size->second;
    // Coded sizes are padded to whole blocks, so the configured size is believed only if the coded
    // one exceeds it by less than 64 on both sides: 1920x1088 with 1920x1080 configured shows
    // 1920x1080. The second test is for a turned picture: 1088x1920 with the same configuration
    // shows 1080x1920.
    if (w >= cw && w - cw < 64 && h >= ch && h - ch < 64)
        d.shown = {0, 0, static_cast<std::int32_t>(cw), static_cast<std::int32_t>(ch)};
    else if (w >= ch && w - ch < 64 && h >= cw && h - cw < 64)
        d.shown = {0, 0, static_cast<std::int32_t>(ch), static_cast<std::int32_t>(cw)};
}

void flush_decoder(VideoDecoder& d) {
    if (d.context) avcodec_flush_buffers(d.context);
}

// Keeps references to the slots, counters and source, which must outlive it. The allocations here
// may fail; start() checks them, so it must succeed before any unit is handled.
StreamDecoder::StreamDecoder(FrameSlots& pool, VideoStats& stats, std::uint64_t generation, core::VideoSource& source,
                             std::optional<DecoderThreads> threads)
    : slots_(pool),
      stats_(stats),
      generation_(generation),
      source_(source),
      threads_(threads),
      packet_(av_packet_alloc()),
      picture_(av_frame_alloc()),
      converted_(av_frame_alloc()) {}

StreamDecoder::~StreamDecoder() {
    av_packet_free(&packet_);
    free_picture(&picture_);
    free_picture(&converted_);
}

// Reads the window from params_, so take_config must have run for the same configuration. The
// rectangle is chosen again once a picture reports its real size.
Result<std::unique_ptr<VideoDecoder>> StreamDecoder::make_decoder(const core::VideoConfig& config) {
    auto made = create_decoder(config.codec, threads_);
    if (!made) return made;
    VideoDecoder& d = **made;
    d.sps_window = core::parse_hevc_sps(params_.annexb);
    d.config_size = config.size;
    choose_shown_rect(d);
    stats_.gpu_decode = d.hardware;
    return made;
}

Result<void> StreamDecoder::start(core::VideoConfig config) {
    take_config(std::move(config));
    if (!packet_ || !picture_ || !converted_)
        return std::unexpected(std::string("Out of memory while starting the video decoder."));
    auto made = make_decoder(config_);
    if (!made) return std::unexpected(made.error());
    decoder_ = std::move(*made);
    log()->info("decoder {} hardware={} provides_samples={} {}x{} {} {} threads", core::codec_name(decoder_->codec),
                decoder_->hardware, decoder_->provides_samples, decoder_->width, decoder_->height,
                decoder_->context->thread_count,
                decoder_->context->active_thread_type == FF_THREAD_FRAME ? "frame" : "slice");
    pending_inputs_.clear();
    pts_ = 0;
    seen_key_ = false;
    return {};
}

void StreamDecoder::take_config(core::VideoConfig config) {
    config_ = std::move(config);
    // A record that cannot be parsed leaves empty parameters, not those of the previous
    // configuration.
    if (auto p = core::parse_codec_config(config_.codec, config_.record)) params_ = std::move(*p);
    else params_ = core::CodecParams{{}, 0};
}

// An error comes back only when a new configuration yields no decoder; failed frames are dealt
// with in handle_frame. After such an error decoder_ is empty and no further frame may be given,
// as submit uses it unchecked.
Result<void> StreamDecoder::handle_unit(core::VideoUnit unit) {
    if (auto* frame = std::get_if<core::VideoFrame>(&unit)) {
        handle_frame(std::move(*frame));
        return {};
    }
    take_config(std::get<core::VideoConfig>(std::move(unit)));
    auto made = make_decoder(config_);
    if (!made) {
        decoder_.reset();
        pending_inputs_.clear();
        return std::unexpected(made.error());
    }
    // pts_ runs on across the change, and entries left by the old decoder are erased when a later
    // picture finds its own.
    decoder_ = std::move(*made);
    seen_key_ = false;
    return {};
}

void StreamDecoder::flush() {
    if (decoder_) flush_decoder(*decoder_);
    ++flushes_;
}

void StreamDecoder::handle_frame(core::VideoFrame frame) {
    if (frame.flush) flush();
    // A decoder without a key frame has no reference pictures, so frames before the first one are
    // skipped and not counted as received.
    seen_key_ = seen_key_ || frame.key;
    if (!seen_key_) return;
    stats_.received_bytes += frame.data.size();
    // A running label rather than the source's time: it comes back on the decoded picture and
    // leads take_picture to the matching entry.
    pts_ += kFrameDuration;
    pending_inputs_.push_back({pts_, Clock::now()});
    // Units whose picture never comes out would otherwise pile up here.
    if (pending_inputs_.size() > kPendingInputCapacity) pending_inputs_.pop_front();

    const Bytes annexb = core::length_prefixed_to_annexb(frame.data, params_, frame.key);
    Result<void> outcome =
        annexb.empty() ? std::unexpected(std::string("The frame holds no picture data.")) : submit(annexb);
    if (outcome) return;
    log()->warn("decode: {}", outcome.error());
    ++stats_.decode_errors;
    ++failed_frames_;
    // Later frames may refer to the one that failed, so the decoder is emptied and everything up
    // to the next key frame is skipped, whether or not one can be requested.
    flush();
    if (config_.request_keyframe_on_error) source_.request_keyframe();
    seen_key_ = false;
}

Result<void> StreamDecoder::submit(const Bytes& annexb) {
    av_packet_unref(packet_);
    // av_new_packet adds the zeroed padding libavcodec may read past the data, which the bytes in
    // `annexb` do not promise; hence the copy.
    if (av_new_packet(packet_, static_cast<int>(annexb.size())) < 0)
        return std::unexpected(std::string("Out of memory for a video frame."));
    std::memcpy(packet_->data, annexb.data(), annexb.size());
    packet_->pts = pts_;
    packet_->duration = kFrameDuration;
    for (int attempt = 0; attempt < kInputAttempts; ++attempt) {
        const int r = avcodec_send_packet(decoder_->context, packet_);
        if (r == AVERROR(EAGAIN)) {
            // Not accepting: take its pictures first, then offer the frame again.
            if (auto drained = drain_decoder_output(); !drained) return drained;
            continue;
        }
        if (r < 0) return std::unexpected(av_error_text(r));
        return drain_decoder_output();
    }
    // Dropping the frame silently would leave later frames decoding against
    // a missing reference: fail it, so decoding restarts at a key frame.
    return std::unexpected(std::string("The decoder kept refusing the frame."));
}

// Takes pictures until the decoder wants more input or has ended; neither is an error.
Result<void> StreamDecoder::drain_decoder_output() {
    for (;;) {
        const int r = avcodec_receive_frame(decoder_->context, picture_);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
        if (r < 0) return std::unexpected(av_error_text(r));
        Result<void> taken = take_picture(picture_);
        // Dropped before the result is looked at, so a failure does not keep the buffer. A
        // published picture lives on through the slot's own reference.
        drop_picture(picture_);
        if (!taken) return taken;
    }
}

Result<void> StreamDecoder::take_picture(AVFrame* picture) {
    std::optional<Clock::time_point> input_at;
    for (auto it = pending_inputs_.begin(); it != pending_inputs_.end(); ++it) {
        if (it->pts != picture->pts) continue;
        input_at = it->at;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - it->at).count();
        stats_.decode_us = static_cast<std::uint32_t>(std::clamp<std::int64_t>(us, 0, UINT32_MAX));
        // Entries before the match go as well, since their units gave no picture in time. Without
        // a match input_at stays empty and decode_us keeps its last value.
        pending_inputs_.erase(pending_inputs_.begin(), it + 1);
        break;
    }
    // This error travels through submit to handle_frame, which restarts at a key frame.
    if (picture->decode_error_flags != 0 || (picture->flags & AV_FRAME_FLAG_CORRUPT))
        return std::unexpected(std::string("The decoder returned a damaged picture."));

    VideoDecoder& d = *decoder_;
    const auto w = static_cast<std::uint32_t>(std::max(picture->width, 0));
    const auto h = static_cast<std::uint32_t>(std::max(picture->height, 0));
    const auto aperture = picture_aperture(picture);
    if (w != d.width || h != d.height || aperture != d.aperture) set_decoder_output_type(d, w, h, aperture);
    if (d.width == 0 || d.height == 0) {
        ++stats_.decoded_frames;
        return {};
    }
    if (auto published = publish(picture, input_at); !published) {
        // A picture that could not be stored leaves the decoder's references intact, so decoding
        // goes on. fetch_add returns the count before adding, so this warns only while fewer than
        // five decode errors of any kind were counted.
        if (stats_.decode_errors.fetch_add(1) < 5) log()->warn("publish: {}", published.error());
    }
    return {};
}

// Reserves a slot under the lock, fills it without the lock, then queues it under the lock again,
// so the presenter is not held up while the picture is stored.
Result<void> StreamDecoder::publish(AVFrame* picture, std::optional<Clock::time_point> input_at) {
    VideoDecoder& d = *decoder_;
    AVFrame* source = picture;
    if (!presentable_format(picture->format)) {
        // 10-bit and other layouts become the 8-bit 4:2:0 the presenter draws.
        drop_picture(converted_);
        converted_->format = AV_PIX_FMT_YUV420P;
        converted_->width = picture->width;
        converted_->height = picture->height;
        d.converter = sws_getCachedContext(d.converter, picture->width, picture->height,
                                           static_cast<AVPixelFormat>(picture->format), picture->width, picture->height,
                                           AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(picture->format));
        // New planes are allocated for each picture because a slot may still refer to the previous
        // ones. sws_scale returns the rows it wrote; fewer than the full height counts as failure.
        if (!d.converter || av_frame_get_buffer(converted_, 0) < 0 ||
            sws_scale(d.converter, picture->data, picture->linesize, 0, picture->height, converted_->data,
                      converted_->linesize) != picture->height)
            return std::unexpected(
                fmt::format("Pictures in the {} format cannot be converted for display.", name ? name : "unknown"));
        source = converted_;
    }

    std::optional<FreeSlot> free;
    {
        std::lock_guard lock(slots_.mutex);
        free = find_free_frame_slot(slots_);
        if (free) stats_.superseded_frames += free->dropped;
    }
    if (!free) return std::unexpected(std::string("No frame slot is free."));
    FrameSlot& slot = slots_.entries[free->index];
    if (!slot.frame) slot.frame = av_frame_alloc();
    if (slot.frame) drop_picture(slot.frame);
    // Adds a reference to the decoded buffers instead of copying pixels.
    if (!slot.frame || av_frame_ref(slot.frame, source) < 0) {
        std::lock_guard lock(slots_.mutex);
        // Without this the slot would stay marked as being filled and be lost to later pictures.
        release_frame_slot(slots_, free->index);
        return std::unexpected(std::string("The picture could not be stored (out of memory)."));
    }
    slot.crop = d.shown;
    slot.width = d.width;
    slot.height = d.height;
    slot.input_at = input_at;
    bool published = false;
    {
        std::lock_guard lock(slots_.mutex);
        const PublishOutcome out = publish_frame_slot(slots_, free->index, generation_);
        // Not published means the source was stopped meanwhile. That is no error, but the counters
        // and the visible size are then left alone.
        if (out.published) {
            published = true;
            stats_.superseded_frames += out.dropped;
            stats_.width = static_cast<std::uint32_t>(d.shown.width());
            stats_.height = static_cast<std::uint32_t>(d.shown.height());
        }
    }
    if (published) ++stats_.decoded_frames;
    return {};
}

// Body of the decoder thread. It owns the source and shares the slots, counters and stop flag, so
// they stay alive even if the view no longer waits for it. `stop` is looked at between units, so a
// next_unit that blocks delays the end until it returns.
void decoder_loop(std::shared_ptr<FrameSlots> pool, std::shared_ptr<VideoStats> stats,
                  std::shared_ptr<std::atomic<bool>> stop, std::unique_ptr<core::VideoSource> source,
                  std::uint64_t generation, DecoderTimings timings) {
    while (!stop->load()) {
        if (source->is_ended()) break;
        auto opened = source->open_stream();
        if (!opened) {
            std::this_thread::sleep_for(timings.reopen_after_nothing);
            continue;
        }
        Result<void> outcome;
        {
            // This scope destroys the decoder before the pause below, so its buffers are not held
            // while sleeping.
            StreamDecoder stream_decoder(*pool, *stats, generation, *source);
            outcome = stream_decoder.start(std::move(opened->config));
            while (outcome && !stop->load()) {
                auto unit = opened->stream->next_unit();
                // No unit means the stream ended; outcome stays good and no error is counted.
                if (!unit) break;
                outcome = stream_decoder.handle_unit(std::move(*unit));
            }
        }
        if (!outcome) {
            log()->warn("decoder: {}", outcome.error());
            ++stats->decode_errors;
        }
        if (!stop->load()) std::this_thread::sleep_for(timings.pause_after_stream);
        opened->stream.reset();
    }
}

}  // namespace pavoret::video
